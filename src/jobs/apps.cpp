// The jobs of the uninstall and reset commands, without the command: the
// app a query names, the Library entries it left behind as plan items, and
// the planned uninstall, leftover search and reset. Inputs come as values
// and notes go back as values.
#include <algorithm>

#include "base/path.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "jobs/jobs.hpp"
#include "output/output.hpp"
#include "platform/fsops.hpp"

namespace kirv::jobs {

// Uninstalling and resetting share one path: pickApp settles on a single app, appFiles decides
// whether its id, its name or neither may be searched for, leftoverItems turns what is found into
// items, and engine::Plan makes the plan from them. Which items are selected is decided only after
// that, on the items the plan holds. planLeftovers starts from a bare bundle id, so it goes
// straight to leftoverItems. A refusal is returned as an error, while something that only narrows
// the result becomes a note. In this table the key is a leftover's Folder, and a Folder without an
// entry makes at() throw.
const std::map<std::string, std::string> leftoverWhat = {
    {"Application Scripts", "Script folder macOS made for %s."},
    {"Application Support", "Data and settings of %s. If you install it again, it starts fresh."},
    {"Caches", "Cache of %s."},
    {"Containers", "Sandbox of %s, with its data and settings. If you install it again, it starts fresh."},
    {"Cookies", "Cookies of %s."},
    {"Group Containers", "Data %s shares with its helpers and extensions. If you install it again, it starts fresh."},
    {"HTTPStorages", "Web cookies and storage of %s."},
    {"LaunchAgents", "Login item of %s. Without the app it has nothing to run; it stops at your next login."},
    {"Logs", "Logs of %s."},
    {"Preferences", "Settings of %s. If you install it again, it starts with default settings."},
    {"Preferences/ByHost", "Settings of %s for this Mac."},
    {"Saved Application State", "Windows macOS saved for %s."},
    {"WebKit", "Web data of %s."},
};

namespace {

// The %s of a fixed text filled with who: no format string ever comes from
// outside.
std::string fill(std::string_view tmpl, std::string_view who) {
  std::string out(tmpl);
  // Only the first "%s" is replaced and the inserted name is not scanned again, so an app whose
  // name contains "%s" keeps it as written.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, who);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string bundleExplain(std::string_view name, bool movable) {
  if (movable)
    return fmt::format("The {} app itself. Moving it to quarantine uninstalls it; kirv undo puts it back.", name);
  return fmt::format(
      "The {} app itself. Owned by the system, so Kirv cannot move it: move it to the Trash in Finder, or remove "
      "it with an admin account.",
      name);
}

std::string nameMatchExplain(std::string_view p) {
  return fmt::format(
      "Called {} like the app, but not named after its bundle id, so it may belong to another app. Not selected: "
      "look inside first.",
      text::Quote(path::Base(p)));
}

const std::string resetTemplate =
    "Settings, sign-ins and data of %s as it is now; the app starts like the first time. Undo restores them.";

// Overwrites whatever Selected held before: an item is selected exactly when its risk ranks no
// higher than maxRisk.
void selectByRisk(plan::Plan& p, std::string_view maxRisk) {
  const int highest = rules::RiskRank(rules::Risk::Parse(maxRisk));
  for (plan::Item& it : p.Items) it.Selected = rules::RiskRank(it.Risk) <= highest;
}

}  // namespace

Result<apps::App> findApp(const std::vector<apps::App>& all, std::string_view query, std::string_view verb,
                          const env::Env& e) {
  // A query with a slash is a path. Its links are resolved first, so a link elsewhere that leads
  // into /System is refused as well; a path that cannot be resolved is judged by its absolute
  // form. The slash in "/System/" keeps a sibling such as /SystemTools from matching.
  if (query.find('/') != std::string_view::npos) {
    std::string abs = KIRV_TRY(path::Abs(query));
    if (Result<std::string> real = platform::RealPath(abs)) abs = *real;
    if (abs == "/System" || abs.starts_with("/System/"))
      return Fail(Error::Newf("{} is part of macOS; Kirv does not {} it", query, verb));
  }
  std::vector<apps::App> found = apps::Find(all, query);
  if (found.empty()) return Fail(Error::Newf("no app {} in {}", text::Quote(query), joined(e.Sys().AppDirs)));
  // Several matches are never settled by a guess: the error lists each path, and one of those
  // given as the query names a single copy.
  if (found.size() > 1) {
    std::vector<std::string> paths;
    for (const apps::App& a : found) paths.push_back(a.Path);
    return Fail(output::usageErr(Error::Newf("{} apps match {}: {}. Give the path of the one to {}", found.size(),
                                             text::Quote(query), joined(paths), verb)));
  }
  return found[0];
}

// Both planners that take a query rely on the target made here: one app that is not Apple's, an id
// that is either valid or empty, and the other copies that limit what may be touched.
Result<AppTarget> pickApp(const env::Env& e, const std::vector<apps::App>& all, std::string_view query,
                          std::string_view verb) {
  AppTarget t;
  t.app = KIRV_TRY(findApp(all, query, verb, e));
  if (apps::IsApple(t.app.ID))
    return Fail(Error::Newf("{} ({}) comes with macOS; Kirv does not {} Apple's apps", t.app.Name, t.app.ID, verb));
  // Cleared only after the Apple check has seen the id as it was. From here on an empty id is the
  // one sign of "no usable bundle id", which appFiles and planUninstall test for.
  if (!apps::ValidBundleID(t.app.ID)) t.app.ID.clear();
  // Open::CheckConditions reads this as busy while the program runs. With the name Foo, it holds
  // for the command /Applications/Foo.app/Contents/MacOS/Bar as well as for a bare foo.
  t.running = {rules::Condition{.ProcessRunning = t.app.FileName(), .ModifiedWithin = ""}};
  apps::Namesakes others = apps::Others(all, t.app);
  // Kept in two lists because they weigh differently: a copy with the same id makes appFiles leave
  // all Library files alone, while one with the same name only ends the search by name.
  for (const apps::App& a : others.SameID) t.sameID.push_back(output::Tilde(e.Home, a.Path));
  for (const apps::App& a : others.SameName) t.sameName.push_back(output::Tilde(e.Home, a.Path));
  return t;
}

Result<std::optional<plan::Item>> uninstallItem(const Context& ctx, std::string source, std::string p, rules::Risk risk,
                                                std::string explain, const std::vector<rules::Condition>& protect) {
  std::optional<plan::Item> it =
      KIRV_TRY(finders::newItem(ctx, std::move(source), std::move(p), risk, false, std::move(explain)));
  // An empty protect leaves the item's own ProtectIf as newItem made it. An empty optional is
  // passed on: leftoverItems drops that entry, planUninstall fails because the app is gone.
  if (it && !protect.empty()) it->ProtectIf = protect;
  return it;
}

Result<AppItems> leftoverItems(const Context& ctx, const env::Env& e, std::string_view id, std::string_view name,
                               std::string_view who, const std::vector<rules::Condition>& protect, bool reset) {
  apps::LeftoverSearch found = KIRV_TRY(reset ? apps::DataLeftovers(e, id, name) : apps::Leftovers(e, id, name));
  AppItems out;
  // A folder that could not be read does not fail the search; the note tells the user that the
  // list may be incomplete.
  for (const std::string& dir : found.Unreadable)
    out.notes.push_back(fmt::format(
        "Kirv could not look in {}: macOS allows that only with Full Disk Access (see kirv doctor). Anything {} "
        "left there is not listed.",
        output::Tilde(e.Home, dir), who));
  // ByName is tested before reset, so a match by name alone gets the cautious text and the risky
  // rating in both commands. The other matches are moderate.
  for (const apps::Leftover& l : found.Found) {
    std::string explain;
    if (l.ByName)
      explain = nameMatchExplain(l.Path);
    else if (reset)
      explain = fill(resetTemplate, who);
    else
      explain = fill(leftoverWhat.at(l.Folder), who) + " Named after its bundle id; not needed without the app.";
    std::optional<plan::Item> it =
        KIRV_TRY(uninstallItem(ctx, reset ? "reset" : "uninstall", l.Path, l.ByName ? rules::kRisky : rules::kModerate,
                               std::move(explain), protect));
    if (it) out.items.push_back(std::move(*it));
  }
  return out;
}

Result<AppItems> appFiles(const Context& ctx, const env::Env& e, const AppTarget& t, bool reset) {
  const apps::App& a = t.app;
  // Moving these files would take them from the copy that stays, so no item is returned. The
  // uninstall still goes on with the app itself.
  if (!t.sameID.empty()) {
    return AppItems{{},
                    {fmt::format("Kirv leaves {}'s files in your Library alone: another copy with the same bundle id "
                                 "is installed ({}) and uses them too.",
                                 a.Name, joined(t.sameID))}};
  }
  std::vector<std::string> notes;
  std::string name = a.Name;
  if (!t.sameName.empty()) {
    notes.push_back(
        fmt::format("Files that only share the name {} are left out: another installed app has that name ({}).",
                    text::Quote(a.Name), joined(t.sameName)));
    // Only the search loses the name, which leaves it the bundle id; the texts below still use
    // a.Name.
    name.clear();
  }
  if (a.ID.empty())
    notes.push_back(fmt::format("{} has no bundle id, so Kirv can only look for files with its name.", a.Name));
  AppItems found = KIRV_TRY(leftoverItems(ctx, e, a.ID, name, a.Name, t.running, reset));
  notes.insert(notes.end(), found.notes.begin(), found.notes.end());
  found.notes = std::move(notes);
  return found;
}

Result<AppPlan> planUninstall(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                              std::string_view query, std::string_view maxRisk, bool resetPermissions) {
  AppPlan out;
  out.target = KIRV_TRY(pickApp(e, all, query, "remove"));
  const apps::App& a = out.target.app;
  // The id is the last argument of the tccutil command below. Without it, tccutil would reset the
  // permissions of every app, so an empty id has to be refused before the command is built.
  if (resetPermissions && a.ID.empty())
    return Fail(Error::Newf("{} has no bundle id, so Kirv cannot remove its privacy permissions", a.Name));
  // The permissions belong to the bundle id, not to one copy: resetting them
  // would take them from the copy that stays too.
  if (resetPermissions && !out.target.sameID.empty())
    return Fail(Error::Newf(
        "{} shares its bundle id with {}, which stays installed; Kirv does not remove the privacy permissions they "
        "share",
        a.Name, joined(out.target.sameID)));
  const bool movable = apps::Movable(e.Sys(), a.Path);
  std::vector<plan::Item> items;
  if (resetPermissions) {
    // This item carries the app's path although it runs a command, so two items share that path.
    // The search for the bundle's item below therefore compares the action too.
    plan::Item reset;
    reset.Source = "uninstall";
    reset.Path = a.Path;
    reset.Risk = rules::kModerate;
    reset.Action = rules::kOfficialCommand;
    reset.Command = std::vector<std::string>{"tccutil", "reset", "All", a.ID};
    reset.ProtectIf = out.target.running;
    reset.Explain =
        "Removes the privacy permissions you gave the app (camera, microphone, files, screen recording …). Not "
        "undoable; if you reinstall the app, it asks again.";
    reset.Identity = KIRV_TRY(plan::IdentityOf(a.Path));
    items.push_back(std::move(reset));
  }
  std::optional<plan::Item> bundle = KIRV_TRY(
      uninstallItem(ctx, "uninstall", a.Path, rules::kModerate, bundleExplain(a.Name, movable), out.target.running));
  // Leftovers are of use to an app that is still there, but with the bundle missing there is
  // nothing to uninstall, so the whole plan fails.
  if (!bundle) return Fail(Error::Newf("{} is gone", a.Path));
  items.push_back(std::move(*bundle));
  AppItems files = KIRV_TRY(appFiles(ctx, e, out.target, false));
  std::move(files.items.begin(), files.items.end(), std::back_inserter(items));
  out.notes = std::move(files.notes);

  out.plan = KIRV_TRY(engine::Plan(ctx, e, "uninstall", std::move(items)));
  // The id of the plan item that moves the app, not the app's bundle id. It is looked up in the
  // finished plan and stays empty when the plan holds no quarantine item for the app.
  std::string bundleID;
  for (const plan::Item& it : out.plan.Items)
    if (it.Path == a.Path && it.Action == rules::kQuarantine) bundleID = it.ID;
  // Every other item, the permission reset included, is tied to the app's move. The move itself is
  // passed over, or it would require itself.
  if (!bundleID.empty())
    for (plan::Item& it : out.plan.Items)
      if (it.ID != bundleID) it.Requires = bundleID;
  // Only the app itself being in use stops the uninstall; a leftover skipped for the same reason
  // stays in the plan's skipped list.
  for (const plan::Skip& s : out.plan.Skipped)
    if (s.Path == a.Path && s.Reason == plan::kInUse)
      return Fail(Error::Newf("quit {} first: it is in use ({}). Then run kirv uninstall again", a.Name, s.Detail));

  if (bundleID.empty()) {
    out.notes.push_back(fmt::format(
        "Kirv will not move the app (see below), so it also leaves alone the files {} still uses.", a.Name));
  } else if (!movable) {
    // planLeftovers finds files by bundle id alone, so the follow-up command is offered only when
    // there is an id to give it.
    std::string then =
        a.ID.empty() ? "Until then Kirv leaves its files alone, because " + a.Name + " still uses them."
                     : fmt::format(
                           "Then run `kirv uninstall --leftovers {}` for the files it left behind; until then Kirv "
                           "leaves them alone, because {} still uses them.",
                           a.ID, a.Name);
    out.notes.push_back(fmt::format(
        "Kirv cannot move {}: it is owned by the system. Move it to the Trash in Finder, or remove it with an admin "
        "account. {}",
        output::Tilde(e.Home, a.Path), then));
  }
  // selectByRisk is not enough here: if the app stays, its files must stay too. With movable false
  // nothing is selected, not even items well within maxRisk.
  const int highest = rules::RiskRank(rules::Risk::Parse(maxRisk));
  for (plan::Item& it : out.plan.Items)
    it.Selected = !bundleID.empty() && movable && rules::RiskRank(it.Risk) <= highest;
  return out;
}

Result<AppPlan> planLeftovers(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                              std::string_view id, std::string_view maxRisk) {
  if (!apps::ValidBundleID(id))
    return Fail(output::usageErr(
        Error::Newf("--leftovers takes a bundle id such as com.tinyspeck.slackmacgap, not {}", text::Quote(id))));
  if (apps::IsApple(id)) return Fail(Error::Newf("{} belongs to macOS; Kirv does not remove Apple's files", id));
  // Ids are compared without regard to case, so com.Example.App is refused while com.example.app
  // is installed.
  for (const apps::App& a : all)
    if (text::ToLower(a.ID) == text::ToLower(id))
      return Fail(Error::Newf("{} is still installed at {}; to remove it with its files, run: kirv uninstall {}", id,
                              a.Path, output::ShellCommand({a.Path})));
  // Only the id is known, so the name is empty and the id stands in for it in the texts. No
  // running condition is passed, since no listed app has this id.
  AppItems found = KIRV_TRY(leftoverItems(ctx, e, id, "", id, {}, false));
  AppPlan out;
  out.notes = std::move(found.notes);
  out.plan = KIRV_TRY(engine::Plan(ctx, e, "uninstall", std::move(found.items)));
  selectByRisk(out.plan, maxRisk);
  return out;
}

Result<AppPlan> planReset(const Context& ctx, const env::Env& e, const std::vector<apps::App>& all,
                          std::string_view query, std::string_view maxRisk) {
  AppPlan out;
  out.target = KIRV_TRY(pickApp(e, all, query, "reset"));
  AppItems files = KIRV_TRY(appFiles(ctx, e, out.target, true));
  out.notes = std::move(files.notes);
  out.plan = KIRV_TRY(engine::Plan(ctx, e, "reset", std::move(files.items)));
  // The ending is the text Open::CheckConditions gives for a running process, so the two must
  // change together. "Foo is running" stops the reset; "open in Foo (pid 12)" leaves that entry
  // skipped and the rest planned.
  for (const plan::Skip& s : out.plan.Skipped)
    if (s.Reason == plan::kInUse && s.Detail.ends_with(" is running"))
      return Fail(Error::Newf("quit {} first: it is running. Then run kirv reset again", out.target.app.Name));
  selectByRisk(out.plan, maxRisk);
  return out;
}

// The environment and the app name are captured by copy, so the returned function does not depend
// on the caller's arguments. Apps are listed anew at each call, and only the plan is handed on:
// the notes and the target are dropped.
PlanFunc uninstallTool(const env::Env& e, const std::vector<std::string>&, const std::string& app) {
  return [e, app](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    if (app.empty()) return Fail(output::usageErr(Error::New("pick the app to remove")));
    std::vector<apps::App> all = KIRV_TRY(apps::List(ctx, e));
    return KIRV_TRY(planUninstall(ctx, e, all, app, "moderate", false)).plan;
  };
}

}  // namespace kirv::jobs
