// kirv optimize: macOS's own resets of two caches it rebuilds by itself
// (Quick Look thumbnails, the user's font caches), run after one question;
// the resets that need an administrator are only shown.
#include <memory>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "engine/engine.hpp"
#include "optimize/optimize.hpp"

namespace kirv::cli {

namespace {

constexpr std::string_view optimizeIntro =
    "kirv optimize clears caches that macOS rebuilds by itself. Each one fixes a specific problem (stale previews, "
    "broken fonts, DNS trouble); none of them makes your Mac faster in general, so skip any whose problem you do not "
    "have.";

// Arguments and flags are checked before the environment is loaded and the plan is built, so a
// usage error costs no work. flags comes by value because the fields set below belong to this run
// alone.
Status runOptimize(Command& c, const Args& args, CleanupFlags flags) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("optimize takes no arguments, got {}", text::Quote(args[0]))));
  KIRV_TRY(flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));
  plan::Plan p = KIRV_TRY(engine::Plan(c.Ctx(), e, "optimize", optimize::Items(e)));
  // With --plan - stdout is kept for the plan document, so the introduction must not be written in
  // front of it.
  if (flags.planFile != "-") {
    Writer& out = humanOut(c);
    for (const std::string& line : output::Wrap(optimizeIntro, 78)) out.Put(line + "\n");
    out.Put("Nothing to roll back: these only clear caches macOS rebuilds.\n");
  }
  // These three are set after flags.check and just before the plan is handed over: the commands
  // may run, the reason for it, and the administrator actions.
  flags.runCommands = true;
  flags.runWhy = "Running macOS's own reset commands is what kirv optimize is for.";
  flags.admin = optimize::admin;
  return runPlan(c, "optimize", e, p, std::move(flags));
}

}  // namespace

// The flags live in a shared object because the parser writes to them after this function has
// returned; Run then hands runOptimize a copy.
std::unique_ptr<Command> newOptimizeCmd() {
  auto flags = std::make_shared<CleanupFlags>();
  auto c = std::make_unique<Command>();
  c->Use = "optimize";
  c->Short = "Clear caches macOS rebuilds, to fix previews, fonts or DNS";
  c->Long =
      "Clear caches macOS rebuilds, to fix specific problems.\n\n"
      "Each action fixes one problem (stale previews, broken fonts, DNS trouble).\n"
      "None of them makes a Mac faster in general. Nothing to roll back: these only\n"
      "clear caches macOS rebuilds, and change no settings.\n\n"
      "Actions that need admin rights are shown with the exact command; Kirv never\n"
      "runs sudo.";
  // Lets any argument through, so that runOptimize can answer with its own message, which quotes
  // the first one.
  c->ArgRule = cmdline::ArbitraryArgs();
  flags->addPlanFlag(*c);
  flags->addConfirmFlags(*c);
  c->Run = [flags](Command& self, const Args& args) -> Status {
    return finish(self, "optimize", runOptimize(self, args, *flags));
  };
  return c;
}

}  // namespace kirv::cli
