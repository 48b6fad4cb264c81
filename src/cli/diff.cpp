// kirv diff: which folders of the home folder grew or shrank most between
// two daily size snapshots, and with --record today's snapshot first. It
// only reads, apart from the snapshot file that --record writes.
#include <charconv>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "output/output.hpp"
#include "trends/trends.hpp"

namespace kirv::cli {

namespace {

// The growing and the shrinking folders shown.
constexpr int maxChanges = 10;

// Each refusal in parseSince uses this message and quotes the text as typed, so the user sees the
// whole value and not the part left after stripping.
Error sinceErr(std::string_view text) {
  return usageErr(Error::Newf("--since must be a number of days or weeks such as 7d or 2w, not {}", text::Quote(text)));
}

}  // namespace

// Strips the unit, reads the number, checks its range and only then converts weeks. For 2w the
// number is 2 and the result 14; a bare 7 is refused because the unit is required.
Result<int> parseSince(std::string_view text) {
  std::string_view n = text;
  if (text::HasSuffix(n, "d")) n.remove_suffix(1);
  if (text::HasSuffix(n, "w")) n.remove_suffix(1);
  if (!text::HasSuffix(text, "d") && !text::HasSuffix(text, "w")) return Fail(sinceErr(text));
  // A decimal whole number as Go's Atoi reads it: an optional sign, digits.
  std::string_view digits = n;
  // The sign is removed only from this copy, since from_chars does not accept a plus. The other
  // view keeps it for the test for a minus below, and that test can read the first character
  // because digits is known not to be empty.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return Fail(sinceErr(text));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Catches numbers too large for 64 bits, which pass the digit check but make from_chars report a
  // range error.
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(sinceErr(text));
  if (n[0] == '-') v = -v;
  // The limit applies to the number as typed, before weeks are converted. The largest result is
  // therefore 3650 weeks, 25550 days, which fits an int. Negative numbers and zero end here as
  // well.
  if (v < 1 || v > 3650) return Fail(sinceErr(text));
  if (text::HasSuffix(text, "w")) v *= 7;
  return static_cast<int>(v);
}

std::string signedBytes(int64_t n) {
  if (n >= 0) return "+" + output::Bytes(n);
  // The most negative count has no positive twin; one byte less reads the same.
  return "-" + output::Bytes(n == INT64_MIN ? INT64_MAX : -n);
}

// Expects the days newest first, so front is the newest and back the oldest. The text is used both
// on the terminal and as the JSON hint.
std::string notEnoughText(const std::vector<std::string>& days, int since) {
  std::string s;
  if (!days.empty()) {
    s = fmt::format("You have {}, from {} to {}. None is at least {} days older than the newest.\n",
                    output::Plural(static_cast<int64_t>(days.size()), "snapshot"), days.back(), days.front(), since);
  } else {
    s = fmt::format("No size snapshots yet. Diff needs two, at least {} days apart.\n", since);
  }
  s += "  Take one now:   kirv diff --record\n"
       "  Take another in a few days, then run: kirv diff\n"
       "  Or let Kirv take one a day in the background: kirv alerts on";
  // With two or more snapshots a shorter period may already work, so the widest possible one is
  // worked out. Both days are read as midnight UTC, which makes the difference whole days:
  // snapshots three days apart give 72 hours, so 3.
  if (days.size() >= 2) {
    auto newest = timefmt::ParseRFC3339(days.front() + "T00:00:00Z");
    auto oldest = timefmt::ParseRFC3339(days.back() + "T00:00:00Z");
    if (newest && oldest) {
      int64_t span = std::chrono::duration_cast<std::chrono::hours>(*newest - *oldest).count() / 24;
      // Zero would be refused by parseSince, and a span not below the requested one would be no
      // new advice. If a date cannot be parsed, the suggestion is just left out.
      if (span > 0 && span < since) s += fmt::format("\n  To compare what you have: kirv diff --since {}d", span);
    }
  }
  return s;
}

// Collects the whole report in one string and writes it once at the end. The explanation of
// "about" depends on what the two sections found, so it has to come after them.
void writeDiff(const env::Host& h, Writer& w, std::string_view home, const trends::Diff& d) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  std::string s = st.Bold(fmt::format("Compared {} with {}", d.Newer, d.Older)) + "\n";
  s += output::Row(2, "Your home folder",
                   fmt::format("{}, was {} ({})", output::Bytes(d.HomeAfter), output::Bytes(d.HomeBefore),
                               signedBytes(d.HomeAfter - d.HomeBefore))) +
       "\n";
  // The names come from the file system, so each goes through Printable before it reaches the
  // terminal.
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& x : v) out += (out.empty() ? "" : ", ") + text::Printable(x);
    return out;
  };
  if (!d.Unmeasured.empty()) s += "  Not compared, because a snapshot left them out: " + joined(d.Unmeasured) + "\n";
  if (!d.Unreadable.empty())
    s += "  Not compared, because what Kirv could read there changed (Full Disk Access?): " + joined(d.Unreadable) +
         "\n";
  bool approx = false;
  // Captures by reference because it appends to the report and sets approx for the note below.
  // Rows keep the order in which the changes are passed in.
  auto section = [&](std::string_view title, std::string_view none, const std::vector<trends::Change>& changes) {
    s += "\n" + st.Bold(title) + "\n";
    if (changes.empty()) s += std::string(none) + "\n";
    for (const trends::Change& c : changes) {
      std::string right = signedBytes(c.Delta);
      if (c.Approx) {
        right = "about " + right;
        approx = true;
      }
      right += "  now " + output::Bytes(c.After);
      std::string left = output::Tilde(home, std::string(home) + "/" + c.Path);
      // Both texts share 74 characters, counted in runes and not bytes so that accented names are
      // measured properly. If the right side takes 20, the path gets 54.
      const long room = 74 - static_cast<long>(text::RuneCount(right));
      if (static_cast<long>(text::RuneCount(left)) > room) {
        // Too long a path loses its beginning, because the end names the folder that changed. With
        // 54 characters of room, the ellipsis and the last 53 are kept.
        std::u32string r = text::Runes(left);
        // A very long right side would make this negative, and the conversion to size_t would turn
        // that into a huge number, so it stops at 0.
        const size_t keep = static_cast<size_t>(std::max(73 - static_cast<long>(text::RuneCount(right)), 0L));
        left = "\u2026" + text::FromRunes(std::u32string_view(r).substr(r.size() - std::min(keep, r.size())));
      }
      s += output::Row(2, left, right) + "\n";
    }
  };
  section("Biggest growth", "  Nothing grew by 10 MB or more.", d.Growth);
  section("Biggest shrink", "  Nothing shrank by 10 MB or more.", d.Shrink);
  s += "\n";
  if (approx)
    s += output::Wrapped(st, 0,
                         "\"about\": the folder was under 100 MB in one of the two snapshots, so the change is an "
                         "estimate.");
  s += output::Wrapped(st, 0, "Only folders of 100 MB or more are measured. Sizes are what the disk really uses.");
  w.Put(s);
}

