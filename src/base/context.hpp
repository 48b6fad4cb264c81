// Cancellation: one Context is passed to everything that waits or walks.
//
// A Context is done when it (or a parent) is cancelled, or when its deadline
// passes. It is a cheap handle; copies share the same state. Children inherit
// the parent's deadline and are cancelled with it, never the other way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace kirv {

// The reasons a Context ends, as Go words them.
extern const Kind ErrCanceled;          // "context canceled"
extern const Kind ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done unless cancelled.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Cancels this context and its children. Later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to d; returns false when the context ended first.
  bool SleepFor(Clock::duration d) const;
  // Waits until the context is done.
  void Wait() const;

  // Calls fn once when the context ends, on the thread that ends it (at
  // once, on this thread, when it has ended already), unless the returned
  // handle is gone first. A deadline that passes calls it the next time
  // Done, Err or a wait notices it. The handle's end waits for a call in
  // progress, so fn may use what lives as long as the handle; fn must be
  // short, must not block and must not end its own handle.
  // (std::stop_callback does this, but Apple's C++ library lacks it.)
  class Callback;
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  struct SharedState;

 private:
  explicit Context(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  std::shared_ptr<SharedState> s_;
};

class Context::Callback {
 public:
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

 private:
  friend class Context;
  struct CallbackSlot;
  Callback(std::shared_ptr<SharedState> state, std::shared_ptr<CallbackSlot> slot)
      : state_(std::move(state)), slot_(std::move(slot)) {}
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<CallbackSlot> slot_;
};

// Watches SIGINT, SIGTERM and SIGHUP while it lives: the first signal
// cancels the given context; further ones are absorbed. A closed terminal
// (SIGHUP) must not end an apply between a move and its journal line any
// more than ctrl+c may: the command stops between items and closes its
// journal. A hangup ignored when the watch starts (nohup) stays ignored. The
// handler only writes a byte to a pipe (async-signal-safe); a thread does
// the cancelling.
class SignalWatch {
 public:
  explicit SignalWatch(Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kirv
