// Replaceable module-level functions.
//
// Everything that reaches the outside world (programs, system values, the
// clock) is called through a module-level std::function with a working
// default. Tests swap one for the length of a scope with Override.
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
