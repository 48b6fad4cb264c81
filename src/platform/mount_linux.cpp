// Linux, for development and CI.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/path.hpp"
#include "platform/detail.hpp"
#include "platform/fsops.hpp"
#include "platform/mount.hpp"

namespace kirv::platform {

Result<std::string> MountPoint(const std::string& path) {
  // There is no mount-on name in statfs here. Walking up from the real
  // location while the device stays the same finds the folder a file system
  // is mounted on, and agrees with the device test for mount points that the
  // quarantine makes (a folder whose parent is on another device).
  const char* c = KIRV_TRY(path::CStr(path));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(c, nullptr), &std::free);
  if (!real) return Fail(Error::FromErrno(errno));
  std::string cur = real.get();
  struct stat st;
  if (::stat(cur.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  const dev_t dev = st.st_dev;
  while (cur != "/") {
    std::string parent = path::Dir(cur);
    if (::stat(parent.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
    if (st.st_dev != dev) break;
    cur = std::move(parent);
  }
  return cur;
}

Status CloneFile(const std::string& src, const std::string& dst) {
  const char* d = KIRV_TRY(path::CStr(dst));
  // The source is judged and cloned through one descriptor: nothing swapped
  // in after a look at its path can be cloned instead.
  struct stat st;
  int in = KIRV_TRY(detail::openRegular(src, st));
  int out = ::open(d, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(Error::FromErrno(e));
  }
  // A reflink shares the blocks the way an APFS clone does; file systems
  // without it (ext4, tmpfs, overlay) refuse, and nothing is left behind.
  int rc = ::ioctl(out, FICLONE, in);
  int e = errno;
  if (rc == 0) {
    // A clone keeps the source's mode and times; the open's mode met the umask.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::fchmod(out, st.st_mode & 07777);
    ::futimens(out, times);
  }
  ::close(in);
  if (::close(out) != 0 && rc == 0 && errno != EINTR) {
    rc = -1;
    e = errno;
  }
  if (rc != 0) {
    ::unlink(d);
    if (e == EINVAL || e == ENOTTY) e = ENOTSUP;
    return Fail(Error::FromErrno(e));
  }
  return Ok();
}

namespace {

// A kernel attribute file is one page at most.
constexpr size_t backingFileMax = size_t{64} << 10;

}  // namespace

Result<std::vector<std::string>> MountedImages(const std::string& sysBlock) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(sysBlock.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Error::Path("open", sysBlock, errno));
  }
  std::vector<std::string> devices;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      if (errno != 0) return Fail(Error::Path("readdirent", sysBlock, errno));
      break;
    }
    std::string_view name = de->d_name;
    if (name.starts_with("loop")) devices.emplace_back(name);
  }
  std::sort(devices.begin(), devices.end());
  std::vector<std::string> images;
  for (const std::string& dev : devices) {
    // The file is there only while something is attached to the device;
    // it holds one path and a newline.
    auto text = ReadFile(path::Join({sysBlock, dev, "loop", "backing_file"}), backingFileMax);
    if (!text) {
      if (IsNotExist(text.error())) continue;
      return Fail(text.error());
    }
    std::string& file = *text;
    if (!file.empty() && file.back() == '\n') file.pop_back();
    if (!file.empty()) images.push_back(std::move(file));
  }
  return images;
}

}  // namespace kirv::platform
