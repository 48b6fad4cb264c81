// Internals of single commands that the tree or the tests reach on purpose.
// A command file otherwise shows nothing but its constructor (commands.def).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/apps.hpp"
#include "base/time.hpp"
#include "cli/applypath.hpp"
#include "cli/frame.hpp"
#include "cli/picks.hpp"
#include "dupes/dupes.hpp"
#include "explain/explain.hpp"
#include "finders/finders.hpp"
#include "fsop/fsop.hpp"
#include "jobs/jobs.hpp"
#include "menu/menu.hpp"
#include "protect/protect.hpp"
#include "purge/purge.hpp"
#include "similar/similar.hpp"
#include "tidy/tidy.hpp"
#include "trends/trends.hpp"

namespace kirv::cli {

using jobs::planPurge;
using jobs::purgeDefaultDirs;
using jobs::purgeOptions;
using jobs::purgeTool;

// --- the jobs the commands run ------------------------------------------------------------

using jobs::backupRows;
using jobs::BackupsPlan;
using jobs::backupsTool;
using jobs::DupeFile;
using jobs::DupeGroup;
using jobs::dupeGroupsOf;
using jobs::dupesTool;
using jobs::foundList;
using jobs::installerTool;
using jobs::LargePlan;
using jobs::largeRows;
using jobs::largeTool;
using jobs::listSimilar;
using jobs::lowerFirst;
using jobs::noClonesNote;
using jobs::planBackups;
using jobs::planDupes;
using jobs::planInstaller;
using jobs::planLarge;
using jobs::planSimilar;
using jobs::planTidy;
using jobs::planTrash;
using jobs::SimilarExtra;
using jobs::SimilarGroup;
using jobs::SimilarKeep;
using jobs::SimilarList;
using jobs::SimilarPlanned;
using jobs::similarTool;
using jobs::tidyListed;
using jobs::TidyPlan;
using jobs::tidyRows;
using jobs::tidyTool;
using jobs::toJSON;
using jobs::trashTool;

// --- config ------------------------------------------------------------------------------

// The settings file's path for people: "~" for the home folder, then where
// it came from and whether it exists.
std::string configFileText(const env::Env& e, std::string_view file, bool fromEnv, bool found);
// The protection list's extras (the ProtectExtra of every Env loaded from
// the process, see loadEnv): the active rule
// bundle's protection files (none for the built-in rules) and the settings'
// whitelist paths.
Result<protect::ExtraFiles> protectExtra(const env::Env& e);

// --- large old files ---------------------------------------------------------------------

// The numbered table and its total, or the no-file line with minSize and
// olderThan as typed.
void writeLarge(const env::Host& h, Writer& w, std::string_view home, const std::vector<finders::File>& files,
                int64_t minSize, std::string_view olderThan);
// --- Messages attachments -------------------------------------------------------------------

// Printed without --verbose.
inline constexpr size_t messagesShown = 50;
// The report for people; minSize and olderThan as typed.
void writeMessages(const env::Host& h, Writer& w, const std::vector<finders::Attachment>& atts,
                   std::string_view minSize, std::string_view olderThan, bool verbose);
// items (every attachment) and total_bytes.
json::Value messagesData(const std::vector<finders::Attachment>& atts);

// --- quarantine ---------------------------------------------------------------------------

// --- the bare program's summary -----------------------------------------------------------

// The root's run function; the arguments are ignored.
Status runSummary(Command& c, const Args& args);

// Below this terminal width the narrow layout is printed.
inline constexpr int narrowWidth = 60;
// What the active rules could give back. The item counts per risk are only
// shown, never in JSON.
struct SummaryReclaim {
  int64_t safeBytes = 0;
  int64_t moderateBytes = 0;
  int64_t selectedBytes = 0;  // safe and moderate: what the planning step pre-selects
  int64_t riskyBytes = 0;
  int64_t items = 0;
  int64_t safeItems = 0;
  int64_t moderateItems = 0;
  int64_t riskyItems = 0;
};
struct SummaryData {
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  SummaryReclaim reclaimable;
  int64_t protectedItems = 0;  // skipped as protected or whitelisted
  int64_t inUseItems = 0;
  bool fullDiskAccess = false;
};
// free_bytes, total_bytes, reclaimable {safe_bytes, moderate_bytes,
// selected_bytes, risky_bytes, items}, protected_items, in_use_items,
// full_disk_access.
json::Value toJSON(const SummaryData& d);
// The terminal's columns, else COLUMNS when it is a number above 0, else 80,
// as h tells them.
int termWidth(const env::Host& h, const Writer& w);
// The accent's colour and the quarantine's expiry as h sees them.
Status writeSummary(const env::Host& h, Writer& w, const SummaryData& d, const std::vector<fsop::HeldRun>& runs);
Status writeNarrowSummary(const env::Host& h, Writer& w, const SummaryData& d, const std::vector<fsop::HeldRun>& runs,
                          int width);
// width characters: "#" for the used share, "." for the rest.
std::string diskBar(int64_t used, int64_t total, int width);
// The quarantine line: "Empty" or "N runs / SIZE", and when the first run
// may expire.
struct QuarantineLine {
  std::string value;
  std::string hint;
};
QuarantineLine quarantineParts(const std::vector<fsop::HeldRun>& runs, Time now);

// --- the menu's back end ------------------------------------------------------------------

// The bare program opens the menu: no --json, KIRV_NO_TUI empty, and both
// stdin and stdout terminals.
bool useMenu(Command& c);
// The menu on the command's terminal until the user quits.
Status runMenu(Command& c);
menu::Backend menuBackend(Command& c);
// No error for a screen that ended partly (exit code 3) or was cancelled
// (130): the menu comes back without a notice.
Status menuError(Status st);
// One command line run in-process on buffers, one at a time: its output, or
// its error output trimmed (the "kirv: " line) as the error.
// The runs get c's setup.
Result<std::string> commandText(Command& c, const Context& ctx, const Args& args);
// The whitelist and the settings, one after the other.
Result<std::string> settingsText(Command& c, const Context& ctx);
std::string retentionText(const config::Config& cfg);
// The pages of the menu's back end for the menu's command c, in c's
// environment.
Result<menu::Quarantine> menuQuarantine(Command& c);
menu::Report menuRestore(Command& c, const std::string& id);
// How menuDelete empties one run.
using EmptyFunc = std::function<Result<int64_t>(const env::Env&, const std::string&)>;
menu::Report menuDelete(Command& c, const std::vector<std::string>& ids, const EmptyFunc& emptyRun = fsop::Empty);
Result<std::vector<menu::Tool>> menuTools(Command& c);
// The typed folder as an absolute path, or why it cannot be used.
Result<std::string> menuFolder(Command& c, const std::string& typed);
Result<std::vector<menu::App>> menuApps(Command& c, const Context& ctx);
// The installed apps kirv uninstall may remove: Apple's left out, sorted by
// name in any case, then by path.
Result<std::vector<apps::App>> removableApps(const Context& ctx, const env::Env& e);

// A tool's review: its title and its plan producer.
struct ToolLaunch {
  std::string title;
  PlanFunc plan;
};
Result<ToolLaunch> toolScreen(Command& c, const env::Env& e, const std::string& id,
                              const std::vector<std::string>& dirs, const std::string& app);
// The review of one tool on the command's terminal, then its receipt.
Status runTool(Command& c, const std::string& id, const std::vector<std::string>& dirs, const std::string& app);
// --- dupes ------------------------------------------------------------------------------

// "1 extra copy", "%d extra copies" (also for 0).
std::string extraCopies(int64_t n);
// "1 copy", "%d copies".
std::string dupesCopies(int64_t n);
// Bytes of a --min-size text: "500KB", "1.5M", "2 GB" (units of 1000); at
// least 1 byte and below 10^18.
Result<int64_t> parseDupesMinSize(std::string_view s);

// The group view: at most 20 groups unless verbose, the total and the skips.
void writeDupes(const env::Host& h, Writer& w, const plan::Plan& p, const std::vector<DupeGroup>& groups,
                const ReasonFunc& why, bool verbose, bool clone);
// --- similar ------------------------------------------------------------------------------

// The numbered group view.
void writeSimilar(const env::Host& h, Writer& w, std::string_view home, const SimilarList& l);
// --- the finders' commands -----------------------------------------------------------------

// The package caches, simulators, docker's prune and old runtime versions,
// planned as "packages" and selected up to maxRisk (docker's prune never),
// with the search's notes as warnings.
Result<WarnedPlan> planPackages(const Context& ctx, const env::Env& e, std::string_view maxRisk);

// The numbered table of backups with its total and note, or the line that
// there are none.
void writeBackups(const env::Host& h, Writer& w, const std::vector<finders::Backup>& backups);
// The numbered table of findings and the count of each kind, or the line
// that there are none.
void writeTidy(const env::Host& h, Writer& w, std::string_view home, const std::vector<tidy::Entry>& listed);
// --- diff --------------------------------------------------------------------------------

// --since as days: "7d", "2w"; a usage error otherwise.
Result<int> parseSince(std::string_view text);
// "+" and the size for 0 and more, "-" and the size of the absolute value.
std::string signedBytes(int64_t n);
// Why there is nothing to compare yet, and how to get there (no final line
// feed), for the days there are (newest first).
std::string notEnoughText(const std::vector<std::string>& days, int since);
// The comparison for people.
void writeDiff(const env::Host& h, Writer& w, std::string_view home, const trends::Diff& d);

// --- explain -------------------------------------------------------------------------------

// The rows of the breakdown; explain::Explain unless a test stands in.
extern std::function<explain::Breakdown(const Context&, const env::Env&)> explainRows;
// rows, measured_bytes, unmeasured, reconcile.
json::Value explainData(const std::vector<explain::Row>& rows, const explain::Reconciliation& rc);
// The report for people: the rows, the measured total and writeReconcile.
void printExplain(const env::Host& h, Writer& w, const std::vector<explain::Row>& rows,
                  const explain::Reconciliation& rc, Time now);
void writeReconcile(const env::Host& h, Writer& w, const explain::Reconciliation& rc, Time now);

// --- apps: uninstall and reset ---------------------------------------------------------

using jobs::appFiles;
using jobs::AppItems;
using jobs::AppPlan;
using jobs::AppTarget;
using jobs::findApp;
using jobs::leftoverItems;
using jobs::leftoverWhat;
using jobs::pickApp;
using jobs::planLeftovers;
using jobs::planReset;
using jobs::planUninstall;
using jobs::uninstallItem;
using jobs::uninstallTool;

// Where the app's title and notes go: the command's human output, or its
// stderr when stdout carries the plan document (--plan -).
Writer& appNotesOut(Command& c, const CleanupFlags& flags);
// The name, version and bundle id, then the bundle's path.
void writeAppTitle(Writer& w, std::string_view home, const apps::App& app);
// The notes and one per protected or whitelisted skip, each after an empty
// line, then one more empty line.
void writeUninstallNotes(Writer& w, std::string_view home, const std::vector<std::string>& notes,
                         const std::vector<plan::Skip>& skipped, const ReasonFunc& why);

}  // namespace kirv::cli
