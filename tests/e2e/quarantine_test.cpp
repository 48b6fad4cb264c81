// kirv quarantine list, empty and expire, on runs made by kirv clean.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

using ::testing::HasSubstr;

// Each test starts with two runs in quarantine, made by the program itself, so their journals and
// sizes are real. Expected values come from the results of those runs instead of fixed numbers.
class Quarantine : public ::testing::Test {
 protected:
  // Two runs: the help cache first, then a Homebrew log.
  void SetUp() override {
    // 20000 bytes need at least 40 blocks of 512 bytes, or 20480 on disk. The damaged-journal test
    // relies on this when it expects more than 20000.
    testkit::WriteFile(h.home() + "/Library/Caches/com.apple.helpd/index", std::string(20000, 'i'));
    older = Clean(h, "apple.help-cache");
    // Written only after the first clean, so that each run holds one item of its own.
    testkit::WriteFile(h.home() + "/Library/Logs/Homebrew/wget.log", "log");
    newer = Clean(h, "logs.homebrew");
  }
  // Quarantined items lie in one folder per run, named after the run id. The tests look at this
  // folder to see whether a run was really deleted, whatever the program prints.
  std::string folder(const json::Value& run) const {
    return h.state() + "/quarantine/" + run["run_id"].get<std::string>();
  }

  Home h;
  json::Value older, newer;
};

TEST_F(Quarantine, ListShowsSizesAndTotal) {
  Result r = h.Run({"quarantine", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The anchor makes the header the very first output, so a notice printed before it would fail
  // here.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("^Run +Size +Age  Expires after\n"));
  EXPECT_THAT(r.out, HasSubstr(newer["run_id"].get<std::string>()));
  EXPECT_THAT(r.out, HasSubstr("just now"));
  EXPECT_THAT(r.out, HasSubstr("\n\nIn quarantine: "));

  json::Value d = Parse(h.Run({"quarantine", "list", "--json"}))["data"];
  ASSERT_EQ(d["runs"].size(), 2u);
  // Runs are listed newest first, so index 0 is the Homebrew log although it was cleaned second.
  EXPECT_EQ(d["runs"][0]["id"], newer["run_id"]);
  EXPECT_EQ(d["runs"][0]["bytes"], newer["bytes"]);
  EXPECT_EQ(d["runs"][1]["bytes"], older["bytes"]);
  // The values are read as 64-bit integers before they are added, because JSON values have no
  // addition of their own.
  EXPECT_EQ(d["total_bytes"], older["bytes"].get<int64_t>() + newer["bytes"].get<int64_t>());
}

TEST_F(Quarantine, EmptyOneRunAfterTheQuestion) {
  std::string id = older["run_id"];
  // A refusal is not a success: it ends with 2, and the folder must be untouched so that the same
  // id can be emptied below.
  Result no = h.Run({"quarantine", "empty", id}, "n\n");
  EXPECT_EQ(no.code, 2);
  EXPECT_THAT(no.err, HasSubstr("This deletes the quarantined items of 1 run ("));
  EXPECT_THAT(no.err, HasSubstr("Delete them for good? [y/N] "));
  EXPECT_TRUE(std::filesystem::exists(folder(older)));

  Result yes = h.Run({"quarantine", "empty", id}, "yes\n");
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_THAT(yes.out, ::testing::StartsWith("Deleted run " + id + " for good ("));
  EXPECT_FALSE(std::filesystem::exists(folder(older)));

  json::Value left = Parse(h.Run({"quarantine", "list", "--json"}))["data"]["runs"];
  ASSERT_EQ(left.size(), 1u);
  // Emptying by id must not reach the other run.
  EXPECT_EQ(left[0]["id"], newer["run_id"]);
  json::Value runs = Parse(h.Run({"history", "--json"}))["data"]["runs"];
  // History is newest first as well, so index 1 is the older run. An emptied run keeps its entry
  // there while it disappears from the quarantine list.
  EXPECT_EQ(runs[1]["status"], "emptied");

  Result gone = h.Run({"undo", id});
  EXPECT_EQ(gone.code, 1);
  // The whole of standard error is compared, so undo must explain the emptied quarantine and not
  // add an error about a missing folder.
  EXPECT_EQ(gone.err, "kirv: run " + id + ": its quarantine was emptied, nothing is left to restore\n");
}

TEST_F(Quarantine, EmptyAllUnderJSONNeedsYes) {
  // Under --json a question would break the output for a script, so the command stops with 2
  // before deleting anything. The next call can therefore still find both runs.
  Result ask = h.Run({"quarantine", "empty", "--all", "--json"});
  EXPECT_EQ(ask.code, 2);
  EXPECT_EQ(Parse(ask)["error"]["message"], "--json cannot ask for confirmation; add --yes");

  Result r = h.Run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value d = Parse(r)["data"];
  ASSERT_EQ(d["runs"].size(), 2u);
  // What is freed must equal what the clean reported for the same run, and the total must be the
  // sum of both.
  EXPECT_EQ(d["runs"][0]["freed"], newer["bytes"]);
  EXPECT_EQ(d["freed"], older["bytes"].get<int64_t>() + newer["bytes"].get<int64_t>());
  EXPECT_EQ(h.Run({"quarantine", "list"}).out, "The quarantine is empty.\n");
}

TEST_F(Quarantine, EmptyThatStopsHalfWayLeavesOnlyTheErrorEnvelope) {
  // The older run's folder can be written by anyone now: Kirv refuses to
  // delete through it. The newer run, emptied first, stays deleted.
  ASSERT_EQ(::chmod(folder(older).c_str(), 0777), 0);
  Result r = h.Run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 1);
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["command"], "quarantine-empty");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"]["code"], "error");
  EXPECT_THAT(doc["error"]["message"].get<std::string>(),
              ::testing::StartsWith("run " + older["run_id"].get<std::string>() + ": "));
  // One newline means one line: the failure is told once, with no progress or summary for the run
  // that was deleted.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(folder(newer)));
  EXPECT_TRUE(std::filesystem::exists(folder(older)));
}

