/*
 * Checks error values, the macros that pass them on, cancellation through contexts, and the watch
 * that turns a signal into a cancel. Errors are tested for their text, their kinds and their
 * payloads, since wrapping and joining must keep the first two while an opaque payload hides the
 * kinds below it. The context tests end a context by cancel, by deadline or through its parent,
 * and look at who notices. The signal test changes a setting of the whole process and puts it back
 * at the end.
 */
#include "base/error.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.hpp"

namespace kirv {
namespace {

const Kind kGone{"item no longer exists"};
const Kind kOther{"other"};

// Carries an Error of its own, to show that Is does not look inside a payload.
struct ExitPayload {
  int code;
  Error inner;
};

TEST(Error, WrapKeepsKindAndText) {
  Error e = Error::Of(kGone, "/Users/ann/x").Wrap("move");
  EXPECT_EQ(e.Message(), "move: item no longer exists: /Users/ann/x");
  EXPECT_TRUE(e.Is(kGone));
  EXPECT_FALSE(e.Is(kOther));
}

TEST(Error, JoinMatchesEveryPart) {
  // Messages are joined by newlines, and a kind matches if one of the parts has it.
  Error e = Error::Join({Error(kGone), Error::New("b"), Error(kOther)});
  EXPECT_EQ(e.Message(), "item no longer exists\nb\nother");
  EXPECT_TRUE(e.Is(kGone));
  EXPECT_TRUE(e.Is(kOther));
}

TEST(Error, OpaquePayloadHidesTheChain) {
  Error inner = Error(kGone).Wrap("x");
  // The text is copied from inner, but its kind is not reachable: the caller sees the message and
  // the payload, while Is(kGone) is false.
  Error opaque = Error::WithPayload(inner.Message(), ExitPayload{2, inner}, Error::Chain::kOpaque);
  EXPECT_EQ(opaque.Message(), "x: item no longer exists");
  EXPECT_FALSE(opaque.Is(kGone));
  ASSERT_NE(opaque.As<ExitPayload>(), nullptr);
  EXPECT_EQ(opaque.As<ExitPayload>()->code, 2);

  // Here inner is passed as a cause in an open chain, so its kind shows through.
  Error open = Error::WithPayload(inner.Message(), 7, Error::Chain::kOpen, {inner});
  EXPECT_TRUE(open.Is(kGone));
  EXPECT_EQ(*open.As<int>(), 7);
  EXPECT_EQ(open.Wrap("outer").As<ExitPayload>(), nullptr);
}

TEST(Error, LinesSplitOnlyWhereJoinsDo) {
  Error a = Error::Path("lstat", "/h/a", ENOTDIR);
  Error named = Error::Path("open", "/h/two\nlines", ENOENT);  // a newline in a file name
  // The inner join must be flattened, so "c" and "d" become lines of their own.
  Error joined = Error::Join({a, named, Error::Join({Error::New("c"), Error::New("d")})});
  struct Case {
    Error err;
    std::vector<std::string> lines;
  } cases[] = {
      {Error::New("one"), {"one"}},
      {named, {"open /h/two\nlines: no such file or directory"}},
      {joined, {"lstat /h/a: not a directory", "open /h/two\nlines: no such file or directory", "c", "d"}},
      {joined.Wrap("restore").Wrap("undo"),
       {"undo: restore: lstat /h/a: not a directory", "open /h/two\nlines: no such file or directory", "c", "d"}},
      {Error::WithCauses("first\nsecond", {}), {"first\nsecond"}},
      {Error::WithPayload(joined.Message(), 3, Error::Chain::kOpaque, {joined}),
       {"lstat /h/a: not a directory", "open /h/two\nlines: no such file or directory", "c", "d"}},
  };
  // Splitting follows the structure, not the text, so the newline in the file name stays inside
  // its line. A wrap's prefix goes on the first line only, and causes under an opaque payload are
  // still split.
  for (const Case& c : cases) EXPECT_EQ(c.err.Lines(), c.lines) << c.err.Message();
}

TEST(Error, ErrnoTextsReadLikeGo) {
  Error e = Error::Path("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  // The errno test must see through the wrap.
  EXPECT_TRUE(IsNotExist(e.Wrap("load")));
  EXPECT_FALSE(IsPermission(e));
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
}

Result<int> half(int v) {
  // A negative odd number leaves -1, which is also non-zero and so fails too.
  if (v % 2) return Fail(Error::Newf("{} is odd", v));
  return v / 2;
}

// KIRV_TRYC puts its text before the error it returns, and KIRV_TRY returns the error as it is. 8
// gives 4 and then 2; 3 fails in the first step with the prefix; 6 gives 3, which fails in the
// second step without it.
Result<int> quarter(int v) {
  int h = KIRV_TRYC(half(v), "first half");
  return KIRV_TRY(half(h));
}

TEST(Error, TryMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().Message(), "first half: 3 is odd");
  EXPECT_EQ(quarter(6).error().Message(), "3 is odd");
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  // An hour is far beyond the test's run, so only the cancel from above can end this context.
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  // A child of a finished context is finished at once.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, OnDoneCallsOnceUnlessDroppedFirst) {
  Context parent = Context::Background();
  Context ctx = parent.WithCancel();
  int calls = 0, dropped_calls = 0;
  // The returned handle has to be kept: as the block below shows, a callback whose handle is gone
  // is not called.
  auto cb = ctx.OnDone([&] { calls++; });
  {
    auto gone = ctx.OnDone([&] { dropped_calls++; });
  }
  EXPECT_EQ(calls, 0);
  parent.Cancel();  // reaches the child's callbacks
  ctx.Cancel();     // a second end calls nothing again
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registered after the end: called at once.
  int late = 0;
  auto after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);

