// The engine: the one door through which candidates become a plan, and the
// one step that applies a plan.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "inuse/inuse.hpp"
#include "plan/plan.hpp"
#include "protect/protect.hpp"

namespace kirv::engine {

// The clock behind a plan's creation time (replaceable in tests).
extern std::function<Time()> now;

// Gates the candidates (the state folder, the protection list and whitelist,
// files open in running programs, the rules' own conditions), turns refused
// ones into skips, turns a candidate covered by an accepted item into a
// "duplicate" skip, numbers the rest "0001"... in path order and selects the
// safe and moderate ones. The candidates are not changed.
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates);

// --- shared with the apply step ------------------------------------------------

// Whether one item must not be touched, and the skip that says why.
struct Gated {
  bool blocked = false;
  plan::Skip skip;
};
Gated gate(const std::string& stateDir, const protect::Checker& checker, const inuse::Open& open,
           const plan::Item& it, Time now);

// The path is the state folder, lies inside it, or contains it (case ignored).
bool overlapsState(const std::string& stateDir, const std::string& path);

// The accepted item that already covers path (the same path or a folder
// above it), from a map of accepted paths to item ids.
struct Cover {
  std::string path;
  std::string id;
};
std::optional<Cover> coveredBy(const std::map<std::string, std::string>& kept, const std::string& path);

plan::Skip skipOf(const plan::Item& it, std::string reason, std::string detail);

}  // namespace kirv::engine
