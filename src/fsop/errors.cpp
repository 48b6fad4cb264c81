#include "fsop/errors.hpp"

namespace kirv::fsop {

const Kind ErrChanged{"item changed since the plan was made"};
const Kind ErrGone{"item no longer exists"};
const Kind ErrRefused{"path is outside the folders Kirv may change"};
const Kind ErrStranded{
    "something replaced the item while it was being moved and could not be put back; it is in "
    "quarantine and undo restores it"};
const Kind ErrUnavailable{"a volume that holds quarantined items is not mounted"};
const Kind ErrLocked{"another kirv is working on this state folder; try again when it finishes"};
const Kind ErrNotCloned{"moved to quarantine, clone not placed"};

Error UnavailableError(std::string_view volume, std::string_view run) {
  // The volume travels as a value, so that nobody has to read it back out
  // of the text.
  return Error::WithPayload(
      fmt::format("{}: {} holds items of run {}; connect it and try again", ErrUnavailable.Text, volume, run),
      Unavailable{std::string(volume)}, Error::Chain::kOpen, {Error(ErrUnavailable)});
}

}  // namespace kirv::fsop
