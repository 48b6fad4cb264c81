// Linux, for development and CI: exclusive renames and swaps through
// renameat2, flushes through fsync, and the file systems that keep no
// permissions.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "platform/detail.hpp"
#include "platform/fsops.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace kirv::platform {

namespace {

// Called through syscall: older C libraries have no wrapper. Without the
// system call there is no exclusive rename, and the move fails.
int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
#ifdef SYS_renameat2
  long rc;
  do {
    rc = ::syscall(SYS_renameat2, fromDir, from, toDir, to, flags);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
#else
  (void)fromDir, (void)from, (void)toDir, (void)to, (void)flags;
  return ENOSYS;
#endif
}

}  // namespace

Status RenameExclAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  const char* f = KIRV_TRY(path::CStr(fromName));
  const char* t = KIRV_TRY(path::CStr(toName));
  if (int e = renameAt2(fromDir, f, toDir, t, RENAME_NOREPLACE)) return Fail(Error::FromErrno(e));
  return Ok();
}

namespace detail {

bool clearUserFlags(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  constexpr int locks = FS_IMMUTABLE_FL | FS_APPEND_FL;
  if ((flags & locks) == 0) return false;
  // Clearing them takes CAP_LINUX_IMMUTABLE; without it they stay.
  flags &= ~locks;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace detail

std::string StoredName(const std::string& dir, const std::string& name) {
  return detail::storedNameFromListing(dir, name);
}

Result<bool> RenamesExclusively(const std::string& path) {
  struct statfs sf = KIRV_TRY(detail::statfsOf(path));
  // NFS has no RENAME_NOREPLACE; the local file systems and SMB have it.
  return static_cast<unsigned long>(sf.f_type) != 0x6969UL;
}

Result<bool> MakesClones(const std::string& path) {
  struct statfs sf = KIRV_TRY(detail::statfsOf(path));
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x9123683EUL:  // Btrfs
    case 0x58465342UL:  // XFS
    case 0xCA451A4EUL:  // bcachefs
    case 0x7461636FUL:  // OCFS2
      return true;
    default: return false;
  }
}

Status RenameSwap(const std::string& a, const std::string& b) {
  const char* x = KIRV_TRY(path::CStr(a));
  const char* y = KIRV_TRY(path::CStr(b));
  if (int e = renameAt2(AT_FDCWD, x, AT_FDCWD, y, RENAME_EXCHANGE)) return Fail(Error::FromErrno(e));
  return Ok();
}

Status SyncFile(int fd, SyncKind) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

bool KeepsPermissions(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x4d44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544eUL:  // NTFS (ntfs-3g, ntfs)
    case 0x7366746eUL:  // NTFS (ntfs3)
      return false;
    default: return true;
  }
}

Status Allocate(int fd, int64_t bytes) {
  if (int e = ::posix_fallocate(fd, 0, bytes)) return Fail(Error::FromErrno(e));
  return {};
}

}  // namespace kirv::platform
