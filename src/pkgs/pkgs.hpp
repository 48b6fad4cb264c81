// Package managers and developer tools whose caches are cleaned by their own
// cleanup commands, never by deleting their files, and the old runtime
// versions of nvm, pyenv and rbenv. The engine accepts a "packages" item's
// command only when it is one of the lines of Commands, so this table is
// also the allow-list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/shape.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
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

// The commands a "packages" item may run: Commands.
std::vector<CommandShape> CommandShapes();
// What Find found: the candidate items (source "packages", unselected,
// without ids) and one line for people per tool or version manager that
// was left out, saying why.
struct Found {
  std::vector<plan::Item> Items;
  std::vector<std::string> Notes;
};

// Asks each installed package tool where its cache lives and makes one
// official-command item per non-empty cache; adds the unavailable
// simulators, docker's prune, and the old runtime versions that are not the
// user's default as quarantine items. Programs are found and run through the
// run's host, each query with a 30-second limit. A tool that fails is a note
// or is left out silently; only a cancelled ctx fails the search.
Result<Found> Find(const Context& ctx, const env::Env& e);

// True for docker's prune, which the packages command never selects: it
// removes stopped containers with whatever they hold.
bool NeverSelected(const plan::Item& it);

}  // namespace kirv::pkgs
