// Package managers and developer tools whose caches are cleaned by their own
// cleanup commands, never by deleting their files. The engine accepts a
// "packages" item's command only when it is one of the lines of Commands,
// so this table is also the allow-list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rules/rules.hpp"

namespace kirv::pkgs {

// One package tool.
struct Tool {
  std::string program;             // looked up on the search path
  std::vector<std::string> clean;  // the arguments of the tool's own cleanup
  std::vector<std::string> where;  // the arguments that print its cache folder; empty when fixed
  std::string folder;              // the fixed cache folder ("~/..."), used when where is empty
  rules::Risk risk;
  std::string explain;
};

// The nine tools, in order: brew, npm, pnpm, yarn, pip (through python3),
// uv, go's build cache, go's module cache, CocoaPods.
extern const std::vector<Tool> tools;

// Deletes the simulators whose runtime is gone.
extern const std::vector<std::string> simctlDelete;

// Docker's prune. --force is part of it: without a terminal to answer its
// question, docker would read "no", remove nothing and still exit 0.
extern const std::vector<std::string> dockerPrune;

// The command lines the engine accepts for source "packages", in order: each
// tool's program followed by its cleanup arguments, then simctlDelete, then
// dockerPrune.
std::vector<std::vector<std::string>> Commands();

}  // namespace kirv::pkgs
