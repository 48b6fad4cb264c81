// The one way every cleaning command goes from a plan to a change: the plan
// table, one question, the engine's apply and the receipt, or, with --plan,
// the plan written to a file and nothing changed. Also the one decision,
// shared by every cleaning command, between the review screen and the plain
// path.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "fsop/fsop.hpp"
#include "platform/platform.hpp"
#include "safefile/safefile.hpp"

namespace kirv::cli {

json::Value toJSON(const PlanSummary& s) {
  return json::Value{{"selected_items", s.selectedItems},
                     {"selected_bytes", s.selectedBytes},
                     {"not_selected_items", s.notSelectedItems},
                     {"skipped", s.skipped},
                     {"commands", s.commands}};
}

namespace {

// The run data into a json Tree or Stream; the keys of extra follow.
template <typename Sink>
void emit(Sink& s, const RunData& d, const json::Value& extra) {
  auto put = [&s](std::string_view key, json::Value v) {
    s.Key(key);
    s.Put(std::move(v));
  };
  s.BeginObject();
  if (!d.planFile.empty()) put("plan_file", d.planFile);
  put("summary", toJSON(d.summary));
  if (d.result) {
    s.Key("result");
    engine::Write(s, *d.result);
  }
  if (d.expiresAfter) put("expires_after", timefmt::RFC3339Nano(*d.expiresAfter));
  if (d.deleted) put("deleted", true);
  if (d.cancelled) put("cancelled", true);
  if (!d.notes.empty()) put("notes", d.notes);
  if (!d.admin.empty()) {
    json::Value admin = json::Value::array();
    for (const optimize::AdminAction& a : d.admin) admin.push_back(optimize::ToJSON(a));
    put("admin", std::move(admin));
  }
  if (d.space) put("space", toJSON(*d.space));
  for (const auto& [key, value] : extra.items()) put(key, value);
  s.EndObject();
}

}  // namespace

json::Value toJSON(const RunData& d) {
  json::Tree t;
  emit(t, d, json::Value::object());
  return t.Take();
}

Status printRunData(Command& c, std::string_view name, const RunData& d, const json::Value& extra) {
  if (!wantJSON(c)) return {};
  return output::JSONStream(c.Out(), name, [&](json::Stream& s) { emit(s, d, extra); });
}

PlanSummary summarize(const plan::Plan& p) {
  PlanSummary s;
  for (const plan::Item& it : p.Items) {
    if (!it.Selected) {
      ++s.notSelectedItems;
    } else if (it.Action == rules::kOfficialCommand) {
      ++s.commands;
    } else {
      ++s.selectedItems;
      s.selectedBytes += it.Bytes;
    }
  }
  s.skipped = static_cast<int64_t>(p.Skipped.size());
  return s;
}

std::vector<plan::Item> selectedCommands(const plan::Plan& p) {
  std::vector<plan::Item> out;
  for (const plan::Item& it : p.Items)
    if (it.Selected && it.Action == rules::kOfficialCommand) out.push_back(it);
  return out;
}

Result<CommandFilter> knownCommands(const env::Env& e) {
  // Quietly: a refused rule bundle was already reported by the command that
  // loaded the rules for its scan.
  rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
  auto cleaners = std::make_shared<std::vector<rules::Rule>>(KIRV_TRY(rules::Load(active.Cleaners)));
  return CommandFilter([e, cleaners](const plan::Item& it) { return engine::WouldRun(e, it, *cleaners); });
}

namespace {

constexpr std::string_view ellipsis = "\u2026";

// How a file name the user typed is shown in a command to paste: quoted
// where a shell would split or expand it, and never read as a flag.
std::string pastable(const std::string& file) {
  std::string f = file;
  if (f.starts_with("-")) f = "./" + f;
  return text::Printable(output::ShellCommand({f}));
}

// The first bytes of every plan Kirv writes (plan::Write: two-space
// indentation, schema_version first, kind next).
constexpr std::string_view writtenHead = "{\n  \"schema_version\": 1,\n  \"kind\": \"";
// A plan file larger than this is not believed to be one.
constexpr int64_t planLimit = int64_t{1} << 30;

// A reader that ends in an error once it has given limit bytes.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return Fail(Error::New("longer than any plan"));
    size_t got = KIRV_TRY(r_.Read(buf, std::min<size_t>(n, static_cast<size_t>(left_))));
    left_ -= static_cast<int64_t>(got);
    return got;
  }

