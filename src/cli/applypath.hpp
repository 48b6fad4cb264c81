// The shared apply path of every command that plans and applies: its flags
// and selection, the one question, the plan table, the receipt, runPlan and
// savePlan, and the hand-off to the full-screen review with the tool table
// that feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "cli/frame.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "optimize/optimize.hpp"
#include "output/output.hpp"
#include "output/progress.hpp"
#include "plan/plan.hpp"
#include "review/review.hpp"
#include "rules/rules.hpp"
#include "rulesupdate/rulesupdate.hpp"
#include "walk/walk.hpp"

namespace kirv::cli {

// --- the active rules ------------------------------------------------------------------------

// The rule set in use; a refused installed bundle is a warning on stderr.
Result<rulesupdate::Rules> activeRules(Command& c, const env::Env& e);
// Its cleanup rules.
Result<std::vector<rules::Rule>> loadCleaners(Command& c, const env::Env& e);

// --- skipped paths ----------------------------------------------------------------------------

// Item rows per group, and paths per skip reason, without --verbose.
inline constexpr int maxPaths = 5;
inline constexpr int maxExamples = 3;

// Maps a skip detail "protected:ID" to that protection entry's reason in the
// environment's language (English when it has none); other details to "".
using ReasonFunc = std::function<std::string(std::string_view detail)>;
Result<ReasonFunc> protectWhy(const env::Env& e);

// The skips grouped by reason (the fixed reasons first, then others in order
// of first appearance), at most three paths each unless verbose. Nothing for
// no skips. why may be empty.
void writeSkips(Writer& w, const output::Style& st, std::string_view home, std::string_view title,
                const std::vector<plan::Skip>& skips, const ReasonFunc& why, bool verbose);

// --- questions ------------------------------------------------------------------------------
// Asked on the command's stderr, answered with one line of its stdin; no
// terminal test, so scripts can answer. Refused or missing answers are the
// usage errors errDeclined and errNoAnswer.

// One line of stdin, trimmed; errNoAnswer (after a newline on stderr) when
// input ends, or fails, before any text.
Result<std::string> readAnswer(Command& c);
// "QUESTION [y/N] ": y or yes in any letter case goes on.
Status confirmYes(Command& c, std::string_view question);
// "QUESTION Type "delete" to go on: ": only the exact word goes on.
Status confirmDelete(Command& c, std::string_view question);

// --- cleanup flags ---------------------------------------------------------------------------

// The flags of every command that plans and applies, and what the command
// itself adds before it hands its plan to runPlan.
struct CleanupFlags {
  std::string planFile;  // --plan: write the plan there instead of applying; "-" is stdout
  bool yes = false;      // --yes
  bool permanent = false;
  bool verbose = false;
  bool runCommands = false;        // --run-commands, or set by a command that runs commands by nature
  bool selectedOnly = false;       // the plan table shows only the selected items (apply)
  std::string runWhy;              // printed under the command warning
  std::vector<std::string> notes;  // the "Left out" lines and the run data's notes
  std::vector<optimize::AdminAction> admin;

