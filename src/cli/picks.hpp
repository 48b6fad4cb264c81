// The numbered lists of the finders whose items are all risky (large old
// files, device backups, tidy-up candidates, look-alike photos): the command
// prints a numbered list and changes nothing until the user picks numbers;
// the picked items then take the shared apply path.
//
// Two flows: the found-list flow (runFound: only --pick selects, and --plan
// needs it) and the listed flow (runListed: --pick or --pick-all, and --plan
// also writes an unpicked plan). Each command builds its plan, the paths in
// display order (number N is the N-th path) and its own table, and hands
// them over.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "cli/applypath.hpp"
#include "cli/frame.hpp"
#include "finders/finders.hpp"
#include "plan/plan.hpp"

namespace kirv::cli {

// The picks of a command line: none when no --pick (or --pick-all) was
// given, which differs from a present empty list (--pick-all: every item).
using PickList = std::optional<finders::Picks>;

// Writes a command's list for people.
using ShowFunc = std::function<void(Writer& w)>;

// None when --pick was not given, whatever its text; else ParsePick of it,
// a parse error as the usage error "--pick: %w".
Result<PickList> foundPicks(Command& c, std::string_view pick);

// With picks, the flags' own check; without, --plan is the usage error
// "--plan needs --pick: choose the items first" (--json, --yes and
// --permanent alone only list).
Status checkFoundFlags(Command& c, const CleanupFlags& flags, const PickList& picks);

// Each folder argument, links followed: unreadable metadata is a usage error
// with the failure's own text, anything but a folder "%s is not a folder"
// with the argument as typed.
Status checkFoundDirs(const std::vector<std::string>& dirs);

// With picks: each number must be on the list ("--pick %d: the list has
// %s"), the plan's selection becomes exactly the picked paths and the plan
// takes the shared apply path under name, its table showing only the picks.
// Without: the list, the skips under "Not shown", a hint when the list is
// not empty, and data under --json; nothing moves.
Status runFound(Command& c, std::string_view name, const env::Env& e, plan::Plan p,
                const std::vector<std::string>& paths, const PickList& picks, CleanupFlags flags, const ShowFunc& show,
                const json::Value& data);

// "unknown" for the zero time, else the local date as YYYY-MM-DD.
std::string foundDay(Time t);

// The entries whose path is the path of one of the plan's items, in the
// entries' order, each path at most once: the skipped ones get no number.
template <typename T, typename PathOf>
std::vector<T> keepFound(const plan::Plan& p, const std::vector<T>& entries, PathOf pathOf) {
  std::set<std::string> planned;
  for (const plan::Item& it : p.Items) planned.insert(it.Path);
  std::vector<T> kept;
  for (const T& entry : entries) {
    auto at = planned.find(std::string(pathOf(entry)));
    if (at == planned.end()) continue;
    planned.erase(at);
    kept.push_back(entry);
  }
  return kept;
}

// --pick and --pick-all ("move every " + noun + " in the list").
void addListedPickFlags(Command& c, std::string* pick, bool* pickAll, std::string_view noun);

// Both flags: the usage error "use --pick or --pick-all, not both", before
// anything else; --pick-all alone: a present, empty list; else foundPicks.
Result<PickList> listedPicks(Command& c, std::string_view pick, bool pickAll);

// With picks (--pick-all included) or --plan, the flags' own check.
Status checkListedFlags(Command& c, const CleanupFlags& flags, const PickList& picks);

// runFound, except: --pick-all picks every item; on an empty list picks are
// dropped (no error); without picks --plan writes the plan as the engine made
// it. With --plan -, stdout holds the plan alone and the list goes to
// stderr.
Status runListed(Command& c, std::string_view name, const env::Env& e, plan::Plan p,
                 const std::vector<std::string>& paths, const PickList& picks, bool pickAll, CleanupFlags flags,
                 const ShowFunc& show, const json::Value& data);

// ParseSize and ParseAge of a flag's text, an error as the usage error
// "FLAG: %w" (flag with its dashes, "--min-size").
Result<int64_t> sizeFlag(std::string_view flag, std::string_view text);
Result<Duration> ageFlag(std::string_view flag, std::string_view text);

// A finder's plan and what its search warns about (folders it was refused
// or passed over), each line for "kirv: warning: ".
struct WarnedPlan {
  plan::Plan plan;
  std::vector<std::string> warnings;
};
// Each warning as one "kirv: warning: " line on the command's stderr.
void writeWarnings(Command& c, const std::vector<std::string>& warnings);
// The refusals' line as the one warning, or none when no folder was refused.
std::vector<std::string> refusedWarnings(const finders::Refusals& refused);
// "kirv: warning: " and the refusals' line on stderr, when a walk was
// refused some folders.
void warnRefused(Command& c, const finders::Refusals& refused);
// The review of a finder's plan, titled for its tool (runToolReview); the
// warnings of its search are said once the screen is gone, where they can
// be read.
Status runWarnedReview(Command& c, const env::Env& e, std::string_view toolID,
                       std::function<Result<WarnedPlan>(const Context& ctx)> planFn);

}  // namespace kirv::cli
