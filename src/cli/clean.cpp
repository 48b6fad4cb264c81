// kirv clean: the cleanup rules scanned, planned and selected, then either
// reviewed on the full-screen review screen or shown as a table, asked about
// once and applied.
#include <set>

#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "jobs/jobs.hpp"

namespace kirv::cli {

Status runClean(Command& c, const Args& args, CleanupFlags flags, std::string_view risk, std::string_view profile,
                const std::vector<std::string>& only, const std::vector<std::string>& exclude) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("clean takes no arguments, got {}", text::Quote(args[0]))));
  KIRV_TRY(flags.check(c));
  jobs::Session s = KIRV_TRY(loadSession(c));
  config::Config cfg = KIRV_TRY(s.Settings());
  std::string maxRisk = KIRV_TRY(maxRiskOf(risk, profile, cfg));
  std::vector<rules::Rule> cleaners = KIRV_TRY(loadCleaners(c, s));

  std::set<std::string> names;
  for (const rules::Rule& r : cleaners) {
    names.insert(r.ID);
    names.insert(r.Category);
  }
  for (const auto* list : {&only, &exclude})
    for (const std::string& n : *list)
      if (!names.contains(n))
        return Fail(usageErr(Error::Newf("no cleanup rule or category named {}", text::Quote(n))));
  KIRV_TRY(cfg.CheckExclude(cleaners));

  jobs::CleanSelection sel{maxRisk, only, exclude};
  sel.Exclude.insert(sel.Exclude.end(), cfg.CleanExclude.begin(), cfg.CleanExclude.end());

  if (useReview(c, flags))
    return runReview(c, s, [s, sel](const Context& ctx, const walk::Progress& progress) {
      return jobs::PlanClean(ctx, s, sel, progress);
    });

  std::shared_ptr<output::Progress> reporter = newProgress(c);
  auto planned = jobs::PlanClean(c.Ctx(), s, sel,
                                 [reporter](const walk::Event& ev) { reporter->Scan(ev.Path, ev.Files, ev.Bytes); });
  reporter->Done();
  if (!planned) return Fail(planned.error());
  return runPlan(c, "clean", s, *planned, std::move(flags));
}

std::unique_ptr<Command> newCleanCmd() {
  struct State {
    CleanupFlags flags;
    std::string risk, profile;
    std::vector<std::string> only, exclude;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "clean";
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
