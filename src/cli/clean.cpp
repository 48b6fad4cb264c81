// kirv clean: the cleanup rules scanned, planned and selected, then either
// reviewed on the full-screen review screen or shown as a table, asked about
// once and applied. Also the one decision, shared by every cleaning command,
// between the review screen and the plain path.
#include <cstdlib>
#include <set>

#include "base/text.hpp"
#include "cli/cli.hpp"
#include "engine/engine.hpp"
#include "scan/scan.hpp"

namespace kirv::cli {

bool useReview(Command& c, const cleanupFlags& flags) {
  if (jsonOut || !flags.planFile.empty()) return false;
  if (flags.yes || flags.permanent || flags.runCommands) return false;
  const char* no_tui = std::getenv("KIRV_NO_TUI");
  if (no_tui && *no_tui) return false;
  if (!isTerminal(c.In()) || !isTerminal(c.Out())) return false;
  // The review screen is not part of this build yet, so every caller takes
  // the plain path (table, question, apply).
  return false;
}

Status runReview(Command& c, const env::Env& e, const PlanFunc& planFn) {
  (void)c;
  (void)planFn;
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  config::Config cfg = KIRV_TRY(config::Load(e));
  (void)why;
  (void)cfg;
  // Never reached while useReview answers no.
  return Fail(Error::New("review screen not available"));
}

Status finishReview(Writer& w, std::string_view home, const config::Config& cfg, const ReviewOutcome& out,
                    const std::optional<Error>& err) {
  if (out.Result)
    writeResult(w, home, *out.Result, cfg, out.Start, out.Deleted, false);
  else if (!err)
    (void)w.Write("Nothing was changed.\n");
  if (err) return Fail(*err);
  if (out.Cancelled) return Fail(exitError(130, Error::New("cancelled")));
  if (out.Err) return Fail(*out.Err);
  if (!out.Result) return {};
  size_t n = out.Result->Skipped.size() + out.Result->Failed.size();
  if (n > 0)
    return Fail(partialErr(Error::Newf("{} skipped or failed", output::Plural(static_cast<int64_t>(n), "item"))));
  return {};
}

Status runClean(Command& c, const Args& args, cleanupFlags flags, std::string_view risk, std::string_view profile,
                const std::vector<std::string>& only, const std::vector<std::string>& exclude) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("clean takes no arguments, got {}", text::Quote(args[0]))));
  KIRV_TRY(flags.check());
  env::Env e = KIRV_TRY(loadEnv());
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::string maxRisk = KIRV_TRY(maxRiskOf(risk, profile, cfg));
  std::vector<rules::Rule> cleaners = KIRV_TRY(loadCleaners(c, e));

  std::map<std::string, std::string> categoryOf;
  std::set<std::string> names;
  for (const rules::Rule& r : cleaners) {
    categoryOf[r.ID] = r.Category;
    names.insert(r.ID);
    names.insert(r.Category);
  }
  for (const auto* list : {&only, &exclude})
    for (const std::string& n : *list)
      if (!names.contains(n))
        return Fail(usageErr(Error::Newf("no cleanup rule or category named {}", text::Quote(n))));
  KIRV_TRY(cfg.CheckExclude(cleaners));

  std::vector<std::string> excluded = exclude;
  excluded.insert(excluded.end(), cfg.CleanExclude.begin(), cfg.CleanExclude.end());

  std::vector<std::string> onlyNames = only;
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
  reporter->Done();
  if (!scanned) return Fail(scanned.error());
  plan::Plan p = KIRV_TRY(engine::Plan(c.Ctx(), e, "clean", *scanned));
  selectItems(p, maxRisk, onlyNames, excluded, categoryOf);
  return runPlan(c, "clean", e, p, std::move(flags));
}

std::unique_ptr<Command> newCleanCmd() {
  struct state {
    cleanupFlags flags;
    std::string risk, profile;
    std::vector<std::string> only, exclude;
  };
  auto st = std::make_shared<state>();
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
