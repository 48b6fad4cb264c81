// The bare program: a one-screen summary of the disk, what the active rules
// could give back by risk, what the quarantine holds, what was left alone,
// whether Kirv has Full Disk Access, and what to run next. It scans and
// plans only to count: nothing changes on disk.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "cli/detail.hpp"
#include "doctor/doctor.hpp"
#include "engine/engine.hpp"
#include "mascot/mascot.hpp"
#include "platform/platform.hpp"
#include "scan/scan.hpp"

namespace kirv::cli {

namespace {

// A negative count gives an empty string. Without the clamp, the cast to size_t would turn it into
// an enormous length. The two pad functions depend on this: text wider than its column is left
// whole, never cut.
std::string spaces(long n) { return std::string(static_cast<size_t>(std::max(0L, n)), ' '); }
// Columns are counted in characters, not bytes, so text outside ASCII does not throw off the
// padding.
long chars(std::string_view s) { return static_cast<long>(text::RuneCount(s)); }
std::string padRight(std::string_view s, long width) { return std::string(s) + spaces(width - chars(s)); }
std::string padLeft(std::string_view s, long width) { return spaces(width - chars(s)) + std::string(s); }

using PaintFunc = std::string (output::Style::*)(std::string_view) const;

// A line of the risk table, used by both layouts: the wide one prints wide, the narrow one
// shortText. The texts are views, so they must point to storage that outlives the row, as the
// string literals in riskRows do.
struct RiskRow {
  std::string_view word;
  PaintFunc paint;
  int64_t bytes;
  int64_t items;
  std::string_view wide;
  std::string_view shortText;
};

std::vector<RiskRow> riskRows(const SummaryReclaim& r) {
  return {
      {"SAFE", &output::Style::Green, r.safeBytes, r.safeItems, "Recreated by their applications",
       "recreated by applications"},
      {"MODERATE", &output::Style::Yellow, r.moderateBytes, r.moderateItems, "Review the download or rebuild cost",
       "needs review"},
      {"RISKY", &output::Style::Red, r.riskyBytes, r.riskyItems, "May contain personal data", "not selected"},
  };
}

// Clamped at zero, so a volume that reports more free than total bytes does not show a negative
// amount in use.
int64_t usedOf(const SummaryData& d) { return std::max<int64_t>(0, d.totalBytes - d.freeBytes); }

}  // namespace

// The counts for each risk stay out of the JSON; only the sum in items is given. The bytes are
// split by risk, and selected_bytes is the safe and moderate bytes together.
json::Value toJSON(const SummaryData& d) {
  const SummaryReclaim& r = d.reclaimable;
  return {
      {"free_bytes", d.freeBytes},
      {"total_bytes", d.totalBytes},
      {"reclaimable",
       {{"safe_bytes", r.safeBytes},
        {"moderate_bytes", r.moderateBytes},
        {"selected_bytes", r.selectedBytes},
        {"risky_bytes", r.riskyBytes},
        {"items", r.items}}},
      {"protected_items", d.protectedItems},
      {"in_use_items", d.inUseItems},
      {"full_disk_access", d.fullDiskAccess},
  };
}

namespace {

Result<VolumeSpace> freeSpace(const env::Env& e) {
  auto space = e.Sys().DiskSpace(e.Home);
  if (!space) return Fail(space.error().Wrap("read free space"));
  return VolumeSpace{static_cast<int64_t>(space->Total), static_cast<int64_t>(space->Available)};
}

// Scans with the active cleaners, plans the matches and counts the result. The disk sizes and the
// access flag stay unset here; runSummary fills them in afterwards.
Result<SummaryData> reclaimSummary(Command& c, const env::Env& e) {
  // The summary only counts, so its picture of open files may be taken
  // while the scan runs: lsof is most of its wait. It starts with the first
  // match the scan measures, so that a home with nothing to clean runs no
  // lsof at all.
  std::optional<inuse::Pending> open;
  // The scan's callback can run on several threads at once, so call_once makes sure that only one
  // of them starts the listing of open files. Later calls do nothing.
  std::once_flag opened;
  auto openFiles = [&] { std::call_once(opened, [&] { open.emplace(c.Ctx(), e.Sys()); }); };
  std::vector<rules::Rule> cleaners = KIRV_TRY(loadCleaners(c, e));
  std::shared_ptr<output::Progress> reporter = newProgress(c);
  struct Finisher {
    std::shared_ptr<output::Progress> p;
    ~Finisher() { p->Done(); }
  } done{reporter};
  // The scan's walks report from their own threads; only a walk of a match
  // reports a path, its final total has none.
  std::vector<plan::Item> items = KIRV_TRY(scan::Scan(c.Ctx(), e, cleaners, [&](const walk::Event& ev) {
    // Tests for a path first, so the scan's final total does not start the listing in a home where
    // nothing matched.
    if (!ev.Path.empty()) openFiles();
    reporter->Scan(ev.Path, ev.Files, ev.Bytes);
  }));
  // Covers matches for which no event carried a path. From here on, open is empty only when there
  // are no items, and the plan below is then made without it.
  if (!items.empty()) openFiles();
  plan::Plan p =
      KIRV_TRY(open ? engine::Plan(c.Ctx(), e, "clean", items, *open) : engine::Plan(c.Ctx(), e, "clean", items));

  SummaryData d;
  SummaryReclaim& r = d.reclaimable;
  for (const plan::Item& it : p.Items) {
    // Official commands free space the tools themselves measure; only what
    // would move is counted.
    if (it.Action != rules::kQuarantine) continue;
    // Counted before the risk is looked at, so an item with a risk other than these three would
    // still be in the total but in none of the rows.
    r.items++;
    if (it.Risk == rules::kSafe) {
      r.safeBytes += it.Bytes;
      r.safeItems++;
    } else if (it.Risk == rules::kModerate) {
      r.moderateBytes += it.Bytes;
      r.moderateItems++;
    } else if (it.Risk == rules::kRisky) {
      r.riskyBytes += it.Bytes;
      r.riskyItems++;
    }
  }
  // What the planning step pre-selects, whatever the user's profile says.
  r.selectedBytes = r.safeBytes + r.moderateBytes;
  for (const plan::Skip& s : p.Skipped) {
    if (s.Reason == plan::kInUse) d.inUseItems++;
    // Protected and whitelisted items share one count, shown as "protected". Skips for reasons
    // other than these and in-use appear in neither number.
    if (s.Reason == plan::kProtected || s.Reason == plan::kWhitelisted) d.protectedItems++;
  }
  return d;
}

}  // namespace

// Tries the terminal's own size first, then COLUMNS, then 80. The size wins, so COLUMNS matters
// mainly when output goes to something that is not a terminal.
int termWidth(const env::Host& h, const Writer& w) {
  if (auto size = h.TerminalSize(FdOf(w)); size && size->Cols != 0) return size->Cols;
  if (const std::string columns = h.Getenv("COLUMNS"); !columns.empty()) {
    // A decimal integer with an optional sign, nothing around it.
    std::string_view s = columns;
    // from_chars does not accept a leading plus, so it is removed here. "+-5" keeps its plus and
    // fails to parse, where removing it would have left a valid number.
    if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be one positive int. "+120" gives 120, while "120 ", "0", "-5" and a
    // number too large for int all fall through to 80.
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) return n;
  }
  return 80;
}

