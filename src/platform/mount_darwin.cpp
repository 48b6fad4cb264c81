// macOS: statfs names the mount point; APFS clones through clonefile.
#include <sys/clonefile.h>
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "platform/detail.hpp"
#include "platform/mount.hpp"

namespace kirv::platform {

Result<std::string> MountPoint(const std::string& path) {
  struct statfs sf = KIRV_TRY(detail::Statfs(path));
  // The field is a fixed-size buffer; the name ends at its first NUL.
  return std::string(sf.f_mntonname, ::strnlen(sf.f_mntonname, sizeof sf.f_mntonname));
}

Status CloneFile(const std::string& src, const std::string& dst) {
  const char* s = KIRV_TRY(path::CStr(src));
  const char* d = KIRV_TRY(path::CStr(dst));
  if (::clonefile(s, d, CLONE_NOFOLLOW) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Result<std::vector<std::string>> MountedImages(const std::string&) { return Fail(Error(ErrNoImageList)); }

}  // namespace kirv::platform
