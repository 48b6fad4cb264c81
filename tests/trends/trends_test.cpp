/*
 * Checks the snapshots of folder sizes from end to end: comparing two of them, choosing which two
 * days to compare, keeping them as one JSON file per day, and measuring a home folder to make one.
 * The Compare and Pick tests work on values in memory. The tests built on Files and RecordTest use
 * a temporary home folder, whose state folder receives the saved files. The last ones replace
 * walkTree with a fake, so that a part can hang, vanish or be cancelled at will.
 */
#include "trends/trends.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/seam.hpp"
#include "platform/fsops.hpp"
#include "testkit/testkit.hpp"
#include "trends/detail.hpp"

namespace kirv::trends {
namespace {

using namespace std::chrono_literals;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// Decimal, so 10 MB is 10'000'000 bytes and the 9'999'999 in the first Compare case is exactly one
// byte short of it.
constexpr int64_t MB = 1'000'000;

// A file of n allocated bytes without writing them (the walker counts
// blocks, so 150 MB cost no time to make).
void allocate(const std::string& p, int64_t n) {
  MakeDirs(path::Dir(p));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(platform::Allocate(fd, n)) << p;
  ::close(fd);
}

// MinBytes is the module's own constant, so two snapshots built here always agree on it. Taken
// keeps its default, since the comparisons go by Date.
Snapshot snap(std::string date, std::vector<Folder> folders, std::vector<std::string> unmeasured = {},
              int64_t home = 0) {
  Snapshot s;
  s.Date = std::move(date);
  s.HomeBytes = home;
  s.MinBytes = MinBytes;
  s.Folders = std::move(folders);
  s.Unmeasured = std::move(unmeasured);
  return s;
}

// Keeps the order of the changes, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> paths(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const Change& c : cs) out.push_back(c.Path);
  return out;
}

// In the three quarters cases Library grows by 2000 MB. Caches growing by 1500 MB is exactly 75%
// and replaces its parent in the report; growing by 1400 MB is 70%, and both stay. In the
// unmeasured case Library holds Library/Mail and V10 lies below it, so only Movies, up 300 MB, is
// left. In the error case Music keeps its count of 1, so its drop of 200 MB still counts as
// shrinking.
TEST(Compare, WhatIsReported) {
  struct Case {
    const char* name;
    std::vector<Folder> older, newer;
    std::vector<std::string> unmeasured;  // of the newer snapshot
    int limit;
    std::vector<std::string> growth, shrink, unreadable;
  } cases[] = {
      {"just under the smallest change is left out, exactly it is reported",
       {{"A", 200 * MB}, {"B", 200 * MB}},
       {{"A", 200 * MB + 9'999'999}, {"B", 210 * MB}},
       {},
       10,
       {"B"},
       {},
       {}},
      {"a child that moved exactly three quarters explains its parent",
       {{"Library", 4000 * MB}, {"Library/Caches", 1000 * MB}},
       {{"Library", 6000 * MB}, {"Library/Caches", 2500 * MB}},
       {},
       10,
       {"Library/Caches"},
       {},
       {}},
      {"less than three quarters: both are reported",
       {{"Library", 4000 * MB}, {"Library/Caches", 1000 * MB}},
       {{"Library", 6000 * MB}, {"Library/Caches", 2400 * MB}},
       {},
       10,
       {"Library", "Library/Caches"},
       {},
       {}},
      {"a child moving the other way explains nothing",
       {{"Library", 4000 * MB}, {"Library/Caches", 3000 * MB}},
       {{"Library", 6000 * MB}, {"Library/Caches", 1000 * MB}},
       {},
       10,
       {"Library"},
       {"Library/Caches"},
       {}},
      {"what is, holds or lies below an unmeasured part is not compared",
       {{"Library", 4000 * MB}, {"Library/Mail", 1000 * MB}, {"Library/Mail/V10", 900 * MB}, {"Movies", 500 * MB}},
       {{"Library", 5000 * MB}, {"Library/Mail", 1500 * MB}, {"Library/Mail/V10", 1400 * MB}, {"Movies", 800 * MB}},
       {"Library/Mail"},
       10,
       {"Movies"},
       {},
       {}},
      {"a changed error count goes to unreadable, topmost only",
       {{"Pictures", 500 * MB, 0}, {"Pictures/Lib", 400 * MB, 0}, {"Music", 500 * MB, 1}},
       {{"Pictures", 900 * MB, 2}, {"Pictures/Lib", 800 * MB, 2}, {"Music", 300 * MB, 1}},
       {},
       10,
       {},
       {"Music"},
       {"Pictures"}},
      {"limit 0 gives empty lists", {{"A", 200 * MB}}, {{"A", 400 * MB}, {"B", 300 * MB}}, {}, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Compare takes the newer snapshot first, while the cases list the older one first; swapping
    // them would turn growth into shrinking.
    Diff d = Compare(snap("2026-01-17", c.newer, c.unmeasured), snap("2026-01-10", c.older), c.limit);
    EXPECT_EQ(paths(d.Growth), c.growth) << c.name;
    EXPECT_EQ(paths(d.Shrink), c.shrink) << c.name;
    EXPECT_EQ(d.Unreadable, c.unreadable) << c.name;
    json::Value v = ToJSON(d);
    // Empty lists must still be written as arrays, not null or a missing key. The limit 0 case has
    // both lists empty.
    EXPECT_TRUE(v["growth"].is_array() && v["shrink"].is_array()) << c.name;
  }
}

// New is listed only in the newer snapshot and Gone only in the older one. The absent side counts
// as 0 and the change is marked approximate. Growth is ordered by size of change, not by size of
// folder: Big +800 MB, New +150 MB, Small +50 MB.
TEST(Compare, ApproximateOrderAndFields) {
  Diff d =
      Compare(snap("2026-01-17", {{"New", 150 * MB}, {"Big", 900 * MB}, {"Small", 300 * MB}}, {"Z", "A"}, 5000),
              snap("2026-01-10", {{"Big", 100 * MB}, {"Small", 250 * MB}, {"Gone", 200 * MB}}, {"A", "B"}, 4000), 10);
  ASSERT_EQ(paths(d.Growth), (std::vector<std::string>{"Big", "New", "Small"}));
  EXPECT_EQ(d.Growth[1].Before, 0);
  EXPECT_EQ(d.Growth[1].After, 150 * MB);
  EXPECT_EQ(d.Growth[1].Delta, 150 * MB);
  EXPECT_TRUE(d.Growth[1].Approx);
  EXPECT_FALSE(d.Growth[0].Approx);
  ASSERT_EQ(paths(d.Shrink), (std::vector<std::string>{"Gone"}));
  EXPECT_TRUE(d.Shrink[0].Approx);
  // The union of both sides, sorted, with A named once though both snapshots have it.
  EXPECT_EQ(d.Unmeasured, (std::vector<std::string>{"A", "B", "Z"}));
  EXPECT_EQ(d.Newer, "2026-01-17");
  EXPECT_EQ(d.Older, "2026-01-10");
  EXPECT_EQ(d.HomeBefore, 4000);
  EXPECT_EQ(d.HomeAfter, 5000);
}

TEST(Compare, UnreadableKeepsTen) {
  std::vector<Folder> older, newer;
  // The sizes stay equal and only the error count goes from 0 to 1, so nothing but the unreadable
  // list can fill. Two digits make name order match number order, so the ten kept are F00 to F09.
  for (int i = 0; i < 12; i++) {
    older.push_back({fmt::format("F{:02d}", i), 200 * MB, 0});
    newer.push_back({fmt::format("F{:02d}", i), 200 * MB, 1});
  }
  Diff d = Compare(snap("2026-01-17", newer), snap("2026-01-10", older), 10);
  ASSERT_EQ(d.Unreadable.size(), 10u);
  EXPECT_EQ(d.Unreadable.back(), "F09");
}

// The newest valid day is paired with the nearest one at least since days earlier. From 17 March,
// 7 days reaches 10 March exactly, because 12 March is only 5 days back; 8 days would need 9 March
// or before, so there is no pair. Impossible dates are passed over: without 2026-13-01 a single
// day remains, and without 2026-02-30 the partner is 1 March.
TEST(Pick, Days) {
  const std::vector<std::string> days = {"2026-03-17", "2026-03-12", "2026-03-10"};
  struct Case {
    std::vector<std::string> days;
    int since;
    std::optional<Pair> want;
  } cases[] = {
      {days, 7, Pair{"2026-03-17", "2026-03-10"}},
      {days, 5, Pair{"2026-03-17", "2026-03-12"}},
      {days, 8, std::nullopt},
      {{}, 7, std::nullopt},
      {{"2026-13-01", "2026-01-01"}, 7, std::nullopt},
      {{"2026-03-17", "2026-02-30", "2026-03-01"}, 7, Pair{"2026-03-17", "2026-03-01"}},
  };
  for (const Case& c : cases) {
    auto got = Pick(c.days, c.since);
    // Must be an ASSERT: it guarantees that want holds a pair before the lines below read it.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.since;
    if (got) {
      EXPECT_EQ(got->Newer, c.want->Newer);
      EXPECT_EQ(got->Older, c.want->Older);
    }
  }
}

// Gives each test a home folder of its own, so the files it saves cannot meet those of another
// test or of the user.
class Files : public ::testing::Test {
 protected:
  Files() {
    MakeDirs(tmp_ / "home");
    e = env::New(tmp_ / "home");
  }
  // Spells out the expected file name here, so the tests also pin down where Save and Load keep a
  // day.
  std::string trendsFile(std::string_view day) const { return path::Join({Dir(e), std::string(day) + ".json"}); }
  TempDir tmp_;
  env::Env e;
};

TEST_F(Files, SaveAndLoad) {
  Snapshot s = snap("2026-01-10", {{"Library", 300 * MB, 0}, {"Library/Caches", 200 * MB, 3}}, {"Library/Mail"}, 42);
  // The half second and the +01:00 offset check that the saved time loses neither its fraction nor
  // its instant.
  s.Taken = *timefmt::ParseRFC3339("2026-01-10T09:30:00.5+01:00");
  ASSERT_TRUE(Save(e, s));
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(testkit::ModeOf(Dir(e)), 0700u);
  EXPECT_EQ(testkit::ModeOf(trendsFile("2026-01-10")), 0600u);
  std::string text = testkit::ReadFile(trendsFile("2026-01-10"));
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.back(), '\n');
  // An error count is written only when it is not 0: Library/Caches has 3, Library has 0 and gets
  // no key.
  EXPECT_NE(text.find("\"errors\": 3"), std::string::npos);
  EXPECT_EQ(text.find("\"errors\": 0"), std::string::npos);

  auto back = Load(e, "2026-01-10");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Taken, s.Taken);
  EXPECT_EQ(back->HomeBytes, 42);
  ASSERT_EQ(back->Folders.size(), 2u);
  EXPECT_EQ(back->Folders[1].Errors, 3);
  EXPECT_EQ(back->Unmeasured, s.Unmeasured);

