// macOS: statfs names the mount point; APFS clones through clonefile.
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "platform/detail.hpp"
#include "platform/mount.hpp"

namespace kirv::platform {

Result<std::string> MountPoint(const std::string& path) {
  struct statfs sf = KIRV_TRY(detail::statfsOf(path));
  // The field is a fixed-size buffer; the name ends at its first NUL.
  return std::string(sf.f_mntonname, ::strnlen(sf.f_mntonname, sizeof sf.f_mntonname));
}

Status CloneFile(const std::string& src, const std::string& dst) {
  const char* d = KIRV_TRY(path::CStr(dst));
  // clonefile copies a folder with everything in it; the source is judged
  // and cloned through one descriptor, so only a regular file is cloned.
  struct stat st;
  int in = KIRV_TRY(detail::openRegular(src, st));
  int rc = ::fclonefileat(in, AT_FDCWD, d, 0);
  int e = errno;
  ::close(in);
  if (rc != 0) return Fail(Error::FromErrno(e));
  return Ok();
}

Result<std::vector<std::string>> MountedImages(const std::string&) { return Fail(Error(ErrNoImageList)); }

}  // namespace kirv::platform