// A journal damaged in the middle: the run stays in the list as broken,
// with what its folder takes on disk; emptying every run and expiry leave
// it; undo names what it cannot put back; emptying it by name deletes it
// after the question.
TEST_F(Quarantine, ARunWithADamagedJournalStaysInSightUntilDeletedByName) {
  const std::string id = older["run_id"];
  const std::string journal = h.state() + "/runs/" + id + "/journal.jsonl";
  // If the file ends with a newline, the last element is an empty string, and joining with
  // newlines below restores that ending exactly.
  std::vector<std::string> lines = text::Split(testkit::ReadFile(journal), "\n");
  // With four elements or more, the line changed below has others after it, so the damage is in
  // the middle and not a cut-off end.
  ASSERT_GE(lines.size(), 4u);
  ASSERT_THAT(lines[1], HasSubstr("\"move_begin\""));
  lines[1] = "{\"time\":\"2026-";
  std::string damaged;
  for (size_t i = 0; i < lines.size(); i++) damaged += (i ? "\n" : "") + lines[i];
  testkit::WriteFile(journal, damaged, 0600);

  Result list = h.Run({"quarantine", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The parentheses are escaped because they are part of the output. A broken run shows "never" as
  // its expiry, which matches the expire check further down.
  EXPECT_THAT(list.out, ::testing::ContainsRegex(id + " +[0-9.]+ KB +just now  never \\(broken\\)\n"));
  EXPECT_THAT(list.out, HasSubstr("\nRun " + id + " is broken: run " + id + ": journal line 2: "));
  json::Value d = Parse(h.Run({"quarantine", "list", "--json"}))["data"];
  ASSERT_EQ(d["runs"].size(), 2u);
  EXPECT_EQ(d["runs"][1]["id"], id);
  EXPECT_GT(d["runs"][1]["bytes"].get<int64_t>(), 20000);
  EXPECT_THAT(d["runs"][1]["problem"].get<std::string>(), HasSubstr("journal line 2"));

  Result all = h.Run({"quarantine", "empty", "--all", "--yes"});
  // Leaving a broken run behind is not an error: the command still ends with 0, deletes the newer
  // run and names the command that removes this one.
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(
      all.out,
      HasSubstr("Run " + id + " is broken, so --all leaves it; delete it with `kirv quarantine empty " + id + "`.\n"));
  EXPECT_FALSE(std::filesystem::exists(folder(newer)));
  EXPECT_EQ(h.Run({"quarantine", "expire"}).code, 0);
  EXPECT_TRUE(std::filesystem::exists(folder(older)));

  Result undo = h.Run({"undo", id});
  EXPECT_EQ(undo.code, 1);
  EXPECT_THAT(undo.err, HasSubstr("journal line 2: "));
  // The item's place in quarantine is printed in full, so that the user can fetch it by hand when
  // undo cannot.
  EXPECT_THAT(undo.err, HasSubstr(folder(older) + "/0001-com.apple.helpd stays in quarantine: "));

  Result yes = h.Run({"quarantine", "empty", id}, "y\n");
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_THAT(yes.err, HasSubstr("This deletes the quarantined items of 1 run ("));
  EXPECT_THAT(yes.out, ::testing::StartsWith("Deleted run " + id + " for good ("));
  EXPECT_FALSE(std::filesystem::exists(folder(older)));
  EXPECT_EQ(h.Run({"quarantine", "list"}).out, "The quarantine is empty.\n");
}

TEST_F(Quarantine, ExpireWithNothingOldEnough) {
  Result r = h.Run({"quarantine", "expire"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Both runs are seconds old and a few kilobytes in size, so neither the age nor the size limit
  // applies. With no settings file the message shows the defaults.
  EXPECT_EQ(r.out, "Nothing has expired. Runs are kept for 7 days, within 20.0 GB.\n");
  EXPECT_EQ(Parse(h.Run({"quarantine", "expire", "--json"}))["data"]["freed"], 0);
}

TEST_F(Quarantine, ExpireReadsTheSettings) {
  // The values differ from both defaults, so the message proves that each was read: "3d" is shown
  // as 3 days and "1GB" as 1.0 GB.
  testkit::WriteFile(h.home() + "/.config/kirv/kirv.toml", "[quarantine]\nmax_age = \"3d\"\nmax_size = \"1GB\"\n");
  EXPECT_EQ(h.Run({"quarantine", "expire"}).out, "Nothing has expired. Runs are kept for 3 days, within 1.0 GB.\n");
}

}  // namespace
}  // namespace kirv::e2e
