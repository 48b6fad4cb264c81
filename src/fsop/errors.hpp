// The cases of the quarantine layer that callers must tell apart. Test for
// them through the error chain (err.Is(fsop::ErrGone)), never by text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kirv::fsop {

extern const Kind ErrChanged;
extern const Kind ErrGone;
extern const Kind ErrRefused;
extern const Kind ErrStranded;
extern const Kind ErrUnavailable;
extern const Kind ErrLocked;
extern const Kind ErrNotCloned;

// The payload of an ErrUnavailable error: the mount point of the volume
// that is not connected.
struct Unavailable {
  std::string Volume;
};

// ErrUnavailable for a volume that holds items of a run and is not
// connected, carrying Unavailable: "<ErrUnavailable's text>: VOLUME holds
// items of run RUN; connect it and try again".
Error UnavailableError(std::string_view volume, std::string_view run);

}  // namespace kirv::fsop