// The filled part is rounded down: 250 of 1000 at width 32 gives 8 '#' and 24 '.'. A total of zero
// gives only dots, and the clamp keeps both lengths valid when used lies outside 0 to total. The
// width itself must not be negative.
std::string diskBar(int64_t used, int64_t total, int width) {
  int64_t filled = 0;
  if (total > 0) filled = static_cast<int64_t>(static_cast<double>(used) / static_cast<double>(total) * width);
  filled = std::clamp<int64_t>(filled, 0, width);
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

// Sums up the held runs and finds the earliest expiry. Broken runs count towards the number and
// the bytes but not the expiry, so if all are broken the hint is "Kept until emptied". An expiry
// equal to now already counts as reached.
QuarantineLine quarantineParts(const std::vector<fsop::HeldRun>& runs, Time now) {
  if (runs.empty()) return {"Empty", "Nothing is held"};
  int64_t bytes = 0;
  std::optional<Time> earliest;  // a broken run never expires
  for (const fsop::HeldRun& h : runs) {
    bytes += h.Bytes;
    if (!h.Broken()) earliest = earliest ? std::min(*earliest, h.ExpiresAfter) : h.ExpiresAfter;
  }
  QuarantineLine q;
  q.value = output::Plural(static_cast<int64_t>(runs.size()), "run") + " / " + output::Bytes(bytes);
  if (!earliest)
    q.hint = "Kept until emptied";
  else
    q.hint = *earliest > now ? "First can expire after " + shortDate(*earliest) : "The oldest can expire now";
  return q;
}

// Builds the whole screen in one string and writes it once, so there is a single result to return.
Status writeSummary(const env::Host& h, Writer& w, const SummaryData& d, const std::vector<fsop::HeldRun>& runs) {
  output::Style st = output::NewStyle(w, h.Getenv);
  std::string accent = mascot::Accent("kirv", colorOK(h, w));
  const int64_t used = usedOf(d);
  std::string s;
  s += "\n";
  s += "  " + accent + " / CLI / Open source\n";
  s += "  A careful Mac cleanup.\n";
  s += "\n";
  s += "  " + padRight("Disk", 37) + output::Bytes(used) + " used / " + output::Bytes(d.totalBytes) + " total\n";
  s += "  [" + diskBar(used, d.totalBytes, 32) + "]   " + output::Bytes(d.freeBytes) + " free\n";
  s += "\n";
  s += "  " + st.Bold("FOUND FOR REVIEW") + "\n";
  s += "\n";
  for (const RiskRow& r : riskRows(d.reclaimable)) {
    // The word is padded by its bare length, outside the paint call, because color codes would
    // otherwise count as characters and shift the columns. SAFE gets 4 spaces and MODERATE none,
    // so the sizes line up.
    s += "    " + (st.*r.paint)(r.word) + spaces(8 - chars(r.word)) + padLeft(output::Bytes(r.bytes), 12) + "    " +
         padLeft(output::Plural(r.items, "item"), 8) + "    " + std::string(r.wide) + "\n";
  }
  s += "\n";
  QuarantineLine q = quarantineParts(runs, h.Now());
  std::string alone = fmt::format("{} protected", d.protectedItems);
  if (d.inUseItems >= 1) alone += fmt::format(" / {} open", d.inUseItems);
  auto line = [&s](std::string_view label, std::string_view value, std::string_view hint) {
    s += "  " + padRight(label, 16) + padRight(value, 22) + std::string(hint) + "\n";
  };
  line("Quarantine", q.value, q.hint);
  line("Left alone", alone, "Kirv leaves them where they are");
  if (d.fullDiskAccess) {
    line("Disk access", "Full", "All folders can be measured");
  } else {
    line("Disk access", "Partial", "Some folders were not measured");
  }
  s += "\n";
  s += "  " + st.Bold("NEXT") + "\n";
  const std::pair<std::string_view, std::string_view> next[] = {
      {"kirv clean --plan plan.json", "Save a plan. Changes no files."},
      {"kirv clean", "Review candidates interactively."},
      {"kirv explain", "Understand System Data."},
      {"kirv analyze", "Explore folders by size."},
      {"kirv doctor", "Check access and setup."},
  };
  for (const auto& [cmd, what] : next) s += "    " + padRight(cmd, 35) + std::string(what) + "\n";
  return w.Write(s);
}

// The layout for terminals below narrowWidth. It puts each risk on two lines and leaves out the
// disk bar, the quarantine hint and the items left alone.
Status writeNarrowSummary(const env::Host& h, Writer& w, const SummaryData& d, const std::vector<fsop::HeldRun>& runs,
                          int width) {
  output::Style st = output::NewStyle(w, h.Getenv);
  std::string accent = mascot::Accent("kirv", colorOK(h, w));
  // Values end at this column, at most 34 and otherwise two short of the width. At width 30 the
  // edge is 28: two spaces, "Free" and a value padded to 22.
  const long edge = std::min(width - 2, 34);
  std::string s;
  // The value ends at the edge, or follows the label when it does not fit.
  auto labelled = [&s, edge](std::string_view label, std::string_view value) {
    s += "  " + std::string(label) + padLeft(value, std::max(edge - 2 - chars(label), chars(value))) + "\n";
  };
  s += "\n";
  s += "  " + accent + " / CLI / Open source\n";
  s += "\n";
  s += "  Disk\n";
  labelled("Free", output::Bytes(d.freeBytes));
  s += "\n";
  for (const RiskRow& r : riskRows(d.reclaimable)) {
    // The 8 is a minimum width for the size; on a very narrow terminal the line runs past the edge
    // rather than losing the number.
    s += "  " + (st.*r.paint)(r.word) + padLeft(output::Bytes(r.bytes), std::max(edge - chars(r.word) - 2, 8L)) + "\n";
    s += "  " + output::Plural(r.items, "item") + " / " + std::string(r.shortText) + "\n";
    s += "\n";
  }
  labelled("Quarantine", quarantineParts(runs, h.Now()).value);
  labelled("Disk access", d.fullDiskAccess ? "Full" : "Partial");
  s += "\n";
  s += "  Save a plan:\n";
  s += "  kirv clean --plan plan.json\n";
  s += "\n";
  s += "  Review candidates:\n";
  s += "  kirv clean\n";
  return w.Write(s);
}

namespace {

// Reads the settings first, because the maximum age in them is needed to work out when held runs
// expire. The layout is then chosen by the width of the output.
Status printSummary(Command& c, const env::Env& e, const SummaryData& d) {
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<fsop::HeldRun> runs = KIRV_TRY(fsop::HeldRuns(e, cfg.MaxAge));
  Writer& w = c.Out();
  int width = termWidth(e.Sys(), w);
  if (width >= narrowWidth) return writeSummary(e.Sys(), w, d, runs);
  return writeNarrowSummary(e.Sys(), w, d, runs, width);
}

}  // namespace

Status runSummary(Command& c, const Args&) {
  // In a terminal the full-screen menu takes over; scripts, pipes, --json
  // and KIRV_NO_TUI get the summary.
  if (useMenu(c)) return runMenu(c);
  env::Env e = KIRV_TRY(loadEnv(c));
  VolumeSpace space = KIRV_TRY(freeSpace(e));
  SummaryData d = KIRV_TRY(reclaimSummary(c, e));
  d.freeBytes = space.free;
  d.totalBytes = space.total;
  d.fullDiskAccess = doctor::HasFullDiskAccess(e);
  // JSON returns before printSummary, so it needs neither the settings nor the quarantine, and the
  // fields about held runs exist only in the text.
  if (wantJSON(c)) return output::JSON(c.Out(), "summary", toJSON(d));
  return printSummary(c, e, d);
}

}  // namespace kirv::cli
