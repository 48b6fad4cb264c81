// Reading folders through descriptors, for code that visits many entries:
// a folder is opened relative to its parent's descriptor, its entries are
// read in one pass into a reusable buffer, and each entry's metadata is then
// read relative to the folder (LstatAt), so no full path is ever built for
// an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

// Opens the folder at path for reading its entries. A final symbolic link is
// refused (ELOOP), never followed. A failure reads as Go's:
// "open PATH: permission denied".
Result<int> OpenDir(const std::string& path);

// Opens the folder name inside the open folder dirfd, refusing a symbolic
// link as OpenDir does. A failure is the bare errno text.
Result<int> OpenDirAt(int dirfd, const char* name);

// Opens the folder at the absolute path path in one call that follows no
// symbolic link anywhere on the way (Linux's openat2 with
// RESOLVE_NO_SYMLINKS, macOS's O_NOFOLLOW_ANY): a link on the way fails with
// "too many levels of symbolic links", a file with "not a directory". Where
// the system has no such call it fails with "function not implemented", and
// the caller opens the path one name at a time instead. A failure is the
// bare errno text.
Result<int> OpenDirNoLinks(const std::string& path);

// Closes a descriptor that OpenDir, OpenDirAt or OpenDirNoLinks gave; a failure is the bare
// errno text (the descriptor is released either way).
Status CloseDir(int fd);

// What kind of entry a folder listing says an entry is. kUnknown when the
// file system does not say (then only a metadata read tells).
enum class EntryType : uint8_t { kUnknown, kDir, kRegular, kSymlink, kOther };

// The type that an entry's own metadata gives, as a listing would have.
inline EntryType EntryTypeOf(const FileInfo& fi) {
  return fi.IsDir() ? EntryType::kDir : fi.IsRegular() ? EntryType::kRegular : EntryType::kOther;
}

// The entries of one folder. Reuse one reader for many folders: its buffers
// keep their capacity, so reading a folder allocates nothing once they have
// grown to the largest folder seen.
class DirReader {
 public:
  // Reads every entry of fd, a folder just opened with OpenDir or
  // OpenDirAt, in the order the system returns them, leaving out "." and
  // "..". A read error is the bare errno text; the entries read before it
  // stay available.
  Status ReadAll(int fd);

  size_t Count() const { return entries_.size(); }
  // Entry i's name, NUL-terminated (valid until the next ReadAll).
  const char* Name(size_t i) const { return buf_.data() + entries_[i].offset; }
  std::string_view NameView(size_t i) const { return {Name(i), entries_[i].length}; }
  // Entry i's type as the listing gives it; it may be out of date by the
  // time it is read, so act on it only after a metadata read confirms it.
  EntryType Type(size_t i) const { return entries_[i].type; }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
    EntryType type;
  };
  std::vector<char> buf_;
  std::vector<Entry> entries_;
};

// One entry of a listed folder, a folder only by its own type (a link to a
// folder is not one).
struct NamedEntry {
  std::string name;
  bool dir = false;
};
// The entries of the folder at path, hidden ones included, in name order.
// An entry whose type the listing does not give is looked at. Opening fails
// as OpenDir does; a read error reads "readdirent SHOWN: cause", shown being
// the path as the caller names it (path when empty).
Result<std::vector<NamedEntry>> ListFolder(const std::string& path, std::string_view shown = {});

}  // namespace kirv::platform
