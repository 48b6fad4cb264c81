// File metadata in one shape for both systems; only the names of the time
// fields differ between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

namespace {

int64_t nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.dev = static_cast<uint64_t>(static_cast<int64_t>(st.st_dev));
  fi.ino = static_cast<uint64_t>(st.st_ino);
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.nlink = static_cast<uint64_t>(st.st_nlink);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.blocks = static_cast<int64_t>(st.st_blocks);
#ifdef __APPLE__
  fi.mtime_ns = nanos(st.st_mtimespec);
  fi.atime_ns = nanos(st.st_atimespec);
  fi.ctime_ns = nanos(st.st_ctimespec);
#else
  fi.mtime_ns = nanos(st.st_mtim);
  fi.atime_ns = nanos(st.st_atim);
  fi.ctime_ns = nanos(st.st_ctim);
#endif
  fi.uid = static_cast<uint32_t>(st.st_uid);
  fi.gid = static_cast<uint32_t>(st.st_gid);
  return fi;
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<FileInfo> Lstat(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "lstat"));
  struct stat st;
  if (::lstat(c, &st) != 0) return Fail(Error::Path("lstat", path, errno));
  return fromStat(st);
}

Result<FileInfo> Stat(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "stat"));
  struct stat st;
  if (::stat(c, &st) != 0) return Fail(Error::Path("stat", path, errno));
  return fromStat(st);
}

Result<FileInfo> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno));
  return fromStat(st);
}

Result<FileInfo> LstatAt(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::FromErrno(errno));
  return fromStat(st);
}

Result<std::string> ReadLink(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path, "readlink"));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(c, buf.data(), buf.size());
    if (n < 0) return Fail(Error::Path("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Perhaps cut short: try again with room to spare.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kirv::platform
