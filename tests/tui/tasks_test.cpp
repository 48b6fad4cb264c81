// The plumbing between background tasks and the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own a little later.
std::thread later(std::function<void()> fn) {
  // The pause makes it likely, not certain, that the caller is already blocked when fn runs; the
  // tests' results hold in either order. Callers must join the returned thread, since destroying a
  // joinable std::thread ends the process.
  return std::thread([fn = std::move(fn)] {
    std::this_thread::sleep_for(10ms);
    fn();
  });
}

TEST(Queue, OffersNeverWaitAndDropWhenFull) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  // A full queue refuses the new value and keeps the old ones, so 1 and 2 still come out first,
  // and 4 fits once taking 1 frees a slot.
  EXPECT_FALSE(q.Offer(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_TRUE(q.Offer(4));
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), 4);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(Done, ClosesOnceForEveryWaiter) {
  Done d;
  EXPECT_FALSE(d.Closed());
  EXPECT_FALSE(d.TryTake());
  std::thread closer = later([&] { d.Close(); });
  EXPECT_TRUE(d.Wait(Context::Background()));
  closer.join();
  d.Close();
  EXPECT_TRUE(d.Closed());
  EXPECT_TRUE(d.TryTake());
  EXPECT_TRUE(d.TryTake()) << "taking does not reopen it";

  Done never;
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the wait starts, so Wait has to return false at once instead of blocking on a
  // signal that never closes.
  ctx.Cancel();
  EXPECT_FALSE(never.Wait(ctx));
}

TEST(Either, TakesFromWhicheverSourceHasSomething) {
  Queue<std::string> events(16);
  Queue<int> plan(1);
  Context ctx = Context::Background();

  events.Offer("walked");
  auto got = Either(ctx, events, plan);
  // The index names the source: 0 for an ended context, 1 for the first source, 2 for the second.
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), "walked");

  std::thread producer = later([&] { plan.Offer(7); });
  got = Either(ctx, events, plan);
  producer.join();
  ASSERT_EQ(got.index(), 2u);
  EXPECT_EQ(std::get<2>(got), 7);

  // A signal and a queue, as the apply's wait uses them.
  Done done;
  Queue<int> progress(64);
  std::thread finisher = later([&] { done.Close(); });
  auto ended = Either(ctx, done, progress);
  finisher.join();
  EXPECT_EQ(ended.index(), 1u);
}

TEST(Either, EndsWhenTheContextEnds) {
  Queue<int> a(1), b(1);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller = later([&] { ctx.Cancel(); });
  auto got = Either(ctx, a, b);
  canceller.join();
  EXPECT_EQ(got.index(), 0u);
}

TEST(Spinner, IgnoresWhatIsNotItsTick) {
  Spinner s({".  ", ".. ", "..."}, 333ms);
  EXPECT_EQ(s.View(), ".  ");
  EXPECT_FALSE(s.Update(Msg(std::string("not a tick"))));
  // The right type is not enough: a default-made tick must not advance the frame either.
  EXPECT_FALSE(s.Update(Msg(SpinnerTick{})));
  EXPECT_EQ(s.View(), ".  ");
  EXPECT_EQ(Spinner({}, 1s).View(), "(error)");
}

TEST(Workers, EveryJobGetsAThreadAndStopWaitsForAll) {
  std::atomic<int> ran{0};
  {
    detail::Workers w(Context::Background().WithCancel());
    // Two jobs that each wait for the context: the second must not queue
    // behind the first.
    for (int i = 0; i < 2; i++) {
      w.submit([&ran, ctx = w.ctx()] {
        ctx.Wait();
        ran++;
      });
    }
    std::atomic<bool> quick{false};
    w.submit([&] { quick = true; });
    // Polls for at most 200 × 5 ms, about a second, while both earlier jobs are still blocked.
    for (int i = 0; i < 200 && !quick; i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(quick);
    // Nothing else here ends the context the two jobs wait on, so stop must cancel it before
    // waiting for them.
    w.stop();
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
}  // namespace kirv::tui
