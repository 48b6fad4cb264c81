// What only the module's tests replace: the walk that measures one part.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "walk/walk.hpp"

namespace kirv::trends {

// Measures one part of the home folder; walk::Tree unless a test stands in.
// A part's task keeps its own copy, so replacing it never touches a walk in
// flight.
extern std::function<walk::TreeResult(const Context&, const std::string&, const walk::Progress&)> walkTree;

}  // namespace kirv::trends
