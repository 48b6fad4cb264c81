// A real kill in the middle of a run.
//
// A forked child applies a plan of a few hundred items; the parent follows
// the run's journal and sends SIGKILL once it holds a given number of lines.
// No destructor, no error path and no journal close runs in the child: what
// is on disk is what a crash leaves. The undo in the parent must give back
// the home folder exactly as it was.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reliability/world.hpp"

namespace kirv::reliability {
namespace {

constexpr int folders = 10;
constexpr int filesPerFolder = 30;

// The newlines in the file so far, read from where the last call stopped.
class LineCounter {
 public:
  explicit LineCounter(std::string p) : path_(std::move(p)) {}
  ~LineCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  int lines() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return 0;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++)
        if (buf[i] == '\n') count_++;
    }
    return count_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int count_ = 0;
};

// The fixture and folders * filesPerFolder more files in Bulk: those
// files, as candidates.
std::vector<plan::Item> addBulk(World& w) {
  w.build();
  std::vector<std::string> names;
  for (int d = 0; d < folders; d++) {
    const std::string folder = fmt::format("Bulk/d{:02}", d);
    w.extraParents.insert(folder);
    for (int f = 0; f < filesPerFolder; f++) {
      names.push_back(fmt::format("{}/file{:03}.cache", folder, f));
      testkit::WriteFile(w.at(names.back()), fmt::format("cache {} {}", d, f), 0644);
    }
  }
  w.stamp();
  std::vector<plan::Item> bulk;
  for (const std::string& rel : names) bulk.push_back(w.candidate(rel));
  return bulk;
}

class Killed : public ::testing::TestWithParam<int> {};

TEST_P(Killed, UndoAfterSigkillGivesBackEverything) {
  const int killAt = GetParam();
  World w(Layout::kLocal);
  std::vector<plan::Item> bulk = addBulk(w);
  const Manifest before = w.manifest();
  const plan::Plan p = w.plan(bulk);
  ASSERT_EQ(p.Items.size(), w.made().size() + bulk.size());

  fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // A batch writes many lines at once and the parent may be slow to look:
    // left alone, the child could run past the bulk files, or to the end of
    // the run, before the kill comes. So its first step after the journal
    // holds killAt lines waits for the kill; the kill still lands wherever
    // the child is when the parent sees the lines, up to that step. The
    // alarm ends a child whose parent never kills it.
    ::alarm(120);
    std::optional<LineCounter> journal;
    fsop::afterStep = [&]() -> Status {
      if (!journal) {
        std::vector<std::string> runs = w.runs();
        if (runs.size() == 1) journal.emplace(w.journalFile(runs[0]));
      }
      if (journal && journal->lines() >= killAt)
        for (;;) ::pause();
      return Ok();
    };
    (void)w.apply(p);
    ::_exit(0);
  }

  // Follow the journal until it holds killAt lines, then kill.
  int status = 0;
  bool exited = false;
  int seen = 0;
  std::optional<LineCounter> counter;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!counter) {
      std::vector<std::string> runs = w.runs();
      if (runs.size() == 1) counter.emplace(w.journalFile(runs[0]));
    }
    if (counter && (seen = counter->lines()) >= killAt) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);  // also when the deadline passed
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child was not killed mid-run (wait status " << status << ", " << seen << " lines seen)";

  const std::string run = w.onlyRun();
  ASSERT_FALSE(run.empty());
  auto events = runlog::Events(w.env, run);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_GE(static_cast<int>(events->size()), killAt);
  for (const runlog::Event& ev : *events) ASSERT_NE(ev.Type, runlog::kEnd) << "the run ended before the kill";
  const bool away = diff(before, w.manifest()) != "";

  fsop::RestoreResult undo = fsop::Restore(w.env, run);
  expectWhole(w, before, run, undo, away,
              fmt::format("killed after {} journal lines ({} on disk)", killAt, events->size()));
}

// The whole run writes 616 lines: the start, two for App/Support/Thing, two
// for each bulk file, then the fixture's other items and the end. The kills
// land among the bulk files; every step of the fixture's own items is
// visited by the step sweep.
INSTANTIATE_TEST_SUITE_P(Reliability, Killed, ::testing::Values(3, 50, 200, 450),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "After" + std::to_string(info.param) + "Lines";
                         });

