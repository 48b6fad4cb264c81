/*
 * Checks the summary that kirv prints without a subcommand, from its small formatting helpers up
 * to whole in-process runs. The first half feeds hand-made SummaryData and held runs straight to
 * the helpers and to the wide and narrow writers, comparing exact text. The second half, built on
 * the Summary fixture, puts files into a temporary home, runs the command and reads its JSON or
 * text. Time zone and COLUMNS are process-wide state that changes the output, so Zone and
 * ScopedEnv hold them for a limited scope.
 */
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/home_fixture.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::ScopedEnv;

Time at(std::string_view rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }

// Runs made here share one ID, yet two of them must still count as 2 runs in the totals.
fsop::HeldRun run(Time expires, int64_t bytes) {
  fsop::HeldRun h;
  h.Run.ID = "20260101-000000-abcd";
  h.Run.Kind = "clean";
  h.Bytes = bytes;
  h.ExpiresAfter = expires;
  return h;
}

// The local zone of the process for the length of a test.
class Zone {
 public:
  explicit Zone(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~Zone() {
    // The old TZ has to be back before tzset reads it. Members are destroyed after this body runs,
    // so waiting for that would leave the C library on the test's zone; the optional allows the
    // early reset.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// Used space comes out as 200 - 50 = 150 GB, and the 13 items are the 12 safe and 1 risky. Open
// items and disk access keep their defaults, which the tests below expect as 0 and false.
SummaryData sample() {
  SummaryData d;
  d.freeBytes = 50'000'000'000;
  d.totalBytes = 200'000'000'000;
  d.reclaimable.safeBytes = 1'234'000'000;
  d.reclaimable.safeItems = 12;
  d.reclaimable.riskyBytes = 500;
  d.reclaimable.riskyItems = 1;
  d.reclaimable.items = 13;
  d.reclaimable.selectedBytes = 1'234'000'000;
  d.protectedItems = 3;
  return d;
}

// The filled part is width * used / total, cut down: 99 of 100 at width 8 gives 7.92, so 7 marks.
// A zero total or negative use gives an empty bar, and use above the total a full one.
TEST(DiskBar, Shares) {
  struct Case {
    int64_t used, total;
    int width;
    const char* bar;
  } cases[] = {
      {0, 0, 8, "........"},    {5, 0, 8, "........"},    {50, 100, 32, "################................"},
      {75, 100, 8, "######.."}, {99, 100, 8, "#######."},  // cut, not rounded
      {150, 100, 4, "####"},    {-5, 100, 4, "...."},
  };
  for (const Case& c : cases) EXPECT_EQ(diskBar(c.used, c.total, c.width), c.bar) << c.used << "/" << c.total;
}

// A StringWriter is no terminal, so the width has to come from COLUMNS. A plus sign is accepted,
// but a leading space, trailing letters, zero, negative numbers and a number too big for an int
// fall back to 80 instead of being clamped.
TEST(TermWidth, FromColumnsWhenNotATerminal) {
  struct Case {
    std::optional<std::string> columns;
    int want;
  } cases[] = {
      {std::nullopt, 80}, {"50", 50},  {"abc", 80}, {"0", 80}, {"-5", 80},
      {"+40", 40},        {" 50", 80}, {"50x", 80}, {"", 80},  {"99999999999999", 80},
  };
  StringWriter w;
  for (const Case& c : cases) {
    ScopedEnv columns("COLUMNS", c.columns);
    EXPECT_EQ(termWidth(env::SystemHost(), w), c.want) << c.columns.value_or("(unset)");
  }
}

TEST(QuarantineParts, EmptyAndHeld) {
  Zone utc("UTC");
  Time now = at("2026-01-05T12:00:00Z");
  QuarantineLine empty = quarantineParts({}, now);
  EXPECT_EQ(empty.value, "Empty");
  EXPECT_EQ(empty.hint, "Nothing is held");

  // The sizes add up to 3000 bytes, shown as 3.0 KB, and the hint takes the earliest expiry, 9
  // January, although that run comes second.
  QuarantineLine two =
      quarantineParts({run(at("2026-01-12T08:00:00Z"), 2000), run(at("2026-01-09T23:00:00Z"), 1000)}, now);
  EXPECT_EQ(two.value, "2 runs / 3.0 KB");
  EXPECT_EQ(two.hint, "First can expire after Fri 9 Jan");

  QuarantineLine one = quarantineParts({run(at("2026-01-05T11:59:59Z"), 999)}, now);
  EXPECT_EQ(one.value, "1 run / 999 B");
  EXPECT_EQ(one.hint, "The oldest can expire now");
  EXPECT_EQ(quarantineParts({run(now, 1)}, now).hint, "The oldest can expire now");

  // A broken run counts, but never expires.
  fsop::HeldRun broken = run(at("2026-01-01T00:00:00Z"), 5000);
  // Its date of 1 January has passed, so using it would give "can expire now"; the hint must name
  // the healthy run's 12 January. Its 5000 bytes still count: 2000 + 5000 = 7.0 KB.
  broken.Run.Status = "broken";
  broken.Run.Problem = "run x: journal line 2: bad";
  QuarantineLine withBroken = quarantineParts({run(at("2026-01-12T08:00:00Z"), 2000), broken}, now);
  EXPECT_EQ(withBroken.value, "2 runs / 7.0 KB");
  EXPECT_EQ(withBroken.hint, "First can expire after Mon 12 Jan");
  EXPECT_EQ(quarantineParts({broken}, now).hint, "Kept until emptied");
}

TEST(QuarantineParts, DayInLocalTime) {
  // POSIX zone strings count west as positive, so JST-9 is nine hours ahead of UTC: 20:00 UTC on 9
  // January is 05:00 on the 10th there, and the hint must say 10.
  Zone tokyo("JST-9");
  QuarantineLine q = quarantineParts({run(at("2026-01-09T20:00:00Z"), 1)}, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(q.hint, "First can expire after Sat 10 Jan");
}

TEST(WriteSummary, WideLayout) {
  SummaryData d = sample();
  d.inUseItems = 2;
  d.fullDiskAccess = true;
  StringWriter w;
  ASSERT_TRUE(writeSummary(env::SystemHost(), w, d, {}));
  EXPECT_EQ(w.str(),
            "\n"
            "  kirv / CLI / Open source\n"
            "  A careful Mac cleanup.\n"
            "\n"
            "  Disk                                 150.0 GB used / 200.0 GB total\n"
            "  [########################........]   50.0 GB free\n"
            "\n"
            "  FOUND FOR REVIEW\n"
            "\n"
            "    SAFE          1.2 GB    12 items    Recreated by their applications\n"
            "    MODERATE         0 B     0 items    Review the download or rebuild cost\n"
            "    RISKY          500 B      1 item    May contain personal data\n"
            "\n"
            "  Quarantine      Empty                 Nothing is held\n"
            "  Left alone      3 protected / 2 open  Kirv leaves them where they are\n"
            "  Disk access     Full                  All folders can be measured\n"
            "\n"
            "  NEXT\n"
            "    kirv clean --plan plan.json        Save a plan. Changes no files.\n"
            "    kirv clean                         Review candidates interactively.\n"
            "    kirv explain                       Understand System Data.\n"
            "    kirv analyze                       Explore folders by size.\n"
            "    kirv doctor                        Check access and setup.\n");
}

TEST(WriteSummary, NoOpenItemsAndPartialAccess) {
  StringWriter w;
  ASSERT_TRUE(writeSummary(env::SystemHost(), w, sample(), {}));
  EXPECT_THAT(w.str(), HasSubstr("  Left alone      3 protected           Kirv leaves them where they are\n"));
  EXPECT_THAT(w.str(), HasSubstr("  Disk access     Partial               Some folders were not measured\n"));
}

TEST(WriteSummary, UsedNeverBelowZero) {
  // Free space above the total would make used 5 - 10 = -5. It is shown as 0 B with an empty bar,
  // while the free figure is printed as given.
  SummaryData d;
  d.freeBytes = 10;
  d.totalBytes = 5;
  StringWriter w;
  ASSERT_TRUE(writeSummary(env::SystemHost(), w, d, {}));
  EXPECT_THAT(w.str(), HasSubstr("  Disk                                 0 B used / 5 B total\n"
                                 "  [................................]   10 B free\n"));
}

TEST(WriteNarrowSummary, Layout50) {
  StringWriter w;
  ASSERT_TRUE(writeNarrowSummary(env::SystemHost(), w, sample(), {}, 50));
  EXPECT_EQ(w.str(),
            "\n"
            "  kirv / CLI / Open source\n"
            "\n"
            "  Disk\n"
            "  Free                     50.0 GB\n"
            "\n"
            "  SAFE                      1.2 GB\n"
            "  12 items / recreated by applications\n"
            "\n"
            "  MODERATE                     0 B\n"
            "  0 items / needs review\n"
            "\n"
            "  RISKY                      500 B\n"
            "  1 item / not selected\n"
            "\n"
            "  Quarantine                 Empty\n"
            "  Disk access              Partial\n"
            "\n"
            "  Save a plan:\n"
            "  kirv clean --plan plan.json\n"
            "\n"
            "  Review candidates:\n"
            "  kirv clean\n");
}

TEST(WriteNarrowSummary, EdgeFollowsTheWidth) {
  // The values end at the edge: two columns short of the width, at most 34.
  struct Case {
    int width;
    size_t edge;
  } cases[] = {{59, 34}, {50, 34}, {36, 34}, {30, 28}, {20, 18}};
  for (const Case& c : cases) {
    StringWriter w;
    ASSERT_TRUE(writeNarrowSummary(env::SystemHost(), w, sample(), {}, c.width));
    for (const std::string& line : text::Split(w.str(), "\n")) {
      // At width 20 the edge is 18, but "  Disk access" and "Partial" need 13 + 7 = 20 columns, so
      // that line cannot end at the edge and is left out below width 30.
      bool fits = !line.starts_with("  Disk access") || c.width >= 30;
      if ((line.starts_with("  Free") || line.starts_with("  SAFE") || line.starts_with("  Disk access")) && fits) {
        EXPECT_EQ(text::RuneCount(line), c.edge) << c.width << ": " << line;
      }
    }
  }
}

TEST(WriteNarrowSummary, LongValueFollowsTheLabel) {
  StringWriter w;
  // A width of 12 leaves no room for the run total, so it follows its label with no space between,
  // neither cut nor wrapped.
  ASSERT_TRUE(writeNarrowSummary(env::SystemHost(), w, sample(),
                                 {run(SystemNow(), 1'000'000'000'000), run(SystemNow(), 1)}, 12));
  EXPECT_THAT(w.str(), HasSubstr("\n  Quarantine2 runs / 1.0 TB\n"));
  EXPECT_THAT(w.str(), HasSubstr("\n  SAFE  1.2 GB\n"));
}

TEST(SummaryData, JSONKeys) {
  // Comparing the encoded text pins key names and order. The item counts of single risk levels
  // stay out of the JSON, and zero and false values are written out.
  EXPECT_EQ(json::Encode(toJSON(sample())),
            R"({"free_bytes":50000000000,"total_bytes":200000000000,"reclaimable":{"safe_bytes":1234000000,)"
            R"("moderate_bytes":0,"selected_bytes":1234000000,"risky_bytes":500,"items":13},"protected_items":3,)"
            R"("in_use_items":0,"full_disk_access":false})");
}

class Summary : public testing::Home {
 protected:
  // Unset for the whole test, so the wide layout is the default whatever the shell running the
  // tests has set.
  ScopedEnv columns_{"COLUMNS", std::nullopt};

  std::string cache() { return file("Library/Caches/com.apple.helpd/index", std::string(20000, 'x')); }
  json::Value data() {
    Outcome r = run({"--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.doc()["command"], "summary");
    return r.doc()["data"];
  }
};

TEST_F(Summary, CountsWhatTheRulesFind) {
  cache();
  json::Value d = data();
  EXPECT_EQ(d["reclaimable"]["items"], 1);
  EXPECT_GE(d["reclaimable"]["safe_bytes"].get<int64_t>(), 20000);
  EXPECT_EQ(d["reclaimable"]["selected_bytes"], d["reclaimable"]["safe_bytes"]);
  EXPECT_EQ(d["reclaimable"]["risky_bytes"], 0);
  EXPECT_EQ(d["protected_items"], 0);
  EXPECT_EQ(d["in_use_items"], 0);
  EXPECT_GT(d["total_bytes"].get<int64_t>(), 0);
}

TEST_F(Summary, WhitelistedAndOpenItemsAreLeftAlone) {
  cache();
  std::string busy = file("Library/Caches/com.apple.appstore/busy");
  // Lines of lsof's field output: p is the process ID, c the command, n the open file. So this
  // second cache counts as in use, the whitelisted first one as protected, and neither as
  // reclaimable.
  open.lsof = "p77\ncStore\nn" + busy + "\n";
  ASSERT_EQ(run({"whitelist", "add", "~/Library/Caches/com.apple.helpd"}).code, 0);
  json::Value d = data();
  EXPECT_EQ(d["reclaimable"]["items"], 0);
  EXPECT_EQ(d["protected_items"], 1);
  EXPECT_EQ(d["in_use_items"], 1);

  Outcome r = run({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Left alone      1 protected / 1 open  Kirv leaves them where they are\n"));
}

TEST_F(Summary, NarrowWhenColumnsIsSmallWideOtherwise) {
  makeRun({file("Downloads/old.bin")}, 1000);
  {
    ScopedEnv columns("COLUMNS", "50");
    Outcome r = run({});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  Quarantine        1 run / 1.0 KB\n"));
    EXPECT_EQ(r.out.find("FOUND FOR REVIEW"), std::string::npos);
  }
  // A width of 60 is already wide, and abc falls back to 80, which is wide too.
  for (const char* value : {"abc", "60", "200"}) {
    ScopedEnv columns("COLUMNS", value);
    Outcome r = run({});
    EXPECT_THAT(r.out, HasSubstr("FOUND FOR REVIEW")) << value;
    EXPECT_THAT(r.out, HasSubstr("  Quarantine      1 run / 1.0 KB        First can expire after ")) << value;
  }
}

TEST_F(Summary, PlanningFailureIsTheError) {
  open.ps = "";
  int runs = 0;
  // Takes over running programs on this host: it counts the calls and fails them as if the program
  // were not installed.
  open.host->Run = [&runs](const Context&, const proc::Cmd& c) -> Result<proc::Output> {
    runs++;
    return Fail(Error::Newf("exec: \"{}\": executable file not found in $PATH", c.Program));
  };
  // A home with nothing to clean needs no picture of open files.
  Outcome empty = run({});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(runs, 0);

  // With a candidate present the open files matter, so the failed lsof call ends the command with
  // code 1 and no partial summary on stdout.
  cache();
  Outcome r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kirv: lsof: exec: \"lsof\": executable file not found in $PATH\n");
  Outcome js = run({"--json"});
  EXPECT_EQ(js.doc()["command"], "summary");
  EXPECT_EQ(js.doc()["error"]["code"], "error");
}

TEST_F(Summary, ArgumentsAreUnknownCommands) {
  Outcome r = run({"extra"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"extra\""));
}

}  // namespace
}  // namespace kirv::cli
