// The rule scan: cleanup rules turned into measured candidate items.
//
// Each rule's path patterns are expanded inside the home folder, matches that
// its excludes cover are left out, and every remaining match is measured
// with the disk-usage walker. The scan decides nothing about safety: its
// items carry the rule's risk, action, command and conditions, and the
// planning step gates, numbers and selects them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "rules/rules.hpp"
#include "walk/walk.hpp"

namespace kirv::scan {

// The items of the rules in the order found. The first problem stops the
// scan and no items are returned with it. progress, when given, sees one
// running total over all walks, at most every 100 ms, and once at the end
// the grand total with an empty path.
Result<std::vector<plan::Item>> Scan(const Context& ctx, const env::Env& e, const std::vector<rules::Rule>& rs,
                                     const walk::Progress& progress = {});

}  // namespace kirv::scan
