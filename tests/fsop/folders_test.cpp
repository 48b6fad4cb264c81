// The folders of one run: resolved for the first item that lies in each,
// found again for every later one. Whatever happens to a folder between two
// items, nothing moves but from the folder that was checked, nothing goes
// back but into a folder that was judged, and the items of a folder that is
// not found as it was are left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using ::testing::HasSubstr;
using testing::itemFor;
using testing::Sandbox;
using testing::StepHook;
using testing::swapForLink;
using testkit::Exists;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

// Every file below dir with its content.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!Exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = ReadFile(e.path());
  return out;
}

void mustRename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

void mustLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

struct Between {
  const char* name;
  // Where the items lie, relative to the home folder; "Link" is a link to
  // the folder Real.
  const char* folder;
  // What happens to the folder after the first item moved.
  std::function<void(Sandbox& s)> disturb;
  bool secondMoves;
};

void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

const Between betweens[] = {
    {"Nothing", "Junk", [](Sandbox&) {}, true},
    {"NothingThroughALink", "Link", [](Sandbox&) {}, true},
    {"FolderSwappedForALinkOutside", "Junk",
     [](Sandbox& s) { swapForLink(s.at("Junk"), s.at("Junk.real"), s.tmp / "outside"); }, false},
    {"LinkOnTheWayPointedOutside", "Link",
     [](Sandbox& s) {
       ASSERT_EQ(::unlink(s.at("Link").c_str()), 0);
       mustLink(s.tmp / "outside", s.at("Link"));
     },
     false},
    {"LinkOnTheWayPointedAtAnotherFolderInside", "Link",
     [](Sandbox& s) {
       MakeDirs(s.at("Other"));
       mustRename(s.at("Real/f2"), s.at("Other/f2"));
       ASSERT_EQ(::unlink(s.at("Link").c_str()), 0);
       mustLink(s.at("Other"), s.at("Link"));
     },
     false},
    // The planned file itself, in a new folder at the old place.
    {"FolderReplacedByAnother", "Junk",
     [](Sandbox& s) {
       mustRename(s.at("Junk"), s.at("Junk.old"));
       MakeDirs(s.at("Junk"));
       mustRename(s.at("Junk.old/f2"), s.at("Junk/f2"));
     },
     false},
    // The folder with the planned file moved where no item may come from,
    // and linked back: a fresh look would refuse it, the folder found for
    // the first item is not there any more.
    {"FolderMovedOutsideAndLinkedBack", "Junk",
     [](Sandbox& s) {
       mustRename(s.at("Junk"), s.tmp / "moved");
       mustLink(s.tmp / "moved", s.at("Junk"));
     },
     false},
    {"FolderMovedIntoTheStateFolderAndLinkedBack", "Junk",
     [](Sandbox& s) {
       mustRename(s.at("Junk"), s.at(".kirv/Junk"));
       mustLink(s.at(".kirv/Junk"), s.at("Junk"));
     },
     false},
};

class RunFolders : public ::testing::TestWithParam<Between> {};

TEST_P(RunFolders, OnlyTheFolderFoundForTheFirstItemIsMovedFrom) {
  const Between& b = GetParam();
  Sandbox s;
  const std::string real = std::string(b.folder) == "Link" ? "Real" : "Junk";
  WriteFile(s.at(real + "/f1"), "one");
  WriteFile(s.at(real + "/f2"), "two");
  if (real == "Real") mustLink(s.at("Real"), s.at("Link"));
  WriteFile(s.tmp / "outside/f2", "not mine");
  const auto outsideBefore = contents(s.tmp / "outside");
  const plan::Item first = itemFor("0001", s.at(std::string(b.folder) + "/f1"));
  const plan::Item second = itemFor("0002", s.at(std::string(b.folder) + "/f2"));

  auto run = s.start();
  Folders folders;
  auto firstReal = folders.RealFolder(s.e, first.Path);
  ASSERT_TRUE(firstReal) << firstReal.error().Message();
  EXPECT_EQ(*firstReal, *platform::RealPath(s.at(real)));
  const plan::Item* one[] = {&first};
  std::vector<Status> got = QuarantineAll(s.e, *run, one, folders);
  ASSERT_TRUE(got[0]) << got[0].error().Message();

  b.disturb(s);
  auto secondReal = folders.RealFolder(s.e, second.Path);
  const plan::Item* two[] = {&second};
  got = QuarantineAll(s.e, *run, two, folders);
  if (b.secondMoves) {
    ASSERT_TRUE(secondReal) << secondReal.error().Message();
    ASSERT_TRUE(got[0]) << got[0].error().Message();
  } else {
    ASSERT_FALSE(secondReal);
    EXPECT_TRUE(secondReal.error().Is(ErrChanged)) << secondReal.error().Message();
    ASSERT_FALSE(got[0]);
    EXPECT_TRUE(got[0].error().Is(ErrChanged)) << got[0].error().Message();
    EXPECT_THAT(got[0].error().Message(), HasSubstr("its folder changed after Kirv checked it"));
  }
  ASSERT_TRUE(run->Close(SystemNow(), true));

  // Nothing outside was touched; the quarantine holds what moved.
  EXPECT_EQ(contents(s.tmp / "outside"), outsideBefore);
  std::map<std::string, std::string> want{{"0001-f1", "one"}};
  if (b.secondMoves) want["0002-f2"] = "two";
  EXPECT_EQ(contents(s.runFolder(run->ID())), want);
}