namespace {

// Optionally records a snapshot, then lists the stored days and compares two of them. The JSON
// data is filled along the way, so a run with too few snapshots still succeeds and reports its
// count and a hint.
Status runDiff(Command& c, std::string_view sinceText, bool record) {
  // Parsed before anything else, so a mistyped period fails at once and not after a walk of about
  // a minute.
  const int since = KIRV_TRY(parseSince(sinceText));
  env::Env e = KIRV_TRY(loadEnv(c));
  Writer& out = humanOut(c);
  json::Value data = {{"since_days", since}, {"snapshots", 0}};
  std::optional<trends::Snapshot> recorded;
  if (record) {
    auto reporter = newProgress(c);
    reporter->Status("scan", "Measuring ~ (about a minute)\u2026");
    auto got = trends::Record(c.Ctx(), e, e.Sys().Now(),
                              [reporter](const walk::Event& ev) { reporter->Scan(ev.Path, ev.Files, ev.Bytes); });
    // Closes the progress display before either error is checked, so the error message does not
    // meet an open one.
    reporter->Done();
    if (!got) return Fail(got.error());
    // Measuring and saving can fail separately. Sizes that were measured but not saved end the
    // command here, before the message that says they were saved.
    if (!got->Saved) return Fail(got->Saved.error());
    const trends::Snapshot& snap = got->Snap;
    out.Put(fmt::format("Saved the sizes of {}: your home folder is {}, with {} of 100 MB or more.\n", snap.Date,
                        output::Bytes(snap.HomeBytes),
                        output::Plural(static_cast<int64_t>(snap.Folders.size()), "folder")));
    if (!snap.Unmeasured.empty()) {
      std::string parts;
      for (const std::string& u : snap.Unmeasured) parts += (parts.empty() ? "" : ", ") + text::Printable(u);
      out.Put(fmt::format(
          "Left out because they did not answer in time or could not be read at all: {}. A stuck iCloud Drive "
          "folder often causes this.\n",
          parts));
    }
    out.Put("\n");
    // Moves the snapshot out for the JSON. snap refers to the same object, so its last use must
    // stay above this line.
    recorded = std::move(got->Snap);
  }
  // Read after the recording step, so that a snapshot just saved can count toward the days listed.
  std::vector<std::string> days = KIRV_TRY(trends::Dates(e));
  data["snapshots"] = static_cast<int64_t>(days.size());
  if (recorded) data["recorded"] = trends::ToJSON(*recorded);
  auto diff = trends::Changes(e, since, maxChanges);
  // No snapshots, or none old enough, is a normal state that leads to the hint below. Other errors
  // end the command.
  if (!diff && !diff.error().Is(trends::ErrNoSnapshots) && !diff.error().Is(trends::ErrTooRecent))
    return Fail(diff.error());
  if (diff) {
    writeDiff(e.Sys(), out, e.Home, *diff);
    data["diff"] = trends::ToJSON(*diff);
  } else {
    std::string hint = notEnoughText(days, since);
    out.Put(hint + "\n");
    data["hint"] = hint;
  }
  return printData(c, "diff", std::move(data));
}

}  // namespace