 private:
  Reader& r_;
  int64_t left_;
};

// What a file found to read as a plan looked like, so that the second look
// of one command (before its search and again before writing) does not read
// it again while it is unchanged.
struct PlanStamp {
  std::string path;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const PlanStamp&) const = default;
};
PlanStamp stampOf(const std::string& abs, const platform::FileInfo& fi) {
  return {abs, fi.Dev, fi.Ino, fi.Size, fi.MtimeNs, fi.CtimeNs};
}
std::mutex knownPlanMu;
std::optional<PlanStamp> knownPlan;

// Whether the regular file at abs, which looked like at, is a plan. Only a
// plan file may be replaced by --plan: anything else there is somebody's
// document. The first byte that is not JSON white space decides most files
// at once: anything but the start of an object is no plan, so a large video
// is not read through. A file that begins as Kirv writes every plan is one;
// any other object must read as a plan, which is parsed once.
bool isPlanFile(const std::string& abs, const platform::FileInfo& at) {
  {
    std::lock_guard lock(knownPlanMu);
    if (knownPlan && *knownPlan == stampOf(abs, at)) return true;
  }
  auto c = path::CStr(abs);
  if (!c) return false;
  int fd = ::open(*c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  OwnedFd owned(fd);
  auto opened = platform::Fstat(fd);
  if (!opened || !opened->IsRegular()) return false;
  FileReader r(fd);

  std::string head;  // the bytes from the first one that is not blank
  int64_t blanks = 0;
  char buf[1 << 16];
  while (head.size() < writtenHead.size()) {
    Result<size_t> n = r.Read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) break;
    std::string_view got(buf, *n);
    if (head.empty()) {
      size_t first = got.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) {
        blanks += static_cast<int64_t>(got.size());
        if (blanks > planLimit) return false;
        continue;
      }
      if (got[first] != '{') return false;
      blanks += static_cast<int64_t>(first);
      got.remove_prefix(first);
    }
    head.append(got.substr(0, writtenHead.size() - head.size()));
  }
  if (head.empty()) return false;
  if (blanks == 0 && head == writtenHead) return true;

  // Some other object: it is a plan when it reads as one, whole.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  LimitedReader limited(r, planLimit);
  if (!plan::Read(limited)) return false;
  // A file changed within the last second could change again within the
  // same tick of the file system's clock, keeping its size and times: its
  // verdict is not kept.
  if (SystemNow() - FromUnixNano(std::max(opened->MtimeNs, opened->CtimeNs)) > std::chrono::seconds(1)) {
    std::lock_guard lock(knownPlanMu);
    knownPlan = stampOf(abs, *opened);
  }
  return true;
}

}  // namespace

Result<std::string> planTarget(const std::string& file) {
  std::string abs = file;
  if (!path::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno(errno).Wrap("getwd"));
    abs = path::Join({cwd, file});
  }
  abs = path::Clean(abs);

  auto info = platform::Lstat(abs);
  if (info) {
    // Errors keep the name exact (JSON carries it); the stderr line makes it
    // safe to show.
    if (info->IsDir()) return Fail(Error::Newf("{} is a folder; give --plan a file name", file));
    if (info->IsSymlink())
      return Fail(Error::Newf("{} is a symlink; Kirv will not write through it, so give the real file name", file));
    if (!info->IsRegular()) return Fail(Error::Newf("{} is not a regular file; give --plan a file name", file));
    // An empty file holds nothing to lose (mktemp's, for one).
    if (info->Size > 0 && !isPlanFile(abs, *info))
      return Fail(Error::Newf(
          "{} already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name", file));
  } else if (!IsNotExist(info.error())) {
    return Fail(info.error());
  }
  return abs;
}

