// kirv clean: the cleanup rules scanned, planned and selected, then either
// reviewed on the full-screen review screen or shown as a table, asked about
// once and applied.
#include <set>

#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "engine/engine.hpp"
#include "scan/scan.hpp"

namespace kirv::cli {

// Checks the arguments and settings, scans with the cleanup rules, plans the findings and marks
// the selected ones. The work after the checks exists twice: as a function handed to the review
// screen, and inline with a progress reporter before runPlan. Both routes go through scan, plan
// and selectItems with the same values, so a change to one belongs in the other too.
Status runClean(Command& c, const Args& args, CleanupFlags flags, std::string_view risk, std::string_view profile,
                const std::vector<std::string>& only, const std::vector<std::string>& exclude) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("clean takes no arguments, got {}", text::Quote(args[0]))));
  KIRV_TRY(flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::string maxRisk = KIRV_TRY(maxRiskOf(risk, profile, cfg));
  std::vector<rules::Rule> cleaners = KIRV_TRY(loadCleaners(c, e));

  // Rule ids and categories share one set of names, so --only and --exclude accept either. The map
  // lets the selection get from a rule id to its category.
  std::map<std::string, std::string> categoryOf;
  std::set<std::string> names;
  for (const rules::Rule& r : cleaners) {
    categoryOf[r.ID] = r.Category;
    names.insert(r.ID);
    names.insert(r.Category);
  }
  // An unknown name stops the run before the scan, so a typing mistake is reported and does not
  // just select nothing.
  for (const auto* list : {&only, &exclude})
    for (const std::string& n : *list)
      if (!names.contains(n))
        return Fail(usageErr(Error::Newf("no cleanup rule or category named {}", text::Quote(n))));
  KIRV_TRY(cfg.CheckExclude(cleaners));

  // The command line adds to the settings and does not replace them: --exclude a with b in the
  // settings excludes both.
  std::vector<std::string> excluded = exclude;
  excluded.insert(excluded.end(), cfg.CleanExclude.begin(), cfg.CleanExclude.end());

  std::vector<std::string> onlyNames = only;
  // Everything is captured by value, so the function does not depend on this call's references
  // when the review screen runs it.
  auto planned = [e, cleaners, maxRisk, onlyNames, excluded, categoryOf](
                     const Context& ctx, const walk::Progress& progress) -> Result<plan::Plan> {
    std::vector<plan::Item> items = KIRV_TRY(scan::Scan(ctx, e, cleaners, progress));
    plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "clean", items));
    selectItems(p, maxRisk, onlyNames, excluded, categoryOf);
    return p;
  };
  if (useReview(c, flags)) return runReview(c, e, planned);

  std::shared_ptr<output::Progress> reporter = newProgress(c);
  auto scanned = scan::Scan(c.Ctx(), e, cleaners,
                            [reporter](const walk::Event& ev) { reporter->Scan(ev.Path, ev.Files, ev.Bytes); });
  // Ends the progress display before the result is looked at, so a failed scan closes it too.
  reporter->Done();
  if (!scanned) return Fail(scanned.error());
  plan::Plan p = KIRV_TRY(engine::Plan(c.Ctx(), e, "clean", *scanned));
  selectItems(p, maxRisk, onlyNames, excluded, categoryOf);
  return runPlan(c, "clean", e, p, std::move(flags));
}

std::unique_ptr<Command> newCleanCmd() {
  struct State {
    CleanupFlags flags;
    std::string risk, profile;
    std::vector<std::string> only, exclude;
  };
  // Flag parsing writes into this state and the run function reads it afterwards; the lambda's
  // share keeps it alive in between.
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "clean";
  c->Short = "Find caches and junk, then move the selected ones to quarantine";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  st->flags.addRunCommandsFlag(*c);
  addProfileFlags(*c, &st->risk, &st->profile);
  c->Flags().Strings(&st->only, "only", "", "select only this rule id or category (repeatable)");
  c->Flags().Strings(&st->exclude, "exclude", "", "do not select this rule id or category (repeatable)");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "clean", runClean(self, args, st->flags, st->risk, st->profile, st->only, st->exclude));
  };
  return c;
}

}  // namespace kirv::cli
