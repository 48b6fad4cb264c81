// The journal lines of a run's steps carry the clock of the host the run
// was given, not the process's: two runs with fake clocks in one process
// each stamp only their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::cloneItemFor;
using testing::copyClone;
using testing::itemFor;
using testing::Sandbox;
using testkit::WriteFile;

Time at(std::string_view rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// A sandbox whose host always reads `now`.
struct Clocked {
  explicit Clocked(Time t) : now(t) {
    s.host->Now = [t] { return t; };
    s.host->CloneFile = copyClone;
  }
  Sandbox s;
  Time now;
};

// Every line of the run's journal, each type once at least, carries now.
void expectStamped(const Clocked& c, const std::string& run) {
  for (const runlog::Event& ev : c.s.events(run))
    EXPECT_EQ(timefmt::RFC3339UTC(ev.Time), timefmt::RFC3339UTC(c.now)) << run << " " << ev.Type.Text();
}

TEST(JournalClock, EachRunsStepsCarryItsOwnHostsTime) {
  Clocked future(at("2200-01-02T03:04:05Z"));
  Clocked past(at("1999-12-31T23:59:58Z"));
  ASSERT_NE(timefmt::RFC3339UTC(future.now), timefmt::RFC3339UTC(SystemNow()));

  struct Ran {
    std::string moved, emptied;
  };
  // The two sandboxes take turns, so neither clock can leak into the
  // other's lines through anything left set between calls.
  auto apply = [](Clocked& c) {
    Sandbox& s = c.s;
    WriteFile(s.at("Caches/a"), "aaaa");
    WriteFile(s.at("keep/photo.jpg"), "same bytes");
    WriteFile(s.at("dupe/photo.jpg"), "same bytes");
    auto run = s.start(c.now);
    EXPECT_TRUE(Quarantine(s.e, *run, itemFor("1", s.at("Caches/a"))));
    EXPECT_TRUE(QuarantineAndClone(s.e, *run, cloneItemFor("2", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"))));
    EXPECT_TRUE(run->Close(run->Now(), true));
    return run->ID();
  };
  auto empty = [](Clocked& c) {
    Sandbox& s = c.s;
    WriteFile(s.at("Logs/b"), "bb");
    auto run = s.start(c.now);
    EXPECT_TRUE(Quarantine(s.e, *run, itemFor("1", s.at("Logs/b"))));
    EXPECT_TRUE(run->Close(run->Now(), true));
    EXPECT_TRUE(Empty(s.e, run->ID()));
    return run->ID();
  };
  Ran f, p;
  f.moved = apply(future);
  p.moved = apply(past);
  RestoreResult back = Restore(future.s.e, f.moved);
  ASSERT_FALSE(back.Err) << back.Err->Message();
  back = Restore(past.s.e, p.moved);
  ASSERT_FALSE(back.Err) << back.Err->Message();
  f.emptied = empty(future);
  p.emptied = empty(past);

  // Moves, clones, their undoing, the restores and the emptying.
  EXPECT_EQ(future.s.steps(f.moved),
            (std::vector<runlog::EventType>{runlog::kMoveBegin, runlog::kMoveDone, runlog::kMoveBegin,
                                            runlog::kMoveDone, runlog::kCloneBegin, runlog::kCloneDone,
                                            runlog::kUncloneBegin, runlog::kUncloneDone, runlog::kRestoreBegin,
                                            runlog::kRestoreDone, runlog::kRestoreBegin, runlog::kRestoreDone}));
  EXPECT_EQ(future.s.steps(f.emptied).back(), runlog::kEmpty);
  expectStamped(future, f.moved);
  expectStamped(future, f.emptied);
  expectStamped(past, p.moved);
  expectStamped(past, p.emptied);
}

}  // namespace
}  // namespace kirv::fsop
