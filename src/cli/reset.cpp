// kirv reset: an app's settings, sign-ins, caches and data in ~/Library go
// to quarantine, so that it starts like the first time; the app itself
// stays, and undo brings every file back.
#include <memory>

#include "base/text.hpp"
#include "cli/detail.hpp"

namespace kirv::cli {
namespace {

struct ResetFlags {
  CleanupFlags flags;
  std::string risk;
};

// Works on a copy of the flags, because the options arrive const and verbose is forced on below.
Status runReset(Command& c, const Args& args, const ResetFlags& st) {
  CleanupFlags flags = st.flags;
  // The command accepts any number of arguments when parsed, so the count is enforced here, where
  // the error can explain the accepted forms. args[0] below relies on this check.
  if (args.size() != 1)
    return Fail(
        usageErr(Error::New("reset takes one APP: a name (Slack), a path (/Applications/Slack.app) or a bundle id")));
  // The risk comes from this command's own flag alone, which defaults to moderate; the settings
  // aren't consulted for it.
  std::string maxRisk = KIRV_TRY(parseRisk(st.risk));
  KIRV_TRY(flags.check(c));
  // Forced on whatever the user gave, so the flags passed to runPlan ask for the full lists
  // instead of a few examples.
  flags.verbose = true;
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<apps::App> all = KIRV_TRY(apps::List(c.Ctx(), e));

  // The whole list of apps is passed along with the argument, and the app it resolves to comes
  // back in planned.target.
  AppPlan planned = KIRV_TRY(planReset(c.Ctx(), e, all, args[0], maxRisk));
  // Loaded before the title is written, so a protection list that can't be read ends the command
  // without half a report.
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  Writer& w = appNotesOut(c, flags);
  writeAppTitle(w, e.Home, planned.target.app);
  writeUninstallNotes(w, e.Home, planned.notes, planned.plan.Skipped, why);
  // An empty plan still goes to runPlan when a plan file was requested, so that request isn't
  // lost. Otherwise an empty plan ends below without entering the apply path.
  if (!planned.plan.Items.empty() || !flags.planFile.empty()) return runPlan(c, "reset", e, planned.plan, flags);
  w.Put(fmt::format("Nothing to reset: Kirv found no settings or data of {} in your Library.\n",
                    text::Printable(planned.target.app.Name)));
  // As runPlan is bypassed here, the command's data is assembled by hand, with the notes and admin
  // values carried over from the flags. Finding nothing to reset counts as success.
  RunData data;
  data.summary = summarize(planned.plan);
  data.notes = flags.notes;
  data.admin = flags.admin;
  return printRunData(c, "reset", data);
}

}  // namespace

std::unique_ptr<Command> newResetCmd() {
  // The flags write into this object and Run reads from it, so both need it after this function
  // has returned; the captured pointer keeps it alive.
  auto st = std::make_shared<ResetFlags>();
  auto c = std::make_unique<Command>();
  c->Use = "reset APP";
  c->Short = "Reset an app: move its settings and caches to quarantine";
  c->Long =
      "Puts an app back into the state of its first start. The app stays; its\n"
      "settings, sign-ins, caches and data go to quarantine.\n\n"
      "APP is a name (Slack), a path (/Applications/Slack.app) or a bundle id\n"
      "(com.tinyspeck.slackmacgap). Quit the app first.\n\n"
      "Selected: the files in ~/Library named after the app's bundle id (Preferences,\n"
      "Caches, Application Support, Containers, Group Containers, Saved Application\n"
      "State, HTTPStorages, WebKit, Logs, Cookies). Files that only share the app's\n"
      "name are not selected, because another app may use that name too; select\n"
      "them with --risk risky.\n\n"
      "Everything goes to quarantine, so kirv undo puts it back. The app itself is\n"
      "never moved. To remove the app's privacy permissions, use kirv uninstall\n"
      "with --reset-permissions.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().String(&st->risk, "risk", "", "moderate", "highest risk to select: safe, moderate or risky");
  c->Run = [st](Command& self, const Args& args) -> Status { return finish(self, "reset", runReset(self, args, *st)); };
  return c;
}

}  // namespace kirv::cli
