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
#include <stop_token>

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

  // A stop token that is requested when the context is cancelled. A deadline
  // that passes requests it the next time Done, Err or a wait notices it.
  std::stop_token StopToken() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Watches SIGINT and SIGTERM while it lives: the first signal cancels the
// given context; further ones are absorbed. The handler only writes a byte
// to a pipe (async-signal-safe); a thread does the cancelling.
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