  // No folders are written as [], and no unmeasured key at all.
  ASSERT_TRUE(Save(e, snap("2026-01-11", {})));
  text = testkit::ReadFile(trendsFile("2026-01-11"));
  EXPECT_NE(text.find("\"folders\": []"), std::string::npos);
  EXPECT_EQ(text.find("unmeasured"), std::string::npos);

  // The month lacks its leading zero, so Save must refuse the date rather than create a file under
  // that name. Finding the text at position 0 makes this a prefix test, which leaves the detail
  // after it free.
  auto bad = Save(e, snap("2026-1-12", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("snapshot date \"2026-1-12\": ", 0), 0u) << bad.error().Message();
}

// An unknown key, null folders and missing fields are accepted, but a value of the wrong type or
// text that is not JSON is an error.
TEST_F(Files, LoadIsLenient) {
  struct Case {
    const char* content;
    bool ok;
    int64_t home;
  } cases[] = {
      {R"({"date":"1999-01-01","home_bytes":7,"colour":"red","folders":null})", true, 7},
      {R"({})", true, 0},
      {R"({"home_bytes":"7"})", false, 0},
      {"not json", false, 0},
  };
  for (const Case& c : cases) {
    WriteFile(trendsFile("2026-02-01"), c.content);
    auto got = Load(e, "2026-02-01");
    ASSERT_EQ(got.has_value(), c.ok) << c.content;
    if (got) {
      // The date comes from the file's name: the first case says 1999-01-01 inside and the second
      // says nothing.
      EXPECT_EQ(got->Date, "2026-02-01") << c.content;
      EXPECT_EQ(got->HomeBytes, c.home) << c.content;
    } else {
      EXPECT_EQ(got.error().Message().rfind(trendsFile("2026-02-01") + ": ", 0), 0u) << got.error().Message();
    }
  }
  auto missing = Load(e, "2026-02-02");
  ASSERT_FALSE(missing);
  // A day without a file must stay distinguishable from a damaged one.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(Files, DatesAndChanges) {
  // With nothing saved, Dates and Newest succeed with an empty answer, while Changes has nothing
  // to compare and fails.
  auto none = Dates(e);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto newest = Newest(e);
  ASSERT_TRUE(newest);
  EXPECT_FALSE(newest->has_value());
  auto changes = Changes(e, 7, 10);
  ASSERT_FALSE(changes);
  EXPECT_TRUE(changes.error().Is(ErrNoSnapshots));

  for (const char* day : {"2026-03-10", "2026-03-12", "2026-03-17"}) ASSERT_TRUE(Save(e, snap(day, {})));
  // Four entries that Dates must skip: an impossible month, a folder with a valid name, a name
  // that is no date, and a wrong extension. Two of them would sort before 17 March and become the
  // newest if they were let in.
  WriteFile(path::Join({Dir(e), "2026-13-01.json"}), "{}");
  MakeDirs(path::Join({Dir(e), "2026-03-20.json"}));
  WriteFile(path::Join({Dir(e), "notes.json"}), "{}");
  WriteFile(path::Join({Dir(e), "2026-03-21.txt"}), "{}");
  auto days = Dates(e);
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<std::string>{"2026-03-17", "2026-03-12", "2026-03-10"}));
  newest = Newest(e);
  ASSERT_TRUE(newest && newest->has_value());
  EXPECT_EQ((*newest)->Date, "2026-03-17");

  // Eight days before 17 March is 9 March, and the oldest snapshot is from the 10th. There are
  // snapshots, only none old enough, hence a different error from the one above.
  changes = Changes(e, 8, 10);
  ASSERT_FALSE(changes);
  EXPECT_TRUE(changes.error().Is(ErrTooRecent));
  changes = Changes(e, 7, 10);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->Older, "2026-03-10");

  // A damaged file is an error of Changes and of Newest.
  WriteFile(trendsFile("2026-03-17"), "{");
  EXPECT_FALSE(Changes(e, 7, 10));
  EXPECT_FALSE(Newest(e));
}

