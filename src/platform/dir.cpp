// Folder reading. Linux lists a folder with getdents64 straight into our
// buffer (no per-entry library call, no DIR object); macOS goes through
// readdir on a duplicate of the descriptor, so the caller keeps its own
// descriptor for the *at calls.
#include "platform/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef __APPLE__
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

#include "base/path.hpp"

namespace kirv::platform {

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isDots(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

EntryType typeOf(unsigned char t) {
  switch (t) {
    case DT_UNKNOWN: return EntryType::kUnknown;
    case DT_DIR: return EntryType::kDir;
    case DT_REG: return EntryType::kRegular;
    case DT_LNK: return EntryType::kSymlink;
    default: return EntryType::kOther;
  }
}

}  // namespace

Result<int> OpenDir(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "open"));
  for (;;) {
    int fd = ::open(c, dirFlags);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(Error::Path("open", path, errno));
  }
}

Result<int> OpenDirAt(int dirfd, const char* name) {
  for (;;) {
    int fd = ::openat(dirfd, name, dirFlags);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

Result<int> OpenDirNoLinks(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path));
#if defined(__APPLE__) && defined(O_NOFOLLOW_ANY)
  for (;;) {
    int fd = ::open(c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW_ANY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
#elif defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, c, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == EINTR) continue;
    // An older kernel, or a sandbox that filters the call out.
    if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) err = ENOSYS;
    return Fail(Error::FromErrno(err));
  }
#else
  (void)c;
  return Fail(Error::FromErrno(ENOSYS));
#endif
}

Status CloseDir(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // both systems; calling it again could close someone else's.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  return Ok();
}

#ifndef __APPLE__

Status DirReader::ReadAll(int fd) {
  // Records are appended to buf_; entries_ keep offsets, so growing the
  // buffer moves nothing that is already listed.
  constexpr size_t chunk = 32 * 1024;
  entries_.clear();
  size_t used = 0;
  if (buf_.size() < chunk) buf_.resize(chunk);
  for (;;) {
    if (buf_.size() - used < chunk) buf_.resize(buf_.size() * 2);
    long n = ::syscall(SYS_getdents64, fd, buf_.data() + used, buf_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) return Ok();
    size_t end = used + static_cast<size_t>(n);
    // struct linux_dirent64: inode (8), offset (8), record length (2),
    // type (1), then the NUL-terminated name.
    constexpr size_t nameAt = 19;
    while (used < end) {
      unsigned short reclen;
      std::memcpy(&reclen, buf_.data() + used + 16, sizeof reclen);
      constexpr size_t typeAt = 18;
      const char* name = buf_.data() + used + nameAt;
      if (!isDots(name))
        entries_.push_back({static_cast<uint32_t>(used + nameAt), static_cast<uint32_t>(std::strlen(name)),
                            typeOf(static_cast<unsigned char>(buf_[used + typeAt]))});
      used += reclen;
    }
  }
}

#else

Status DirReader::ReadAll(int fd) {
  entries_.clear();
  buf_.clear();
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::FromErrno(errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return Fail(Error::FromErrno(e));
  }
  Status st = Ok();
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) st = Fail(Error::FromErrno(errno));
      break;
    }
    if (isDots(de->d_name)) continue;
    size_t len = std::strlen(de->d_name);
    entries_.push_back({static_cast<uint32_t>(buf_.size()), static_cast<uint32_t>(len), typeOf(de->d_type)});
    buf_.insert(buf_.end(), de->d_name, de->d_name + len + 1);
  }
  ::closedir(d);
  return st;
}

#endif

Result<std::vector<NamedEntry>> ListFolder(const std::string& path, std::string_view shown) {
  int fd = KIRV_TRY(OpenDir(path));
  DirReader r;
  Status st = r.ReadAll(fd);
  std::vector<NamedEntry> out;
  out.reserve(r.Count());
  for (size_t i = 0; st && i < r.Count(); i++) {
    EntryType t = r.Type(i);
    if (t == EntryType::kUnknown) {
      if (auto fi = LstatAt(fd, r.Name(i)); fi && fi->IsDir()) t = EntryType::kDir;
    }
    out.push_back({std::string(r.NameView(i)), t == EntryType::kDir});
  }
  (void)CloseDir(fd);
  if (!st) return Fail(st.error().Wrapf("readdirent {}", shown.empty() ? std::string_view(path) : shown));
  std::ranges::sort(out, [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace kirv::platform
