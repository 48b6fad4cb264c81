/*
 * Checks on real temporary files the two conditions that keep an item busy: a matching program is
 * running, or something in the item changed recently. The tests build a small tree, set its
 * modification times with SetMTime and then ask ChangedSince directly, or CheckConditions, which
 * turns the answer into a Verdict. Folder listings go through readNames, which some tests replace
 * with an Override to count reads or inject errors. Times are set after the tree is built, since
 * creating an entry also renews its folder's time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/seam.hpp"
#include "inuse/detail.hpp"
#include "inuse/inuse.hpp"
#include "testkit/testkit.hpp"

namespace kirv::inuse {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

constexpr hours oneDay{24};

// Sets p's own modification time (a link's, not its target's).
void SetMTime(const std::string& p, Time t) {
  // Splits the time into whole seconds and the rest: 1'500'000'000 ns becomes 1 s and 500'000'000
  // ns. This holds for times from 1970 on; an earlier one could leave a negative tv_nsec, which
  // utimensat refuses.
  int64_t ns = UnixNano(t);
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is, and tv_sec is then ignored.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ns / 1'000'000'000;
  ts[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT returns from this helper only, so the calling test is marked failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

using NamesFn = std::function<Result<std::vector<std::string>>(const std::string&)>;

// Sets just one field; a condition with neither field set is what CheckConditions reports as
// empty.
rules::Condition Running(std::string name) {
  rules::Condition c;
  c.ProcessRunning = std::move(name);
  return c;
}

rules::Condition Within(std::string age) {
  rules::Condition c;
  c.ModifiedWithin = std::move(age);
  return c;
}

TEST(ProcessRunning, MatchesTheProgramOrItsAppBundleIgnoringCase) {
  const Process safari{1, "/Applications/Safari.app/Contents/MacOS/Safari"};
  const Process bare{2, "safari"};
  const Process chrome{3, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
  const Process helper{4, "/Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild"};
  const Process agent{5, "/usr/libexec/SafariBookmarksSyncAgent"};
  const Process preview{6, "/Applications/Safari Technology Preview.app/Contents/MacOS/Safari Technology Preview"};
  struct Case {
    const char* name;
    std::vector<Process> procs;
    bool want;
  };
  // The name has to equal the whole program file name or the whole bundle name before ".app". So
  // "Chrome" misses "Google Chrome", and "Safari" misses "Safari Technology Preview", while the
  // process xcodebuild answers to both "Xcode" and its own name.
  const Case cases[] = {
      {"Safari", {safari}, true},
      {"Safari", {bare}, true},
      {"SAFARI", {safari}, true},
      {"Saf", {safari}, false},
      {"Saf", {bare}, false},
      {"Safari", {agent, preview}, false},
      {"Google Chrome", {chrome}, true},
      {"Chrome", {chrome}, false},
      {"Xcode", {helper}, true},  // any program inside the bundle
      {"xcodebuild", {helper}, true},
      {"Safari", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open({}, c.procs).processRunning(c.name), c.want);
  }
}

// An item folder whose files all changed 30 days ago except one, 3 days ago.
class Conditions : public ::testing::Test {
 protected:
  void SetUp() override {
    item_ = tmp_ / "Cache";
    WriteFile(item_ + "/old.txt", "o");
    WriteFile(item_ + "/sub/recent.txt", "r");
    // The times go in last, because writing sub/recent.txt has just renewed both folders. Left
    // that way, the folders themselves would count as changed and hide what the file's time does.
    SetMTime(item_ + "/old.txt", now_ - 30 * oneDay);
    SetMTime(item_ + "/sub/recent.txt", now_ - 3 * oneDay);
    SetMTime(item_ + "/sub", now_ - 30 * oneDay);
    SetMTime(item_, now_ - 30 * oneDay);
  }

  TempDir tmp_;
  std::string item_;
  // Read once, so the ages stay exact: with "7d" the limit lies four days before recent.txt's
  // time, with "2d" one day after it.
  Time now_ = SystemNow();
  Open open_{{}, {{10, "/Applications/Safari.app/Contents/MacOS/Safari"}}};
};

TEST_F(Conditions, FirstThatHoldsGivesTheReason) {
  struct Case {
    const char* name;
    std::vector<rules::Condition> conds;
    const char* want;  // nullptr: not busy
  };
  // Conditions are tried in order and the first that holds, or is malformed, ends the search. The
  // reason repeats the name or age as the condition spells it, hence "safari" in one row and
  // "Safari" in another.
  const Case cases[] = {
      {"none", {}, nullptr},
      {"changed 3 days ago", {Within("7d")}, "changed within 7d"},
      {"unchanged for 2 days", {Within("2d")}, nullptr},
      {"age as written", {Within("+1w")}, "changed within +1w"},
      {"program as written", {Running("safari")}, "safari is running"},
      {"not running, then changed", {Running("Xcode"), Within("7d")}, "changed within 7d"},
      {"running stops the search", {Running("Safari"), Within("7d")}, "Safari is running"},
      {"empty", {rules::Condition{}}, "empty protect_if condition"},
      {"empty after one that fails", {Running("Xcode"), rules::Condition{}}, "empty protect_if condition"},
      {"bad age", {Within("7x")}, "invalid age \"7x\": use m, h, d or w"},
      {"bad age before a good one", {Within("d"), Within("7d")}, "invalid age \"d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = open_.CheckConditions(item_, c.conds, now_);
    EXPECT_EQ(v.busy, c.want != nullptr);
    EXPECT_EQ(v.reason, c.want ? c.want : "");
  }
}

TEST_F(Conditions, AMissingItemHasNotChanged) {
  Verdict v = open_.CheckConditions(tmp_ / "gone", {Within("7d")}, now_);
  EXPECT_FALSE(v.busy);
}

TEST_F(Conditions, AFolderThatCannotBeReadIsBusy) {
  std::string sub = item_ + "/sub";
  // The capture copies readNames before the override takes its place; calling readNames by name
  // inside the lambda would lead back to the lambda itself.
  Override fail(readNames, NamesFn([real = readNames, sub](const std::string& dir) -> Result<std::vector<std::string>> {
                  if (dir == sub) return Fail(Error::Path("open", dir, EACCES));
                  return real(dir);
                }));
  Verdict v = open_.CheckConditions(item_, {Within("7d")}, now_);
  // The one recent file lies in the unreadable folder and all else is 30 days old, so busy can
  // come only from the error: what cannot be checked counts as in use.
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(v.reason, "cannot check " + item_ + ": open " + sub + ": permission denied");
}

class ChangedSinceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    MakeDirs(root_ + "/b");
    WriteFile(root_ + "/a", "a");
    WriteFile(root_ + "/b/c", "c");
    // Runs after everything is created. Setting an entry's time does not touch its folder's, so
    // the order within the list is free.
    for (const char* p : {"/b/c", "/a", "/b", ""}) SetMTime(root_ + p, old_);
  }
  // Counts the folders read, reading them for real.
  Override<NamesFn> CountReads() {
    return Override(readNames, NamesFn([this, real = readNames](const std::string& dir) {
                      reads_.push_back(dir);
                      return real(dir);
                    }));
  }

  TempDir tmp_;
  std::string root_;
  // Must stay declared before old_, which is computed from it. Lying a day back, it also makes any
  // entry a test creates and leaves alone count as changed.
  Time since_ = SystemNow() - oneDay;
  Time old_ = since_ - 10 * oneDay;
  std::vector<std::string> reads_;
};

TEST_F(ChangedSinceTest, MissingPathIsUnchanged) {
  Result<bool> r = ChangedSince(tmp_ / "nothing", since_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
}

TEST_F(ChangedSinceTest, OnlyStrictlyLaterTimesCount) {
  struct Case {
    const char* name;
    const char* entry;
    nanoseconds after_since;
    bool want;
  };
  const Case cases[] = {
      {"deep file one nanosecond later", "/b/c", nanoseconds(1), true},
      {"deep file at the very time", "/b/c", nanoseconds(0), false},
      {"file before the time", "/a", -nanoseconds(1), false},
      {"folder later", "/b", oneDay, true},
      {"the path itself later", "", oneDay, true},
  };
  {
    Result<bool> r = ChangedSince(root_, since_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r) << "nothing changed yet";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMTime(root_ + c.entry, since_ + c.after_since);
    Result<bool> r = ChangedSince(root_, since_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    // Puts the old time back so that each case has exactly one entry that differs.
    SetMTime(root_ + c.entry, old_);
  }
}

TEST_F(ChangedSinceTest, AFolderCountsBeforeItsContentsAndTheWalkStopsAtTheFirstChange) {
  // Kept in a local so that the counting lasts for the whole test.
  auto reads = CountReads();
  SetMTime(root_, since_ + oneDay);
  // Comparing the Result with true also fails when it holds an error, so no separate check is
  // needed.
  EXPECT_EQ(ChangedSince(root_, since_), true);
  EXPECT_TRUE(reads_.empty()) << "read " << reads_.front();

  SetMTime(root_, old_);
  SetMTime(root_ + "/a", since_ + oneDay);  // "a" comes before the folder "b"
  EXPECT_EQ(ChangedSince(root_, since_), true);
  // The first walk added nothing to reads_, so the single entry is from the second: root_ was
  // listed, and "b" was never opened.
  EXPECT_THAT(reads_, ElementsAre(root_));
}

TEST_F(ChangedSinceTest, LinksAreNotFollowed) {
  std::string fresh = tmp_ / "fresh";
  WriteFile(fresh + "/new", "n");
  ASSERT_EQ(::symlink(fresh.c_str(), (root_ + "/b/link").c_str()), 0);
  SetMTime(root_ + "/b/link", old_);
  // Creating the link renewed the time of "b", which would otherwise be reported as the change.
  SetMTime(root_ + "/b", old_);
  EXPECT_EQ(ChangedSince(root_, since_), false);
  EXPECT_EQ(ChangedSince(root_ + "/b/link", since_), false);
  SetMTime(root_ + "/b/link", since_ + oneDay);
  EXPECT_EQ(ChangedSince(root_, since_), true);
}

// To the system a path with a NUL byte names the folder before the NUL, so
// each of its "entries" would be that folder again: the path is refused
// instead of walked without end.
TEST_F(ChangedSinceTest, APathWithANULByteIsRefused) {
  // The length is given because a plain "\0" literal would be taken as an empty string and append
  // nothing.
  const std::string cut = root_ + std::string("\0", 1);
  Result<bool> r = ChangedSince(cut, since_);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().Message(), "lstat " + cut + ": invalid argument");
}

// The walk keeps no call stack per level: a tree deeper than a recursion
// could go on a small stack is walked to its bottom.
TEST_F(ChangedSinceTest, DeepTreeOnASmallStack) {
  std::vector<std::string> levels{root_ + "/b"};
  // 400 levels on a 32 KiB stack leave about 80 bytes a level, too little for a call frame with a
  // path in it. The one-letter names add only 800 bytes to the path, which keeps it short enough
  // for system calls.
  for (int i = 0; i < 400; i++) levels.push_back(levels.back() + "/d");
  WriteFile(levels.back() + "/leaf", "x");
  // Covers the folders but not the leaf, whose fresh time is the only change to find.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) SetMTime(*it, old_);
  SetMTime(root_, old_);
  testkit::OnSmallStack(32 * 1024, [&] {
    Result<bool> r = ChangedSince(root_, since_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r) << "the leaf at the bottom is new";
  });
}

TEST_F(ChangedSinceTest, WhatVanishesIsIgnoredAndOtherErrorsStopTheWalk) {
  std::string b = root_ + "/b";
  struct Case {
    const char* name;
    NamesFn names;
    const char* mtime_entry;  // made later than the time, or nullptr
    Result<bool> want;
  };
  auto listing = [](std::vector<std::string> names) {
    // Gives the same names for whatever folder is asked. "b" is not among them, so only root_ is
    // listed, and "ghost" has no file behind it.
    return [names](const std::string&) -> Result<std::vector<std::string>> { return names; };
  };
  // Captures the real readNames here, before the loop installs any fake.
  auto failing = [b, real = readNames](int err) {
    return [b, real, err](const std::string& dir) -> Result<std::vector<std::string>> {
      if (dir == b) return Fail(Error::Path("open", dir, err));
      return real(dir);
    };
  };
  Case cases[] = {
      {"entry gone before its metadata was read", listing({"a", "ghost"}), nullptr, false},
      {"folder gone before it was read", failing(ENOENT), nullptr, false},
      {"folder that cannot be read", failing(EIO), nullptr, Fail(Error::New("open " + b + ": input/output error"))},
      {"a change found first wins", failing(EIO), "/a", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mtime_entry) SetMTime(root_ + c.mtime_entry, since_ + oneDay);
    Override fake(readNames, c.names);
    Result<bool> r = ChangedSince(root_, since_);
    // Asks whether a value is expected rather than an error; an expected false takes this branch
    // too.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.want.error().Message());
    }
    if (c.mtime_entry) SetMTime(root_ + c.mtime_entry, old_);
  }
}

// Root reads every folder, so the refusal is only real for another user.
// Under root this test runs itself again as nobody.
TEST(ChangedSinceUnprivileged, AFolderThatCannotBeReadIsAnError) {
  if (::geteuid() == 0) {
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept free for the one written below. Where
    // /proc does not exist the call fails and the test is skipped.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    Result<std::string> setpriv = proc::LookPath("setpriv");
    if (n <= 0 || !setpriv) GTEST_SKIP() << "running as root without setpriv";
    exe[n] = '\0';
    proc::Cmd cmd;
    cmd.Program = *setpriv;
    // The child is no longer root, so it takes the path below instead of starting itself again.
    // The filter limits it to this one test.
    cmd.Args = {"--reuid=65534", "--regid=65534", "--clear-groups", exe,
                "--gtest_filter=ChangedSinceUnprivileged.AFolderThatCannotBeReadIsAnError"};
    // An inherited TMPDIR may be a folder that the new user cannot write to.
    cmd.Env = proc::WithEnv(proc::ProcessEnv(), "TMPDIR", "/tmp");
    Result<proc::Output> r = proc::Run(Context::Background(), cmd);
    // A child that ran and failed carries its output in the error; null means there is none to
    // show.
    const proc::Output* out = r ? &*r : proc::OutputOf(r.error());
    ASSERT_NE(out, nullptr) << r.error().Message();
    EXPECT_TRUE(r) << out->StdoutBytes << out->StderrBytes;
    // Exit status 0 is not enough: a filter that matches nothing, or a skipped test, also ends
    // with 0.
    EXPECT_THAT(out->StdoutBytes, ::testing::HasSubstr("[  PASSED  ] 1 test."));
    return;
  }
  TempDir tmp;
  std::string item = tmp / "item";
  std::string locked = item + "/locked";
  // Mode 0 still lets lstat read the folder's time, which needs access only to its parent, but
  // opening it to list its names is refused.
  MakeDirs(locked, 0);
  Time old = SystemNow() - 30 * oneDay;
  SetMTime(locked, old);
  SetMTime(item, old);

  // The limit is 29 days ago and both folders are 30 days old, so no change can end the walk
  // before it reaches the locked folder.
  Result<bool> r = ChangedSince(item, old + oneDay);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().Message(), "open " + locked + ": permission denied");
  EXPECT_TRUE(IsPermission(r.error()));

  Verdict v = Open().CheckConditions(item, {Within("7d")}, SystemNow());
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(v.reason, "cannot check " + item + ": open " + locked + ": permission denied");
}

}  // namespace
}  // namespace kirv::inuse