  // A deadline calls it once noticed, and a cancel from another thread
  // reaches a callback that is waiting on this one.
  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  // Atomic because the callback may run on a thread other than the one that reads it.
  std::atomic<int> fired{0};
  auto t = timed.OnDone([&] { fired++; });
  timed.Wait();
  EXPECT_EQ(fired.load(), 1);
  Context other = Context::Background();
  std::atomic<bool> woke{false};
  auto w = other.OnDone([&] { woke = true; });
  std::thread canceller([&] { other.Cancel(); });
  // The join comes before the check, so Cancel has returned by then and its callbacks must have
  // run.
  canceller.join();
  EXPECT_TRUE(woke.load());
}

// A hangup cancels as an interrupt does, unless the process was started
// to ignore it (nohup): then the run goes on without its terminal.
TEST(SignalWatchTest, HangupCancelsUnlessIgnoredFromTheStart) {
  struct sigaction before {};
  // Saves the process's own handling of SIGHUP, which the last line of the test restores.
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  struct Case {
    void (*disposition)(int);
    bool cancels;
  } cases[] = {{SIG_DFL, true}, {SIG_IGN, false}};
  for (const Case& c : cases) {
    struct sigaction set {};
    set.sa_handler = c.disposition;
    sigemptyset(&set.sa_mask);
    // Must be set before the watch is built, since the watch decides by what it finds at that
    // point.
    ASSERT_EQ(::sigaction(SIGHUP, &set, nullptr), 0);
    Context ctx = Context::Background().WithCancel();
    {
      // Lives in its own block so that its end can be checked: afterwards the earlier disposition
      // must be back.
      SignalWatch watch(ctx);
      ASSERT_EQ(::raise(SIGHUP), 0);
      if (c.cancels) {
        // Polls for up to ten seconds but leaves as soon as the cancel arrives, so a slow machine
        // does not fail the test.
        for (int i = 0; i < 1000 && !ctx.Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ctx.Done());
      } else {
        // There is no event to wait for here, so a short pause gives a wrong cancel time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(ctx.Done());
      }
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, c.disposition);
  }
  ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
}

TEST(Context, DeadlineEndsWaits) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // False means the context ended first: the 20 ms deadline cuts the five seconds short.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  Context later = Context::Background();
  EXPECT_TRUE(later.SleepFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(later.Err().has_value());
}

}  // namespace
}  // namespace kirv
