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

std::optional<std::vector<std::string>> WorktreeRemoval(const std::vector<std::string>& command,
                                                        const std::string& path) {
  // Both folders come from the plan. git is steered only through a real
  // main checkout, and removes only the item's own folder, written as a
  // clean absolute path so that git resolves it to what the gates saw.
  if (command.size() != 6 || path::HasNUL(command[2]) || !IsMainRepo(command[2])) return std::nullopt;
  if (path::HasNUL(path) || !path::IsAbs(path) || path::Clean(path) != path || path == command[2]) return std::nullopt;
  return WorktreeCommand(command[2], path);
}

std::vector<CommandShape> CommandShapes() {
  CommandShape s;
  s.Source = std::string(WorktreeSource);
  s.Words = 6;
  s.TakesPath = true;
  s.Build = [](const std::vector<std::string>& line, const std::string& worktree) {
    return WorktreeRemoval(line, worktree);
  };
  return {s};
}

}  // namespace kirv::purge
