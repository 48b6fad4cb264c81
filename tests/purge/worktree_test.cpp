#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "purge/purge.hpp"
#include "testkit/testkit.hpp"

namespace kirv::purge {
namespace {

using ::testing::ElementsAre;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

TEST(IsMainRepo, OnlyARealCheckoutByItsCleanPath) {
  TempDir tmp;
  MakeDirs(tmp / "repo/.git");
  MakeDirs(tmp / "worktree");
  WriteFile(tmp / "worktree/.git", "gitdir: ../repo/.git/worktrees/w\n");
  MakeDirs(tmp / "plain");
  MakeDirs(tmp / "linkedgit");
  ASSERT_EQ(::symlink((tmp / "repo/.git").c_str(), (tmp / "linkedgit/.git").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "repo").c_str(), (tmp / "repolink").c_str()), 0);

  struct Case {
    std::string path;
    bool want;
  };
  const std::string repo = tmp / "repo";
  std::vector<Case> cases = {
      {repo, true},
      {repo + "/", false},
      {tmp.path() + "//repo", false},
      {tmp.path() + "/./repo", false},
      {tmp.path() + "/plain/../repo", false},
      {"repo", false},
      {"", false},
      {tmp / "worktree", false},   // .git is a file
      {tmp / "plain", false},      // no .git
      {tmp / "linkedgit", false},  // .git is a link
      {tmp / "repolink", false},   // the folder itself is a link
      {tmp / "missing", false},
      {tmp / "repo/.git", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMainRepo(c.path), c.want) << c.path;
}

TEST(WorktreeCommand, RemovesThroughTheMainCheckout) {
  EXPECT_THAT(WorktreeCommand("/Users/me/src/app", "/Users/me/src/app-feature"),
              ElementsAre("git", "-C", "/Users/me/src/app", "worktree", "remove", "/Users/me/src/app-feature"));
}

}  // namespace
}  // namespace kirv::purge
