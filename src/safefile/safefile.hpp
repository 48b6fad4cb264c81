// Opening and writing the program's own files so that nothing on the way can
// redirect the write.
//
// A file is named by a root folder and a path below it. The root is opened as
// the caller gave it (it may be a symbolic link, so a state folder that was
// moved elsewhere and linked back keeps working); every folder below it is
// opened relative to the one above without following links, and the file
// itself must be a regular file with a single name that belongs to the user
// who runs the program. The checks are made on the opened file, so what was
// checked is what gets written. Nothing here keeps state or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"
#include "platform/fsops.hpp"

namespace kirv::safefile {

// Every refusal wraps this: "refusing to write: not a plain file of yours: "
// followed by what was wrong. It is not the quarantine's ErrRefused.
extern const Kind ErrRefused;

// A file opened by Open. It owns its descriptor and closes it when it goes
// away; a caller that cares whether the close worked calls Close itself.
// Errors name the path the file was opened by, as "op PATH: cause".
class File final : public Writer, public Reader {
 public:
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Writes all of s at the file's offset (the end, when opened to append).
  Status Write(std::string_view s) override;
  // Reads up to n bytes; 0 means end of file.
  Result<size_t> Read(char* buf, size_t n) override;
  // Forces what was written to the disk (kind barrier: ahead of every
  // later write, see platform::SyncKind).
  Status Sync(platform::SyncKind kind = platform::SyncKind::kFull);
  // Closes the descriptor. A second call fails with "file already closed".
  Status Close();

  int Fd() const override { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  // Only Open makes one, so every File has passed its checks.
  friend Result<File> Open(std::string_view root, std::string_view path, int flag, uint32_t perm);
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd_ = -1;
  std::string name_;
};

// Opens path, whose folder must lie inside root, with the caller's flag (the
// access mode, O_APPEND, O_CREAT, O_EXCL) plus O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC. perm is masked to 0777 and counts only when the file is
// created. No open ever waits: a named pipe without a reader fails at once.
// The file comes back in blocking mode.
Result<File> Open(std::string_view root, std::string_view path, int flag, uint32_t perm);

// Replaces the content of path (below root) with data and forces it to disk.
// Nothing is changed before every check of Open has passed on the opened
// file; an existing file keeps its mode and owner, perm counts for a new one.
Status Write(std::string_view root, std::string_view path, std::string_view data, uint32_t perm);

// The same, with the content written by fill into the opened file as it is
// made, so that a large one is never held in memory whole. A fill that
// fails leaves what it wrote before the failure.
Status WriteWith(std::string_view root, std::string_view path, uint32_t perm,
                 const std::function<Status(Writer& w)>& fill);

}  // namespace kirv::safefile