// Kills the process with SIGKILL at the n-th step of op, in a forked child;
// returns whether it was killed there.
bool killedAtStep(int n, const std::function<void()>& op) {
  int status = inChild([&] {
    int calls = 0;
    fsop::afterStep = [&]() -> Status {
      if (++calls == n) ::raise(SIGKILL);
      return Ok();
    };
    op();
    return 0;
  });
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A SIGKILL after a duplicate's clone is made in the run folder, before the
// line that announces its move: the clone is the only trace of the item in
// quarantine, and the undo must not leave it there.
TEST(KilledAfterAClone, UndoRemovesTheCloneNoLineNames) {
  for (Layout layout : {Layout::kLocal, Layout::kVolume}) {
    SCOPED_TRACE(layoutName(layout));
    World w(layout);
    if (!w.ready()) continue;
    w.build();
    const Manifest before = w.manifest();
    const plan::Plan p = w.plan();
    std::string dupe;
    for (const plan::Item& it : p.Items)
      if (!it.CloneFrom.empty()) dupe = it.ID;
    ASSERT_FALSE(dupe.empty());

    int status = inChild([&] {
      auto killed = std::make_shared<env::Host>(w.env.Sys());
      killed->CloneFile = [](const std::string& src, const std::string& dst) -> Status {
        Status s = copyClone(src, dst);
        ::raise(SIGKILL);
        return s;
      };
      w.env.Host = killed;
      (void)w.apply(p);
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at the clone";
    const std::string run = w.onlyRun();
    ASSERT_FALSE(run.empty());
    auto events = runlog::Events(w.env, run);
    ASSERT_TRUE(events) << events.error().Message();
    for (const runlog::Event& ev : *events)
      ASSERT_NE(ev.Item, dupe) << "the clone's item was journalled:\n" << w.steps(run);
    ASSERT_TRUE(Exists(w.runQuarantine(run) + "/" + dupe + ".clone")) << "no clone was left to clear up";

    fsop::RestoreResult undo = fsop::Restore(w.env, run);
    expectWhole(w, before, run, undo, diff(before, w.manifest()) != "", "killed after the clone was made");
  }
}

// Batches of batch items. The apply takes App/Support/Thing and the first
// fifteen bulk files as its first batch, whose steps are the 16
// announcements (steps 1-16), the 16 renames (17-32) and the 16
// confirmations (33-48); the second batch follows from step 49 on. The undo
// puts back the newest moves first: the fixture's last four items as one
// batch (steps 1-12), the duplicate alone with its clone taken away (13-18),
// then the bulk files from step 19 on, in batches of 16.
constexpr size_t batch = 16;

struct BatchKill {
  const char* name;
  int applyStep;
  int undoStep;
};

void PrintTo(const BatchKill& k, std::ostream* os) { *os << k.name; }

const BatchKill batchKills[] = {
    {"AllAnnouncedNoneMoved", 16, 34}, {"FirstMoved", 17, 35},           {"HalfMoved", 24, 42},
    {"AllMovedNoneConfirmed", 32, 50}, {"SecondBatchAnnounced", 60, 70}, {"SecondBatchHalfMoved", 72, 90},
};

// How many items of the run's journal have a line of type begin and none
// of the types that end it after that.
size_t unsettled(const World& w, const std::string& run, runlog::EventType begin,
                 std::initializer_list<runlog::EventType> ends) {
  auto events = runlog::Events(w.env, run);
  EXPECT_TRUE(events) << events.error().Message();
  if (!events) return 0;
  std::set<std::string> open;
  for (const runlog::Event& ev : *events) {
    if (ev.Type == begin) open.insert(ev.Item);
    if (std::find(ends.begin(), ends.end(), ev.Type) != ends.end()) open.erase(ev.Item);
  }
  return open.size();
}

// The fixture and the bulk files, planned, with batches of batch items.
class KilledInABatch : public ::testing::TestWithParam<BatchKill> {
 protected:
  Override<fsop::BatchLimits> limits{fsop::Batching, {.Items = batch}};
  World w{Layout::kLocal};
  std::vector<plan::Item> bulk = addBulk(w);
  const Manifest before = w.manifest();
  const plan::Plan p = w.plan(bulk);
};

TEST_P(KilledInABatch, ApplyKilledThenUndoGivesBackEverything) {
  ASSERT_TRUE(killedAtStep(GetParam().applyStep, [&] { (void)w.apply(p); })) << "not killed at its step";
  const std::string run = w.onlyRun();
  ASSERT_FALSE(run.empty());
  // The kill came in the middle of a batch: moves announced that have no
  // outcome yet.
  EXPECT_GE(unsettled(w, run, runlog::kMoveBegin, {runlog::kMoveDone, runlog::kMoveFailed}), 2u) << w.steps(run);

  fsop::RestoreResult undo = fsop::Restore(w.env, run);
  const bool away = diff(before, w.manifest()) != "";
  expectWhole(w, before, run, undo, away, fmt::format("apply killed at step {}", GetParam().applyStep));
}

TEST_P(KilledInABatch, UndoKilledThenASecondUndoGivesBackEverything) {
  World::Applied a = w.apply(p);
  ASSERT_FALSE(a.Err) << a.Err->Message();
  const std::string run = a.Result->RunID;

  ASSERT_TRUE(killedAtStep(GetParam().undoStep, [&] { (void)fsop::Restore(w.env, run); })) << "not killed at its step";
  EXPECT_GE(unsettled(w, run, runlog::kRestoreBegin, {runlog::kRestoreDone}), 2u) << w.steps(run);

  fsop::RestoreResult again = fsop::Restore(w.env, run);
  expectWhole(w, before, run, again, true, fmt::format("undo killed at step {}", GetParam().undoStep));
}

INSTANTIATE_TEST_SUITE_P(Reliability, KilledInABatch, ::testing::ValuesIn(batchKills),
                         [](const ::testing::TestParamInfo<BatchKill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kirv::reliability
