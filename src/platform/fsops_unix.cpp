// The parts of the quarantine's file-system calls that POSIX words the same
// way on macOS and Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/io.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/detail.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/mount.hpp"

namespace kirv::platform {

namespace {

int openDirAt(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace detail {

Result<struct statfs> statfsOf(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path));
  struct statfs sf;
  int rc;
  do {
    rc = ::statfs(c, &sf);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return sf;
}

std::string storedNameFromListing(const std::string& dir, const std::string& name) {
  auto c = path::CStr(dir);
  if (!c) return name;
  int fd;
  do {
    fd = ::open(*c, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return name;
  OwnedFd owned(fd);
  DirReader reader;
  if (!reader.ReadAll(fd)) return name;
  const std::string key = text::NameKey(name);
  std::optional<std::string> same;
  for (size_t i = 0; i < reader.Count(); i++) {
    std::string_view listed = reader.NameView(i);
    if (listed == name) return name;
    if (!same && text::NameKey(listed) == key) same = std::string(listed);
  }
  return same.value_or(name);
}

Result<int> openRegular(const std::string& path, struct stat& st) {
  const char* c = KIRV_TRY(path::CStr(path));
  int fd;
  do {
    fd = ::open(c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(Error(ErrNotRegular));
    return Fail(Error::FromErrno(errno));
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(ErrNotRegular));
  }
  return fd;
}

}  // namespace detail

std::string StoredPath(const std::string& base, const std::string& p) {
  const std::string top = path::Clean(base);
  const std::string prefix = top == "/" ? top : top + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) return p;
  std::string cur = top;
  for (const std::string& elem : text::Split(std::string_view(p).substr(prefix.size()), "/")) {
    if (elem.empty()) continue;
    cur = path::Join({cur, StoredName(cur, elem)});
  }
  return cur;
}

Status ChmodNoFollowAt(int dirfd, const std::string& name, uint32_t mode) {
  // glibc answers AT_SYMLINK_NOFOLLOW for anything but a link by changing
  // the file it opened without following; a link gets EOPNOTSUPP.
  const char* c = KIRV_TRY(path::CStr(name));
  if (::fchmodat(dirfd, c, static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW) != 0)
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
  const char* c = KIRV_TRY(path::CStr(name));
  if (::utimensat(dirfd, c, times, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Result<std::string> RealPath(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(c, nullptr), &std::free);
  if (!real) return Fail(Error::FromErrno(errno));
  return std::string(real.get());
}

namespace {

// A folder passes too: it cannot hold a reader up, and its read fails.
bool readableKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

Error notRegular(const std::string& path) { return Error(ErrNotRegular).Wrap("open " + path); }

Error tooLarge(const std::string& path, size_t maxBytes) {
  return Error::WithCauses(fmt::format("read {}: {} (more than {} bytes)", path, ErrTooLarge.Text, maxBytes),
                           {Error(ErrTooLarge)});
}

}  // namespace

Result<OwnedFd> OpenFile(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "open"));
  struct stat st;
  // Looked at before the open, since opening a device may already act on it.
  if (::stat(c, &st) != 0) return Fail(Error::Path("open", path, errno));
  if (!readableKind(st)) return Fail(notRegular(path));
  int fd;
  do fd = ::open(c, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  OwnedFd owned(fd);
  // And what was opened, which may have been put in the path's place since.
  if (::fstat(fd, &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!readableKind(st)) return Fail(notRegular(path));
  return owned;
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  OwnedFd fd = KIRV_TRY(OpenFile(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes)
    return Fail(tooLarge(path, maxBytes));
  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    size_t n = KIRV_TRY(ReadFd(fd.get(), path, buf, sizeof buf));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (n > maxBytes - data.size()) return Fail(tooLarge(path, maxBytes));
    data.append(buf, n);
  }
  return data;
}

Status MakeDirAll(const std::string& dir, uint32_t perm) {
  const char* c = KIRV_TRY(path::CStr(dir, "mkdir"));
  struct stat st;
  if (::stat(c, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Path("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") KIRV_TRY(MakeDirAll(parent, perm));
  if (::mkdir(c, static_cast<mode_t>(perm)) != 0) {
    int e = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::stat(c, &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Path("mkdir", dir, e));
  }
  return Ok();
}

Result<int> MakeDirAt(int dirfd, const std::string& name, uint32_t perm) {
  const char* c = KIRV_TRY(path::CStr(name));
  if (::mkdirat(dirfd, c, static_cast<mode_t>(perm)) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  // Whatever is there now is opened only when it is a folder: a link in its
  // place fails here instead of being followed.
  int fd = openDirAt(dirfd, c);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return fd;
}

namespace {

// Removes the file name in the open folder dir. A regular file of the
// user's that a flag locks against removal (immutable, append-only) is
// unlocked and removed; one whose lock cannot be cleared (another user's, or
// a flag only the administrator may clear) keeps the failure. Returns 0 or
// the errno.
int removeFile(int dir, const char* name, const struct stat& st) {
  if (::unlinkat(dir, name, 0) == 0) return 0;
  if (errno != EPERM || !S_ISREG(st.st_mode)) return errno;
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return EPERM;
  bool cleared = detail::clearUserFlags(fd);
  ::close(fd);
  if (!cleared) return EPERM;
  return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
}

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
  // A folder of the user's locked against change keeps every entry in it
  // (and its own mode) as it is; the lock goes first.
  detail::clearUserFlags(fd);
  if ((st.st_mode & 0700) != 0700 && ::fchmod(fd, (st.st_mode & 07777) | 0700) != 0)
    return fail(Error::Path("chmod", shown, errno));
  return fd;
}

// Empties the open folder fd, depth first. Iterative: a tree may be far
// deeper than the call stack allows, and each level needs only its
// descriptor and its names.
Status removeContents(int fd, const std::string& shown, uint64_t dev) {
  struct Level {
    int fd;
    OwnedFd owned;            // every level's descriptor but the caller's
    std::string shown, name;  // the folder's path for messages; its name in the level above
    std::vector<std::string> names;
    size_t next = 0;
  };
  DirReader reader;
  std::vector<Level> stack;
  auto enter = [&](int dirFd, int owned, std::string at, std::string name) -> Status {
    stack.push_back(Level{dirFd, OwnedFd(owned), std::move(at), std::move(name), {}, 0});
    Level& l = stack.back();
    if (Status s = reader.ReadAll(dirFd); !s) return Fail(s.error().Wrap("readdirent " + l.shown));
    l.names.reserve(reader.Count());
    for (size_t i = 0; i < reader.Count(); i++) l.names.emplace_back(reader.NameView(i));
    return Ok();
  };
  KIRV_TRY(enter(fd, -1, shown, ""));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      // Emptied: it goes from the folder above, once its descriptor is closed.
      const std::string name = std::move(top.name), at = std::move(top.shown);
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(stack.back().fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Fail(Error::Path("unlinkat", at, errno));
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string child = top.shown + "/" + name;
    struct stat st;
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Path("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (static_cast<uint64_t>(static_cast<int64_t>(st.st_dev)) != dev)
        return Fail(Error::Newf("remove {}: another file system is mounted there; nothing of it was removed", child));
      int cfd = KIRV_TRY(openForRemoval(top.fd, name.c_str(), child, dev, static_cast<uint64_t>(st.st_ino)));
      KIRV_TRY(enter(cfd, cfd, std::move(child), name));
      continue;
    }
    if (int e = removeFile(top.fd, name.c_str(), st); e != 0 && e != ENOENT)
      return Fail(Error::Path("unlinkat", child, e));
  }
  return Ok();
}

}  // namespace

Status RemoveTree(const std::string& dir, uint64_t dev, uint64_t ino) {
  KIRV_TRY(path::CStr(dir, "open"));
  const std::string parent = path::Dir(dir);
  const std::string name = path::Base(dir);
  int pfd;
  do {
    pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (pfd < 0 && errno == EINTR);
  if (pfd < 0) return Fail(Error::Path("open", parent, errno));
  OwnedFd parentFd(pfd);

  struct stat st;
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Path("lstat", dir, errno));
  }
  int fd = KIRV_TRY(openForRemoval(pfd, name.c_str(), dir, dev, ino));
  {
    OwnedFd owned(fd);
    KIRV_TRY(removeContents(fd, dir, dev));
  }
  if (::unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(Error::Path("unlinkat", dir, errno));
  return Ok();
}

}  // namespace kirv::platform
