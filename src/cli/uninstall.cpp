// kirv uninstall: an app and what it left in ~/Library go to quarantine, so
// that undo brings every file back; on request the app's privacy
// permissions are reset too. With --leftovers, what an app already removed
// left behind.
#include <memory>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "output/output.hpp"

namespace kirv::cli {

void writeAppTitle(Writer& w, std::string_view home, const apps::App& app) {
  std::string head = app.Name;
  if (!app.Version.empty()) head += " " + app.Version;
  if (!app.ID.empty()) head += " · " + app.ID;
  w.Put(text::Printable(head) + "\n" + output::ShownPath(home, app.Path) + "\n");
}

void writeUninstallNotes(Writer& w, std::string_view home, const std::vector<std::string>& notes,
                         const std::vector<plan::Skip>& skipped, const ReasonFunc& why) {
  std::vector<std::string> all = notes;
  for (const plan::Skip& s : skipped) {
    if (s.Reason == plan::kProtected) {
      std::string reason = why ? why(s.Detail) : "";
      if (reason.empty()) reason = "on Kirv's protection list";
      if (reason.ends_with('.')) reason.pop_back();
      all.push_back(fmt::format("Kept {}: {} (protected).", output::Tilde(home, s.Path), reason));
    } else if (s.Reason == plan::kWhitelisted) {
      std::string_view detail = s.Detail;
      if (detail.starts_with("whitelisted:")) detail.remove_prefix(12);
      all.push_back(fmt::format("Kept {}: it is on your whitelist ({}).", output::Tilde(home, s.Path), detail));
    }
  }
  std::string out;
  for (const std::string& note : all) {
    out += "\n";
    for (const std::string& line : output::Wrap(text::Printable(note), output::RowEdge)) out += line + "\n";
  }
  w.Put(out + "\n");
}

// Where the title and notes go: stdout, except when stdout carries the plan
// document itself.
Writer& appNotesOut(Command& c, const CleanupFlags& flags) { return flags.planFile == "-" ? c.ErrOut() : humanOut(c); }

namespace {

struct UninstallFlags {
  CleanupFlags flags;
  std::string risk;
  std::string leftovers;
  bool resetPermissions = false;
};

Status uninstallWith(Command& c, const env::Env& e, const AppPlan& planned, const CleanupFlags& flags) {
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  Writer& w = appNotesOut(c, flags);
  if (!planned.target.app.Path.empty()) {
    writeAppTitle(w, e.Home, planned.target.app);
  } else {
    w.Put(fmt::format("Files left behind by {} (no installed app has this bundle id)\n",
                      text::Printable(planned.target.app.ID)));
  }
  writeUninstallNotes(w, e.Home, planned.notes, planned.plan.Skipped, why);
  if (useReview(c, flags)) {
    std::string title;
    for (const Tool& t : tools)
      if (t.id == "uninstall") title = toolTitle(t, planned.target.app.Path);
    return runTitledReview(
        c, e, title, [p = planned.plan](const Context&, const walk::Progress&) -> Result<plan::Plan> { return p; });
  }
  return runPlan(c, "uninstall", e, planned.plan, flags);
}

Status runUninstall(Command& c, const Args& args, UninstallFlags& st) {
  CleanupFlags flags = st.flags;
  const bool leftovers = c.Changed("leftovers");
  if (leftovers) {
    if (!args.empty()) return Fail(usageErr(Error::New("give an APP or --leftovers BUNDLE_ID, not both")));
    if (st.resetPermissions)
      return Fail(
          usageErr(Error::New("--reset-permissions needs an installed APP; with --leftovers there is no app to take "
                              "the permissions from")));
  } else if (args.size() != 1) {
    return Fail(usageErr(
        Error::New("uninstall takes one APP: a name (Slack), a path (/Applications/Slack.app) or a bundle id")));
  }
  std::string maxRisk = KIRV_TRY(parseRisk(st.risk));
  KIRV_TRY(flags.check(c));
  flags.verbose = true;
  if (st.resetPermissions) {
    flags.runCommands = flags.planFile.empty();
    flags.runWhy = "You asked for it with --reset-permissions.";
  }
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<apps::App> all = KIRV_TRY(apps::List(c.Ctx(), e));
  AppPlan planned;
  if (leftovers) {
    planned = KIRV_TRY(planLeftovers(c.Ctx(), e, all, st.leftovers, maxRisk));
    planned.target.app.ID = st.leftovers;
  } else {
    planned = KIRV_TRY(planUninstall(c.Ctx(), e, all, args[0], maxRisk, st.resetPermissions));
  }
  return uninstallWith(c, e, planned, flags);
}

}  // namespace

std::unique_ptr<Command> newUninstallCmd() {
  auto st = std::make_shared<UninstallFlags>();
  auto c = std::make_unique<Command>();
  c->Use = "uninstall APP";
  c->Short = "Remove an app and the files it left in your Library";
  c->Long =
      "Removes an app and the files it left in your Library.\n\n"
      "APP is a name (Slack), a path (/Applications/Slack.app) or a bundle id\n"
      "(com.tinyspeck.slackmacgap). Kirv looks in /Applications, the folders in it,\n"
      "and ~/Applications.\n\n"
      "Selected: the app and the files in ~/Library named after its bundle id.\n"
      "Files that only share the app's name are not selected, because another app\n"
      "may use that name too; select them with --risk risky.\n\n"
      "Everything goes to quarantine, so kirv undo puts it back. The app's Library\n"
      "entries go only with the app: if the app itself is not moved (it changed\n"
      "after the plan was made, or it is open), its entries and permissions stay too.\n\n"
      "With --leftovers BUNDLE_ID, Kirv finds what an app you already removed left\n"
      "behind.\n\n"
      "With --reset-permissions, Kirv also runs tccutil reset All BUNDLE_ID, which\n"
      "removes the privacy permissions you gave the app (camera, microphone, files,\n"
      "screen recording ...). That cannot be undone: a new install asks again. Kirv\n"
      "asks first and shows the command.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().String(&st->risk, "risk", "", "moderate", "highest risk to select: safe, moderate or risky");
  c->Flags().String(&st->leftovers, "leftovers", "", "",
                    "find what an app you already removed left behind, by its bundle id");
  c->Flags().Bool(&st->resetPermissions, "reset-permissions", "", false,
                  "also remove the app's privacy permissions with tccutil (not undoable)");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "uninstall", runUninstall(self, args, *st));
  };
  return c;
}

}  // namespace kirv::cli
