// kirv explain: what fills "System Data", measured part by part, with the
// official way to reclaim each part, and how the disk's used space adds up.
// It only reads and never runs the commands it shows.
#include "base/text.hpp"
#include "cli/detail.hpp"
#include "output/output.hpp"
#include "trends/trends.hpp"

namespace kirv::cli {

// A variable, so another measurement can be put in its place; runExplain calls whatever it holds.
// It must not be empty, because calling an empty std::function throws.
std::function<explain::Breakdown(const Context&, const env::Env&)> explainRows = explain::Explain;

// Builds the JSON form of the report. A negative size means "not measured": it is counted, not
// added. Rows of 5000, -1 and 3000 give measured_bytes 8000 and unmeasured 1, while a row of 0
// counts as measured.
json::Value explainData(const std::vector<explain::Row>& rows, const explain::Reconciliation& rc) {
  json::Value list = json::Value::array();
  int64_t measured = 0, unmeasured = 0;
  for (const explain::Row& r : rows) {
    list.push_back(explain::ToJSON(r));
    if (r.Bytes >= 0) {
      measured += r.Bytes;
    } else {
      unmeasured++;
    }
  }
  return {{"rows", std::move(list)},
          {"measured_bytes", measured},
          {"unmeasured", unmeasured},
          {"reconcile", explain::ToJSON(rc)}};
}

// Writes how used space splits into home folder, measured system parts and the rest. Negative
// HomeBytes or RestBytes mean unknown and get words in place of a number. The text is gathered in
// s and written in one go at the end.
void writeReconcile(const env::Host& h, Writer& w, const explain::Reconciliation& rc, Time now) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  std::string s = "\n" + st.Bold("How this adds up") + "\n";
  // Both helpers append to s, so the order of the calls is the order on screen. Rows are indented
  // by 2 and their notes by 4, which places each note under its row.
  auto row = [&s](std::string_view label, std::string_view value) { s += output::Row(2, label, value) + "\n"; };
  auto note = [&s, &st](std::string_view text) { s += output::Wrapped(st, 4, text); };
  row("Used on disk", output::Bytes(rc.UsedBytes));
  note(
      fmt::format("Of {}, as the disk reports it. This counts purgeable space as used, so it can be higher than "
                  "System Settings says (estimate).",
                  output::Bytes(rc.TotalBytes)));
  if (rc.HomeBytes < 0) {
    row("Your home folder", "not measured");
    note("Run `kirv diff --record` to measure it (a read-only walk, about a minute).");
  } else {
    row("Your home folder", output::Bytes(rc.HomeBytes));
    // "just now" reads as it is, not "just now ago".
    std::string age = ageText(now - rc.HomeTaken.value_or(now));
    if (age != "just now") age += " ago";
    note("Measured " + age + " by `kirv diff --record`. It counts only what Kirv may read.");
    if (!rc.HomeUnmeasured.empty()) {
      std::string names;
      for (const std::string& n : rc.HomeUnmeasured) names += (names.empty() ? "" : ", ") + n;
      note("Not counted, because they did not answer in time or could not be read: " + names + ".");
    }
  }
  row("System Data parts Kirv measured", output::Bytes(rc.SystemBytes));
  // The note names how many parts are missing, since the sum above leaves them out and is only a
  // lower bound.
  if (rc.SystemUnmeasured > 0) {
    note(fmt::format("Spotlight, system assets, swap and the sleep image: at least this much, {} not measured.",
                     rc.SystemUnmeasured));
  } else {
    note("Spotlight, system assets, swap and the sleep image: at least this much.");
  }
  if (rc.RestBytes < 0) {
    row("The rest", "not known");
  } else {
    row("The rest (estimate)", output::Bytes(rc.RestBytes));
  }
  note(
      "Everything else: apps in /Applications and tools like Homebrew, macOS itself and its update snapshots, other "
      "users, purgeable space, and folders Kirv could not read or measure. `kirv analyze /` shows the parts Kirv can "
      "read.");
  if (!rc.Note.empty()) note(rc.Note);
  w.Put(s);
}

