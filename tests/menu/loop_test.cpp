// The menu on the terminal loop itself, through pipes: what runs in the
// background when a loop ends is cancelled or waited for, never left behind.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "menu/menu_fixture.hpp"

namespace kirv::menu {
namespace {

using namespace std::chrono_literals;

// Pipes in place of a terminal; what the loop draws is collected.
class Pipes {
 public:
  Pipes() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        written_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Pipes() {
    CloseInput();
    ::close(out_[1]);
    reader_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  tui::Options Opts() const {
    tui::Options o;
    o.In = in_[0];
    o.Out = out_[1];
    return o;
  }
  // The terminal goes away: the loop ends.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  void Type(std::string_view s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Waits (10 s at most) until the screen has shown what.
  bool WaitFor(std::string_view what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return written_.find(what) != std::string::npos; });
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string written_;
};

// The menu's outer loop on the terminal loop, on a thread of its own. A
// test that fails half-way still ends it: the terminal goes away and held
// calls are released.
class Running {
 public:
  Running(const Context& ctx, const Backend& b, Pipes& p, FakeBackend& fake) : p_(p), fake_(fake) {
    thread_ = std::thread([this, ctx, b] {
      st_ =
          detail::run(ctx, b, false, [this](const Context& c, detail::Model& m) { return tui::Run(c, m, p_.Opts()); });
      returned_ = true;
    });
  }
  ~Running() {
    if (!thread_.joinable()) return;
    p_.CloseInput();
    fake_.Release();
    thread_.join();
  }
  Status Wait() {
    thread_.join();
    return st_;
  }
  bool Returned() const { return returned_; }

 private:
  Pipes& p_;
  FakeBackend& fake_;
  std::thread thread_;
  Status st_ = Ok();
  std::atomic<bool> returned_{false};
};

TEST(MenuLoop, APageLoadStillRunningIsCancelledAndJoinedWhenTheMenuQuits) {
  FakeBackend fake;
  fake.hold = {"history"};
  Pipes p;
  Running menu(Context::Background(), fake.Make(), p, fake);
  p.Type("5");
  ASSERT_TRUE(fake.WaitCall("history"));
  ASSERT_TRUE(p.WaitFor("Reading the history..."));
  p.Type("\x03");  // ctrl+c
  Status st = menu.Wait();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fake.Ended(), std::vector<std::string>{"history cancelled"})
      << "the load had ended, cancelled, before the menu returned";
}

TEST(MenuLoop, ALoadIsCancelledBeforeALaunchedScreenRuns) {
  FakeBackend fake;
  fake.hold = {"doctor"};
  Backend b = fake.Make();
  std::vector<std::string> endedAtLaunch;
  b.Review = [&, review = b.Review](const Context& c) {
    endedAtLaunch = fake.Ended();
    return review(c);
  };
  Pipes p;
  Running menu(Context::Background(), b, p, fake);
  p.Type("6");
  ASSERT_TRUE(fake.WaitCall("doctor"));
  ASSERT_TRUE(p.WaitFor("Checking..."));
  p.Type("q");
  ASSERT_TRUE(p.WaitFor("MENU"));
  p.Type("1");  // the review, while the system check still loads
  ASSERT_TRUE(fake.WaitCall("review"));
  ASSERT_TRUE(p.WaitFor("MENU"));
  p.Type("q");
  Status st = menu.Wait();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(endedAtLaunch, std::vector<std::string>{"doctor cancelled"})
      << "a slow page load must not run beside the launched screen";
}

TEST(MenuLoop, ARunningRestoreIsWaitedForWhenTheMenuIsEndedFromOutside) {
  FakeBackend fake;
  fake.quarantine = Quarantine{heldRuns({"r1"}), ""};
  fake.hold = {"restore"};
  Context ctx = Context::Background().WithCancel();
  Pipes p;
  Running menu(ctx, fake.Make(), p, fake);
  p.Type("4");
  ASSERT_TRUE(p.WaitFor("Started"));
  p.Type("\r");
  ASSERT_TRUE(p.WaitFor("Restore run r1?"));
  p.Type("y");
  ASSERT_TRUE(fake.WaitCall("restore r1"));
  p.Type("\x03");  // ignored while it runs
  ctx.Cancel();    // as an interrupt signal would
  // The restore ends only later; the menu must still be waiting for it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(menu.Returned());
  fake.Release();
  Status st = menu.Wait();
  EXPECT_EQ(fake.Ended(), std::vector<std::string>{"restore finished"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(tui::ErrInterrupted));
}

}  // namespace
}  // namespace kirv::menu
