// The screen run by the terminal UI loop, with pipes in place of the
// terminal: how it closes, and that no task it started outlives it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "review/detail.hpp"
#include "review/review.hpp"

namespace kirv::review {
namespace {

using namespace std::chrono_literals;
using testing::item;
using testing::planOf;

// Pipes in place of a terminal; what the screen draws is collected so a
// test can wait for a screen before it types the next key.
class Term {
 public:
  Term() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        drawn_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Term() {
    CloseInput();
    ::close(out_[1]);
    reader_.join();
    ::close(out_[0]);
    ::close(in_[0]);
  }

  tui::Options Opts() const {
    tui::Options o;
    o.In = in_[0];
    o.Out = out_[1];
    return o;
  }
  void Type(std::string_view s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Waits until the screen has shown text.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return drawn_.find(text) != std::string::npos; });
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string drawn_;
};

const env::Env env = env::New(testing::home);

plan::Plan twoItems() {
  return planOf({item("chrome.cache", "Library/Caches/Chrome", 2'000'000, "safe", true),
                 item("logs.user", "Library/Logs", 1'000'000, "safe", true)});
}

PlanFunc planReturns(plan::Plan p) {
  return [p](const Context&, const walk::Progress&) -> Result<plan::Plan> { return p; };
}

// A scan still running when the screen closes is cancelled and waited for:
// it must not write into the screen's queues after Run returned, nor scan
// beside the next screen.
TEST(Run, TheScanEndsBeforeRunReturns) {
  struct Case {
    std::string keys;
    bool cancelled;
  };
  for (const Case& c : {Case{"q", false}, Case{"\x1b", false}, Case{"\x03", true}}) {
    Term t;
    std::atomic<bool> started{false}, finished{false};
    PlanFunc slow = [&](const Context& ctx, const walk::Progress& progress) -> Result<plan::Plan> {
      started = true;
      while (ctx.SleepFor(1ms)) progress(walk::Event{"/Users/ada/Library", 1, 1, 0});
      std::this_thread::sleep_for(20ms);  // a walker finishing its current folder
      finished = true;
      return Fail(*ctx.Err());
    };
    std::thread typist([&] {
      while (!started) std::this_thread::sleep_for(1ms);
      t.WaitFor("Scanning caches");
      t.Type(c.keys);
    });
    Closed got = review::Run(Context::Background(), env, config::Defaults(), slow, nullptr, t.Opts());
    typist.join();
    EXPECT_TRUE(finished) << "Run returned while the scan was still running";
    EXPECT_FALSE(got.Err) << got.Err->Message();
    EXPECT_EQ(got.Outcome.Cancelled, c.cancelled);
    EXPECT_FALSE(got.Outcome.Result);
  }
}

// A tool's screen names its search while it looks.
TEST(Run, ATitledScreenSaysWhatItLooksFor) {
  Term t;
  PlanFunc slow = [](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    while (ctx.SleepFor(1ms)) {
    }
    return Fail(*ctx.Err());
  };
  std::thread typist([&] {
    EXPECT_TRUE(t.WaitFor("kirv / large old files"));
    EXPECT_TRUE(t.WaitFor("  Looking"));
    t.Type("q");
  });
  Closed got = RunTitled(Context::Background(), env, config::Defaults(), "large old files", slow, nullptr, t.Opts());
  typist.join();
  EXPECT_FALSE(got.Err);
}

TEST(Run, TheCallersContextOrALostTerminalCancels) {
  {
    Term t;
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      t.WaitFor("kirv / review");
      ctx.Cancel();
    });
    Closed got = review::Run(ctx, env, config::Defaults(), planReturns(twoItems()), nullptr, t.Opts());
    canceller.join();
    EXPECT_FALSE(got.Err);
    EXPECT_TRUE(got.Outcome.Cancelled);
  }
  {
    Term t;
    t.CloseInput();
    Closed got =
        review::Run(Context::Background(), env, config::Defaults(), planReturns(twoItems()), nullptr, t.Opts());
    EXPECT_FALSE(got.Err);
    EXPECT_TRUE(got.Outcome.Cancelled);
  }
}

TEST(Run, ThePlanProducersErrorIsReturned) {
  Term t;
  PlanFunc failing = [](const Context&, const walk::Progress&) -> Result<plan::Plan> {
    return Fail(Error::New("load rules: bad file"));
  };
  Closed got = RunTitled(Context::Background(), env, config::Defaults(), "large files", failing, nullptr, t.Opts());
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "load rules: bad file");
  EXPECT_FALSE(got.Outcome.Cancelled);
  EXPECT_FALSE(got.Outcome.Result);
}

