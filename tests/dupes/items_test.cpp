// What the search hands on to the planning engine, and the extras that a
// clone must not replace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/path.hpp"
#include "dupes/dupes.hpp"
#include "testkit/testkit.hpp"

namespace kirv::dupes {
namespace {

using ::testing::ElementsAre;
using testkit::TempDir;
using testkit::WriteFile;

TEST(Items, OnePerExtraGroupByGroup) {
  const plan::Identity keepID{1, 10, 0100644, 5, 100};
  const plan::Identity x1{1, 11, 0100600, 5, 200};
  const plan::Identity x2{1, 12, 0100644, 5, 300};
  const plan::Identity y1{1, 21, 0100644, 9, 400};
  std::vector<Group> groups = {
      {File{"/h/a", 4096, keepID, 1}, {File{"/h/b", 4096, x1, 2}, File{"/h/cc", 8192, x2, 3}}},
      {File{"/h/k", 4096, {}, 1}, {File{"/h/y", 512, y1, 2}}},
  };
  std::vector<plan::Item> items = Items(groups);
  ASSERT_EQ(items.size(), 3u);
  const plan::Item& it = items[1];
  EXPECT_EQ(it.ID, "");
  EXPECT_EQ(it.Source, "dupes");
  EXPECT_EQ(it.Path, "/h/cc");
  EXPECT_EQ(it.Bytes, 8192);
  EXPECT_EQ(it.Risk.Text(), "risky");
  EXPECT_FALSE(it.Regenerates);
  EXPECT_EQ(it.Action.Text(), "quarantine");
  EXPECT_EQ(it.Explain, "Same content as /h/a. The copy listed first stays.");
  ASSERT_TRUE(it.KeepCopy);
  EXPECT_EQ(it.KeepCopy->Path, "/h/a");
  EXPECT_EQ(it.KeepCopy->Identity, keepID);
  EXPECT_EQ(it.Identity, x2);
  EXPECT_TRUE(it.CloneFrom.empty());
  EXPECT_FALSE(it.Selected);
  EXPECT_EQ(items[0].Path, "/h/b");
  EXPECT_EQ(items[2].Path, "/h/y");
  EXPECT_EQ(items[2].Explain, "Same content as /h/k. The copy listed first stays.");
  EXPECT_TRUE(Items({}).empty());
}

TEST(CloneRefusal, LinksAndOwners) {
  platform::FileInfo fi;
  fi.Nlink = 1;
  fi.Uid = 501;
  EXPECT_EQ(CloneRefusal(fi, 501), std::nullopt);
  fi.Nlink = 2;
  EXPECT_EQ(CloneRefusal(fi, 501), "it has other hard links, so a clone in its place would free nothing");
  fi.Nlink = 1;
  EXPECT_EQ(CloneRefusal(fi, 0), "it belongs to another user, and a clone in its place would be yours");
}

// Extras to be cloned that have other names become skips, in path order
// among the engine's; the others stay items, as do extras only moved.
TEST(SkipUnclonable, TakesLinkedExtrasOutOfThePlan) {
  TempDir tmp;
  for (const char* n : {"a", "b", "c", "d"}) WriteFile(tmp / n, "x");
  ASSERT_EQ(::link((tmp / "b").c_str(), (tmp / "b-link").c_str()), 0);
  ASSERT_EQ(::link((tmp / "d").c_str(), (tmp / "d-link").c_str()), 0);
  auto item = [&](const char* n, bool clone) {
    plan::Item it;
    it.ID = n;
    it.Source = "dupes";
    it.Path = tmp / n;
    if (clone) it.CloneFrom = tmp / "keep";
    return it;
  };
  plan::Plan p;
  p.Items = {item("a", true), item("b", true), item("c", true), item("d", false), item("gone", true)};
  p.Skipped = {plan::Skip{tmp / "a0", "dupes", plan::kInUse, "open in Preview (pid 7)"},
               plan::Skip{tmp / "c0", "dupes", plan::kProtected, "protected:x"}};
  SkipUnclonable(p);
  std::vector<std::string> ids;
  for (const plan::Item& it : p.Items) ids.push_back(it.ID);
  EXPECT_THAT(ids, ElementsAre("a", "c", "d", "gone"));
  ASSERT_EQ(p.Skipped.size(), 3u);
  EXPECT_EQ(p.Skipped[0].Path, tmp / "a0");
  EXPECT_EQ(p.Skipped[1].Path, tmp / "b");
  EXPECT_EQ(p.Skipped[1].Source, "dupes");
  EXPECT_EQ(p.Skipped[1].Reason.Text(), "no_clone");
  EXPECT_EQ(p.Skipped[1].Detail, "it has other hard links, so a clone in its place would free nothing");
  EXPECT_EQ(p.Skipped[2].Path, tmp / "c0");
}

}  // namespace
}  // namespace kirv::dupes
