// Reading one folder whole, for the finders that look at a single level.
#include <algorithm>

#include "finders/detail.hpp"
#include "platform/platform.hpp"

namespace kirv::finders::detail {

// Reads a whole folder through its open descriptor and returns name and type pairs sorted by name.
// Where the reader reports an unknown type, a stat relative to the same descriptor settles it, and
// a symlink stays a symlink.
Result<std::vector<ListedEntry>> listFolder(int fd) {
  platform::DirReader reader;
  KIRV_TRY(reader.ReadAll(fd));
  std::vector<ListedEntry> out;
  out.reserve(reader.Count());
  for (size_t i = 0; i < reader.Count(); i++) {
    platform::EntryType type = reader.Type(i);
    if (type == platform::EntryType::kUnknown) {
      auto info = platform::LstatAt(fd, reader.Name(i));
      // An entry that cannot be examined is left out; it does not fail the listing.
      if (!info) continue;
      type = info->IsDir()       ? platform::EntryType::kDir
             : info->IsRegular() ? platform::EntryType::kRegular
             : info->IsSymlink() ? platform::EntryType::kSymlink
                                 : platform::EntryType::kOther;
    }
    out.push_back({std::string(reader.NameView(i)), type});
  }
  std::ranges::sort(out, [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace kirv::finders::detail