INSTANTIATE_TEST_SUITE_P(Races, RunFolders, ::testing::ValuesIn(betweens),
                         [](const ::testing::TestParamInfo<Between>& info) { return info.param.name; });

// A folder that changed is not resolved again: while it is not the folder
// found for the first item, its items are left alone, and once that folder
// is back in its place they move from it again.
TEST(RunFoldersOnce, OnlyTheFolderFoundFirstEverServes) {
  Sandbox s;
  std::vector<plan::Item> items;
  for (int i = 1; i <= 4; i++) {
    WriteFile(s.at(fmt::format("Junk/f{}", i)), fmt::format("f{}", i));
    items.push_back(itemFor(fmt::format("000{}", i), s.at(fmt::format("Junk/f{}", i))));
  }
  auto run = s.start();
  Folders folders;
  auto move = [&](const plan::Item& it) {
    const plan::Item* one[] = {&it};
    return QuarantineAll(s.e, *run, one, folders)[0];
  };
  ASSERT_TRUE(move(items[0]));
  // A real folder of the same name, holding the planned file itself.
  mustRename(s.at("Junk"), s.at("Junk.first"));
  MakeDirs(s.at("Junk"));
  mustRename(s.at("Junk.first/f2"), s.at("Junk/f2"));
  Status second = move(items[1]);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrChanged)) << second.error().Message();
  // The folder found first back in its place.
  mustRename(s.at("Junk/f2"), s.at("Junk.first/f2"));
  ASSERT_EQ(::rmdir(s.at("Junk").c_str()), 0);
  mustRename(s.at("Junk.first"), s.at("Junk"));
  EXPECT_TRUE(move(items[2]));
  // Swapped for a link to itself, moved elsewhere: not where it was found.
  mustRename(s.at("Junk"), s.at("Elsewhere"));
  mustLink(s.at("Elsewhere"), s.at("Junk"));
  Status fourth = move(items[3]);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().Is(ErrChanged)) << fourth.error().Message();
  ASSERT_TRUE(run->Close(SystemNow(), true));
  EXPECT_EQ(contents(s.at("Elsewhere")), (std::map<std::string, std::string>{{"f2", "f2"}, {"f4", "f4"}}));
  EXPECT_EQ(contents(s.runFolder(run->ID())),
            (std::map<std::string, std::string>{{"0001-f1", "f1"}, {"0003-f3", "f3"}}));
}

// Undo finds each folder again for every item that goes back into it. A
// folder swapped for a link to outside between two items is judged afresh
// and refused: nothing is put outside, the items wait in quarantine, and a
// later undo brings them back once the folder is there again.
TEST(RunFoldersOnce, UndoPutsNothingIntoAFolderSwappedBetweenItems) {
  Override<BatchLimits> oneByOne{Batching, {.Items = 1}};
  Sandbox s;
  std::vector<plan::Item> items;
  for (int i = 1; i <= 3; i++) {
    WriteFile(s.at(fmt::format("Junk/f{}", i)), fmt::format("f{}", i));
    items.push_back(itemFor(fmt::format("000{}", i), s.at(fmt::format("Junk/f{}", i))));
  }
  MakeDirs(s.tmp / "outside");
  auto run = s.start();
  std::vector<const plan::Item*> all{&items[0], &items[1], &items[2]};
  for (const Status& st : QuarantineAll(s.e, *run, all)) ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(run->Close(SystemNow(), true));

  StepHook hook;
  // restore_begin, the rename and restore_done of the newest item, then
  // the folder becomes a link to outside.
  hook.actions[3] = [&] {
    swapForLink(s.at("Junk"), s.at("Junk.real"), s.tmp / "outside");
    return Ok();
  };
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrRefused)) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(res.Items[0].To, s.at("Junk/f3"));
  EXPECT_TRUE(contents(s.tmp / "outside").empty());
  EXPECT_EQ(contents(s.at("Junk.real")), (std::map<std::string, std::string>{{"f3", "f3"}}));

  ASSERT_EQ(::unlink(s.at("Junk").c_str()), 0);
  mustRename(s.at("Junk.real"), s.at("Junk"));
  hook.actions.clear();
  res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(res.Items.size(), 2u);
  EXPECT_EQ(contents(s.at("Junk")), (std::map<std::string, std::string>{{"f1", "f1"}, {"f2", "f2"}, {"f3", "f3"}}));
}

}  // namespace
}  // namespace kirv::fsop
