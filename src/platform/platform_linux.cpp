// Linux: what development and CI machines need to run the program's tests.
#include <sys/statvfs.h>

#include <cerrno>

#include "base/path.hpp"
#include "platform/devtools.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

Result<std::string> OSProductVersion() { return Fail(Error(ErrNotMacOS)); }

Result<Space> DiskSpace(const std::string& path) {
  const char* c = KIRV_TRY(path::CStr(path));
  struct statvfs sv;
  int rc;
  do {
    rc = ::statvfs(c, &sv);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  // statvfs counts blocks in f_frsize units; f_bsize is only a preferred I/O size.
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  return Space{static_cast<uint64_t>(sv.f_blocks) * unit, static_cast<uint64_t>(sv.f_bavail) * unit};
}

std::vector<std::string> DeveloperToolStubs() { return {}; }

}  // namespace kirv::platform