// The home folder of a Record test: folders made with allocated space.
class RecordTest : public Files {
 protected:
  // Noon UTC falls on 17 March in nearly every time zone, and the tests expect that date as the
  // file's name.
  Time now = *timefmt::ParseRFC3339("2026-03-17T12:00:00Z");
};

TEST_F(RecordTest, MeasuresPartsAndLeavesOutTheStateFolder) {
  allocate(e.Home + "/Movies/a.mov", 150 * MB);
  allocate(e.Home + "/Library/Caches/x/blob", 120 * MB);
  // Too small to be listed, though it still counts towards Library and the home folder.
  allocate(e.Home + "/Library/Small/blob", 1 * MB);
  allocate(e.Home + "/.kirv/quarantine/r1/blob", 300 * MB);
  WriteFile(e.Home + "/notes.txt", "x");
  ::symlink("Movies", (e.Home + "/Library2").c_str());
  // The state folder however it is written: the quarantine never shows up.
  for (std::string state : {e.Home + "/.kirv", e.Home + "//.kirv", e.Home + "/.kirv/", e.Home + "/./.kirv"}) {
    e.StateDir = state;
    auto got = Record(Context::Background(), e, now);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->Saved) << got->Saved.error().Message();
    const Snapshot& s = got->Snap;
    std::vector<std::string> listed;
    for (const Folder& f : s.Folders) listed.push_back(f.Path);
    // Larger folders come first. The link Library2 is not listed, and neither is anything below
    // .kirv.
    EXPECT_EQ(listed, (std::vector<std::string>{"Movies", "Library", "Library/Caches", "Library/Caches/x"})) << state;
    // 150 + 120 + 300 MB: the quarantine is left out of the list but not out of the total.
    EXPECT_GE(s.HomeBytes, 570 * MB) << "the state folder still counts";
    EXPECT_TRUE(s.Unmeasured.empty());
    EXPECT_EQ(s.Folders[1].Errors, 0);
  }
  EXPECT_TRUE(Has(e, now));
  auto days = Dates(e);
  ASSERT_TRUE(days);
  // Four rounds on the same date leave one file, because each save replaces the one before.
  EXPECT_EQ(*days, std::vector<std::string>{"2026-03-17"});
}