std::unique_ptr<Command> newDiffCmd() {
  struct State {
    std::string since;
    bool record = false;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "diff [--since 7d]";
  c->Short = "Show which folders grew the most since an earlier day";
  c->Long =
      "Show which folders grew or shrank between two size snapshots.\n\n"
      "A snapshot is the size of your home folder and of every folder in it that\n"
      "uses 100 MB or more, saved once a day in ~/.kirv/trends. Diff compares the\n"
      "newest snapshot with the newest one that is at least --since older, and lists\n"
      "the folders that changed most. A folder is listed once, at the deepest level\n"
      "that explains the change.\n\n"
      "Take snapshots with \"kirv diff --record\" (a read-only walk of your home\n"
      "folder that writes only the snapshot file), or turn on \"kirv alerts on\" and\n"
      "the background agent takes one a day. Snapshots are small and are kept.";
  c->ArgRule = cmdline::NoArgs();
  // The default goes through the same parser as typed text, so it has to stay a valid period.
  c->Flags().String(&st->since, "since", "", "7d", "how far back to compare: 7d, 30d, 2w");
  c->Flags().Bool(&st->record, "record", "", false, "walk the home folder now and save today's snapshot");
  c->Run = [st](Command& self, const Args&) -> Status {
    return finish(self, "diff", runDiff(self, st->since, st->record));
  };
  return c;
}

}  // namespace kirv::cli
