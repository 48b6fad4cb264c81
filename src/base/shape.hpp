// The shape of an official command a feature may run.
//
// Each feature that proposes commands (package caches, optimize, worktree
// removal, an app's privacy reset) says which lines it would run for its own
// items, and whoever builds the engine's options hands the engine that list.
// The engine rebuilds an item's line from the shape of the item's source and
// runs the command only when the plan's line is exactly that. The programs
// that are never run, the words a plan may supply (no NUL, not an option, a
// clean absolute item path) and the program the search path resolves to are
// checked by the engine itself, for every shape alike.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kirv {

struct CommandShape {
  // The plan item's source that this shape serves.
  std::string Source;
  // Lines without a word from the plan: the item's line must be one of them
  // (its program compared by last path element).
  std::vector<std::vector<std::string>> Lines;

  // A line that takes words from the plan. Words: how many words the item's
  // line has. Plain: the positions of plan words that must read as plain
  // words (not empty, not an option). TakesPath: the item's own path goes
  // into the line, written as a clean absolute path. Build rebuilds the
  // line from the item's line and path once the engine's checks passed;
  // none when the feature would not propose it.
  size_t Words = 0;
  std::vector<size_t> Plain;
  bool TakesPath = false;
  std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>& line, const std::string& path)>
      Build;
};

}  // namespace kirv
