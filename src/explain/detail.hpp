// The breakdown's insides, for the module and its tests: where the system
// keeps the measured parts (tests point them at fixtures), the time limit of
// a row, and the pieces each row is made of.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "explain/explain.hpp"

namespace kirv::explain {

// The limit of each measured row, and of the two rows that ask a program.
extern Duration measureTimeout;
// How old a home snapshot may be for Reconcile.
extern Duration homeFreshness;
// The Spotlight index, the assets macOS downloads, and the sleep image.
extern std::string spotlightDir;
extern std::string systemAssets;
extern std::string sleepImage;

// What measuring a path or a row's paths came to: bytes, or why not.
struct Measured {
  int64_t bytes = 0;
  std::string reason;  // empty on success
};

// One path: 0 for a path that does not exist, denied when the system
// refuses to read it (a folder it will not list included), else its
// allocated bytes.
Measured sizeOf(const Context& ctx, const std::string& path, const std::string& denied);
// The row with Bytes (or Unmeasured) from its paths, in order, each with
// sizeOf, within measureTimeout: the first reason wins.
Row measure(const Context& ctx, Row row, const std::vector<std::string>& paths, const std::string& denied);
// The swap total of `sysctl -n vm.swapusage`; none without one.
std::optional<int64_t> parseSwapTotal(std::string_view text);

Row timeMachine(const Context& ctx, const env::Env& e);
Row swapAndSleep(const Context& ctx, const env::Env& e);

}  // namespace kirv::explain
