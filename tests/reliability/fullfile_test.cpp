// A journal that cannot be written any more, as on a full disk.
//
// A forked child applies the fixture's plan and, at a chosen step, lowers
// its file-size limit to the journal's current size plus a few bytes: the
// next line is refused whole, or cut off in the middle. From that line on
// nothing may move (every change waits for its announcement on disk), the
// apply must say that the journal failed, and an undo must put back all
// that did move.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "reliability/world.hpp"

namespace kirv::reliability {
namespace {

// The fixture's steps, in the order the apply takes its items:
//   1-3   App/Support/Thing (folder): move_begin, rename, move_done
//   4-9   Downloads/copy.jpg (clone): the same, then clone_begin, rename, clone_done
//   10-12 Junk/link   13-15 Junk/report.log   16-18 Junk/tree
//   19-21 App/Prefs/thing.plist (needs App/Support/Thing)
struct LimitCase {
  const char* name;
  int step;       // the step after which the limit is set
  int room;       // bytes the journal may still grow
  int announced;  // move_begin lines that reach the disk whole
};

const LimitCase limits[] = {
    {"CloneAnnouncementRefused", 3, 0, 1},  {"CloneAnnouncementCutOff", 3, 40, 1}, {"ConfirmationRefused", 5, 0, 2},
    {"ConfirmationCutOff", 5, 40, 2},       {"CloneStepRefused", 6, 0, 2},         {"CloneDoneCutOff", 8, 40, 2},
    {"LaterAnnouncementCutOff", 12, 40, 3}, {"EndLineRefused", 21, 0, 6},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

constexpr int journalFailed = 10;  // the apply returned the journal's failure
constexpr int keptGoing = 14;      // the apply tried more items after its journal broke
constexpr int noError = 11;        // the apply returned no error at all
constexpr int kOtherError = 12;    // the apply returned another error
constexpr int limitNotSet = 13;    // the step was never reached

class JournalFull : public ::testing::TestWithParam<LimitCase> {};

TEST_P(JournalFull, NothingMovesAfterTheLineThatFailedAndUndoPutsBackTheRest) {
  // The steps of the table count item by item: one item per batch.
  Override<fsop::BatchLimits> oneByOne{fsop::Batching, {.Items = 1}};
  const LimitCase c = GetParam();
  World w(Layout::kLocal);
  w.build();
  const Manifest before = w.manifest();
  const plan::Plan p = w.plan();

  int status = inChild([&] {
    // Past the limit, a write fails with EFBIG instead of killing us.
    ::signal(SIGXFSZ, SIG_IGN);
    int calls = 0;
    bool set = false;
    fsop::afterStep = [&]() -> Status {
      if (++calls != c.step) return Ok();
      std::vector<std::string> runs = w.runs();
      struct stat st;
      if (runs.size() != 1 || ::stat(w.journalFile(runs[0]).c_str(), &st) != 0) return Ok();
      struct rlimit rl;
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(st.st_size + c.room);
      if (::setrlimit(RLIMIT_FSIZE, &rl) == 0) set = true;
      return Ok();
    };
    World::Applied a = w.apply(p);
    if (!set) return limitNotSet;
    if (!a.Err) return noError;
    if (a.Result) {
      int journalFailures = 0;
      for (const auto& f : a.Result->Failed) journalFailures += f.Err.Message().find("journal") != std::string::npos;
      if (journalFailures > 1) return keptGoing;
    }
    return a.Err->Message().find("journal write failed") != std::string::npos ? journalFailed : kOtherError;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), journalFailed);

  const std::string run = w.onlyRun();
  ASSERT_FALSE(run.empty());
  // The limit did what the case says: the last line is cut off, or whole.
  const std::string text = testkit::ReadFile(w.journalFile(run));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back() != '\n', c.room > 0) << text;
  auto events = runlog::Events(w.env, run);
  ASSERT_TRUE(events) << events.error().Message();
  std::set<std::string> announced;
  for (const runlog::Event& ev : *events) {
    if (ev.Type == runlog::kMoveBegin) announced.insert(ev.Item);
    EXPECT_NE(ev.Type, runlog::kEnd);
  }
  EXPECT_EQ(announced.size(), static_cast<size_t>(c.announced)) << w.steps(run);
  // Every item whose announcement did not reach the disk is where it was.
  for (const plan::Item& it : p.Items) {
    if (announced.contains(it.ID)) continue;
    auto id = plan::IdentityOf(it.Path);
    EXPECT_TRUE(id && *id == it.Identity) << it.Path << " moved without its move_begin on disk";
  }

  fsop::RestoreResult undo = fsop::Restore(w.env, run);
  expectWhole(w, before, run, undo, true, c.name);
}

// The clone cannot take the duplicate's place (something was put there),
// and the line saying so cannot be written either: the run stops with the
// duplicate in quarantine and tries no later item.
TEST(JournalFullTest, ACloneThatFailsToPlaceStopsTheRunWhenItsLineFails) {
  World w(Layout::kLocal);
  w.build();
  const plan::Plan p = w.plan();

  int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    int calls = 0;
    fsop::afterStep = [&]() -> Status {
      // Step 7: clone_begin of Downloads/copy.jpg is on disk.
      if (++calls != 7) return Ok();
      testkit::WriteFile(w.at("Downloads/copy.jpg"), "put there meanwhile");
      std::vector<std::string> runs = w.runs();
      struct stat st;
      if (runs.size() != 1 || ::stat(w.journalFile(runs[0]).c_str(), &st) != 0) return Ok();
      struct rlimit rl;
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(st.st_size);
      ::setrlimit(RLIMIT_FSIZE, &rl);
      return Ok();
    };
    World::Applied a = w.apply(p);
    if (!a.Err || !a.Result) return kOtherError;
    if (a.Result->Failed.size() != 1 || a.Result->Moved.size() != 2) return keptGoing;
    return a.Err->Message().find("journal write failed") != std::string::npos ? journalFailed : kOtherError;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), journalFailed);

  const std::string run = w.onlyRun();
  ASSERT_FALSE(run.empty());
  auto events = runlog::Events(w.env, run);
  ASSERT_TRUE(events) << events.error().Message();
  int announced = 0;
  for (const runlog::Event& ev : *events) announced += ev.Type == runlog::kMoveBegin;
  EXPECT_EQ(announced, 2) << w.steps(run);
}

INSTANTIATE_TEST_SUITE_P(Reliability, JournalFull, ::testing::ValuesIn(limits),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kirv::reliability