// Prints one block per row: title and size, why it could not be measured, explanation, advice and
// the command to run. Totals follow the same rule as explainData, so the two outputs agree.
void printExplain(const env::Host& h, Writer& w, const std::vector<explain::Row>& rows,
                  const explain::Reconciliation& rc, Time now) {
  output::Style st = output::NewStyle(w, h.Getenv);
  w.Put(st.Bold("What fills \"System Data\"") + "\n");
  int64_t measured = 0, unmeasured = 0;
  for (const explain::Row& r : rows) {
    if (r.Bytes >= 0) {
      measured += r.Bytes;
    } else {
      unmeasured++;
    }
    // The size ends in column 80, at least two blanks after the title.
    const std::string size = r.Bytes < 0 ? "not measured" : output::Bytes(r.Bytes);
    const int sizeWidth = static_cast<int>(text::RuneCount(size));
    // Leaves room for the size and two blanks. A size 6 characters wide allows a title of 72, and
    // 80 - 6 - 72 leaves a gap of 2; "not measured" takes 12 and allows 66. Widths count
    // characters, not bytes, so accented titles still line up.
    const std::string title = output::Truncate(text::Printable(r.Title), 78 - sizeWidth);
    const long gap = output::Width - sizeWidth - static_cast<long>(text::RuneCount(title));
    // The minimum of 2 also keeps a negative gap from turning into a huge size_t.
    w.Put("\n" + st.Bold(title) + std::string(static_cast<size_t>(std::max(gap, 2L)), ' ') + size + "\n");
    if (!r.Unmeasured.empty()) w.Put("  " + st.Dim("Why: " + text::Printable(r.Unmeasured) + ".") + "\n");
    (void)output::WrapIndent(w, "  ", r.Explain);
    (void)output::WrapIndent(w, "  ", "What to do: " + r.Action);
    if (!r.Command.empty()) {
      std::string line = (r.NeedsAdmin ? "$ sudo " : "$ ") + output::ShellCommand(r.Command);
      w.Put("    " + st.Bold(line) + "\n");
      if (r.NeedsAdmin) w.Put("    " + st.Dim("(needs admin rights)") + "\n");
    }
  }
  std::string total = "\n" + st.Bold("Measured total:") + " " + output::Bytes(measured) + " at least";
  if (unmeasured > 0) total += fmt::format(" ({} not measured)", unmeasured);
  // Has no line break of its own; the text from writeReconcile starts with one.
  w.Put(total);
  writeReconcile(h, w, rc, now);
  w.Put("\nKirv never runs these.\n");
}

// Measures the parts, reads the disk's totals and the newest home snapshot, then reconciles them
// into one report. Failing to measure or to read the disk ends the command; a failing snapshot
// does not.
Status runExplain(Command& c, const Args&) {
  env::Env e = KIRV_TRY(loadEnv(c));
  auto reporter = newProgress(c);
  reporter->Status("explain", "Measuring System Data (a folder can take up to 20 seconds)\u2026");
  explain::Breakdown b = explainRows(c.Ctx(), e);
  // Ends the progress display before an error or the report is printed.
  reporter->Done();
  if (b.Err) return Fail(*b.Err);
  VolumeSpace vs = KIRV_TRY(diskUsage(e.Sys(), e.Home));
  std::optional<trends::Snapshot> snap;
  if (auto newest = trends::Newest(e); newest) {
    snap = std::move(*newest);
  } else {
    // The report is still useful without the home figure, so this is a warning on stderr and snap
    // stays empty. Standard output, which may be JSON, is not disturbed.
    c.ErrOut().Put(fmt::format("kirv: not using the home folder snapshot: {}\n", newest.error().Message()));
  }
  // Read once and used for both reconciling and the printed age, so the two cannot differ.
  const Time now = e.Sys().Now();
  // Used space is total minus free: 500 GB with 120 GB free gives 380 GB to account for.
  explain::Reconciliation rc = explain::Reconcile(b.Rows, vs.total, vs.total - vs.free, snap, now);
  if (wantJSON(c)) return printData(c, "explain", explainData(b.Rows, rc));
  printExplain(e.Sys(), c.Out(), b.Rows, rc, now);
  return Ok();
}

std::unique_ptr<Command> newExplainCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "explain";
  c->Short = "Break down System Data and how to reclaim each part";
  c->Long =
      "Break down what fills \"System Data\" and show the official way to reclaim each part.\n\n"
      "Explain only reads. It shows commands but never runs them.";
  c->ArgRule = cmdline::NoArgs();
  c->Run = [](Command& self, const Args& args) -> Status { return finish(self, "explain", runExplain(self, args)); };
  return c;
}

}  // namespace kirv::cli
