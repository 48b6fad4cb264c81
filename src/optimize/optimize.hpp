// Resets of caches that macOS rebuilds by itself. Each user-level reset is
// one official command; the engine accepts an "optimize" item's command only
// when it is one of these lines, so this table is also the allow-list.
// Resets that need an administrator are only ever shown, never run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/shape.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"

namespace kirv::optimize {

// One user-level reset.
struct Action {
  std::string program;            // looked up on the search path
  std::vector<std::string> args;  // exactly what the program is given
  std::string explain;
};

// The two resets, in this order: Quick Look's thumbnail cache, then the
// user's font caches.
extern const std::vector<Action> actions;

// Each action's command line, program first, in table order.
std::vector<std::vector<std::string>> Commands();

// The commands an "optimize" item may run: Commands.
std::vector<CommandShape> CommandShapes();

// A reset that needs an administrator: shown with the exact command line,
// never run.
struct AdminAction {
  std::string Title;
  std::string Command;  // the command line as the user would type it
  std::string Explain;
};

// The two resets that need an administrator, in this order: the DNS cache,
// then the Spotlight index.
extern const std::vector<AdminAction> admin;

// One official-command item (source "optimize", "safe") per action whose
// program the run's host finds, in table order; the command names the
// program by the full path found. A missing program drops its action.
std::vector<plan::Item> Items(const env::Env& e);

// Keys in field order: title, command, explain.
json::Value ToJSON(const AdminAction& a);

}  // namespace kirv::optimize
