// kirv purge: build folders (node_modules, target, ...) and stale linked git
// worktrees in project folders. The folders go to quarantine through the
// shared apply path or the review screen; a worktree is removed only by
// git's own command, and only with --run-commands.
#include <memory>

#include "base/path.hpp"
#include "cli/detail.hpp"
#include "engine/engine.hpp"
#include "purge/purge.hpp"

namespace kirv::cli {

namespace {

// The option values of one purge command. newPurgeCmd hands out the addresses of these fields when
// it registers the flags, and runPurge reads them only once the command runs.
struct PurgeFlags {
  CleanupFlags flags;
  std::string risk, profile, olderThan;
};

// Flags, environment, settings, risk and rules are settled in this order before a folder is looked
// at, and the first failure ends the command with nothing planned.
Status runPurge(Command& c, const Args& args, const PurgeFlags& f) {
  KIRV_TRY(f.flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::string maxRisk = KIRV_TRY(maxRiskOf(f.risk, f.profile, cfg));
  rulesupdate::Rules active = KIRV_TRY(activeRules(c, e));
  purge::Options opts = purgeOptions(e, cfg, active);
  // Asking whether the flag was given, not whether its text is empty, sends an explicit empty
  // value to ParseAge too. Without the flag, OlderThan keeps what purgeOptions put there.
  if (c.Changed("older-than")) {
    auto age = rules::ParseAge(f.olderThan);
    if (!age) return Fail(usageErr(age.error().Wrap("--older-than")));
    opts.OlderThan = *age;
  }
  // The first source that yields a folder wins; the sources are never merged. With purge.roots set
  // to two folders and one folder named as an argument, only the argument is used. Settings
  // entries go through Expand, while arguments are taken as typed.
  std::vector<std::string> roots = args;
  if (roots.empty())
    for (const std::string& r : cfg.PurgeRoots) roots.push_back(e.Expand(r));
  if (roots.empty()) roots.push_back(".");

  // The review gets a function that plans instead of a finished plan. It captures copies, so it
  // doesn't depend on this function's locals, and it uses the context the review passes in. Both
  // routes call planPurge with the same inputs.
  if (useReview(c, f.flags))
    return runToolReview(c, e, "purge", [roots, maxRisk, e, opts](const Context& ctx, const walk::Progress&) {
      return planPurge(ctx, roots, maxRisk, e, opts);
    });
  plan::Plan p = KIRV_TRY(planPurge(c.Ctx(), roots, maxRisk, e, opts));
  return runPlan(c, "purge", e, p, f.flags);
}

}  // namespace

std::unique_ptr<Command> newPurgeCmd() {
  // The registered flags point into this object, so it must outlive this function. The copy of the
  // shared pointer held by Run keeps it alive as long as the command.
  auto st = std::make_shared<PurgeFlags>();
  auto c = std::make_unique<Command>();
  c->Use = "purge [DIR...]";
  c->Short = "Find build artifacts (node_modules, target, ...) in projects";
  c->Long =
      "Finds build folders that a project's own tool makes again (node_modules,\n"
      "target, __pycache__, build, ...) next to the file that marks the project\n"
      "(package.json, Cargo.toml, ...), in the folders given, else in the settings'\n"
      "purge.roots, else in the current folder. Folders that git tracks, that hold\n"
      "a repository or that cannot be read completely are left alone.\n\n"
      "The folders move to quarantine, so \"kirv undo\" brings them back. A linked git\n"
      "worktree is removed only by git's own command, which runs only with\n"
      "--run-commands, and git keeps a worktree with uncommitted work.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  st->flags.addRunCommandsFlag(*c);
  addProfileFlags(*c, &st->risk, &st->profile);
  c->Flags().String(&st->olderThan, "older-than", "", "", "only projects not touched for this long, e.g. 30d, 2w");
  c->Run = [st](Command& self, const Args& args) -> Status { return finish(self, "purge", runPurge(self, args, *st)); };
  return c;
}

}  // namespace kirv::cli
