// kirv diff and kirv explain from the outside: a temporary home, snapshot
// files written as the program writes them, and tmutil and sysctl stood in
// for by scripts on PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/golden.hpp"

#include "base/json.hpp"
#include "e2e/e2e.hpp"
#include "platform/platform.hpp"

namespace kirv::e2e {
namespace {

// After an intended change of the report:
//   KIRV_UPDATE_GOLDEN=1 ./build/tests/e2e/kirv_e2e_test --gtest_filter='Insight*'
void expectGolden(const std::string& name, const std::string& got) { testkit::ExpectGolden("insight/" + name, got); }

// The UTC date as YYYY-MM-DD, the form used in snapshot file names and in their "date" field.
// gmtime_r keeps the local time zone out of it. The text takes 10 characters and a terminating
// zero, so 16 bytes are enough.
std::string today() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[16];
  ::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Follows a new home from no snapshots to one: the plain command only gives a hint, --record
// writes today's file, and the hint stays in the answer because one snapshot is still too few to
// compare.
TEST(InsightDiff, HintThenRecord) {
  Home h;
  testkit::WriteFile(h.home() + "/Documents/a.txt", std::string(5000, 'a'));
  Result r = h.Run({"diff"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A search backwards from position 0 can match only at the start, so a result of 0 means that
  // the output begins with this text.
  EXPECT_EQ(r.out.rfind("No size snapshots yet. Diff needs two, at least 7 days apart.\n", 0), 0u) << r.out;

  r = h.Run({"diff", "--record", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value doc = Parse(r);
  const json::Value& data = doc["data"];
  EXPECT_EQ(data["snapshots"], 1);
  ASSERT_TRUE(data.contains("recorded"));
  EXPECT_EQ(data["recorded"]["date"], today());
  // The one file written above holds 5000 bytes, so the home must come to more; the exact total is
  // not fixed here.
  EXPECT_GT(data["recorded"]["home_bytes"].get<int64_t>(), 5000);
  EXPECT_TRUE(data.contains("hint"));
  const std::string file = h.state() + "/trends/" + today() + ".json";
  // Folder names and sizes are private, so only the owner may read the file or enter its
  // directory.
  EXPECT_EQ(testkit::ModeOf(file), 0600u);
  EXPECT_EQ(testkit::ModeOf(h.state() + "/trends"), 0700u);
  auto saved = json::Parse(testkit::ReadFile(file));
  ASSERT_TRUE(saved);
  // The figure reported and the figure saved must be the same measurement.
  EXPECT_EQ((*saved)["home_bytes"], data["recorded"]["home_bytes"]);

  // Zero days is well formed but out of range. It is refused as a usage error, and the message
  // quotes the value as typed.
  r = h.Run({"diff", "--since", "0d"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: --since must be a number of days or weeks such as 7d or 2w, not \"0d\"\n");
}

// Two snapshots exactly 7 days apart, the least that diff accepts. Library/Caches goes from 20 to
// 21.5 GB, which is 1.5 of the 2 GB its parent Library gains, Movies gains only 5 MB and Downloads
// loses 1 GB. Projects is absent from the older file, which has a min_bytes of 100 MB.
TEST(InsightDiff, WeekOfGrowth) {
  Home h;
  testkit::WriteFile(h.state() + "/trends/2026-03-10.json", R"({
  "date": "2026-03-10", "taken": "2026-03-10T09:00:00Z", "home_bytes": 200000000000, "min_bytes": 100000000,
  "folders": [
    {"path": "Library", "bytes": 60000000000},
    {"path": "Library/Caches", "bytes": 20000000000},
    {"path": "Downloads", "bytes": 9000000000},
    {"path": "Movies", "bytes": 5000000000}
  ]
})");
  testkit::WriteFile(h.state() + "/trends/2026-03-17.json", R"({
  "date": "2026-03-17", "taken": "2026-03-17T09:00:00Z", "home_bytes": 203000000000, "min_bytes": 100000000,
  "folders": [
    {"path": "Library", "bytes": 62000000000},
    {"path": "Library/Caches", "bytes": 21500000000},
    {"path": "Downloads", "bytes": 8000000000},
    {"path": "Movies", "bytes": 5005000000},
    {"path": "Projects", "bytes": 150000000}
  ]
})");
  Result r = h.Run({"diff"});
  ASSERT_EQ(r.code, 0) << r.err;
  expectGolden("diff-week.txt", r.out);

  r = h.Run({"diff", "--json"});
  json::Value d = Parse(r)["data"]["diff"];
  ASSERT_EQ(d["growth"].size(), 2u);
  // Library grew by more in total, yet the folder inside it that holds most of that growth comes
  // first.
  EXPECT_EQ(d["growth"][0]["path"], "Library/Caches");
  EXPECT_EQ(d["growth"][1]["approx"], true);
  EXPECT_EQ(d["shrink"][0]["path"], "Downloads");
}

// tmutil with two local snapshots and sysctl with 2 GB of swap.
void fakeMac(Home& h) {
  // The script answers only the exact arguments expected and exits with 64 on others, so a changed
  // call shows up as a failure instead of getting canned data.
  h.FakeProgram("tmutil",
                "[ \"$1 $2\" = 'listlocalsnapshots /' ] || exit 64\n"
                "echo 'Snapshots for disk /:'\n"
                "echo 'com.apple.TimeMachine.2026-03-17-080000.local'\n"
                "echo 'com.apple.TimeMachine.2026-03-17-090000.local'");
  h.FakeProgram("sysctl",
                "[ \"$1 $2\" = '-n vm.swapusage' ] || exit 64\n"
                "echo 'total = 2048.00M  used = 1024.00M  free = 1024.00M  (encrypted)'");
}

TEST(InsightExplain, RowsAndReconcile) {
  Home h;
  fakeMac(h);
  testkit::WriteFile(h.home() + "/Library/Caches/app/blob", std::string(40000, 'c'));
  Result r = h.Run({"explain", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["command"], "explain");
  const json::Value& d = doc["data"];
  // Fatal, because the checks below index rows up to 10.
  ASSERT_EQ(d["rows"].size(), 11u);
  EXPECT_EQ(d["rows"][0]["title"], "Time Machine local snapshots (2)");
  EXPECT_EQ(d["rows"][9]["id"], "swap");
  // 2048 MiB is 2048 × 1,048,576 = 2,147,483,648 bytes. That is the total from the fake sysctl,
  // not the 1024M in use.
  EXPECT_GE(d["rows"][9]["bytes"].get<int64_t>(), 2'147'483'648);
  EXPECT_GT(d["rows"][10]["bytes"].get<int64_t>(), 40000);
  int64_t measured = 0, unmeasured = 0;
  for (const json::Value& row : d["rows"]) {
    const int64_t b = row["bytes"].get<int64_t>();
    // A negative size marks a row that could not be measured. It is counted but kept out of the
    // sum, which it would otherwise lower.
    b >= 0 ? measured += b : unmeasured++;
  }
  EXPECT_EQ(d["measured_bytes"], measured);
  EXPECT_EQ(d["unmeasured"], unmeasured);
  // No snapshot has been recorded in this home yet, and -1 says unknown where 0 would say empty.
  EXPECT_EQ(d["reconcile"]["home_bytes"], -1);
  EXPECT_GT(d["reconcile"]["used_bytes"].get<int64_t>(), 0);

  // With a fresh snapshot the home folder counts; a damaged one only warns.
  ASSERT_EQ(h.Run({"diff", "--record"}).code, 0);
  r = h.Run({"explain", "--json"});
  EXPECT_GT(Parse(r)["data"]["reconcile"]["home_bytes"].get<int64_t>(), 40000);
  // Overwrites the snapshot just recorded with JSON that breaks off after a key, so the newest
  // file exists but cannot be parsed.
  testkit::WriteFile(h.state() + "/trends/" + today() + ".json", "{\"home_bytes\":");
  r = h.Run({"explain"});
  EXPECT_EQ(r.code, 0);
  // The damaged file costs one warning on stderr; the exit code stays 0 and the report is still
  // printed.
  EXPECT_EQ(r.err.rfind("kirv: not using the home folder snapshot: " + h.state() + "/trends/", 0), 0u) << r.err;
  EXPECT_NE(r.out.find("Time Machine local snapshots (2)"), std::string::npos);
  EXPECT_NE(r.out.find("\nKirv never runs these.\n"), std::string::npos);

  r = h.Run({"explain", "extra"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace kirv::e2e
