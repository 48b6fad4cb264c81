// kirv installer: disk images and packages directly in Downloads and Desktop
// (or the folders given) that were not changed for a while. They can be
// downloaded again, so they are selected and go through the shared apply
// path; an image mounted right now stays, listed under "Not touched".
#include <algorithm>
#include <memory>

#include "cli/detail.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

// Both routes of the command and installerTool build their plan here. The finder's files go
// through engine::Plan, which returns a plan that may already list skips of its own; the finder's
// skips are appended to those, so one list explains every path left alone.
Result<plan::Plan> planInstaller(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                 const finders::InstallerOptions& opts) {
  finders::InstallersFound found = KIRV_TRY(finders::Installers(ctx, e, roots, opts));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "installer", found.Items));
  p.Skipped.insert(p.Skipped.end(), found.Skips.begin(), found.Skips.end());
  // Sorting comes after the merge, so the two sources read as one list. Being stable, it keeps the
  // engine's entry ahead of the finder's when both name the same path.
  std::ranges::stable_sort(p.Skipped, {}, &plan::Skip::Path);
  return p;
}

// The returned function holds its own copies of e and folders, so it can run after this call has
// returned.
PlanFunc installerTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    finders::InstallerOptions opts;
    // The same age as the default of --older-than in newInstallerCmd; change both together, or the
    // menu and the command will list different files.
    opts.OlderThan = KIRV_TRY(finders::ParseAge("30d"));
    // Read when the plan is made rather than when the tool is built, so ages count from the moment
    // of the search.
    opts.Now = e.Sys().Now();
    return planInstaller(ctx, e, folders.empty() ? finders::installerDefaultDirs(e) : folders, opts);
  };
}

namespace {

// Flags, age and folders are checked before the environment is loaded, so a mistyped command line
// fails without any search.
Status runInstaller(Command& c, const Args& args, const CleanupFlags& flags, const std::string& olderThan) {
  KIRV_TRY(flags.check(c));
  finders::InstallerOptions opts;
  opts.OlderThan = KIRV_TRY(ageFlag("--older-than", olderThan));
  KIRV_TRY(checkFoundDirs(args));
  env::Env e = KIRV_TRY(loadEnv(c));
  opts.Now = e.Sys().Now();
  const std::vector<std::string> roots = args.empty() ? finders::installerDefaultDirs(e) : args;
  // The review gets copies of the environment, roots and options and plans under the context it is
  // handed; the plain route below plans under the command's own.
  if (useReview(c, flags))
    return runToolReview(c, e, "installer", [e, roots, opts](const Context& ctx, const walk::Progress&) {
      return planInstaller(ctx, e, roots, opts);
    });
  plan::Plan p = KIRV_TRY(planInstaller(c.Ctx(), e, roots, opts));
  return runPlan(c, "installer", e, p, flags);
}

}  // namespace

std::unique_ptr<Command> newInstallerCmd() {
  struct State {
    CleanupFlags flags;
    std::string olderThan;
  };
  // The parser writes through pointers into this state after the function has returned. The Run
  // closure shares ownership, which keeps the fields alive as long as the command can run.
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "installer [DIR...]";
  c->Short = "Find old installers (.dmg, .pkg, .iso) you no longer need";
  c->Long =
      "Finds .dmg, .pkg, .mpkg, .iso and .xip files that were not changed for\n"
      "--older-than. With no DIR it looks in ~/Downloads and ~/Desktop. It looks at\n"
      "the files directly in each folder, not in subfolders, so build results inside\n"
      "your projects are left alone.\n\n"
      "Installers can be downloaded again, so they are selected. A disk image that\n"
      "is mounted right now is left alone.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().String(&st->olderThan, "older-than", "", "30d",
                    "only installers not changed for this long, e.g. 30d, 8w, 1y");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "installer", runInstaller(self, args, st->flags, st->olderThan));
  };
  return c;
}

}  // namespace kirv::cli
