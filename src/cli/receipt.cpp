// The receipt after an apply: what moved or was deleted for good, how long
// the quarantine keeps it and how to free or undo it, the free space now,
// the official commands that ran, and what was skipped or failed.
#include <time.h>

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/applypath.hpp"

namespace kirv::cli {

// Reports the space available to the user as free. Both figures become signed 64-bit values, so
// callers can add a run's bytes to them directly.
Result<VolumeSpace> diskUsage(const env::Host& h, const std::string& path) {
  auto got = h.DiskSpace(path);
  if (!got) return Fail(got.error().Wrap("read disk space"));
  return VolumeSpace{static_cast<int64_t>(got->Total), static_cast<int64_t>(got->Available)};
}

// freeAfterEmptyBytes also selects the sentence. newRunSpace fills it only for a quarantine run;
// after a permanent deletion it stays 0 and the text gives the bytes freed instead.
std::string RunSpace::text(std::string_view runID) const {
  if (freeAfterEmptyBytes <= 0)
    return fmt::format("Free space now {}; this run freed about {}.", output::Bytes(freeBytes),
                       output::Bytes(freedBytes));
  return fmt::format("Free space now {}; after `kirv quarantine empty {}`: about {}.", output::Bytes(freeBytes), runID,
                     output::Bytes(freeAfterEmptyBytes));
}

// A zero in either of the two later fields means it doesn't apply, so its key is left out. Readers
// must treat both keys as optional; free_bytes is always there.
json::Value toJSON(const RunSpace& s) {
  json::Value v = json::Value::object();
  v["free_bytes"] = s.freeBytes;
  if (s.freeAfterEmptyBytes != 0) v["free_after_empty_bytes"] = s.freeAfterEmptyBytes;
  if (s.freedBytes != 0) v["freed_bytes"] = s.freedBytes;
  return v;
}

// There are three outcomes: an error when the disk can't be read, an empty optional when the run
// moved nothing, or the filled figures. Space is measured at the home folder, after the apply has
// finished.
Result<std::optional<RunSpace>> newRunSpace(const env::Env& e, const engine::ApplyResult& r, bool deleted) {
  if (r.Moved.empty()) return std::optional<RunSpace>();
  VolumeSpace vs = KIRV_TRY(diskUsage(e.Sys(), e.Home));
  RunSpace s;
  s.freeBytes = vs.free;
  // Quarantined items still take up disk space, so their bytes are added to today's free space to
  // foresee the result of emptying: 50 GB free and 2 GB moved gives about 52 GB. After a permanent
  // deletion the free figure already includes the gain, and adding it again would count it twice.
  if (deleted)
    s.freedBytes = r.Freed;
  else
    s.freeAfterEmptyBytes = vs.free + r.Bytes;
  return std::optional<RunSpace>(s);
}

Time expiresAfter(Time start, const config::Config& cfg) { return start + cfg.MaxAge; }

std::string ageText(Duration d) {
  using namespace std::chrono;
  // The limits are tested in rising order and the casts cut off the remainder: 59 seconds is "just
  // now", 90 minutes is "1 h", 47 h 59 min is "47 h" and 71 hours is "2 days". Days start at 48
  // hours, so the plural always fits. A negative age, possible when the clock was set back, also
  // reads "just now".
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return fmt::format("{} min", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{} h", duration_cast<hours>(d).count());
  return fmt::format("{} days", duration_cast<hours>(d).count() / 24);
}

// "Fri 9 Jan" in the local zone.
std::string shortDate(Time t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // localtime_r writes into the local struct, where localtime would use a buffer shared by the
  // whole process.
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{} {} {}", days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12]);
}

namespace {

// Whole seconds (halves away from zero) as hours, minutes and seconds with
// leading zero units left out: 0s, 45s, 2m5s, 1h0m3s.
std::string wholeSeconds(Duration d) {
  // Rounding comes before the split into units, so 59.6 seconds becomes 60 and prints as "1m0s",
  // never as "60s".
  double secs = std::round(std::chrono::duration<double>(d).count());
  int64_t s = static_cast<int64_t>(secs);
  // The sign is taken off first, because division and remainder of a negative number would put a
  // minus on several units. Minus 65 seconds prints as "-1m5s".
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  // For 3723 seconds: 3723 / 3600 is 1 hour, 3723 / 60 is 62 and 62 % 60 leaves 2 minutes, and
  // 3723 % 60 leaves 3 seconds, so "1h2m3s".
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// How many lines from the end of a failed command's output are considered for the receipt.
constexpr size_t maxOutputLines = 6;

}  // namespace

void writeCommandResults(Writer& w, const output::Style& st, const std::vector<engine::CommandResult>& results,
                         bool gap) {
  if (results.empty()) return;
  w.Put((gap ? "\n" : "") +
        st.Bold(fmt::format("Ran {} (not undoable)", output::Plural(static_cast<int64_t>(results.size()), "command"))) +
        "\n");
  for (const engine::CommandResult& r : results) {
    w.Put(output::Row(2, output::ShellCommand(r.Item->Command), wholeSeconds(r.Duration)) + "\n");
    std::string status;
    // An error takes precedence over the exit code, so the code is printed only when there is no
    // error to report.
    if (r.Err)
      status = "failed: " + text::Printable(r.Err->Message());
    else if (r.ExitCode != 0)
      status = fmt::format("failed (exit code {})", r.ExitCode);
    else
      status = fmt::format("done (exit code {})", r.ExitCode);
    w.Put("    " + status + "\n");
    if (!r.Failed()) continue;
    // Newlines at the end are removed before splitting. Left in, they would become empty lines
    // that use up places in the short tail shown below.
    std::string out = r.Output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::vector<std::string> lines = text::Split(out, "\n");
    size_t from = lines.size() > maxOutputLines ? lines.size() - maxOutputLines : 0;
    for (size_t i = from; i < lines.size(); ++i) {
      std::string line = lines[i];
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (line.empty()) continue;
      w.Put("      " + st.Dim(text::Printable(line)) + "\n");
    }
  }
}

void writeResult(Writer& w, const env::Env& e, const engine::ApplyResult& r, const config::Config& cfg, Time start,
                 bool deleted, bool verbose) {
  std::string_view home = e.Home;
  output::Style st = output::ReportStyle(w, e.Sys().Getenv);
  // A run that only ran commands skips the "Nothing was moved" text, and its command section
  // starts without a blank line.
  bool onlyCommands = r.Moved.empty() && !r.Commands.empty();
  int64_t moved = static_cast<int64_t>(r.Moved.size());
  if (!onlyCommands) {
    std::string out;
    if (r.Moved.empty()) {
      out = "Nothing was moved.\n";
    } else if (deleted) {
      out = fmt::format("Deleted {} ({}) for good. There is no undo.\n", output::Plural(moved, "item"),
                        output::Bytes(r.Bytes));
    } else {
      std::string run = text::Printable(r.RunID);
      out = fmt::format("Moved {} ({}) to quarantine, run {}.\n", output::Plural(moved, "item"), output::Bytes(r.Bytes),
                        run);
      out += fmt::format("The space is not free yet: these items stay in quarantine until at least {}.\n",
                         shortDate(expiresAfter(start, cfg)));
      out += fmt::format("After that, a later kirv clean deletes them (sooner if the quarantine passes {}).\n",
                         output::Bytes(cfg.MaxBytes));
      out += fmt::format("To free the space now: `kirv quarantine empty {}`\n", run);
      out += fmt::format("Undo: `kirv undo {}`\n", run);
    }
    w.Put(out);
  }
  // r.Freed is read in two ways. After a permanent deletion it is this run's own gain, which
  // newRunSpace reports, so only a quarantine run may attribute it to older, expired runs.
  if (!deleted && r.Freed > 0)
    w.Put(fmt::format("Also deleted {} from older runs whose quarantine had expired.\n", output::Bytes(r.Freed)));

  // By now the changes are made, so failing to read the disk costs only this line and the rest of
  // the receipt still follows. A successful but empty result prints nothing.
  auto space = newRunSpace(e, r, deleted);
  if (!space)
    w.Put("Free space could not be read: " + text::Printable(space.error().Message()) + "\n");
  else if (*space)
    w.Put((*space)->text(text::Printable(r.RunID)) + "\n");

  writeCommandResults(w, st, r.Commands, !onlyCommands);

  writeSkips(w, st, home, "Skipped while applying", r.Skipped, nullptr, verbose);

  std::vector<const engine::Failure*> failed;
  for (const engine::Failure& f : r.Failed) {
    bool shownAbove = false;
    // A failed command that has an entry in r.Commands was already shown with its status and
    // output, so it is matched by item ID and left out here. One without an entry there is listed
    // only in this section.
    if (f.Item->Action == rules::kOfficialCommand)
      for (const engine::CommandResult& c : r.Commands) shownAbove = shownAbove || c.Item->ID == f.Item->ID;
    if (!shownAbove) failed.push_back(&f);
  }
  if (!failed.empty()) {
    w.Put("\n" + st.Bold(fmt::format("Failed ({})", failed.size())) + "\n");
    for (const engine::Failure* f : failed) {
      std::string what = f->Item->Action == rules::kOfficialCommand
                             ? text::Printable(output::ShellCommand(f->Item->Command))
                             : output::ShownPath(home, f->Item->Path);
      w.Put("  " + what + " " + st.Dim("(" + text::Printable(failureText(r.RunID, f->Err)) + ")") + "\n");
    }
  }
  writeClones(e.Sys(), w, home, r, verbose);
}

}  // namespace kirv::cli
