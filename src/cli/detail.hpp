// Internals of single commands that the tree or the tests reach on purpose.
// A command file otherwise shows nothing but its constructor (commands.def).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/apps.hpp"
#include "base/time.hpp"
#include "cli/applypath.hpp"
#include "cli/frame.hpp"
#include "cli/picks.hpp"
#include "dupes/dupes.hpp"
#include "finders/finders.hpp"
#include "fsop/fsop.hpp"
#include "menu/menu.hpp"
#include "protect/protect.hpp"
#include "purge/purge.hpp"
#include "similar/similar.hpp"
#include "tidy/tidy.hpp"

namespace kirv::cli {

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

struct LargePlan {
  plan::Plan plan;
  std::vector<finders::File> files;  // the planned ones, largest first
  finders::Refusals refused;
  std::string unmeasured;  // the warning on files that could not be measured, or empty

  // The warning lines of the search: refused folders, unmeasured files.
  std::vector<std::string> warnings() const;
};
// Large, then the planning step (kind "large"), then the files that became
// plan items.
Result<LargePlan> planLarge(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                            const finders::LargeOptions& opts);
// The numbered table and its total, or the no-file line with minSize and
// olderThan as typed.
void writeLarge(const env::Host& h, Writer& w, std::string_view home, const std::vector<finders::File>& files,
                int64_t minSize, std::string_view olderThan);
// The tool table's producer: the defaults (500MB, 90d, any) over the
// folders, or the home folder.
PlanFunc largeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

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
// The first letter lower-cased when a capital starts a word ("Large old
// files"), not an acronym.
std::string lowerFirst(std::string s);
// --- dupes ------------------------------------------------------------------------------

// "1 extra copy", "%d extra copies" (also for 0).
std::string extraCopies(int64_t n);
// "1 copy", "%d copies".
std::string dupesCopies(int64_t n);
// Bytes of a --min-size text: "500KB", "1.5M", "2 GB" (units of 1000); at
// least 1 byte and below 10^18.
Result<int64_t> parseDupesMinSize(std::string_view s);

struct DupeFile {
  std::string path;
  int64_t bytes = 0;  // left out of the JSON when 0
};
struct DupeGroup {
  DupeFile keep;  // the path only
  std::vector<DupeFile> extras;
  int64_t bytes = 0;
};
json::Value toJSON(const DupeGroup& g);

// The plan's duplicate items regrouped by the copy they keep: larger groups
// first, extras by path. An extra the engine skipped is in no group.
std::vector<DupeGroup> dupeGroupsOf(const plan::Plan& p);
// The search, the planning engine and the selection of every extra; with
// clone, every extra is to be replaced by a clone of its kept copy, and the
// ones that must not be are skips. Sub-folders the system refused are added
// to refused when it is given.
Result<plan::Plan> planDupes(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                             const dupes::Options& opts, bool clone, finders::Refusals* refused = nullptr);
// The group view: at most 20 groups unless verbose, the total and the skips.
void writeDupes(const env::Host& h, Writer& w, const plan::Plan& p, const std::vector<DupeGroup>& groups,
                const ReasonFunc& why, bool verbose, bool clone);
// The menu's plan maker of the dupes tool.
PlanFunc dupesTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// --- similar ------------------------------------------------------------------------------

struct SimilarKeep {
  std::string path;
  int64_t pixels = 0;
};
struct SimilarExtra {
  int number = 0;
  std::string path;
  int64_t bytes = 0;
  int difference = 0;
  std::string explain;
};
struct SimilarGroup {
  SimilarKeep keep;
  std::vector<SimilarExtra> extras;
  int64_t bytes = 0;
};
struct SimilarList {
  std::vector<SimilarGroup> groups;
  std::vector<plan::Skip> skipped;
  int images = 0;
  int unreadable = 0;
};
json::Value toJSON(const SimilarList& l);

// The search and the planning engine; nothing is selected.
struct SimilarPlanned {
  plan::Plan plan;
  similar::Found found;
};
Result<SimilarPlanned> planSimilar(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                   const similar::Options& opts);
// The list of the plan's look-alikes, numbered from 1 in display order, and
// the paths those numbers stand for.
SimilarList listSimilar(const plan::Plan& p, const similar::Found& found, std::vector<std::string>* paths);
// The numbered group view.
void writeSimilar(const env::Host& h, Writer& w, std::string_view home, const SimilarList& l);
// The menu's plan maker of the similar tool.
PlanFunc similarTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// --- the finders' commands -----------------------------------------------------------------

// The Trash of the home folder and of every volume, planned as "trash".
Result<WarnedPlan> planTrash(const Context& ctx, const env::Env& e);
PlanFunc trashTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The installers directly in the roots, planned as "installer" with the
// mounted images among the skips.
Result<plan::Plan> planInstaller(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                 const finders::InstallerOptions& opts);
// Older than 30 days, in the folders or Downloads and Desktop.
PlanFunc installerTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The build folders and stale worktrees below the roots, planned as "purge"
// and selected up to maxRisk.
Result<plan::Plan> planPurge(const Context& ctx, const std::vector<std::string>& roots, std::string_view maxRisk,
                             const env::Env& e, const purge::Options& opts);
// The settings' purge.roots, expanded; else those of ~/Developer, Projects,
// code, src, dev, work, GitHub and repos that are folders; else the home
// folder.
Result<std::vector<std::string>> purgeDefaultDirs(const env::Env& e);
// The settings' profile and purge age, the active types, the folders or
// purgeDefaultDirs.
PlanFunc purgeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The device backups planned as "backups", and those that became plan
// items, newest first.
struct BackupsPlan {
  plan::Plan plan;
  std::vector<finders::Backup> backups;
};
Result<BackupsPlan> planBackups(const Context& ctx, const env::Env& e);
PlanFunc backupsTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);
// The numbered table of backups with its total and note, or the line that
// there are none.
void writeBackups(const env::Host& h, Writer& w, const std::vector<finders::Backup>& backups);
// The backups list document's rows: number, path, bytes, device, model,
// last_backup when known, newest, explain.
json::Value backupRows(const std::vector<finders::Backup>& backups);

// The tidy findings planned as "tidy", with the folders it could not read.
struct TidyPlan {
  plan::Plan plan;
  std::vector<tidy::Entry> entries;  // every finding, in display order
  finders::Refusals refused;
};
Result<TidyPlan> planTidy(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots);
PlanFunc tidyTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);
// The findings that became plan items, each path once, in display order:
// these are the numbered list.
std::vector<tidy::Entry> tidyListed(const TidyPlan& planned);
// The numbered table of findings and the count of each kind, or the line
// that there are none.
void writeTidy(const env::Host& h, Writer& w, std::string_view home, const std::vector<tidy::Entry>& listed);
// The tidy list document's rows: number, path, kind, explain.
json::Value tidyRows(const TidyPlan& planned, const std::vector<tidy::Entry>& listed);

// The list document of a numbered finder: its rows under "items" and the
// plan's skips under "skipped".
json::Value foundList(json::Value rows, const plan::Plan& p);

}  // namespace kirv::cli
