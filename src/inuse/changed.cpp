#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "inuse/detail.hpp"
#include "inuse/inuse.hpp"
#include "platform/platform.hpp"

namespace kirv::inuse {

namespace {

Result<std::vector<std::string>> readNamesFromDisk(const std::string& dir) {
  // No following a link that took the folder's place since it was looked at:
  // the walk must stay inside the item it was asked about.
  const char* c = KIRV_TRY(path::CStr(dir, "open"));
  int fd = ::open(c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace

std::function<Result<std::vector<std::string>>(const std::string& dir)> readNames = readNamesFromDisk;

Result<bool> ChangedSince(const std::string& p, Time t) {
  const int64_t after = UnixNano(t);
  // Depth first, each folder before its contents and the names in order.
  // Iterative: a tree may be far deeper than the call stack allows. The
  // stack holds the paths still to look at, the next one last.
  std::vector<std::string> pending{p};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    // An entry that went away during the walk changed nothing that matters.
    Result<platform::FileInfo> info = platform::Lstat(at);
    if (!info) {
      if (IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    if (info->MtimeNs > after) return true;
    if (!info->IsDir()) continue;
    Result<std::vector<std::string>> names = readNames(at);
    if (!names) {
      if (IsNotExist(names.error())) continue;
      return Fail(names.error());
    }
    for (auto name = names->rbegin(); name != names->rend(); ++name) pending.push_back(path::Join({at, *name}));
  }
  return false;
}

}  // namespace kirv::inuse
