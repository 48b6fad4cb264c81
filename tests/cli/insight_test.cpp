// kirv diff and kirv explain: their parsing, texts and reports, with the
// expected reports under tests/golden/insight/. After an intended change:
//   KIRV_UPDATE_GOLDEN=1 ./build/tests/cli/kirv_cli_test --gtest_filter='Insight*'
#include <time.h>

#include <atomic>

#include <gtest/gtest.h>

#include "testkit/golden.hpp"

#include "base/seam.hpp"
#include "base/text.hpp"
#include "cli/home_fixture.hpp"
#include "explain/explain.hpp"
#include "trends/trends.hpp"

namespace kirv::cli {
namespace {

using testing::Outcome;

constexpr int64_t MB = 1'000'000;
const std::string home = "/Users/ada";

void expectGolden(const std::string& name, const std::string& got) { testkit::ExpectGolden("insight/" + name, got); }

// Pins both ends of the range: 3650d is accepted, 3651d and 0d are refused. 600w gives 600 * 7 =
// 4200 days, so the limit on days is not applied to weeks after conversion.
TEST(InsightSince, Parse) {
  struct Case {
    const char* text;
    int days;  // 0: refused
  } cases[] = {
      {"7d", 7},  {"2w", 14}, {"3650d", 3650}, {"600w", 4200}, {"2wd", 2}, {"+5d", 5},
      {"0d", 0},  {"7", 0},   {"w", 0},        {"d", 0},       {"-3d", 0}, {"3651d", 0},
      {"7 d", 0}, {"", 0},    {"1.5d", 0},     {"7dd", 0},     {"x7d", 0}, {"99999999999999999999d", 0},
  };
  for (const Case& c : cases) {
    auto got = parseSince(c.text);
    if (c.days == 0) {
      // Zero can stand for a refusal in the table because no accepted text gives 0 days.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(),
                fmt::format("--since must be a number of days or weeks such as 7d or 2w, not \"{}\"", c.text));
      // A bad value counts as a usage error, so its error maps to exit code 2 and not to 1.
      EXPECT_EQ(exitCodeOf(Context::Background(), got.error()).code, 2) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.days) << c.text;
    }
  }
}

