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

std::vector<CommandShape> CommandShapes() {
  CommandShape s;
  s.Source = "purge:git-worktree";
  // Both folders come from the plan. git is steered only through a real
  // main checkout, and removes only the item's own folder, so that git
  // resolves it to what the gates saw.
  s.Words = 6;
  s.TakesPath = true;
  s.Build = [](const std::vector<std::string>& line,
               const std::string& worktree) -> std::optional<std::vector<std::string>> {
    if (!IsMainRepo(line[2]) || worktree == line[2]) return std::nullopt;
    return WorktreeCommand(line[2], worktree);
  };
  return {s};
}

}  // namespace kirv::purge
