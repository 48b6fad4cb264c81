// kirv packages: the caches of package managers and developer tools,
// cleaned by each tool's own command after one question, and old runtime
// versions of nvm, pyenv and rbenv, which go to quarantine when picked.
#include <memory>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "engine/engine.hpp"
#include "pkgs/pkgs.hpp"

namespace kirv::cli {

// Finds the items, has the engine make a plan of them, then sets the selection by risk. The
// search's notes travel beside the plan as its warnings, and the caller decides where to say them.
Result<WarnedPlan> planPackages(const Context& ctx, const env::Env& e, std::string_view maxRisk) {
  pkgs::Found found = KIRV_TRY(pkgs::Find(ctx, e));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "packages", found.Items));
  selectItems(p, maxRisk, {}, {}, {});
  // Must come after selectItems, which could otherwise select these items again under a high
  // enough maxRisk. It only ever clears a selection.
  for (plan::Item& it : p.Items)
    if (pkgs::NeverSelected(it)) it.Selected = false;
  return WarnedPlan{std::move(p), std::move(found.Notes)};
}

namespace {

// The risk text and the shared flags are checked before the search starts, so a mistyped value
// fails at once instead of after a scan.
Status runPackages(Command& c, const Args& args, CleanupFlags flags, const std::string& risk) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("packages takes no arguments, got {}", text::Quote(args[0]))));
  std::string maxRisk = KIRV_TRY(parseRisk(risk));
  KIRV_TRY(flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));
  auto progress = newProgress(c);
  progress->Status("scan", "Looking for package managers and their caches\u2026");
  // Kept as a Result and not unwrapped with KIRV_TRY, which would return early on an error and
  // skip the Done call that ends the progress display.
  Result<WarnedPlan> planned = planPackages(c.Ctx(), e, maxRisk);
  progress->Done();
  if (!planned) return Fail(planned.error());
  flags.runCommands = true;
  flags.runWhy = "Running each tool's own cleanup is what kirv packages is for.";
  // Handed on with the flags instead of being printed here, so runPlan has them together with the
  // plan they belong to.
  flags.notes = std::move(planned->warnings);
  return runPlan(c, "packages", e, planned->plan, std::move(flags));
}

}  // namespace

std::unique_ptr<Command> newPackagesCmd() {
  // One shared object holds everything the parser writes to; the Run closure keeps it alive after
  // this function returns.
  struct State {
    CleanupFlags flags;
    std::string risk;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "packages";
  c->Short = "Clean package manager caches with each tool's own command";
  c->Long =
      "Clean package manager caches with each tool's own command.\n\n"
      "Kirv finds brew, npm, pnpm, yarn, pip, uv, go, CocoaPods, Xcode simulators\n"
      "and docker, and runs each tool's own cleanup after you confirm; it never\n"
      "deletes their files itself. These commands are not undoable.\n\n"
      "Old Node, Python and Ruby versions from nvm, pyenv and rbenv are listed too,\n"
      "never selected by default (use --risk risky). Your default version is never\n"
      "offered, and the others go to quarantine, so undo can bring them back.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addConfirmFlags(*c);
  c->Flags().String(&st->risk, "risk", "", "moderate", "highest risk to select: safe, moderate or risky");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "packages", runPackages(self, args, st->flags, st->risk));
  };
  return c;
}

}  // namespace kirv::cli