// Zero takes a plus sign. INT64_MIN has no positive counterpart in int64_t, so plain negation
// would overflow; its size of about 9.22e18 bytes must still come out as 9.2 EB.
TEST(InsightSignedBytes, Signs) {
  EXPECT_EQ(signedBytes(0), "+0 B");
  EXPECT_EQ(signedBytes(1'500'000), "+1.5 MB");
  EXPECT_EQ(signedBytes(-2'000'000'000), "-2.0 GB");
  EXPECT_EQ(signedBytes(INT64_MIN), "-9.2 EB");
}

// The last line of the hint depends on the span of the snapshots. Days come newest first:
// 2026-03-13 and 2026-03-10 lie 3 days apart, so the hint offers --since 3d. With no snapshot,
// one, or two of the same day the span is 0, there is nothing to compare, and the hint points to
// the daily alerts instead.
TEST(InsightHint, WhatIsMissing) {
  struct Case {
    std::vector<std::string> days;
    int since;
    std::string first, last;
  } cases[] = {
      {{},
       7,
       "No size snapshots yet. Diff needs two, at least 7 days apart.",
       "  Or let Kirv take one a day in the background: kirv alerts on"},
      {{"2026-03-13", "2026-03-10"},
       7,
       "You have 2 snapshots, from 2026-03-10 to 2026-03-13. None is at least 7 days older than the newest.",
       "  To compare what you have: kirv diff --since 3d"},
      {{"2026-03-13"},
       7,
       "You have 1 snapshot, from 2026-03-13 to 2026-03-13. None is at least 7 days older than the newest.",
       "  Or let Kirv take one a day in the background: kirv alerts on"},
      {{"2026-03-13", "2026-03-13"},
       7,
       "You have 2 snapshots, from 2026-03-13 to 2026-03-13. None is at least 7 days older than the newest.",
       "  Or let Kirv take one a day in the background: kirv alerts on"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = text::Split(notEnoughText(c.days, c.since), "\n");
    // Stops here on a shorter text, since lines[1] and lines[2] are read without a further check.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines[1], "  Take one now:   kirv diff --record");
    EXPECT_EQ(lines[2], "  Take another in a few days, then run: kirv diff");
    EXPECT_EQ(lines.back(), c.last);
  }
}

// Builds the diff by hand, so the report is tested without snapshots on disk. The numbers must
// agree with each other, as the writer is handed the change ready-made: 9000 MB after 1000 MB is a
// growth of 8000 MB. The second path has 9 + 90 + 13 = 112 characters, more than a whole 78-column
// row, which forces the cut.
TEST(InsightGolden, Diff) {
  trends::Diff d;
  d.Newer = "2026-03-17";
  d.Older = "2026-03-10";
  d.HomeBefore = 200'000 * MB;
  d.HomeAfter = 212'500 * MB;
  d.Unmeasured = {"Library/Mobile Documents"};
  d.Unreadable = {"Pictures"};
  d.Growth = {
      {"Library/Caches", 1000 * MB, 9000 * MB, 8000 * MB, false},
      {"Projects/" + std::string(90, 'x') + "/node_modules", 0, 150 * MB, 150 * MB, true},
  };
  StringWriter w;
  writeDiff(env::SystemHost(), w, home, d);
  expectGolden("diff.txt", w.str());
  // Change rows end in column 78, a long path cut at its start.
  for (const std::string& line : text::Split(w.str(), "\n"))
    if (line.find("  now ") != std::string::npos) EXPECT_EQ(text::RuneCount(line), 78u) << line;

  // The same diff is reused with its dates and home totals, so the second golden file covers a
  // report that has only a shrunken folder and no notes about folders left out.
  d.Growth.clear();
  d.Unmeasured.clear();
  d.Unreadable.clear();
  d.Shrink = {{"Downloads", 3000 * MB, 1000 * MB, -2000 * MB, false}};
  // The writer keeps what was written before, so without this the first report would end up in the
  // second golden file.
  w.clear();
  writeDiff(env::SystemHost(), w, home, d);
  expectGolden("diff-shrink.txt", w.str());
}

// A size of -1 means not measured, and why then carries the reason. A size of 0 is a real
// measurement and gets the text that nothing needs doing.
explain::Row row(std::string id, std::string title, int64_t bytes, std::string why = "",
                 std::vector<std::string> cmd = {}, bool admin = false) {
  explain::Row r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Bytes = bytes;
  r.Unmeasured = std::move(why);
  // Long on purpose, so that each row makes the report wrap its text.
  r.Explain = "What the part is, in a sentence long enough to be wrapped at the width of the report, with room.";
  r.Action = bytes == 0 ? "Nothing to do." : "Do what the row says.";
  r.Command = std::move(cmd);
  r.NeedsAdmin = admin;
  return r;
}

// Three rows are unmeasured (-1), one is measured as empty and two have sizes. The golden files
// and the JSON counts in ExplainDamagedSnapshotWarns both rest on this mix, so a changed row has
// to be followed up in both.
std::vector<explain::Row> sampleRows() {
  return {
      row("tm_snapshots", "Time Machine local snapshots (2)", -1, "macOS does not report how much space snapshots use",
          {"tmutil", "thinlocalsnapshots", "/", "10000000000", "4"}, true),
      row("purgeable", "Purgeable space", -1, "macOS does not report purgeable space to command-line tools"),
      row("spotlight", "Spotlight index", -1, "needs admin rights to measure", {"mdutil", "-E", "/"}, true),
      row("ios_backups", "iPhone and iPad backups", 0),
      row("vm_images", "Docker, OrbStack, UTM and Parallels, and a title far too long to fit on one report line",
          12'345'678'901, "", {"docker", "system", "prune"}),
      row("user_caches", "User caches and logs", 999),
  };
}

TEST(InsightGolden, Explain) {
  // A fixed moment instead of the clock, because the age of the snapshot, 5 hours here, is worked
  // out against it.
  const Time now = *timefmt::ParseRFC3339("2026-03-17T12:00:00Z");
  std::vector<explain::Row> rows = sampleRows();
  trends::Snapshot snap;
  snap.Taken = now - std::chrono::hours(5);
  snap.HomeBytes = 150'000 * MB;
  snap.Unmeasured = {"Library/Mobile Documents", "Stuck"};
  explain::Reconciliation rc = explain::Reconcile(rows, 500'000 * MB, 400'000 * MB, snap, now);
  StringWriter w;
  printExplain(env::SystemHost(), w, rows, rc, now);
  expectGolden("explain.txt", w.str());
  for (const std::string& line : text::Split(w.str(), "\n")) EXPECT_LE(text::RuneCount(line), 80u) << line;

  // The same rows and disk totals without a snapshot, for the report where the home folder's size
  // is unknown.
  rc = explain::Reconcile(rows, 500'000 * MB, 400'000 * MB, std::nullopt, now);
  w.clear();
  writeReconcile(env::SystemHost(), w, rc, now);
  expectGolden("reconcile-none.txt", w.str());
}

// Replaces the slow measuring behind explain with sampleRows and counts how often it is asked for.
// The counter is declared before rows_, so it exists before the override is put in place and
// outlives it; the function captures this and would otherwise touch a dead member.
class InsightCommand : public testing::Home {
 protected:
  InsightCommand()
      : rows_(explainRows, [this](const Context&, const env::Env&) {
          calls++;
          explain::Breakdown b;
          b.Rows = sampleRows();
          return b;
        }) {}
  std::atomic<int> calls{0};
  Override<std::function<explain::Breakdown(const Context&, const env::Env&)>> rows_;
};

// The count of 0 is the point: the argument is refused before any measuring starts.
TEST_F(InsightCommand, ExplainArgumentIsUsageErrorBeforeMeasuring) {
  Outcome o = run({"explain", "now"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(calls.load(), 0);
}

// For explain the snapshot is only an extra, so a damaged one costs a warning on stderr and the
// home folder figure, while the command still succeeds. DiffWithoutSnapshots shows the opposite
// for diff, which cannot do without snapshots.
TEST_F(InsightCommand, ExplainDamagedSnapshotWarns) {
  testkit::WriteFile(e.StateDir + "/trends/2026-03-17.json", "{not json");
  for (bool json : {false, true}) {
    Outcome o = json ? run({"explain", "--json"}) : run({"explain"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("kirv: not using the home folder snapshot: " + e.StateDir + "/trends/2026-03-17.json: "),
              std::string::npos)
        << o.err;
    if (json) {
      json::Value d = o.doc()["data"];
      EXPECT_EQ(d["rows"].size(), 6u);
      EXPECT_EQ(d["unmeasured"], 3);
      // Only known sizes are added up: 12,345,678,901 + 999 = 12,345,679,900. Adding the three -1
      // markers as well would make the sum 3 too small.
      EXPECT_EQ(d["measured_bytes"], 12'345'678'901 + 999);
      EXPECT_EQ(d["reconcile"]["home_bytes"], -1);
      // Without the home folder's size the remainder cannot be worked out either, so it is marked
      // -1 rather than shown as 0.
      EXPECT_EQ(d["reconcile"]["rest_bytes"], -1);
      EXPECT_FALSE(d["reconcile"].contains("home_taken"));
    } else {
      EXPECT_NE(o.out.find("  Your home folder"), std::string::npos);
      EXPECT_NE(o.out.find("not measured"), std::string::npos);
    }
  }
}

// Having no snapshots is a normal state: exit code 0, a hint in place of the diff, and the default
// of 7 days reported.
TEST_F(InsightCommand, DiffWithoutSnapshots) {
  Outcome o = run({"diff", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  json::Value d = o.doc()["data"];
  EXPECT_EQ(d["since_days"], 7);
  EXPECT_EQ(d["snapshots"], 0);
  EXPECT_FALSE(d.contains("diff"));
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(d["hint"].get<std::string>().rfind("No size snapshots yet.", 0), 0u);

  o = run({"diff", "--since", "7"});
  EXPECT_EQ(o.code, 2);
  o = run({"diff", "extra"});
  EXPECT_EQ(o.code, 2);

  // A damaged snapshot fails the command.
  testkit::WriteFile(e.StateDir + "/trends/2026-03-17.json", "[");
  // A second file lies 16 days before the first, more than the default 7, so diff has a pair to
  // compare and cannot answer with the hint about too few snapshots.
  testkit::WriteFile(e.StateDir + "/trends/2026-03-01.json", "{}");
  o = run({"diff", "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(o.doc()["ok"].get<bool>());
}

}  // namespace
}  // namespace kirv::cli
