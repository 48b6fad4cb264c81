#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "inuse/inuse.hpp"
#include "platform/platform.hpp"

namespace kirv::inuse {

namespace {

Result<std::vector<std::string>> readNamesFromDisk(const std::string& dir) {
  // No following a link that took the folder's place since it was looked at:
  // the walk must stay inside the item it was asked about.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Path("fdopendir", dir, e));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(Error::Path("readdirent", dir, e));
  std::sort(names.begin(), names.end());
  return names;
}

// info is p's own metadata, already read.
Result<bool> changedAtOrBelow(const std::string& p, const platform::FileInfo& info, int64_t afterNs) {
  if (info.mtime_ns > afterNs) return true;
  if (!info.IsDir()) return false;
  Result<std::vector<std::string>> names = readNames(p);
  if (!names) {
    if (IsNotExist(names.error())) return false;
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    std::string child = path::Join({p, name});
    Result<platform::FileInfo> ci = platform::Lstat(child);
    if (!ci) {
      if (IsNotExist(ci.error())) continue;
      return Fail(ci.error());
    }
    if (KIRV_TRY(changedAtOrBelow(child, *ci, afterNs))) return true;
  }
  return false;
}

}  // namespace

std::function<Result<std::vector<std::string>>(const std::string& dir)> readNames = readNamesFromDisk;

Result<bool> ChangedSince(const std::string& p, Time t) {
  Result<platform::FileInfo> info = platform::Lstat(p);
  if (!info) {
    if (IsNotExist(info.error())) return false;
    return Fail(info.error());
  }
  return changedAtOrBelow(p, *info, UnixNano(t));
}

}  // namespace kirv::inuse
