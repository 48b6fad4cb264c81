// kirv quarantine: what the quarantine holds, and deleting it for good.
#include <algorithm>

#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/applypath.hpp"
#include "cli/detail.hpp"
#include "config/config.hpp"
#include "fsop/fsop.hpp"
#include "runlog/runlog.hpp"

namespace kirv::cli {

namespace {

// One run deleted by this command. freed is the figure fsop::Empty returned for it, not the size
// the listing showed before.
struct Emptied {
  std::string id;
  int64_t freed = 0;
};

// The total is taken as given and not added up here, so the caller has to keep it equal to the sum
// of the runs. Runs of 100 and 50 bytes go with a freed of 150; with no runs, "runs" is still
// present as an empty array.
json::Value emptyJSON(const std::vector<Emptied>& runs, int64_t freed) {
  json::Value list = json::Value::array();
  for (const Emptied& r : runs) list.push_back(json::Value{{"id", r.id}, {"freed", r.freed}});
  json::Value v = json::Value::object();
  v["runs"] = std::move(list);
  v["freed"] = freed;
  return v;
}

// What a listing says below its table about runs that expiry leaves alone.
void writeRunNotes(Writer& w, const std::vector<fsop::HeldRun>& runs) {
  // The two kinds of note don't exclude each other: a broken run with two disconnected volumes
  // gets three notes, one for the break and one for each volume.
  for (const fsop::HeldRun& h : runs) {
    const std::string& id = h.Run.ID;
    if (h.Broken()) {
      w.Putf(
          "\nRun {} is broken: {}\nIts size was measured on disk and it never expires. Put back what its journal "
          "still names with `kirv undo {}`, or delete it for good with `kirv quarantine empty {}`.\n",
          id, text::Printable(h.Problem()), id, id);
    }
    for (const std::string& mount : h.Away)
      w.Putf(
          "\nRun {} holds items on {}, which is not connected: they count at their planned size and "
          "stay until it is back.\n",
          id, text::Printable(mount));
  }
}

Status runQuarantineList(Command& c, const Args& args) {
  if (!args.empty()) return Fail(usageErr(Error::New("quarantine list takes no arguments")));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<fsop::HeldRun> runs = KIRV_TRY(fsop::HeldRuns(e, cfg.MaxAge));

  Writer& w = humanOut(c);
  int64_t total = 0;
  // The sum takes in broken runs at their measured size and items on disconnected volumes at their
  // planned size, so it can differ from what emptying would free right now.
  for (const fsop::HeldRun& h : runs) total += h.Bytes;
  if (runs.empty()) {
    w.Put("The quarantine is empty.\n");
  } else {
    // The clock is read once, so all ages in the table are measured from the same moment.
    Time now = e.Sys().Now();
    std::vector<std::vector<std::string>> rows;
    for (const fsop::HeldRun& h : runs)
      rows.push_back({h.Run.ID, output::Bytes(h.Bytes), ageText(now - h.Run.Started),
                      h.Broken() ? "never (broken)" : shortDate(h.ExpiresAfter)});
    w.Put(output::ReportTable(output::ReportStyle(w, hostOf(c).Getenv), {"Run", "Size", "Age", "Expires after"}, rows,
                              {1, 2}));
    w.Putf(
        "\nIn quarantine: {}. Free a run now with `kirv quarantine empty RUN_ID`; put it back with `kirv undo "
        "RUN_ID`.\n",
        output::Bytes(total));
    writeRunNotes(w, runs);
  }

  // The data is built outside the branch above, so an empty quarantine still reports an empty
  // "runs" array and a total of 0.
  json::Value list = json::Value::array();
  for (const fsop::HeldRun& h : runs) list.push_back(fsop::ToJSON(h));
  json::Value data = json::Value::object();
  data["runs"] = std::move(list);
  data["total_bytes"] = total;
  return printData(c, "quarantine-list", data);
}

// Works in three stages: choose the runs from a listing, ask once for all of them, then delete
// them one at a time. Nothing is deleted before the question is answered or --yes has replaced it.
Status runQuarantineEmpty(Command& c, const Args& args, bool all, bool yes) {
  // Accepts --all without ids, or exactly one id without --all. Both `empty --all ID` and `empty
  // ID1 ID2` are refused, so it is never unclear which runs are meant.
  if ((all && !args.empty()) || (!all && args.size() != 1))
    return Fail(usageErr(Error::New("give one run id, or --all")));
  if (wantJSON(c) && !yes) return Fail(usageErr(Error::New("--json cannot ask for confirmation; add --yes")));
  env::Env e = KIRV_TRY(loadEnv(c));
  // This tells an id that doesn't exist from a run that exists but holds nothing. The second case
  // passes here and ends at the "has nothing in quarantine" error below.
  if (!all) KIRV_TRY(checkRunExists(e, args[0]));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<fsop::HeldRun> runs = KIRV_TRY(fsop::HeldRuns(e, cfg.MaxAge));

  Writer& w = humanOut(c);
  std::vector<fsop::HeldRun> chosen;
  if (all) {
    // What a broken run holds was measured, not recorded: it goes only
    // when the user names it.
    for (const fsop::HeldRun& h : runs) {
      if (!h.Broken()) {
        chosen.push_back(h);
      } else {
        w.Putf("Run {} is broken, so --all leaves it; delete it with `kirv quarantine empty {}`.\n", h.Run.ID,
               h.Run.ID);
      }
    }
  } else {
    // A broken run is accepted here, unlike under --all, because the user named it.
    for (const fsop::HeldRun& h : runs)
      if (h.Run.ID == args[0]) chosen.push_back(h);
    if (chosen.empty())
      return Fail(Error::Newf("run {} has nothing in quarantine (see `kirv quarantine list`)", args[0]));
  }

  // Only --all gets this far with nothing chosen, since the single-run branch has already returned
  // an error. Either there are no runs, or they are all broken and each has had its line above, so
  // the "already empty" text is kept for the first case. Both count as success.
  if (chosen.empty()) {
    if (runs.empty()) w.Put("The quarantine is already empty.\n");
    return printData(c, "quarantine-empty", emptyJSON({}, 0));
  }

  // The size in the question comes from the listing read earlier, so it can differ from the total
  // reported at the end. The warning goes to the error stream, as the prompt does, and a refusal
  // or a missing answer returns before the first deletion.
  if (!yes) {
    int64_t sum = 0;
    for (const fsop::HeldRun& h : chosen) sum += h.Bytes;
    c.ErrOut().Putf("This deletes the quarantined items of {} ({}) for good. They can no longer be undone.\n",
                    output::Plural(static_cast<int64_t>(chosen.size()), "run"), output::Bytes(sum));
    KIRV_TRY(confirmYes(c, "Delete them for good?"));
  }

  std::vector<Emptied> done;
  int64_t total = 0;
  for (const fsop::HeldRun& h : chosen) {
    const std::string& id = h.Run.ID;
    // Cancelling is checked between runs. Runs already deleted stay deleted, and the remaining
    // ones aren't started.
    if (c.Ctx().Done()) return Fail(*c.Ctx().Err());
    // What the run holds is read again under the lock: an undo that ran
    // since the list was read may have put everything back.
    auto unlock = fsop::Lock(e);
    // The lock is requested for each run in turn, and only after the confirmation, so this command
    // doesn't hold it while waiting for the user. The check of what the run holds and the deletion
    // both come after it.
    if (!unlock) return Fail(unlock.error().Wrapf("run {}", id));
    auto holds = fsop::HoldsItems(e, id);
    if (!holds) return Fail(holds.error().Wrapf("run {}", id));
    if (!*holds) {
      w.Putf("Run {} no longer holds anything in quarantine; nothing was deleted.\n", text::Printable(id));
      // A run skipped here enters neither the list nor the total, so the data names only what this
      // command deleted itself. The skip isn't an error, and the loop goes on.
      continue;
    }
    // The runs emptied before a failure stay deleted; their lines were
    // printed, and the error envelope is the one document under --json.
    auto freed = fsop::Empty(e, id);
    if (!freed) return Fail(freed.error().Wrapf("run {}", id));
    done.push_back({id, *freed});
    total += *freed;
    w.Putf("Deleted run {} for good ({}).\n", text::Printable(id), output::Bytes(*freed));
  }
  w.Putf("Deleted {} in total.\n", output::Bytes(total));
  return printData(c, "quarantine-empty", emptyJSON(done, total));
}

Status runQuarantineExpire(Command& c, const Args& args) {
  if (!args.empty()) return Fail(usageErr(Error::New("quarantine expire takes no arguments")));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  // Expire returns a plain struct, because bytes freed and an error can come back together.
  // KIRV_TRY would not fit here: the freed amount has to be printed before the error is returned.
  fsop::ExpireResult res = fsop::Expire(e, e.Sys().Now(), cfg.MaxAge, cfg.MaxBytes);

  Writer& w = humanOut(c);
  // What was freed is said even when another run failed: it is gone.
  if (res.Freed > 0) w.Putf("Deleted {} from runs that had expired.\n", output::Bytes(res.Freed));
  // This has to come before the test for zero freed bytes. Otherwise an expiry that failed before
  // freeing anything would also claim that nothing had expired.
  if (res.Err) return Fail(*res.Err);
  if (res.Freed == 0)
    w.Putf("Nothing has expired. Runs are kept for {}, within {}.\n", config::AgeWords(cfg.MaxAge),
           output::Bytes(cfg.MaxBytes));
  return printData(c, "quarantine-expire", json::Value{{"freed", res.Freed}});
}

std::unique_ptr<Command> newQuarantineEmptyCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "empty [RUN_ID | --all]";
  c->Short = "Delete quarantined items for good, to free the space now";
  struct Flags {
    bool all = false, yes = false;
  };
  // Shared between the registered flags, which point at its fields, and the Run function below,
  // whose copy keeps it alive after this function returns.
  auto f = std::make_shared<Flags>();
  c->Flags().Bool(&f->all, "all", "", false, "empty every run");
  c->Flags().Bool(&f->yes, "yes", "", false, "do not ask for confirmation");
  c->Run = [f](Command& self, const Args& args) -> Status {
    return finish(self, "quarantine-empty", runQuarantineEmpty(self, args, f->all, f->yes));
  };
  return c;
}

}  // namespace

// The parent gets no Run function of its own; the work is in its three subcommands. They set no
// argument rule either: each run function checks its argument count and returns its own usage
// error.
std::unique_ptr<Command> newQuarantineCmd() {
  auto q = std::make_unique<Command>();
  q->Use = "quarantine";
  q->Short = "List, expire or empty the quarantine";

  auto list = std::make_unique<Command>();
  list->Use = "list";
  list->Short = "Show what is in quarantine and when it can expire";
  list->Run = [](Command& self, const Args& args) -> Status {
    return finish(self, "quarantine-list", runQuarantineList(self, args));
  };
  q->AddCommand(std::move(list));

  q->AddCommand(newQuarantineEmptyCmd());

  auto expire = std::make_unique<Command>();
  expire->Use = "expire";
  expire->Short = "Delete runs past max_age, and the oldest beyond max_size";
  expire->Run = [](Command& self, const Args& args) -> Status {
    return finish(self, "quarantine-expire", runQuarantineExpire(self, args));
  };
  q->AddCommand(std::move(expire));
  return q;
}

}  // namespace kirv::cli
