// kirv trash: everything in the Trash, hidden files too, planned as selected
// items and moved to quarantine through the shared apply path, so undo can
// still bring it back.
#include <memory>

#include "cli/detail.hpp"
#include "engine/engine.hpp"
#include "finders/finders.hpp"

namespace kirv::cli {

Result<WarnedPlan> planTrash(const Context& ctx, const env::Env& e) {
  finders::TrashFound found = KIRV_TRY(finders::Trash(ctx, e));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "trash", found.Items));
  return WarnedPlan{std::move(p), std::move(found.Warnings)};
}

PlanFunc trashTool(const env::Env& e, const std::vector<std::string>&, const std::string&) {
  return
      [e](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> { return KIRV_TRY(planTrash(ctx, e)).plan; };
}

namespace {

Status runTrash(Command& c, const CleanupFlags& flags) {
  KIRV_TRY(flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));
  if (useReview(c, flags)) return runWarnedReview(c, e, "trash", [e](const Context& ctx) { return planTrash(ctx, e); });
  WarnedPlan planned = KIRV_TRY(planTrash(c.Ctx(), e));
  writeWarnings(c, planned.warnings);
  return runPlan(c, "trash", e, planned.plan, flags);
}

}  // namespace

std::unique_ptr<Command> newTrashCmd() {
  auto flags = std::make_shared<CleanupFlags>();
  auto c = std::make_unique<Command>();
  c->Use = "trash";
  c->Short = "Empty the Trash through quarantine, hidden files included";
  c->Long =
      "Moves everything in ~/.Trash (hidden files too) and in the Trash of every\n"
      "mounted volume to quarantine. You already threw these away, so they are\n"
      "selected; quarantine keeps them for 7 days and \"kirv undo\" brings them back.\n\n"
      "Items on your whitelist stay in the Trash. Reading the Trash needs Full Disk\n"
      "Access for your terminal app on recent macOS; \"kirv doctor\" shows how.";
  c->ArgRule = cmdline::NoArgs();
  flags->addPlanFlag(*c);
  flags->addApplyFlags(*c);
  c->Run = [flags](Command& self, const Args&) -> Status { return finish(self, "trash", runTrash(self, *flags)); };
  return c;
}

}  // namespace kirv::cli
