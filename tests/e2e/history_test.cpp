// kirv history, on runs made by kirv clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

using ::testing::HasSubstr;

TEST(History, NoRunsYet) {
  Home h;
  Result r = h.Run({"history"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No runs yet.\n");
  Result js = h.Run({"history", "--json"});
  // The whole text is compared, so an empty history must still write "runs" as an empty array and
  // keep the two-space indentation.
  EXPECT_EQ(js.out,
            "{\n  \"schema_version\": 1,\n  \"command\": \"history\",\n  \"ok\": true,\n  \"data\": {\n"
            "    \"runs\": []\n  }\n}\n");
}

TEST(History, ArgumentsAreRefused) {
  Home h;
  Result r = h.Run({"history", "all"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: history takes no arguments\n");
}

// Two cleanups of different caches give two runs. The older one is undone and the newer one is
// later damaged, so a single list has to show different states side by side.
TEST(History, RunsNewestFirstAndABrokenOneDoesNotStopTheList) {
  Home h;
  testkit::WriteFile(h.home() + "/Library/Caches/com.apple.helpd/a", "a");
  json::Value first = Clean(h, "apple.help-cache");
  testkit::WriteFile(h.home() + "/Library/Logs/Homebrew/b.log", "b");
  json::Value second = Clean(h, "logs.homebrew");
  std::string firstID = first["run_id"], secondID = second["run_id"];
  // Undoing only the first run makes the two statuses differ, which also shows which entry is
  // which in the JSON below.
  ASSERT_EQ(h.Run({"undo", firstID}).code, 0);

  Result r = h.Run({"history"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Run                   Date              Kind   Items"));
  size_t a = r.out.find(secondID), b = r.out.find(firstID);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Both are offsets in the same text, so the smaller one belongs to the run printed first, the
  // newer.
  EXPECT_LT(a, b);
  EXPECT_THAT(r.out, HasSubstr("  clean      1"));

  json::Value runs = Parse(h.Run({"history", "--json"}))["data"]["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["status"], "done");
  EXPECT_EQ(runs[0]["bytes"], second["bytes"]);
  EXPECT_EQ(runs[1]["status"], "undone");
  EXPECT_EQ(runs[1]["items"], 1);

  // A journal that cannot be read makes its run "broken", nothing more.
  std::string journal = h.state() + "/runs/" + secondID + "/journal.jsonl";
  // The bad line is appended, so the valid lines before it stay as they were; the undo at the end
  // depends on them.
  testkit::WriteFile(journal, testkit::ReadFile(journal) + "not json\n", 0600);
  Result broken = h.Run({"history"});
  EXPECT_EQ(broken.code, 0) << broken.err;
  EXPECT_THAT(broken.out, HasSubstr("broken"));
  EXPECT_THAT(broken.out, HasSubstr("Run " + secondID + " could not be read: "));
  json::Value again = Parse(h.Run({"history", "--json"}))["data"]["runs"];
  ASSERT_EQ(again.size(), 2u);
  // The broken run keeps its place at index 0 and gains a "problem" field, while its neighbour's
  // status is unchanged.
  EXPECT_EQ(again[0]["status"], "broken");
  EXPECT_TRUE(again[0].contains("problem"));
  EXPECT_EQ(again[1]["status"], "undone");

  // Undo still puts back what the readable lines name.
  Result undo = h.Run({"undo", secondID});
  EXPECT_EQ(undo.code, 0) << undo.err;
  EXPECT_EQ(testkit::ReadFile(h.home() + "/Library/Logs/Homebrew/b.log"), "b");
}

}  // namespace
}  // namespace kirv::e2e
