#include "safefile/safefile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/path.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::safefile {

const Kind ErrRefused{"refusing to write: not a plain file of yours"};

namespace {

Error refused(std::string detail) { return Error::Of(ErrRefused, detail); }

// The folder-relative open, repeated while a signal interrupts it. Returns
// the descriptor, or -1 with errno set.
int openat(int dirfd, const std::string& name, int flag, uint32_t perm) {
  auto c = path::CStr(name);
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    int fd = ::openat(dirfd, *c, flag, static_cast<mode_t>(perm));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Closes fd; a failure is "close NAME: cause". An interrupted close has
// still released the descriptor on both systems, so it counts as done.
Status closeFd(int fd, std::string_view name) {
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::Path("close", name, errno));
  return Ok();
}

// Joins err with the failure of closing f, when that failed too.
Error withClose(Error err, File& f) {
  if (Status c = f.Close(); !c) return Error::Join({std::move(err), c.error()});
  return err;
}

// A descriptor of dir, opened through root without following any symbolic
// link below root. Folders are never created here.
Result<int> openDir(std::string_view root, std::string_view dir) {
  // The test is on text alone; the opens below make sure the folders on
  // disk really are the ones named.
  std::string rel;
  if (!path::Rel(root, dir, &rel) || rel == ".." || rel.starts_with("../"))
    return Fail(refused(fmt::format("{} is not inside {}", dir, root)));

  constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  std::string above(root);
  int fd = openat(AT_FDCWD, above, dirFlags, 0);
  if (fd < 0) return Fail(Error::Path("open", root, errno));
  if (rel == ".") return fd;

  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string name = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string reached = path::Join({above, name});
    int next = openat(fd, name, dirFlags | O_NOFOLLOW, 0);
    int openErr = next < 0 ? errno : 0;
    if (Status c = closeFd(fd, above); !c) {
      if (next >= 0) {
        std::vector<Error> errs{c.error()};
        if (Status c2 = closeFd(next, reached); !c2) errs.push_back(c2.error());
        return Fail(Error::Join(std::move(errs)));
      }
    }
    if (next < 0) {
      if (openErr == ELOOP || openErr == ENOTDIR) return Fail(refused(fmt::format("{} is not a real folder", reached)));
      return Fail(Error::Path("open", reached, openErr));
    }
    fd = next;
    above = std::move(reached);
    if (end == std::string::npos) return fd;
    start = end + 1;
  }
}

// The checks on the opened file. On a failure the file is closed.
Status check(File& f, const std::string& p) {
  auto fi = platform::Fstat(f.Fd());
  if (!fi) return Fail(withClose(Error::Path("stat", p, fi.error().Errno()), f));
  if (!fi->IsRegular()) return Fail(withClose(refused(fmt::format("{} is not a regular file", p)), f));
  if (fi->Nlink != 1) return Fail(withClose(refused(fmt::format("{} has other names (hard links)", p)), f));
  if (fi->Uid != platform::UserID()) return Fail(withClose(refused(fmt::format("{} belongs to another user", p)), f));
  return Ok();
}

// Makes data the whole content of f and forces it to disk. The old content
// goes first, so a write that fails half-way leaves a prefix of the new
// content, never new lines followed by old ones.
Status replace(File& f, const std::function<Status(Writer& w)>& fill) {
  if (::ftruncate(f.Fd(), 0) != 0) return Fail(Error::Path("truncate", f.Name(), errno));
  KIRV_TRY(fill(f));
  return f.Sync();
}

}  // namespace

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view s) { return WriteFd(fd_, name_, s); }
Result<size_t> File::Read(char* buf, size_t n) { return ReadFd(fd_, name_, buf, n); }

Status File::Sync(platform::SyncKind kind) {
  if (Status st = platform::SyncFile(fd_, kind); !st) return Fail(st.error().Wrapf("sync {}", name_));
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Fail(Error::Newf("close {}: file already closed", name_));
  return closeFd(std::exchange(fd_, -1), name_);
}

Result<File> Open(std::string_view root, std::string_view path, int flag, uint32_t perm) {
  std::string p(path);
  int dirfd = KIRV_TRY(openDir(root, path::Dir(p)));

  // Non-blocking, so that a named pipe never holds the open up; the checks
  // below refuse whatever is not a regular file anyway.
  int fd = openat(dirfd, path::Base(p), flag | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm & 0777);
  int openErr = fd < 0 ? errno : 0;
  std::optional<Error> err;
  if (Status c = closeFd(dirfd, path::Dir(p)); !c && fd >= 0) {
    std::vector<Error> errs{c.error()};
    if (Status c2 = closeFd(fd, p); !c2) errs.push_back(c2.error());
    err = Error::Join(std::move(errs));
    fd = -1;
  }
  if (fd >= 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      std::vector<Error> errs{Error::Path("open", p, errno)};
      if (Status c = closeFd(fd, p); !c) errs.push_back(c.error());
      err = Error::Join(std::move(errs));
      fd = -1;
    }
  }
  if (openErr == ELOOP) return Fail(refused(fmt::format("{} is a symlink", p)));
  // ENXIO: a named pipe opened for writing that nobody reads, or a device
  // without a driver behind it.
  if (openErr == ENXIO) return Fail(refused(fmt::format("{} is not a regular file", p)));
  if (openErr) return Fail(Error::Path("open", p, openErr));
  if (err) return Fail(*err);

  File f(fd, p);
  KIRV_TRY(check(f, p));
  return f;
}

Status Write(std::string_view root, std::string_view path, std::string_view data, uint32_t perm) {
  // Neither O_TRUNC nor O_EXCL: the file is changed only once it has passed
  // every check, and then it is the very file that was checked.
  return WriteWith(root, path, perm, [data](Writer& w) { return w.Write(data); });
}

Status WriteWith(std::string_view root, std::string_view path, uint32_t perm,
                 const std::function<Status(Writer& w)>& fill) {
  File f = KIRV_TRY(Open(root, path, O_WRONLY | O_CREAT, perm));
  if (Status s = replace(f, fill); !s) return Fail(withClose(s.error(), f));
  return f.Close();
}

}  // namespace kirv::safefile
