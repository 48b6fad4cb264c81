// The official commands of one run, one after the other.
#include <fmt/format.h>

#include "engine/detail.hpp"

namespace kirv::engine {

namespace {

// A journal event about an item's command, stamped with the run's clock.
runlog::Event commandEvent(const Options& o, runlog::EventType type, const plan::Item& it) {
  runlog::Event ev;
  ev.Time = o.Now();
  ev.Type = type;
  ev.Item = it.ID;
  ev.From = it.Path;
  // The journal keeps the line as the plan wrote it, even when the program started is the path
  // found by checkCommand.
  ev.Command = it.Command;
  return ev;
}

}  // namespace

// Trouble with one item lands in res and the loop goes on; an error is returned only for a
// cancellation, a failed snapshot or a failed journal write.
Status runCommands(const Context& ctx, const env::Env& e, runlog::Run& run, Gatekeepers& gates, Requirements& req,
                   const std::vector<const plan::Item*>& items, const std::vector<rules::Rule>& cleaners,
                   const Options& o, ApplyResult& res) {
  for (const plan::Item* item : items) {
    const plan::Item& it = *item;
    if (auto err = ctx.Err()) return Fail(*err);

    std::optional<plan::Skip> skip = req.skip(it, "run");
    if (!skip) {
      GatedItem g = KIRV_TRY(gates.check(ctx, it, o.Now()));
      if (g.blocked) skip = std::move(g.skip);
    }
    if (skip) {
      KIRV_TRY(recordSkip(run, o, res, std::move(*skip), it));
      continue;
    }

    CommandCheck c = checkCommand(e, it, cleaners);
    // Tested before the empty program, because a refusal leaves program empty too and would
    // otherwise pass as "not installed".
    if (!c.refusal.empty()) {
      std::string why = "refused: " + c.refusal;
      res.Failed.push_back(Failure{&it, Error::New(why)});
      // A refused command gets this event without a kCommandBegin before it, since nothing was
      // started.
      runlog::Event ev = commandEvent(o, runlog::kCommand, it);
      ev.Reason = why;
      KIRV_TRY(run.Log(ev));
      continue;
    }
    if (c.program.empty()) {
      KIRV_TRY(recordSkip(
          run, o, res, skipOf(it, plan::kGone, fmt::format("{} is not installed (not found on PATH)", it.Command[0])),
          it));
      continue;
    }

    // Written before the start: if the journal cannot take it, the command does not run.
    KIRV_TRY(run.Log(commandEvent(o, runlog::kCommandBegin, it)));

    if (o.Command) o.Command(it);
    CommandResult cr = runOne(ctx, e, c.program, it);
    res.Commands.push_back(cr);
    // Err wins over the exit code; without it, an exit code of 2 is recorded as "exit code 2".
    // Later commands still run.
    if (cr.Failed()) res.Failed.push_back(Failure{&it, cr.Err ? *cr.Err : Error::Newf("exit code {}", cr.ExitCode)});

    runlog::Event done = commandEvent(o, runlog::kCommand, it);
    done.ExitCode = cr.ExitCode;
    if (cr.Err) done.Reason = cr.Err->Message();
    KIRV_TRY(run.Log(done));
  }
  // A cancellation during the last command still reaches the caller.
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace kirv::engine