  void addPlanFlag(Command& c);
  void addConfirmFlags(Command& c);  // --yes, --verbose/-v
  void addApplyFlags(Command& c);    // the confirm flags and --permanent
  void addRunCommandsFlag(Command& c);
  // The flag combinations that make no sense, as usage errors, and a --plan
  // FILE that Kirv will not write to (see planTarget). Called before anything
  // is loaded or scanned.
  Status check(Command& c) const;
};

// --risk and --profile, bound to the caller's texts.
void addProfileFlags(Command& c, std::string* risk, std::string* profile);
// safe 0, moderate 1, risky 2, anything else 3.
int riskRank(const rules::Risk& risk);
Result<std::string> parseRisk(std::string_view risk);
// --risk, else the profile (--profile, else the settings') as a risk.
Result<std::string> maxRiskOf(std::string_view risk, std::string_view profile, const config::Config& cfg);
// Sets every item's Selected: its risk at most maxRisk, matching only (when
// given) and not exclude, by source or by the source's category.
void selectItems(plan::Plan& p, std::string_view maxRisk, const std::vector<std::string>& only,
                 const std::vector<std::string>& exclude, const std::map<std::string, std::string>& categoryOf);
// The command's progress reporter on its stderr.
std::shared_ptr<output::Progress> newProgress(Command& c);

// --- the plan table --------------------------------------------------------------------------

// One block of the plan table: items of one risk, source and selection.
struct Group {
  rules::Risk risk;
  std::string source;
  bool selected = false;
  std::vector<const plan::Item*> items;  // the plan's, largest first
  int64_t bytes = 0;
};
std::vector<Group> groupItems(const std::vector<const plan::Item*>& items);
std::string riskHeading(const rules::Risk& risk, bool anySelected);

// Whether the engine itself would build this official command for the
// item's source. A plan file may come from anywhere; the table shows only
// the commands Kirv would run and says how many it left out. An empty
// function shows every command.
using CommandFilter = std::function<bool(const plan::Item&)>;
// The filter for the active rules of an environment (the engine's
// allow-list).
Result<CommandFilter> knownCommands(const env::Env& e);

// The table of p; of its selected items alone with selectedOnly.
void writePlanTable(const env::Host& h, Writer& w, const plan::Plan& p, const ReasonFunc& why, bool verbose,
                    bool runCommands, const CommandFilter& known = {}, bool selectedOnly = false);
void writeGroup(Writer& w, const output::Style& st, std::string_view home, const Group& g, bool markUnselected,
                bool verbose);
void writeCommands(Writer& w, const output::Style& st, std::string_view home,
                   const std::vector<const plan::Item*>& items, const CommandFilter& known = {});
void writeNotes(const env::Host& h, Writer& w, const std::vector<std::string>& notes);
void writeAdmin(const env::Host& h, Writer& w, const std::vector<optimize::AdminAction>& admin);
void writeCommandWarning(Writer& w, const std::vector<plan::Item>& items, bool afterMoves, std::string_view why,
                         const CommandFilter& known = {});

// --- the receipt -----------------------------------------------------------------------------

struct VolumeSpace {
  int64_t total = 0;
  int64_t free = 0;  // what an unprivileged user may still take
};
// The space of the volume that holds a path, as h sees it; "read disk
// space: CAUSE".
Result<VolumeSpace> diskUsage(const env::Host& h, const std::string& path);

// Free space after a run. Exactly one of the last two is set: freedBytes
// after a run deleted for good, freeAfterEmptyBytes otherwise.
struct RunSpace {
  int64_t freeBytes = 0;
  int64_t freeAfterEmptyBytes = 0;
  int64_t freedBytes = 0;
  std::string text(std::string_view runID) const;
};
// free_bytes, free_after_empty_bytes and freed_bytes (the last two left out
// when 0).
json::Value toJSON(const RunSpace& s);
// None when nothing moved.
Result<std::optional<RunSpace>> newRunSpace(const env::Env& e, const engine::ApplyResult& r, bool deleted);

void writeResult(Writer& w, const env::Env& e, const engine::ApplyResult& r, const config::Config& cfg, Time start,
                 bool deleted, bool verbose);
// The clones a run placed at the paths of duplicates it moved, and those it
// could not place; nothing when the run replaced nothing by a clone. The
// receipt's last part.
void writeClones(const env::Host& h, Writer& w, std::string_view home, const engine::ApplyResult& r, bool verbose);
void writeCommandResults(Writer& w, const output::Style& st, const std::vector<engine::CommandResult>& results,
                         bool gap);
// "just now", "12 min", "5 h", "3 days".
std::string ageText(Duration d);
// "Fri 9 Jan" in the local zone.
std::string shortDate(Time t);
Time expiresAfter(Time start, const config::Config& cfg);

// --- runPlan and savePlan --------------------------------------------------------------------

// Counted over every item of a plan, whatever the table shows.
struct PlanSummary {
  int64_t selectedItems = 0;  // selected items that move (not official commands)
  int64_t selectedBytes = 0;
  int64_t notSelectedItems = 0;
  int64_t skipped = 0;
  int64_t commands = 0;  // selected official commands, allowed or not
};
json::Value toJSON(const PlanSummary& s);

// The JSON data of every plan-and-apply command; empty members are left out
// (summary always written).
struct RunData {
  std::string planFile;  // absolute, after --plan FILE
  PlanSummary summary;
  const engine::ApplyResult* result = nullptr;  // the run's, not a copy: it holds every item
  std::optional<Time> expiresAfter;
  bool deleted = false;
  bool cancelled = false;
  std::vector<std::string> notes;
  std::vector<optimize::AdminAction> admin;
  std::optional<RunSpace> space;
};
json::Value toJSON(const RunData& d);
// Under --json, the success envelope with the run data, written one item at
// a time; the keys of extra (an object) follow the run data's own.
Status printRunData(Command& c, std::string_view name, const RunData& d,
                    const json::Value& extra = json::Value::object());

PlanSummary summarize(const plan::Plan& p);
std::vector<plan::Item> selectedCommands(const plan::Plan& p);

// The plan table, one question, the apply and the receipt; or, with --plan,
// savePlan. The plan's selection must be final.
Status runPlan(Command& c, std::string_view name, const env::Env& e, const plan::Plan& p, CleanupFlags flags);
// Applies p with the settings' quarantine limits, the live progress line and,
// when official commands run, a status line for each. The result points
// into p, as engine::Apply's does: a plan that ends with the call is refused.
Result<engine::Applied> applyShown(Command& c, const env::Env& e, const plan::Plan& p, const config::Config& cfg,
                                   bool permanent, bool runCommands);
Result<engine::Applied> applyShown(Command& c, const env::Env& e, const plan::Plan&& p, const config::Config& cfg,
                                   bool permanent, bool runCommands) = delete;
// The end of an apply after its receipt: the run data under --json, then
// the error that stopped the apply (already reported), or exit code 3 when
// items were skipped or failed.
Status appliedData(Command& c, std::string_view name, const RunData& data, const json::Value& extra,
                   const engine::ApplyResult& res, const std::optional<Error>& stopped);
// Writes the plan to flags.planFile ("-": stdout, nothing else). An existing
// file is replaced only when it is empty or itself a plan file.
Status savePlan(Command& c, std::string_view name, const plan::Plan& p, const CleanupFlags& flags);
// The absolute path that --plan FILE writes to, or why Kirv will not write
// there (a folder, a link, a special file, a file that is not a plan).
Result<std::string> planTarget(const std::string& file);

// --- the review hand-off ---------------------------------------------------------------------

// The plan producer a cleaning command gives the review screen.
using PlanFunc = review::PlanFunc;

// What the review screen hands back when it closes.
using ReviewOutcome = review::Outcome;

// Whether the user reviews the plan on the full-screen review screen: none
// of --json, --plan, --yes, --permanent and --run-commands, KIRV_NO_TUI
// empty, and the command's stdin and stdout both terminals.
bool useReview(Command& c, const CleanupFlags& flags);
// The full-screen review of planFn's plan on the command's terminal, then
// finishReview on its stdout. Nothing is printed before the screen closes.
Status runReview(Command& c, const env::Env& e, const PlanFunc& planFn);
// The same for the command of a tool of the table: its screen is titled,
// and says what it does while it searches, as the menu's tool of that id.
Status runToolReview(Command& c, const env::Env& e, std::string_view toolID, const PlanFunc& planFn);
// The same under a title of the caller's (empty: the clean command's
// screen, "review").
Status runTitledReview(Command& c, const env::Env& e, std::string_view title, const PlanFunc& planFn);
// The review screen itself: review::Run, or review::RunTitled for a title,
// unless the run's setup has another (tests drive the hand-off without a
// terminal).
using ReviewScreen = std::function<review::Closed(const Context& ctx, const env::Env& e, const config::Config& cfg,
                                                  std::string_view title, const PlanFunc& planFn,
                                                  const review::WhyFunc& why, const tui::Options& io)>;
// What the review leaves on the normal screen: the receipt after an apply,
// else "Nothing was changed." when the screen closed without an error; and
// the command's error (exit 130 when cancelled, 3 when items were skipped or
// failed).
Status finishReview(Writer& w, const env::Env& e, const config::Config& cfg, const ReviewOutcome& out,
                    const std::optional<Error>& err);

// The clean command's run function, which the menu's "Scan & review" runs
// too.
Status runClean(Command& c, const Args& args, CleanupFlags flags, std::string_view risk, std::string_view profile,
                const std::vector<std::string>& only, const std::vector<std::string>& exclude);

// --- the tool table --------------------------------------------------------------------------
// The tools of the menu and of the tools command.

using DirsFunc = std::function<Result<std::vector<std::string>>(const env::Env& e)>;
// Makes a tool's plan producer; making it never fails and does no work.
using ToolPlan =
    std::function<PlanFunc(const env::Env& e, const std::vector<std::string>& folders, const std::string& app)>;
struct Tool {
  std::string id;     // the command that does the same job
  std::string title;  // as the menu shows it
  std::string shortText;
  bool folders = false;  // works on folders the user may pick
  bool app = false;      // works on one app the user names
  DirsFunc defaultDirs;  // empty for tools without folders, and until the tool's finder is built
  ToolPlan plan;         // empty until the tool's finder is built: such a tool cannot run yet
};
// Ten rows in display order, with their texts.
extern const std::vector<Tool> tools;
// The tools that can run: the rows of tools whose plan producer is part of
// this build, in table order, unless the run's setup offers others. The
// menu, kirv tools and toolByID list these only.
std::vector<Tool> toolRows(Command& c);
// The home folder alone.
Result<std::vector<std::string>> homeDir(const env::Env& e);
// A finder's default folders in the table's shape (never an error).
DirsFunc rootsOf(std::function<std::vector<std::string>(const env::Env&)> roots);
// The row of toolRows with exactly this id, or none.
std::optional<Tool> toolByID(Command& c, std::string_view id);
// The title of a tool's review screen: its menu title starting lower case,
// or "uninstall NAME" for the app picked for it.
std::string toolTitle(const Tool& t, std::string_view app = {});

// --- what a run is given ---------------------------------------------------------------------

struct RunSetup {
  std::function<Result<env::Env>()> LoadEnv;  // none: env::FromOS with protectExtra
  std::shared_ptr<const env::Host> Host;      // none: the real machine; every Env loaded carries it
  std::function<std::vector<Tool>()> Tools;   // none: the rows of tools that can run
  ReviewScreen Review;                        // none: review::Run
};

}  // namespace kirv::cli
