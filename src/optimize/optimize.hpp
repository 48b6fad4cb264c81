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

// A reset that needs an administrator: shown with the exact command line,
// never run.
struct AdminAction {
  std::string Title;
  std::string Command;  // the command line as the user would type it
  std::string Explain;
};

// Keys in field order: title, command, explain.
json::Value ToJSON(const AdminAction& a);

}  // namespace kirv::optimize