// The model with a fake apply step, run by the loop.
struct Screen {
  Screen(plan::Plan p) : m(Context::Background(), env, config::Defaults(), planReturns(std::move(p)), nullptr) {
    m.now = testing::fixedNow;
  }
  detail::Model m;
};

TEST(Run, EnterYAndQLeaveTheResult) {
  Term t;
  Screen s(twoItems());
  std::atomic<int> applies{0};
  s.m.applyFn = [&](const Context&, const env::Env&, const plan::Plan& p, const engine::Options&) {
    applies++;
    engine::ApplyResult r;
    r.RunID = "20260302-100000-abcd";
    for (const plan::Item& it : p.Items) r.Moved.push_back(&it);
    r.Bytes = 3'000'000;
    return engine::Applied{r, std::nullopt};
  };
  std::thread typist([&] {
    t.WaitFor("2 found / 0 skipped");
    t.Type("\r");
    t.WaitFor("Move 2 items to quarantine?");
    t.Type("y");
    t.WaitFor("kirv / receipt");
    t.Type("q");
  });
  Closed got = detail::runModel(Context::Background(), s.m, t.Opts());
  typist.join();
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(applies, 1);
  ASSERT_TRUE(got.Outcome.Result);
  ASSERT_EQ(got.Outcome.Result->Moved.size(), 2u);
  // The result points into the plan the outcome keeps alive.
  ASSERT_TRUE(got.Outcome.Plan);
  EXPECT_EQ(got.Outcome.Result->Moved[1], &got.Outcome.Plan->Items[1]);
  EXPECT_EQ(got.Outcome.Start, testing::fixedNow());
  EXPECT_FALSE(got.Outcome.Err);
  EXPECT_FALSE(got.Outcome.Cancelled);
  EXPECT_FALSE(got.Outcome.Deleted);
}

// A pasted y on the confirm screen (or a pasted q on the list) is no key.
TEST(Run, APasteNeverConfirms) {
  Term t;
  Screen s(twoItems());
  std::atomic<int> applies{0};
  s.m.applyFn = [&](const Context&, const env::Env&, const plan::Plan&, const engine::Options&) {
    applies++;
    return engine::Applied{engine::ApplyResult{}, std::nullopt};
  };
  std::thread typist([&] {
    t.WaitFor("2 found / 0 skipped");
    t.Type("\x1b[200~q\x1b[201~\r");
    t.WaitFor("Move 2 items to quarantine?");
    t.Type("\x1b[200~y\x1b[201~\x1b[200~d\x1b[201~nq");
  });
  Closed got = detail::runModel(Context::Background(), s.m, t.Opts());
  typist.join();
  EXPECT_EQ(applies, 0);
  EXPECT_FALSE(got.Outcome.Result);
  EXPECT_FALSE(got.Outcome.Cancelled);
  EXPECT_FALSE(s.m.permanent);
}

// The caller's context ending while items move: the apply stops after its
// item and Run waits for it, so the outcome holds what it did.
TEST(Run, AnApplyNeverOutlivesTheScreen) {
  Term t;
  Screen s(twoItems());
  std::atomic<bool> finished{false};
  s.m.applyFn = [&](const Context& ctx, const env::Env&, const plan::Plan& p, const engine::Options& o) {
    engine::ApplyResult r;
    r.RunID = "run";
    r.Moved.push_back(&p.Items[0]);
    o.Progress(1, 2, p.Items[0]);
    ctx.Wait();
    std::this_thread::sleep_for(20ms);  // the item being moved is finished first
    finished = true;
    return engine::Applied{r, *ctx.Err()};
  };
  Context ctx = Context::Background().WithCancel();
  std::thread typist([&] {
    t.WaitFor("2 found / 0 skipped");
    t.Type("\ry");
    t.WaitFor("1 / 2 items");
    ctx.Cancel();
  });
  Closed got = detail::runModel(ctx, s.m, t.Opts());
  typist.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got.Err);
  EXPECT_TRUE(got.Outcome.Cancelled);
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->Moved.size(), 1u);
  ASSERT_TRUE(got.Outcome.Err);
  EXPECT_TRUE(got.Outcome.Err->Is(ErrCanceled));
}

}  // namespace
}  // namespace kirv::review
