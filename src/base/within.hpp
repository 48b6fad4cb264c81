// Waiting for work that may not answer in time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.hpp"
#include "base/time.hpp"

namespace kirv {

// How a wait of RunWithin ended.
enum class Ended {
  kDone,       // the value came in time
  kLimit,      // the time limit passed first (or the value came only after it)
  kCancelled,  // the caller's context ended
};

template <typename T>
struct Within {
  Ended How = Ended::kLimit;
  std::optional<T> Value;  // only with kDone
};

// Runs fn on a thread of its own under a child of ctx that ends after limit,
// and waits for whichever comes first: fn's value, the limit, or the end of
// ctx. The child is cancelled on return, which stops a fn that watches it.
//
// fn may outlive the wait: a walk stuck in a read that no context can
// interrupt returns only when the read does. So the thread owns fn and the
// one slot its value goes into, and never reaches into the caller's frame;
// a late value is dropped with the slot. fn must therefore own (or share)
// whatever it touches. When no thread can be started, the wait ends as at
// the limit.
template <typename T>
Within<T> RunWithin(const Context& ctx, Duration limit, std::function<T(const Context&)> fn) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool callerEnded = false;
  };
  Context child = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(limit));
  auto s = std::make_shared<Slot>();
  try {
    std::thread([s, child, fn = std::move(fn)] {
      T v = fn(child);
      std::lock_guard g(s->mu);
      s->value.emplace(std::move(v));
      s->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    child.Cancel();
    return {};
  }
  {
    // The caller's cancel wakes the wait; the limit is its deadline (a
    // deadline only ends a context when somebody looks).
    auto wake = ctx.OnDone([s] {
      std::lock_guard g(s->mu);
      s->callerEnded = true;
      s->cv.notify_all();
    });
    std::unique_lock l(s->mu);
    s->cv.wait_until(l, *child.Deadline(), [&] { return s->value.has_value() || s->callerEnded; });
  }
  const bool late = child.Done();
  child.Cancel();
  if (ctx.Done()) return {Ended::kCancelled, std::nullopt};
  std::lock_guard g(s->mu);
  if (late || !s->value) return {};
  return {Ended::kDone, std::move(s->value)};
}

}  // namespace kirv
