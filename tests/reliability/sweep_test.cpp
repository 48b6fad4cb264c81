// A run stopped at every step, then undone: nothing may be lost.
//
// The step hook runs after each journaled step and each rename of a move,
// a clone and a restore. Stopping the run at step N, for every N until the
// run gets through, visits every point between two steps: an announced move
// whose rename has not happened, a rename not yet confirmed, a clone
// announced but not in place, a clone in place but not confirmed, and the
// same points of the undo itself. A stop is either an error that the hook
// returns (the operation stops, the caller goes on as it would after any
// failure) or a crash (the process dies on the spot, in a forked child).
#include <gtest/gtest.h>

#include "reliability/world.hpp"

namespace kirv::reliability {
namespace {

enum class Stop { kError, kCrash };

struct SweepCase {
  Layout layout;
  Stop stop;
  // Items per batch when not 0: small batches put batch boundaries (the
  // done lines of one batch, then the begin lines of the next) among the
  // steps.
  size_t batch = 0;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << layoutName(c.layout) << (c.stop == Stop::kError ? ", the step fails" : ", a crash at the step");
  if (c.batch != 0) *os << ", batches of " << c.batch;
}

std::string caseName(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::string(layoutName(info.param.layout)) + (info.param.stop == Stop::kError ? "_StepFails" : "_Crash") +
         (info.param.batch != 0 ? "_BatchesOf" + std::to_string(info.param.batch) : "");
}

fsop::BatchLimits limitsOf(const SweepCase& c) {
  fsop::BatchLimits l = fsop::Batching;
  if (c.batch != 0) l.Items = c.batch;
  return l;
}

constexpr int crashedStatus = 86;  // the exit status of a child that "crashed" at its step
constexpr int maxSteps = 100;

// Runs op with the step hook stopping it at its n-th step. Returns whether
// the n-th step was reached.
bool stopAt(int n, Stop stop, const std::function<void()>& op) {
  if (stop == Stop::kError) {
    int calls = 0;
    Override<std::function<Status()>> hook{fsop::afterStep, [&]() -> Status {
                                             if (++calls == n)
                                               return Fail(Error::Newf("injected failure at step {}", n));
                                             return Ok();
                                           }};
    op();
    return calls >= n;
  }
  int status = inChild([&] {
    int calls = 0;
    fsop::afterStep = [&]() -> Status {
      if (++calls == n) ::_exit(crashedStatus);
      return Ok();
    };
    op();
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == crashedStatus))
      << "child wait status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == crashedStatus;
}

class ApplyStopped : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ApplyStopped, AtEveryStepUndoPutsEverythingBack) {
  const SweepCase c = GetParam();
  Override<fsop::BatchLimits> limits{fsop::Batching, limitsOf(c)};
  int n = 1;
  for (; n <= maxSteps; n++) {
    World w(c.layout);
    if (!w.ready()) GTEST_SKIP() << "needs a writable /dev/shm on another file system than the temporary folder";
    w.build();
    const Manifest before = w.manifest();
    const plan::Plan p = w.plan();
    ASSERT_EQ(p.Items.size(), w.made().size());

    const bool reached = stopAt(n, c.stop, [&] { (void)w.apply(p); });
    const std::string run = w.onlyRun();
    ASSERT_FALSE(run.empty()) << "no run was started, step " << n;
    const bool away = diff(before, w.manifest()) != "" || !listTree(w.runQuarantine(run)).empty();

    fsop::RestoreResult undo = fsop::Restore(w.env, run);
    expectWhole(w, before, run, undo, away, "apply stopped at step " + std::to_string(n));
    if (HasFailure()) return;
    if (!reached) break;
  }
  // Six items, one of them cloned: three steps each, three more for the clone.
  EXPECT_EQ(n, 6 * 3 + 3 + 1) << "the sweep did not visit every step";
}

class UndoStopped : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UndoStopped, AtEveryStepASecondUndoPutsEverythingBack) {
  const SweepCase c = GetParam();
  Override<fsop::BatchLimits> limits{fsop::Batching, limitsOf(c)};
  int n = 1;
  for (; n <= maxSteps; n++) {
    World w(c.layout);
    if (!w.ready()) GTEST_SKIP() << "needs a writable /dev/shm on another file system than the temporary folder";
    w.build();
    const Manifest before = w.manifest();
    const plan::Plan p = w.plan();
    World::Applied a = w.apply(p);
    ASSERT_FALSE(a.Err) << a.Err->Message();
    ASSERT_EQ(a.Result->Moved.size(), p.Items.size());
    ASSERT_EQ(a.Result->Cloned.size(), 1u);
    const std::string run = a.Result->RunID;
    // On the volume, items go to its own quarantine, never across devices.
    ASSERT_FALSE(listTree(w.runQuarantine(run)).empty());
    if (c.layout == Layout::kVolume) {
      ASSERT_FALSE(Exists(w.env.QuarantineDir() + "/" + run));
    }

    const bool reached = stopAt(n, c.stop, [&] { (void)fsop::Restore(w.env, run); });
    fsop::RestoreResult again = fsop::Restore(w.env, run);
    expectWhole(w, before, run, again, true, "undo stopped at step " + std::to_string(n));
    if (HasFailure()) return;
    if (!reached) break;
  }
  // Three steps for each item, three more to take the clone away.
  EXPECT_EQ(n, 6 * 3 + 3 + 1) << "the sweep did not visit every step";
}

const SweepCase cases[] = {
    {Layout::kLocal, Stop::kError},     {Layout::kLocal, Stop::kCrash},    {Layout::kVolume, Stop::kError},
    {Layout::kVolume, Stop::kCrash},    {Layout::kLocal, Stop::kError, 2}, {Layout::kLocal, Stop::kCrash, 2},
    {Layout::kVolume, Stop::kCrash, 2},
};

INSTANTIATE_TEST_SUITE_P(Sweep, ApplyStopped, ::testing::ValuesIn(cases), caseName);
INSTANTIATE_TEST_SUITE_P(Sweep, UndoStopped, ::testing::ValuesIn(cases), caseName);

}  // namespace
}  // namespace kirv::reliability
