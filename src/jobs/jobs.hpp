// The jobs below the command layer: what a command, the menu, an agent or a
// library caller runs to get its data, without a command line around it.
// A job takes a Context and a Session and returns values; it writes to no
// terminal, and its warnings are values for the caller to show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/apps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "dupes/dupes.hpp"
#include "env/env.hpp"
#include "finders/finders.hpp"
#include "plan/plan.hpp"
#include "protect/protect.hpp"
#include "purge/purge.hpp"
#include "review/review.hpp"
#include "rules/rules.hpp"
#include "rulesupdate/rulesupdate.hpp"
#include "similar/similar.hpp"
#include "tidy/tidy.hpp"
#include "walk/walk.hpp"

namespace kirv::jobs {

// --- the session ------------------------------------------------------------------------

// What one run reads of the user's files: the settings, the rule set in use
// and the protection list with the whitelist. Each is read the first time it is asked for and then
// kept, a failure too, so that a run reads each file once however many of
// its steps need it; copies of a session share what was read.
class Session {
 public:
  // A session over e. When e takes in the protection list's extras (its
  // ProtectExtra is set), the session's Env takes them from what the
  // session reads: the rule set's protection files and the settings'
  // whitelist paths (ProtectExtra).
  // Not explicit: a step that takes a session takes an Env as a session
  // of its own.
  Session(env::Env e);  // NOLINT(google-explicit-constructor)

  const env::Env& Env() const { return env_; }
  Result<config::Config> Settings() const;
  // The installed bundle when it is valid and newer, else the built-in
  // rules; a refused bundle is the Warning of the result, never an error.
  Result<rulesupdate::Rules> Rules() const;
  // The cleanup rules of Rules.
  Result<std::vector<rules::Rule>> Cleaners() const;
  // The protection list of Env: the built-in list, the whitelist file and
  // what the rule set and the settings add. Hand it to every plan and apply
  // of the run (engine::Plan, engine::Options::Protect).
  Result<std::shared_ptr<const protect::Checker>> Protection() const;

 private:
  struct Files;
  env::Env env_;
  std::shared_ptr<Files> files_;
};

// What the settings and the installed rule bundle add to the protection
// list of e, read afresh: the active bundle's protection files (none for the
// built-in rules) and the settings' whitelist paths.
Result<protect::ExtraFiles> ProtectExtra(const env::Env& e);

// --- clean ------------------------------------------------------------------------------

// The risk a clean selects up to, and the rule ids or categories it selects
// only (when any) and never; Exclude holds the settings' clean.exclude too.
struct CleanSelection {
  std::string MaxRisk;
  std::vector<std::string> Only;
  std::vector<std::string> Exclude;
};

// Sets every item's Selected: its risk at most maxRisk, matching only (when
// given) and not exclude, by source or by the source's category.
void selectItems(plan::Plan& p, std::string_view maxRisk, const std::vector<std::string>& only,
                 const std::vector<std::string>& exclude, const std::map<std::string, std::string>& categoryOf);

// Each cleanup rule's category by rule id.
std::map<std::string, std::string> categoriesOf(const std::vector<rules::Rule>& cleaners);

// The active cleanup rules scanned and planned as "clean", the engine's
// selection untouched. With openEarly the picture of open files is taken
// while the scan runs, from its first match on (lsof is most of the wait
// of a run that only counts), else after it.
Result<plan::Plan> ScanClean(const Context& ctx, const Session& s, const walk::Progress& progress,
                             bool openEarly = false);
// The same, then selected as sel says.
Result<plan::Plan> PlanClean(const Context& ctx, const Session& s, const CleanSelection& sel,
                             const walk::Progress& progress);

// --- the finders' jobs ------------------------------------------------------------------
// Each finder's search, planned by the engine as the finder's kind.

// The plan producer a cleaning command gives the review screen.
using PlanFunc = review::PlanFunc;

// A finder's plan and what its search warns about (folders it was refused
// or passed over), each line for "kirv: warning: ".
struct WarnedPlan {
  plan::Plan plan;
  std::vector<std::string> warnings;
};
// The refusals' line as the one warning, or none when no folder was refused.
std::vector<std::string> refusedWarnings(const finders::Refusals& refused);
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

// The list document of a numbered finder: its rows under "items" and the
// plan's skips under "skipped".
json::Value foundList(json::Value rows, const plan::Plan& p);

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
// The large list document's rows: number, path, bytes, last_used, type,
// explain.
json::Value largeRows(const std::vector<finders::File>& files);
// The tool table's producer: the defaults (500MB, 90d, any) over the
// folders, or the home folder.
PlanFunc largeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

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
// clones (the volumes of the roots, asked before), every extra is to be
// replaced by a clone of its kept copy, and the ones that cannot or must not
// be are skips. Sub-folders the system refused are added to refused when it
// is given.
Result<plan::Plan> planDupes(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                             const dupes::Options& opts, dupes::CloneVolumes* clones,
                             finders::Refusals* refused = nullptr);
// What dupes says instead of planning when no root's volume can make
// clones: "Kirv cannot make clones on this volume (MOUNT), so no copy was
// replaced." (these volumes, the mount points joined by ", ", for several).
std::string noClonesNote(const std::vector<std::string>& volumes);
// The menu's plan maker of the dupes tool.
PlanFunc dupesTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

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
// The menu's plan maker of the similar tool.
PlanFunc similarTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The Trash of the home folder and of every volume, planned as "trash".
Result<WarnedPlan> planTrash(const Context& ctx, const env::Env& e);
PlanFunc trashTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The installers directly in the roots, planned as "installer" with the
// mounted images among the skips.
Result<plan::Plan> planInstaller(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                 const finders::InstallerOptions& opts);
// Older than 30 days, in the folders or Downloads and Desktop.
PlanFunc installerTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// The device backups planned as "backups", and those that became plan
// items, newest first.
struct BackupsPlan {
  plan::Plan plan;
  std::vector<finders::Backup> backups;
};
Result<BackupsPlan> planBackups(const Context& ctx, const env::Env& e);
PlanFunc backupsTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);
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
// The tidy list document's rows: number, path, kind, explain.
json::Value tidyRows(const TidyPlan& planned, const std::vector<tidy::Entry>& listed);

