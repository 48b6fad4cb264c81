// Internal parts of the protection list, shared by its source file and its
// tests. Nothing outside the module includes this.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "env/env.hpp"
#include "protect/protect.hpp"

namespace kirv::protect::detail {

// How a load resolves the symbolic links of the folders in its patterns:
// through the folder cache of that one load, or with a fresh realpath for
// every path (the reference the cache must equal).
enum class Resolving { kCached, kEachPath };

// Load, resolving as told.
Result<Checker> loadResolving(const env::Env& e, Resolving how);

// What a checker compiled, in order: one line per pattern, "REASON: SEGMENTS"
// for the protection list, then the whitelist, each allowed pattern after
// its entry as "REASON allow SOURCE: SEGMENTS".
struct inspect {
  static std::vector<std::string> patterns(const Checker& c);
};

}  // namespace kirv::protect::detail