TEST_F(RecordTest, FromTreeLeavesOutTheStateFolder) {
  allocate(e.Home + "/Movies/a.mov", 150 * MB);
  allocate(e.Home + "/.kirv/quarantine/r1/blob", 300 * MB);
  // One walk serves both spellings below, since FromTree only reads the finished tree.
  walk::TreeResult tree = walk::Tree(Context::Background(), e.Home);
  ASSERT_FALSE(tree.Err);
  for (std::string state : {e.Home + "/.kirv", e.Home + "//.kirv/"}) {
    e.StateDir = state;
    Snapshot s = FromTree(*tree.Tree.Root(), e, now);
    ASSERT_EQ(s.Folders.size(), 1u) << state;
    EXPECT_EQ(s.Folders[0].Path, "Movies");
    // The total is that of the whole tree, with the 300 MB of quarantine included.
    EXPECT_EQ(s.HomeBytes, tree.Tree.Root()->Bytes());
    EXPECT_EQ(s.Date, timefmt::Date(now));
  }
}

// The walk of one part, as a test wants it: by the part's base name.
using FakeWalk = std::function<walk::TreeResult(const Context&, const std::string&, const walk::Progress&)>;

TEST_F(RecordTest, PartsThatDoNotAnswerOrVanish) {
  // The folders directly under Library are measured as parts of their own, which is why the fake
  // can hold up Library/Mobile alone.
  for (const char* d : {"Stuck", "Gone", "Fine", "Library/Mobile", "Library/Caches"}) MakeDirs(e.Home + "/" + d);
  allocate(e.Home + "/Fine/blob", 150 * MB);
  // Shared and captured by value, because a walk that Record has given up on may still be reading
  // the flag when this test returns.
  auto released = std::make_shared<std::atomic<bool>>(false);
  Override limit(PartTimeout, Duration(50ms));
  Override walker(walkTree, FakeWalk([released](const Context& ctx, const std::string& p, const walk::Progress& pr) {
                    std::string base = path::Base(p);
                    if (base == "Stuck" || base == "Mobile") {
                      // Deaf to its context, as a read of a stuck cloud folder is.
                      while (!released->load()) std::this_thread::sleep_for(5ms);
                      return walk::Tree(ctx, p, pr);
                    }
                    // A folder that vanished before its walk is neither unmeasured nor a failure
                    // of the whole record.
                    if (base == "Gone") return walk::TreeResult{{}, Error::Path("lstat", p, ENOENT)};
                    return walk::Tree(ctx, p, pr);
                  }));
  auto got = Record(Context::Background(), e, now);
  // Set only after Record has returned: if Record waited for the stuck walks, the test would hang
  // here. It also lets those walks finish.
  released->store(true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Snap.Unmeasured, (std::vector<std::string>{"Library/Mobile", "Stuck"}));
  ASSERT_FALSE(got->Snap.Folders.empty());
  EXPECT_EQ(got->Snap.Folders[0].Path, "Fine");
  auto saved = Load(e, "2026-03-17");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Unmeasured, got->Snap.Unmeasured);
}