// --- the tool table ---------------------------------------------------------------------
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
// The home folder alone.
Result<std::vector<std::string>> homeDir(const env::Env& e);
// A finder's default folders in the table's shape (never an error).
DirsFunc rootsOf(std::function<std::vector<std::string>(const env::Env&)> roots);
// The first letter lower-cased when a capital starts a word ("Large old
// files"), not an acronym.
std::string lowerFirst(std::string s);
// The title of a tool's review screen: its menu title starting lower case,
// or "uninstall NAME" for the app picked for it.
std::string toolTitle(const Tool& t, std::string_view app = {});

// --- apps: uninstall and reset ---------------------------------------------------------

// The explanation of a Library entry found by bundle id, per sub-folder; %s
// stands for the app.
extern const std::map<std::string, std::string> leftoverWhat;

// The app chosen for uninstall or reset. Its ID is empty when it is not a
// valid bundle id; the other copies and namesakes are paths with "~".
struct AppTarget {
  apps::App app;
  std::vector<std::string> sameID;
  std::vector<std::string> sameName;
  std::vector<rules::Condition> running;  // the bundle's file name runs
};
// Plan items and the notes that say what was left out.
struct AppItems {
  std::vector<plan::Item> items;
  std::vector<std::string> notes;
};
// A planned uninstall, leftover search or reset: the plan with its final
// selection, the app (none for a leftover search) and the notes.
struct AppPlan {
  plan::Plan plan;
  AppTarget target;
  std::vector<std::string> notes;
};

// The one installed app a query names, or why there is none: a "/System"
// path, no match, several (a usage error). verb fills the messages.
Result<apps::App> findApp(const std::vector<apps::App>& all, std::string_view query, std::string_view verb,
                          const env::Env& e);
// findApp, Apple's apps refused, the copies and namesakes looked up.
Result<AppTarget> pickApp(const env::Env& e, const std::vector<apps::App>& all, std::string_view query,
                          std::string_view verb);
// One quarantine item, measured and identified; none when the path vanished.
Result<std::optional<plan::Item>> uninstallItem(const Context& ctx, std::string source, std::string path,
                                                rules::Risk risk, std::string explain,
                                                const std::vector<rules::Condition>& protect);
// The Library entries of id and name as items; who stands for the app in
// explanations and notes. reset searches the data folders only.
Result<AppItems> leftoverItems(const Context& ctx, const env::Env& e, std::string_view id, std::string_view name,
                               std::string_view who, const std::vector<rules::Condition>& protect, bool reset);
// The leftover items of a chosen app, with the notes on its copies,
// namesakes, missing bundle id and folders macOS refused.
Result<AppItems> appFiles(const Context& ctx, const env::Env& e, const AppTarget& t, bool reset);
// The uninstall of the app a query names: the bundle, its permission reset
// when asked for, its leftovers requiring the bundle.
Result<AppPlan> planUninstall(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                              std::string_view query, std::string_view maxRisk, bool resetPermissions);
// What a removed app with this bundle id left behind.
Result<AppPlan> planLeftovers(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                              std::string_view id, std::string_view maxRisk);
// The reset of the app a query names: its data in the Library.
Result<AppPlan> planReset(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                          std::string_view query, std::string_view maxRisk);
// The menu's plan maker of the uninstall tool.
PlanFunc uninstallTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

// --- purge -------------------------------------------------------------------------------

// The build folders and stale worktrees below the roots, planned as "purge"
// and selected up to maxRisk.
Result<plan::Plan> planPurge(const Context& ctx, const std::vector<std::string>& roots, std::string_view maxRisk,
                             const env::Env& e, const purge::Options& opts);
// The settings' purge.roots, expanded; else those of ~/Developer, Projects,
// code, src, dev, work, GitHub and repos that are folders; else the home
// folder.
Result<std::vector<std::string>> purgeDefaultDirs(const env::Env& e);
// The search's options from the settings and the active types; the age is
// the settings' until a flag replaces it.
purge::Options purgeOptions(const env::Env& e, const config::Config& cfg, const rulesupdate::Rules& active);
// The settings' profile and purge age, the active types, the folders or
// purgeDefaultDirs.
PlanFunc purgeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app);

}  // namespace kirv::jobs
