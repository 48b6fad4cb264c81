// Messages attachments: only listed, never planned. Deleting them behind the
// app's back leaves broken pictures in the conversations.
#include <algorithm>

#include "base/path.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"

namespace kirv::finders {

// Walks the attachments folder and returns the files that pass both the size and the age limit,
// largest first. It filters on the information the walk hands over, so no file is measured again.
// What the walk refused travels back with the result.
Result<MessagesFound> Messages(const Context& ctx, const env::Env& e, const MessagesOptions& opts) {
  const std::string home = path::Clean(e.Home);
  const std::string root = path::Join({home, "Library", "Messages", "Attachments"});
  MessagesFound found;
  auto visit = [&](const std::string& p, const platform::FileInfo& info) -> Status {
    const Time modified = FromUnixNano(info.MtimeNs);
    // Both limits are inclusive: a file of exactly MinSize, or exactly OlderThan old, is listed.
    if (allocated(info) < opts.MinSize || opts.Now - modified < opts.OlderThan) return Ok();
    found.Attachments.push_back({p, allocated(info), modified, detail::typeOf(p)});
    return Ok();
  };
  found.Refused = KIRV_TRY(walkFiles(ctx, home, root, {}, visit));
  std::ranges::sort(found.Attachments, [](const Attachment& a, const Attachment& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Path < b.Path;
  });
  return found;
}

}  // namespace kirv::finders
