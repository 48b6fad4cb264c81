// The cases of the quarantine layer that callers must tell apart. Test for
// them through the error chain (err.Is(fsop::ErrGone)), never by text.
#pragma once

#include "base/error.hpp"

namespace kirv::fsop {

extern const Kind ErrChanged;
extern const Kind ErrGone;
extern const Kind ErrRefused;
extern const Kind ErrStranded;
extern const Kind ErrUnavailable;
extern const Kind ErrLocked;
extern const Kind ErrNotCloned;

}  // namespace kirv::fsop
