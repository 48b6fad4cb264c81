// The parts of the quarantine's file-system calls that POSIX words the same
// way on macOS and Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/io.hpp"
#include "base/path.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"

namespace kirv::platform {

namespace {

// A descriptor closed on every way out.
class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openDirAt(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Status ChmodNoFollowAt(int dirfd, const std::string& name, uint32_t mode) {
  // glibc answers AT_SYMLINK_NOFOLLOW for anything but a link by changing
  // the file it opened without following; a link gets EOPNOTSUPP.
  if (::fchmodat(dirfd, name.c_str(), static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno(errno));
  return Ok();
}

Status SetTimesNoFollowAt(int dirfd, const std::string& name, int64_t atimeNs, int64_t mtimeNs) {
  auto toTimespec = [](int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
      ts.tv_sec -= 1;
      ts.tv_nsec += 1'000'000'000;
    }
    return ts;
  };
  struct timespec times[2] = {toTimespec(atimeNs), toTimespec(mtimeNs)};
  if (::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(Error::FromErrno(errno));
  return std::string(real.get());
}

Result<std::string> ReadFile(const std::string& path, ReadOptions o) {
  int flags = O_RDONLY | O_CLOEXEC | (o.nonBlocking ? O_NONBLOCK : 0);
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  ownedFd owned(fd);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    size_t n = KIRV_TRY(ReadFd(fd, path, buf, sizeof buf));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status MakeDirAll(const std::string& dir, uint32_t perm) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Path("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") KIRV_TRY(MakeDirAll(parent, perm));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0) {
    int e = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Path("mkdir", dir, e));
  }
  return Ok();
}

Result<int> MakeDirAt(int dirfd, const std::string& name, uint32_t perm) {
  if (::mkdirat(dirfd, name.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno(errno));
  // Whatever is there now is opened only when it is a folder: a link in its
  // place fails here instead of being followed.
  int fd = openDirAt(dirfd, name.c_str());
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return fd;
}

namespace {

// Opens the folder name inside parent for removing its entries: no link
// followed, the device must be dev (nothing mounted inside is entered), the
// inode must still be the one looked at, and owner read, write and search
// are added when missing, since removing entries needs them.
Result<int> openForRemoval(int parent, const char* name, const std::string& shown, uint64_t dev, uint64_t ino) {
  int fd = openDirAt(parent, name);
  if (fd < 0 && errno == EACCES) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Path("lstat", shown, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Path("open", shown, ENOTDIR));
    if (::fchmodat(parent, name, (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(Error::Path("chmod", shown, errno));
    fd = openDirAt(parent, name);
  }
  if (fd < 0) return Fail(Error::Path("open", shown, errno));
  auto fail = [fd](Error e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::Path("stat", shown, errno));
  if (static_cast<uint64_t>(static_cast<int64_t>(st.st_dev)) != dev)
    return fail(Error::Newf("remove {}: another file system is mounted there; nothing of it was removed", shown));
  if (static_cast<uint64_t>(st.st_ino) != ino)
    return fail(Error::Newf("remove {}: it was replaced while being removed", shown));
  if ((st.st_mode & 0700) != 0700 && ::fchmod(fd, (st.st_mode & 07777) | 0700) != 0)
    return fail(Error::Path("chmod", shown, errno));
  return fd;
}

Status removeContents(int fd, const std::string& shown, uint64_t dev, DirReader& reader) {
  if (Status s = reader.ReadAll(fd); !s) return Fail(s.error().Wrap("readdirent " + shown));
  // The reader is shared by every level below; keep this level's names.
  std::vector<std::string> names;
  names.reserve(reader.Count());
  for (size_t i = 0; i < reader.Count(); i++) names.emplace_back(reader.NameView(i));
  for (const std::string& name : names) {
    std::string child = shown + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Path("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (static_cast<uint64_t>(static_cast<int64_t>(st.st_dev)) != dev)
        return Fail(Error::Newf("remove {}: another file system is mounted there; nothing of it was removed", child));
      int cfd = KIRV_TRY(openForRemoval(fd, name.c_str(), child, dev, static_cast<uint64_t>(st.st_ino)));
      ownedFd owned(cfd);
      KIRV_TRY(removeContents(cfd, child, dev, reader));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Fail(Error::Path("unlinkat", child, errno));
      continue;
    }
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(Error::Path("unlinkat", child, errno));
  }
  return Ok();
}

}  // namespace

Status RemoveTree(const std::string& dir, uint64_t dev, uint64_t ino) {
  const std::string parent = path::Dir(dir);
  const std::string name = path::Base(dir);
  int pfd;
  do {
    pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (pfd < 0 && errno == EINTR);
  if (pfd < 0) return Fail(Error::Path("open", parent, errno));
  ownedFd parentFd(pfd);

  struct stat st;
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Path("lstat", dir, errno));
  }
  int fd = KIRV_TRY(openForRemoval(pfd, name.c_str(), dir, dev, ino));
  {
    ownedFd owned(fd);
    DirReader reader;
    KIRV_TRY(removeContents(fd, dir, dev, reader));
  }
  if (::unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(Error::Path("unlinkat", dir, errno));
  return Ok();
}

}  // namespace kirv::platform
