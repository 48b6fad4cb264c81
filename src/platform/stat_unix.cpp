// File metadata in one shape for both systems. macOS's stat carries the
// birth time; Linux gives it only through statx, which is used there when
// the kernel has it (plain stat otherwise, with no birth time).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sys/sysmacros.h>
#endif

#include <atomic>
#include <cerrno>
#include <string>

#include "base/path.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

namespace {

// Metadata reads by path, by descriptor or by name within a directory all go through statOf, which
// returns 0 or an errno; its callers turn that number into an error, adding operation and path
// when they were given a path. statOf fills a FileInfo through fromStat or, on Linux, fromStatx,
// and both bring times to nanoseconds in one signed 64-bit number. The flag haveStatx is the one
// piece of state that calls share, and once cleared it is not set again.
int64_t nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  // Widened as a signed number first: where dev_t is a signed 32-bit type, -1 becomes 64 one bits.
  fi.Dev = static_cast<uint64_t>(static_cast<int64_t>(st.st_dev));
  fi.Ino = static_cast<uint64_t>(st.st_ino);
  fi.Mode = static_cast<uint32_t>(st.st_mode);
  fi.Nlink = static_cast<uint64_t>(st.st_nlink);
  fi.Size = static_cast<int64_t>(st.st_size);
  fi.Blocks = static_cast<int64_t>(st.st_blocks);
#ifdef __APPLE__
  fi.MtimeNs = nanos(st.st_mtimespec);
  fi.AtimeNs = nanos(st.st_atimespec);
  fi.CtimeNs = nanos(st.st_ctimespec);
  fi.BtimeNs = nanos(st.st_birthtimespec);
#else
  fi.MtimeNs = nanos(st.st_mtim);
  fi.AtimeNs = nanos(st.st_atim);
  fi.CtimeNs = nanos(st.st_ctim);
#endif
  fi.Uid = static_cast<uint32_t>(st.st_uid);
  fi.Gid = static_cast<uint32_t>(st.st_gid);
  return fi;
}

#ifdef __APPLE__

// One metadata read: name relative to dirfd with the flags of fstatat, or
// the descriptor itself when name is null. Returns 0 or the errno.
int statOf(int dirfd, const char* name, int flags, FileInfo* out) {
  struct stat st;
  int rc = name == nullptr ? ::fstat(dirfd, &st) : ::fstatat(dirfd, name, &st, flags);
  if (rc != 0) return errno;
  *out = fromStat(st);
  return 0;
}

#else

int64_t nanos(const struct statx_timestamp& ts) { return ts.tv_sec * 1'000'000'000 + ts.tv_nsec; }

FileInfo fromStatx(const struct statx& sx) {
  FileInfo fi;
  // Packed into a dev_t as stat gives it, so that Dev compares equal whichever of the two calls
  // filled it.
  fi.Dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  fi.Ino = sx.stx_ino;
  fi.Mode = sx.stx_mode;
  fi.Nlink = sx.stx_nlink;
  fi.Size = static_cast<int64_t>(sx.stx_size);
  fi.Blocks = static_cast<int64_t>(sx.stx_blocks);
  fi.MtimeNs = nanos(sx.stx_mtime);
  fi.AtimeNs = nanos(sx.stx_atime);
  fi.CtimeNs = nanos(sx.stx_ctime);
  // The mask tells whether the file system supplied a birth time; without that bit BtimeNs keeps
  // its initial value.
  if (sx.stx_mask & STATX_BTIME) fi.BtimeNs = nanos(sx.stx_btime);
  fi.Uid = sx.stx_uid;
  fi.Gid = sx.stx_gid;
  return fi;
}

// Cleared when the kernel (or a sandbox's filter) has no statx.
std::atomic<bool> haveStatx{true};

int statOf(int dirfd, const char* name, int flags, FileInfo* out) {
  // Relaxed order is enough, since the flag guards no other data: a thread that sees it late only
  // makes one more failing statx call.
  if (haveStatx.load(std::memory_order_relaxed)) {
    struct statx sx;
    // The empty name together with AT_EMPTY_PATH makes statx describe dirfd itself.
    int rc = name == nullptr
                 ? ::statx(dirfd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx)
                 : ::statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (rc == 0) {
      *out = fromStatx(sx);
      return 0;
    }
    // Other errors, such as ENOENT, concern the file and are final. These two fall through to
    // plain stat, now and in later calls.
    if (errno != ENOSYS && errno != EPERM) return errno;
    haveStatx.store(false, std::memory_order_relaxed);
  }
  struct stat st;
  int rc = name == nullptr ? ::fstat(dirfd, &st) : ::fstatat(dirfd, name, &st, flags);
  if (rc != 0) return errno;
  *out = fromStat(st);
  return 0;
}

#endif

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }

Result<FileInfo> Lstat(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "lstat"));
  FileInfo fi;
  if (int e = statOf(AT_FDCWD, c, AT_SYMLINK_NOFOLLOW, &fi)) return Fail(Error::Path("lstat", path, e));
  return fi;
}

Result<FileInfo> Stat(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "stat"));
  FileInfo fi;
  if (int e = statOf(AT_FDCWD, c, 0, &fi)) return Fail(Error::Path("stat", path, e));
  return fi;
}

Result<FileInfo> Fstat(int fd) {
  FileInfo fi;
  if (int e = statOf(fd, nullptr, 0, &fi)) return Fail(Error::FromErrno(e));
  return fi;
}

// The name must not be null, as statOf would then describe dirfd itself.
Result<FileInfo> LstatAt(int dirfd, const char* name) {
  FileInfo fi;
  if (int e = statOf(dirfd, name, AT_SYMLINK_NOFOLLOW, &fi)) return Fail(Error::FromErrno(e));
  return fi;
}

Result<std::string> ReadLink(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "readlink"));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(c, buf.data(), buf.size());
    if (n < 0) return Fail(Error::Path("readlink", path, errno));
    // readlink cuts a long target without saying so, so a full buffer proves nothing: 255 bytes
    // are returned at once, while 256 lead to another read with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Perhaps cut short: try again with room to spare.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kirv::platform
