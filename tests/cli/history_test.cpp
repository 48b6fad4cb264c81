/*
 * Checks the history command through its exit code, its text table and its JSON. The runs are
 * built with makeRun in the fixture's home; some are then emptied, restored or damaged before the
 * command reads them back. The newest run comes first in both outputs, so the expected rows are
 * the reverse of the creation order, and moving a makeRun call means moving its row and the JSON
 * indexes too.
 */
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/runs_fixture.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

class History : public testing::Runs {};

TEST_F(History, NoRunsYet) {
  Outcome r = run({"history"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No runs yet.\n");
  EXPECT_EQ(run({"history", "--json"}).doc()["data"], json::Value({{"runs", json::Value::array()}}));
}

TEST_F(History, RefusesArguments) {
  Outcome r = run({"history", "x", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: history takes no arguments\n");
  EXPECT_EQ(r.doc()["error"]["code"], "usage");
}

// Every status a run can have, and one damaged run that must not hide the
// others.
TEST_F(History, ShowsEveryRunWithItsStatus) {
  // Two files of 2,500,000 bytes each, which the table shows as 5.0 MB and the JSON as 5000000.
  std::string emptied = makeRun({file("e1"), file("e2")}, 2'500'000, false, "large");
  ASSERT_TRUE(fsop::Empty(e, emptied));
  std::string undone = makeRun({file("u")});
  ASSERT_EQ(fsop::Restore(e, undone).Err, std::nullopt);
  std::string interrupted = makeRun({file("i")}, 1000, true);
  std::string broken = makeRun({file("b")});
  std::string journal = path::Join({runDir(broken), "journal.jsonl"});
  // The added line breaks off inside a JSON object. The run keeps its place in the list, but its
  // row falls back to 0 items and 0 B.
  testkit::WriteFile(journal, testkit::ReadFile(journal) + "{\"type\":\n", 0600);
  std::string done = makeRun({file("d")}, 1500);

  Outcome r = run({"history"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Run                   Date              Kind   Items    Size  Status");
  struct Row {
    const std::string& id;
    const char* kind;
    const char* items;
    const char* size;
    const char* status;
  } rows[] = {{done, "clean", "1", "1.5 KB", "done"},
              {broken, "clean", "0", "0 B", "broken"},
              {interrupted, "clean", "1", "1.0 KB", "interrupted"},
              {undone, "clean", "1", "1.0 KB", "undone"},
              {emptied, "large", "2", "5.0 MB", "emptied"}};
  std::regex date("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}");
  for (size_t i = 0; i < std::size(rows); i++) {
    std::vector<std::string> cells = text::Fields(lines[i + 1]);
    // Fields splits on spaces, so date and time take two cells, and so do a size and its unit;
    // cells[6] is the highest index read below.
    ASSERT_GE(cells.size(), 7u) << lines[i + 1];
    EXPECT_EQ(cells[0], rows[i].id);
    EXPECT_TRUE(std::regex_match(cells[1] + " " + cells[2], date)) << lines[i + 1];
    EXPECT_EQ(cells[3], rows[i].kind);
    EXPECT_EQ(cells[4], rows[i].items);
    EXPECT_EQ(cells[5] + " " + cells[6], rows[i].size);
    EXPECT_EQ(cells.back(), rows[i].status);
  }
  EXPECT_THAT(r.out, HasSubstr("\nRun " + broken + " could not be read: run " + broken + ": journal line "));

  json::Value runs = run({"history", "--json"}).doc()["data"]["runs"];
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[1]["status"], "broken");
  EXPECT_THAT(runs[1]["problem"].get<std::string>(), HasSubstr("journal line "));
  EXPECT_FALSE(runs[0].contains("problem"));
  EXPECT_EQ(runs[4]["bytes"], 5'000'000);
}

}  // namespace
}  // namespace kirv::cli
