// Swapping a module-level value for the length of a scope.
//
// What reaches the outside world (programs, system values, the clock) is
// reached through the run's host, env::Host, which a test replaces on the
// Env it builds. A few module-level values remain that tests shrink or
// replace (batch limits, time limits, worker counts, the trusted keys, a
// system call to fail on purpose); Override sets one and puts the old
// value back when the scope ends.
#pragma once

#include <utility>

namespace kirv {

template <typename T>
class [[nodiscard]] Override {
 public:
  Override(T& slot, T replacement) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(replacement); }
  ~Override() { slot_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& slot_;
  T saved_;
};

template <typename T, typename U>
Override(T&, U) -> Override<T>;

}  // namespace kirv
