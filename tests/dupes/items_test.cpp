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

// An Env whose host answers every question about clones with can, and
// names the volume of any path "/vol".
env::Env withClones(const std::string& home, Result<bool> can) {
  env::Env e = env::New(home);
  auto h = std::make_shared<env::Host>(env::SystemHost());
  h->MakesClones = [can](const std::string&) { return can; };
  h->MountOf = [](const std::string&) -> Result<std::string> { return std::string("/vol"); };
  e.Host = h;
  return e;
}

// The volumes of the roots are asked once each; only roots that are folders
// count, and a volume that cannot be asked counts as one that can.
TEST(CloneVolumes, AskedPerVolume) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  testkit::MakeDirs(tmp / "a");
  testkit::MakeDirs(tmp / "b");
  struct Case {
    const char* name;
    Result<bool> can;
    std::vector<std::string> roots;
    bool none;
    std::vector<std::string> without;
  };
  const Case cases[] = {
      {"cannot", false, {tmp / "a", tmp / "b"}, true, {"/vol"}},
      {"can", true, {tmp / "a"}, false, {}},
      {"not asked", Fail(Error::New("volume of x: permission denied")), {tmp / "a"}, false, {}},
      {"no folder among the roots", false, {tmp / "file", tmp / "missing"}, false, {}},
      {"no roots", false, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    env::Env e = withClones(tmp.path(), c.can);
    auto h = std::make_shared<env::Host>(*e.Host);
    h->MakesClones = [&asked, can = c.can](const std::string&) {
      asked++;
      return can;
    };
    e.Host = h;
    CloneVolumes v(e, c.roots);
    EXPECT_EQ(v.None(), c.none);
    EXPECT_EQ(v.Without(), c.without);
    EXPECT_LE(asked, 1);
  }
}

// On a volume without clones every extra to be cloned is a skip of its own,
// with one short reason; extras only moved stay.
TEST(SkipUnclonable, NoClonesOnTheVolume) {
  TempDir tmp;
  for (const char* n : {"a", "b"}) WriteFile(tmp / n, "x");
  plan::Plan p;
  for (const char* n : {"a", "b"}) {
    plan::Item it;
    it.ID = n;
    it.Source = "dupes";
    it.Path = tmp / n;
    if (std::string(n) == "a") it.CloneFrom = tmp / "keep";
    p.Items.push_back(std::move(it));
  }
  CloneVolumes volumes(withClones(tmp.path(), false), {});
  SkipUnclonable(p, volumes);
  ASSERT_EQ(p.Items.size(), 1u);
  EXPECT_EQ(p.Items[0].ID, "b");
  ASSERT_EQ(p.Skipped.size(), 1u);
  EXPECT_EQ(p.Skipped[0].Path, tmp / "a");
  EXPECT_EQ(p.Skipped[0].Reason.Text(), "no_clone");
  EXPECT_EQ(p.Skipped[0].Detail, "its volume cannot make clones");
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
  CloneVolumes volumes(withClones(tmp.path(), true), {});
  SkipUnclonable(p, volumes);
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
