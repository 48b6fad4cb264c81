// macOS: exclusive renames and swaps through renamex_np, the volume
// capability that says whether they work, full flushes to the
// disk, and the volumes that keep no permissions.
#include <fcntl.h>
#include <stdio.h>
#include <sys/attr.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/detail.hpp"
#include "platform/fsops.hpp"

namespace kirv::platform {

#ifdef F_BARRIERFSYNC
constexpr int barrierFsync = F_BARRIERFSYNC;
#else
constexpr int barrierFsync = 85;  // as macOS's own headers define it
#endif

Status RenameExclAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  const char* f = KIRV_TRY(path::CStr(fromName));
  const char* t = KIRV_TRY(path::CStr(toName));
  int rc;
  do {
    rc = ::renameatx_np(fromDir, f, toDir, t, RENAME_EXCL);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

namespace detail {

bool clearUserFlags(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) return false;
  constexpr uint32_t locks = UF_IMMUTABLE | UF_APPEND;
  if ((st.st_flags & locks) == 0) return false;
  return ::fchflags(fd, st.st_flags & ~locks) == 0;
}

}  // namespace detail

std::string StoredName(const std::string& dir, const std::string& name) {
  // The entry's own path names it as stored, without reading the folder. A
  // file with several hard links may answer with another of its names; the
  // key tells, and the listing decides then.
  const std::string at = path::Join({dir, name});
  if (auto c = path::CStr(at)) {
    int fd;
    do {
      fd = ::open(*c, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      char buf[MAXPATHLEN];
      const bool got = ::fcntl(fd, F_GETPATH, buf) != -1;
      ::close(fd);
      if (got) {
        std::string stored = path::Base(std::string(buf, ::strnlen(buf, sizeof buf)));
        if (text::NameKey(stored) == text::NameKey(name)) return stored;
      }
    }
  }
  return detail::storedNameFromListing(dir, name);
}

namespace {

// The interfaces that the volume holding path both reports and has
// (VOL_CAP_INT_...).
Result<uint32_t> volumeInterfaces(const std::string& path) {
  // Volume attributes are asked of the volume's root.
  struct statfs sf = KIRV_TRY(detail::statfsOf(path));
  struct attrlist want {};
  want.bitmapcount = ATTR_BIT_MAP_COUNT;
  want.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
  struct {
    uint32_t length;
    vol_capabilities_attr_t caps;
  } __attribute__((aligned(4), packed)) got{};
  int rc;
  do {
    rc = ::getattrlist(sf.f_mntonname, &want, &got, sizeof got, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return got.caps.valid[VOL_CAPABILITIES_INTERFACES] & got.caps.capabilities[VOL_CAPABILITIES_INTERFACES];
}

}  // namespace

Result<bool> RenamesExclusively(const std::string& path) {
  return (KIRV_TRY(volumeInterfaces(path)) & VOL_CAP_INT_RENAME_EXCL) != 0;
}

Result<bool> MakesClones(const std::string& path) {
  return (KIRV_TRY(volumeInterfaces(path)) & VOL_CAP_INT_CLONE) != 0;
}

Status RenameSwap(const std::string& a, const std::string& b) {
  const char* x = KIRV_TRY(path::CStr(a));
  const char* y = KIRV_TRY(path::CStr(b));
  int rc;
  do {
    rc = ::renamex_np(x, y, RENAME_SWAP);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status SyncFile(int fd, SyncKind kind) {
  int rc;
  do {
    rc = kind == SyncKind::kBarrier ? ::fcntl(fd, barrierFsync) : -1;
    if (kind == SyncKind::kFull || (rc != 0 && (errno == ENOTSUP || errno == EINVAL))) rc = ::fcntl(fd, F_FULLFSYNC);
    if (rc != 0 && errno == ENOTSUP) rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

bool KeepsPermissions(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return true;
  if (sf.f_flags & MNT_IGNORE_OWNERSHIP) return false;
  const char* type = sf.f_fstypename;
  return std::strcmp(type, "msdos") != 0 && std::strcmp(type, "exfat") != 0 && std::strcmp(type, "ntfs") != 0;
}

Status Allocate(int fd, int64_t bytes) {
  // macOS has no posix_fallocate: reserve the space, then set the length.
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_length = bytes;
  if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1) return Fail(Error::FromErrno(errno));
  }
  if (::ftruncate(fd, bytes) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace kirv::platform