TEST_F(RecordTest, CancelledSavesNothing) {
  MakeDirs(e.Home + "/A");
  MakeDirs(e.Home + "/B");
  Context ctx = Context::Background().WithCancel();
  // Cancelled before it starts, and while a part is measured.
  ctx.Cancel();
  auto got = Record(ctx, e, now);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));

  // The lambda holds a copy of this context, and cancelling the copy must cancel the one Record
  // was given.
  Context live = Context::Background().WithCancel();
  Override walker(walkTree, FakeWalk([live](const Context& c, const std::string& p, const walk::Progress& pr) {
                    live.Cancel();
                    // Waits until the cancellation has reached the context handed to the walk, so
                    // the walk is sure to start with it already cancelled.
                    c.Wait();
                    return walk::Tree(c, p, pr);
                  }));
  got = Record(live, e, now);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  // Neither attempt may even create the folder for the snapshots.
  EXPECT_FALSE(testkit::Exists(Dir(e)));
}

TEST_F(RecordTest, ProgressStopsWithItsPart) {
  MakeDirs(e.Home + "/Stuck");
  // Both the flag and the counter are shared, since the abandoned walk uses them after Record has
  // returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  Override limit(PartTimeout, Duration(30ms));
  Override walker(walkTree, FakeWalk([release](const Context&, const std::string& p, const walk::Progress& pr) {
                    while (!release->load()) std::this_thread::sleep_for(2ms);
                    pr(walk::Event{p, 1, 1, 0});  // a late event
                    return walk::TreeResult{{}, Error::Path("lstat", p, EIO)};
                  }));
  {
    auto got = Record(Context::Background(), e, now, [calls](const walk::Event&) { calls->fetch_add(1); });
    ASSERT_TRUE(got);
    // The part ran past its 30 ms, so Record has given it up while its walk is still waiting.
    EXPECT_EQ(got->Snap.Unmeasured, std::vector<std::string>{"Stuck"});
  }
  release->store(true);
  // The walk looks at the flag every 2 ms, so 50 ms gives it ample time to send its late event.
  // The count must still be 0: once a part is given up, its progress no longer reaches the caller.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace kirv::trends
