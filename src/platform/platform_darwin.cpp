// macOS.
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.hpp"
#include "platform/detail.hpp"
#include "platform/devtools.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

Result<std::string> OSProductVersion() {
  size_t len = 0;
  if (::sysctlbyname("kern.osproductversion", nullptr, &len, nullptr, 0) != 0) return Fail(Error::FromErrno(errno));
  std::vector<char> buf(len + 1, '\0');
  if (::sysctlbyname("kern.osproductversion", buf.data(), &len, nullptr, 0) != 0) return Fail(Error::FromErrno(errno));
  // The value is a C string; keep the text up to its first NUL.
  return std::string(buf.data(), ::strnlen(buf.data(), len));
}

Result<Space> DiskSpace(const std::string& path) {
  struct statfs sf = KIRV_TRY(detail::statfsOf(path));
  // f_blocks and f_bavail count f_bsize blocks, the file system's
  // fundamental block size; f_bavail leaves out what only root may use.
  uint64_t unit = sf.f_bsize;
  return Space{static_cast<uint64_t>(sf.f_blocks) * unit, static_cast<uint64_t>(sf.f_bavail) * unit};
}

std::vector<std::string> DeveloperToolStubs() { return {"/usr/bin/python3", "/usr/bin/git", "/usr/bin/xcrun"}; }

}  // namespace kirv::platform
