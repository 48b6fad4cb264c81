// The artifact search's insides, for the module's own files, its tests and
// the benchmark: the search with its counters, and the age test alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "purge/purge.hpp"

namespace kirv::purge::detail {

// What one search did, counted.
struct FindStats {
  int64_t folders = 0;   // folders the walk read
  int64_t ageReads = 0;  // folders the age test read
  int64_t gitRuns = 0;   // git processes started
  int64_t repos = 0;     // work trees whose artifacts git was asked about
};

// How the age test remembers its answers.
enum class AgeMemo : uint8_t {
  kPerFolder,  // each folder's answer once per root: what Find does
  kNone,       // every project's test reads its whole subtree again
};

// Find, counting into stats (may be null), with the age test's memory as
// asked.
Result<std::vector<plan::Item>> find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                     const Options& o, FindStats* stats, AgeMemo memo = AgeMemo::kPerFolder);

// The main checkout that the ".git" file of dir names as the owner of dir's
// linked worktree, or none.
std::optional<std::string> worktreeOf(const std::string& dir);

}  // namespace kirv::purge::detail
