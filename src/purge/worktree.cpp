#include <sys/stat.h>

#include "base/path.hpp"
#include "purge/purge.hpp"

namespace kirv::purge {
namespace {

// The path's own metadata says folder; a symbolic link never does.
bool realFolder(const std::string& p) {
  auto c = path::CStr(p);
  struct stat st;
  return c && ::lstat(*c, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsMainRepo(const std::string& folder) {
  // The folder comes from a plan file, which anyone could have edited: only
  // a plain absolute path of a real checkout may steer git.
  if (!path::IsAbs(folder) || path::Clean(folder) != folder) return false;
  return realFolder(folder) && realFolder(path::Join({folder, ".git"}));
}

std::vector<std::string> WorktreeCommand(const std::string& main, const std::string& worktree) {
  return {"git", "-C", main, "worktree", "remove", worktree};
}

}  // namespace kirv::purge
