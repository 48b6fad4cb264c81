// kirv backups: the iPhone and iPad backups, newest first, numbered. Each
// may be the only copy of a phone, so nothing is selected: the user picks
// numbers and the picked backups go through the shared apply path.
#include <memory>

#include "cli/detail.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

// Finds the backups, turns them into a plan and shows them as a numbered list, a review screen or
// JSON. planBackups does the search and the planning for every route and returns the plan together
// with the backup records kept for it. The review routes need only the plan, while runBackups uses
// the records for the table, the JSON rows and the paths handed to runFound. All three number by
// position in that one vector, so its order must not change between building them.
Result<BackupsPlan> planBackups(const Context& ctx, const env::Env& e) {
  std::vector<finders::Backup> found = KIRV_TRY(finders::Backups(ctx, e));
  std::vector<plan::Item> items;
  items.reserve(found.size());
  for (const finders::Backup& b : found) items.push_back(b.Item);
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "backups", items));
  // Must run before the plan is moved into the result. The path is the key that ties a found
  // record to its plan item, and the record is still needed because device, model and date are not
  // in the item.
  std::vector<finders::Backup> kept = keepFound(p, found, [](const finders::Backup& b) { return b.Item.Path; });
  return BackupsPlan{std::move(p), std::move(kept)};
}

// The environment is captured by value because the returned function runs later, when the caller's
// reference may be gone. No search happens until then.
PlanFunc backupsTool(const env::Env& e, const std::vector<std::string>&, const std::string&) {
  return [e](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    return KIRV_TRY(planBackups(ctx, e)).plan;
  };
}

void writeBackups(const env::Host& h, Writer& w, const std::vector<finders::Backup>& backups) {
  if (backups.empty()) {
    w.Put("No iPhone or iPad backups found.\n");
    return;
  }
  const output::Style st = output::ReportStyle(w, h.Getenv);
  std::vector<std::vector<std::string>> rows;
  int64_t total = 0;
  bool newest = false;
  for (size_t i = 0; i < backups.size(); ++i) {
    const finders::Backup& b = backups[i];
    // Numbers start at 1, so the first element is what the user picks as 1. A backup without a
    // date is passed on as the zero time.
    rows.push_back({std::to_string(i + 1), output::Bytes(b.Item.Bytes), foundDay(b.LastBackup.value_or(Time{})),
                    b.Device.empty() ? "(unknown)" : b.Device, b.Model, b.Newest ? "newest" : ""});
    total += b.Item.Bytes;
    // Stays true once set, so the note below the table is printed once however many rows are
    // marked.
    newest = newest || b.Newest;
  }
  w.Put(output::ReportTable(st, {"#", "Size", "Last backup", "Device", "Model", "Note"}, rows, {0, 1}));
  w.Putf("\n{}, {}.\n", output::Plural(static_cast<int64_t>(backups.size()), "backup"), output::Bytes(total));
  if (newest) w.Put(output::Wrapped(st, 0, "\"newest\" may be the only copy of that iPhone."));
}

json::Value backupRows(const std::vector<finders::Backup>& backups) {
  json::Value rows = json::Value::array();
  for (size_t i = 0; i < backups.size(); ++i) {
    const finders::Backup& b = backups[i];
    json::Value row = {
        {"number", i + 1}, {"path", b.Item.Path}, {"bytes", b.Item.Bytes}, {"device", b.Device}, {"model", b.Model}};
    // The key is left out when the date is unknown, so readers of the JSON must treat it as
    // optional.
    if (b.LastBackup) row["last_backup"] = timefmt::RFC3339Nano(*b.LastBackup);
    row["newest"] = b.Newest;
    row["explain"] = b.Item.Explain;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

Status runBackups(Command& c, const CleanupFlags& flags, const std::string& pick) {
  // Picks and flags are checked before the environment is loaded and the search starts, so a bad
  // number or flag combination fails early.
  PickList picks = KIRV_TRY(foundPicks(c, pick));
  KIRV_TRY(checkFoundFlags(c, flags, picks));
  env::Env e = KIRV_TRY(loadEnv(c));
  // Given picks skip the review screen, since the choice has already been made on the command
  // line.
  if (!picks && useReview(c, flags))
    return runToolReview(c, e, "backups", [e](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
      return KIRV_TRY(planBackups(ctx, e)).plan;
    });
  BackupsPlan planned = KIRV_TRY(planBackups(c.Ctx(), e));
  // The paths are copied out before the next step moves the vector away; in the other order this
  // list would be empty.
  std::vector<std::string> paths;
  for (const finders::Backup& b : planned.backups) paths.push_back(b.Item.Path);
  auto backups = std::make_shared<std::vector<finders::Backup>>(std::move(planned.backups));
  json::Value data = foundList(backupRows(*backups), planned.plan);
  return runFound(
      c, "backups", e, planned.plan, paths, picks, flags,
      [backups, &h = e.Sys()](Writer& w) { writeBackups(h, w, *backups); }, data);
}

}  // namespace

std::unique_ptr<Command> newBackupsCmd() {
  struct State {
    CleanupFlags flags;
    std::string pick;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "backups";
  c->Short = "List iPhone and iPad backups and remove the ones you pick";
  c->Long =
      "Lists the iPhone and iPad backups in\n"
      "~/Library/Application Support/MobileSync/Backup, newest first, with the\n"
      "device, model, date of the last backup and size.\n\n"
      "Reading them needs Full Disk Access for your terminal app; \"kirv doctor\"\n"
      "shows how. Nothing is chosen for you: a backup cannot be made again once the\n"
      "phone has changed, and the newest backup of a device may be the only copy of\n"
      "that iPhone. Pick numbers from the list with --pick, e.g. --pick 2 or\n"
      "--pick 2-3; Kirv then asks before it moves them to quarantine.";
  c->ArgRule = cmdline::NoArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().String(&st->pick, "pick", "", "", "move these numbers from the list, e.g. 2 or 2-3");
  // The lambda shares ownership of the state, which keeps the addresses registered with the flags
  // valid for as long as the command can run.
  c->Run = [st](Command& self, const Args&) -> Status {
    return finish(self, "backups", runBackups(self, st->flags, st->pick));
  };
  return c;
}

}  // namespace kirv::cli