Status savePlan(Command& c, std::string_view name, const plan::Plan& p, const CleanupFlags& flags) {
  const std::string& file = flags.planFile;
  if (file == "-") return plan::Write(c.Out(), p);
  StringWriter encoded;
  KIRV_TRY(plan::Write(encoded, p));

  // Again, although check looked before the scan: the scan takes a while.
  std::string abs = KIRV_TRY(planTarget(file));
  KIRV_TRY(safefile::Write(path::Dir(abs), abs, encoded.str(), 0600));

  PlanSummary sum = summarize(p);
  std::vector<std::string> parts;
  if (sum.selectedItems > 0 || sum.commands == 0)
    parts.push_back(
        fmt::format("{} ({})", output::Plural(sum.selectedItems, "item"), output::Bytes(sum.selectedBytes)));
  if (sum.commands > 0) parts.push_back(output::Plural(sum.commands, "command"));
  std::string selection = parts.size() == 2 ? parts[0] + " and " + parts[1] : parts[0];

  Writer& out = humanOut(c);
  std::string msg =
      fmt::format("Plan written to {}: {} selected. Nothing was changed.\n", text::Printable(file), selection);
  std::string apply = "kirv apply " + pastable(file);
  if (sum.commands == 0) {
    msg += fmt::format("Apply it with: {}\n", apply);
  } else if (flags.runCommands) {
    msg += fmt::format("Apply it with: {} --run-commands\n", apply);
  } else {
    msg += fmt::format("Apply it with: {}\n", apply);
    msg += fmt::format("Add --run-commands to also run its {}; without it {} only shown.\n",
                       output::Plural(sum.commands, "command"), sum.commands == 1 ? "it is" : "they are");
  }
  out.Put(msg);
  writeNotes(hostOf(c), out, flags.notes);

  RunData data;
  data.planFile = abs;
  data.summary = sum;
  data.notes = flags.notes;
  data.admin = flags.admin;
  return printRunData(c, name, data);
}

Status runPlan(Command& c, std::string_view name, const env::Env& e, const plan::Plan& p, CleanupFlags flags) {
  if (!flags.planFile.empty()) return savePlan(c, name, p, flags);

  config::Config cfg = KIRV_TRY(config::Load(e));
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  CommandFilter known;
  if (std::any_of(p.Items.begin(), p.Items.end(),
                  [](const plan::Item& it) { return it.Action == rules::kOfficialCommand; }))
    known = KIRV_TRY(knownCommands(e));

  Writer& out = humanOut(c);
  writePlanTable(e.Sys(), out, p, why, flags.verbose, flags.runCommands, known, flags.selectedOnly);
  writeNotes(e.Sys(), out, flags.notes);
  writeAdmin(e.Sys(), out, flags.admin);

  PlanSummary sum = summarize(p);
  std::vector<plan::Item> cmds;
  if (flags.runCommands) cmds = selectedCommands(p);

  if (sum.selectedItems == 0 && cmds.empty()) {
    out.Put("\nNothing to move.\n");
    RunData data;
    data.summary = sum;
    data.notes = flags.notes;
    data.admin = flags.admin;
    return printRunData(c, name, data);
  }

  std::string moving =
      fmt::format("{} ({})", output::Plural(sum.selectedItems, "item"), output::Bytes(sum.selectedBytes));
  std::string running = output::Plural(static_cast<int64_t>(cmds.size()), "command");

  if (flags.permanent && sum.selectedItems > 0)
    c.ErrOut().Put(
        "WARNING: --permanent deletes these items for good. There is no undo.\n"
        "Kirv moves them to quarantine and empties it right away.\n");
  if (!cmds.empty()) writeCommandWarning(c.ErrOut(), cmds, sum.selectedItems > 0, flags.runWhy, known);

  if (!flags.yes) {
    out.Put("\n");
    if (sum.selectedItems > 0 && flags.permanent) {
      std::string q = cmds.empty() ? fmt::format("Delete {} for good?", moving)
                                   : fmt::format("Delete {} for good and run {}?", moving, running);
      KIRV_TRY(confirmDelete(c, q));
    } else if (sum.selectedItems > 0) {
      std::string q = cmds.empty() ? fmt::format("Move {} to quarantine?", moving)
                                   : fmt::format("Move {} to quarantine and run {}?", moving, running);
      KIRV_TRY(confirmYes(c, q));
    } else {
      KIRV_TRY(confirmYes(c, fmt::format("Run {}?", running)));
    }
  }

  Time start = e.Sys().Now();
  Result<engine::Applied> applied = applyShown(c, e, p, cfg, flags.permanent, flags.runCommands);
  if (!applied) return Fail(applied.error());
  const engine::ApplyResult& res = applied->Result;
  const std::optional<Error>& stopped = applied->Err;

  bool moved = !res.Moved.empty();
  // Deleted only when the quarantine surely holds nothing of the run any more.
  bool deleted = flags.permanent && !stopped && moved && !fsop::HoldsItems(e, res.RunID).value_or(true);

  RunData data;
  data.summary = sum;
  data.result = &res;
  data.deleted = deleted;
  data.cancelled = c.Ctx().Done();
  data.notes = flags.notes;
  data.admin = flags.admin;
  if (moved && !deleted) data.expiresAfter = expiresAfter(start, cfg);
  if (auto space = newRunSpace(e, res, deleted); space && *space) data.space = **space;

  out.Put("\n");
  writeResult(out, e, res, cfg, start, deleted, flags.verbose);

  return appliedData(c, name, data, json::Value::object(), res, stopped);
}

