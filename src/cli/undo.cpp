// kirv undo: puts back what one run moved into quarantine.
#include "base/text.hpp"
#include "cli/frame.hpp"
#include "fsop/fsop.hpp"
#include "output/output.hpp"
#include "runlog/runlog.hpp"

namespace kirv::cli {

namespace {

json::Value undoJSON(const std::string& runID, const std::vector<fsop::Restored>& items, int conflicts,
                     const std::string& error) {
  json::Value restored = json::Value::array();
  for (const fsop::Restored& r : items) restored.push_back(fsop::ToJSON(r));
  json::Value v = json::Value::object();
  v["run_id"] = runID;
  v["restored"] = std::move(restored);
  v["conflicts"] = conflicts;
  if (!error.empty()) v["error"] = error;
  return v;
}

Status runUndo(Command& c, const Args& args, bool last) {
  if ((last && !args.empty()) || (!last && args.size() != 1))
    return Fail(usageErr(Error::New("give one run id, or --last")));
  env::Env e = KIRV_TRY(loadEnv(c));
  std::string runID;
  if (last) {
    std::optional<std::string> newest = KIRV_TRY(fsop::LastUndoable(e));
    if (!newest) return Fail(Error::New("no run to undo: none is left that still holds items in quarantine"));
    runID = *newest;
  } else {
    runID = args[0];
    KIRV_TRY(checkRunExists(e, runID));
  }

  fsop::RestoreResult res = fsop::Restore(e, runID);
  Writer& w = humanOut(c);
  int conflicts = 0;
  for (const fsop::Restored& r : res.Items) {
    if (r.Conflict) {
      conflicts++;
      w.Putf("Something is already at the original place, so this was restored next to the original as {}\n",
             output::ShownPath(e.Home, r.To));
    } else {
      w.Putf("Restored {}\n", output::ShownPath(e.Home, r.To));
    }
  }
  if (res.Err && res.Items.empty()) return Fail(*res.Err);

  w.Putf("Restored {} from run {}.\n", output::Plural(static_cast<int64_t>(res.Items.size()), "item"),
         text::Printable(runID));
  if (!res.Err) return printData(c, "undo", undoJSON(runID, res.Items, conflicts, ""));

  w.Putf(
      "The rest could not be restored and stays in quarantine. Fix the problem below, then run kirv undo {} "
      "again.\n",
      text::Printable(runID));
  if (Status st = printData(c, "undo", undoJSON(runID, res.Items, conflicts, res.Err->Message())); !st)
    return Fail(Error::Join({*res.Err, st.error()}));
  return Fail(reported(partialErr(*res.Err)));
}

}  // namespace

std::unique_ptr<Command> newUndoCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "undo [RUN_ID]";
  auto last = std::make_shared<bool>(false);
  c->Flags().Bool(last.get(), "last", "", false, "undo the most recent run that can still be undone");
  c->Run = [last](Command& self, const Args& args) -> Status {
    return finish(self, "undo", runUndo(self, args, *last));
  };
  return c;
}

}  // namespace kirv::cli
