/*
 * Checks when a git worktree may be removed and what command line does it. One test builds real
 * folders, files and links in a temporary directory and asks which paths count as a main checkout.
 * Another pins the six-word removal line, and the last feeds a planned command and an item path
 * through the rebuild, which gives either a fresh line or nothing.
 */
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
  // Two different links: here only .git is a link inside a real folder, while repolink below is a
  // link to a whole valid checkout.
  ASSERT_EQ(::symlink((tmp / "repo/.git").c_str(), (tmp / "linkedgit/.git").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "repo").c_str(), (tmp / "repolink").c_str()), 0);

  struct Case {
    std::string path;
    bool want;
  };
  const std::string repo = tmp / "repo";
  // The respelled absolute paths all lead to the same existing checkout, so their refusal comes
  // from the spelling alone. That is why plain must exist: plain/../repo would not resolve without
  // it.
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

TEST(WorktreeRemoval, RebuiltFromTheCheckoutAndTheItemsPathAlone) {
  TempDir tmp;
  MakeDirs(tmp / "repo/.git");
  const std::string repo = tmp / "repo";
  // Never created on disk, so the accepted cases show that the item's folder need not exist.
  const std::string wt = tmp / "wt";
  using Line = std::vector<std::string>;
  auto line = [](std::string main, std::string tree) { return Line{"git", "-C", main, "worktree", "remove", tree}; };
  struct Case {
    std::string name;
    Line command;
    std::string path;
    bool want;
  };
  // The NUL strings are built with an explicit length, since a plain literal would end at the NUL
  // and turn them into the valid paths.
  std::vector<Case> cases = {
      {"as the finder writes it", line(repo, wt), wt, true},
      // The plan's own words after the checkout are never used: the line is
      // rebuilt, so a changed verb or target changes nothing.
      {"another verb", Line{"git", "-C", repo, "worktree", "prune", wt}, wt, true},
      {"the plan names another folder", line(repo, tmp / "other"), wt, true},
      {"five words", Line{"git", "-C", repo, "worktree", "remove"}, wt, false},
      {"seven words", Line{"git", "-C", repo, "worktree", "remove", wt, "--force"}, wt, false},
      {"no checkout there", line(tmp / "missing", wt), wt, false},
      {"a relative checkout", line("repo", wt), wt, false},
      {"the checkout itself", line(repo, repo), repo, false},
      {"a relative item", line(repo, "wt"), "wt", false},
      {"an unclean item", line(repo, tmp / "x/../wt"), tmp / "x/../wt", false},
      {"a NUL in the item", line(repo, wt), wt + std::string("\0x", 2), false},
      {"a NUL in the checkout", line(repo + std::string("\0", 1), wt), wt, false},
  };
  for (const Case& c : cases) {
    auto got = WorktreeRemoval(c.command, c.path);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    // Compared with repo and the item's path, not with c.command: a planned "prune" must still
    // come out as "remove".
    if (got && c.want) EXPECT_EQ(*got, line(repo, c.path)) << c.name;
  }
}

}  // namespace
}  // namespace kirv::purge