Result<engine::Applied> applyShown(Command& c, const env::Env& e, const plan::Plan& p, const config::Config& cfg,
                                   bool permanent, bool runCommands) {
  std::shared_ptr<output::Progress> reporter = newProgress(c);
  engine::Options o = engine::DefaultOptions();
  o.Permanent = permanent;
  o.RunCommands = runCommands;
  o.SkipExpire = false;
  o.MaxAge = cfg.MaxAge;
  o.MaxBytes = cfg.MaxBytes;
  o.Now = e.Sys().Now;
  o.Progress = [reporter](int done, int total, const plan::Item& it) { reporter->Apply(done, total, it.Path); };
  o.Command = [reporter](const plan::Item& it) {
    reporter->Status("command", "Running " + output::ShellCommand(it.Command) + std::string(ellipsis));
  };
  Result<engine::Applied> applied = engine::Apply(c.Ctx(), e, p, o);
  reporter->Done();
  return applied;
}

Status appliedData(Command& c, std::string_view name, const RunData& data, const json::Value& extra,
                   const engine::ApplyResult& res, const std::optional<Error>& stopped) {
  if (auto st = printRunData(c, name, data, extra); !st) {
    if (stopped) return Fail(Error::Join({*stopped, st.error()}));
    return st;
  }
  if (stopped) return Fail(reported(*stopped));
  size_t n = res.Skipped.size() + res.Failed.size();
  if (n > 0)
    return Fail(
        reported(partialErr(Error::Newf("{} skipped or failed", output::Plural(static_cast<int64_t>(n), "item")))));
  return {};
}

bool useReview(Command& c, const CleanupFlags& flags) {
  if (wantJSON(c) || !flags.planFile.empty()) return false;
  if (flags.yes || flags.permanent || flags.runCommands) return false;
  const env::Host& h = hostOf(c);
  return !screensOff(h) && isTerminal(h, c.In()) && isTerminal(h, c.Out());
}

Status runReview(Command& c, const env::Env& e, const PlanFunc& planFn) { return runTitledReview(c, e, "", planFn); }

Status runToolReview(Command& c, const env::Env& e, std::string_view toolID, const PlanFunc& planFn) {
  std::string title;
  // The table's row, not toolRows: a command's own title does not depend on
  // which tools a run offers.
  for (const Tool& t : tools)
    if (t.id == toolID) title = toolTitle(t);
  return runTitledReview(c, e, title, planFn);
}

Status runTitledReview(Command& c, const env::Env& e, std::string_view title, const PlanFunc& planFn) {
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  config::Config cfg = KIRV_TRY(config::Load(e));
  tui::Options io = screenOptions(c);
  review::Closed closed;
  if (const ReviewScreen& screen = runSetup(c).Review)
    closed = screen(c.Ctx(), e, cfg, title, planFn, why, io);
  else if (title.empty())
    closed = review::Run(c.Ctx(), e, cfg, planFn, why, io);
  else
    closed = review::RunTitled(c.Ctx(), e, cfg, title, planFn, why, io);
  return finishReview(c.Out(), e, cfg, closed.Outcome, closed.Err);
}

Status finishReview(Writer& w, const env::Env& e, const config::Config& cfg, const ReviewOutcome& out,
                    const std::optional<Error>& err) {
  // The screen cuts a long receipt short with the promise that every line
  // is printed on quitting: this is that printing, so nothing is left out.
  if (out.Result)
    writeResult(w, e, *out.Result, cfg, out.Start, out.Deleted, true);
  else if (!err)
    w.Put("Nothing was changed.\n");
  if (err) return Fail(*err);
  if (out.Cancelled) return Fail(exitError(130, Error::New("cancelled")));
  if (out.Err) return Fail(*out.Err);
  if (!out.Result) return {};
  size_t n = out.Result->Skipped.size() + out.Result->Failed.size();
  if (n > 0)
    return Fail(partialErr(Error::Newf("{} skipped or failed", output::Plural(static_cast<int64_t>(n), "item"))));
  return {};
}

}  // namespace kirv::cli
