#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/runs_fixture.hpp"

namespace kirv::cli {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::Outcome;

class Quarantine : public testing::Runs {
 protected:
  Override<std::function<Time()>> clock_{quarantineNow, [this] { return now_; }};
  Time now_ = SystemNow();
};

TEST_F(Quarantine, AnEmptyQuarantine) {
  Outcome list = run({"quarantine", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "The quarantine is empty.\n");
  json::Value d = run({"quarantine", "list", "--json"}).doc()["data"];
  EXPECT_EQ(d["runs"], json::Value::array());
  EXPECT_EQ(d["total_bytes"], 0);

  // Nothing to empty: no question is asked, so no answer is needed.
  Outcome empty = run({"quarantine", "empty", "--all"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "The quarantine is already empty.\n");
  EXPECT_EQ(empty.err, "");
  json::Value ed = run({"quarantine", "empty", "--all", "--yes", "--json"}).doc()["data"];
  EXPECT_EQ(ed, json::Value({{"runs", json::Value::array()}, {"freed", 0}}));
}

TEST_F(Quarantine, ListShowsHeldRunsOnly) {
  std::string older = makeRun({file("a"), file("b")}, 1'250'000'000);
  std::string newer = makeRun({file("c")}, 500);
  std::string undone = makeRun({file("u")});
  ASSERT_EQ(fsop::Restore(e, undone).Err, std::nullopt);
  std::string emptied = makeRun({file("x")});
  ASSERT_TRUE(fsop::Empty(e, emptied));
  makeRun({});  // moved nothing
  now_ += std::chrono::hours(50);

  Outcome r = run({"quarantine", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, "\n");
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Run                     Size     Age  Expires after");
  std::regex day("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)");
  EXPECT_THAT(lines[1], ::testing::StartsWith(newer + "   500 B  2 days  "));
  EXPECT_THAT(lines[2], ::testing::StartsWith(older + "  2.5 GB  2 days  "));
  EXPECT_TRUE(std::regex_match(lines[1].substr(lines[1].rfind("days  ") + 6), day)) << lines[1];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4],
            "In quarantine: 2.5 GB. Free a run now with `kirv quarantine empty RUN_ID`; put it back with `kirv undo "
            "RUN_ID`.");

  json::Value d = run({"quarantine", "list", "--json"}).doc()["data"];
  ASSERT_EQ(d["runs"].size(), 2u);
  EXPECT_EQ(d["total_bytes"], 2'500'000'500);
  json::Value first = d["runs"][0];
  EXPECT_EQ(first["id"], newer);
  EXPECT_EQ(first["kind"], "clean");
  EXPECT_EQ(first["bytes"], 500);
  auto started = timefmt::ParseRFC3339(first["started"].get<std::string>());
  auto expires = timefmt::ParseRFC3339(first["expires_after"].get<std::string>());
  ASSERT_TRUE(started && expires);
  EXPECT_EQ(*expires - *started, std::chrono::hours(24 * 7));
}

// What a broken run holds cannot be known: it is left out, and the others
// are listed and emptied as usual.
TEST_F(Quarantine, ABrokenRunDoesNotStopTheOthers) {
  std::string good = makeRun({file("a")}, 100);
  std::string broken = makeRun({file("b")}, 200);
  testkit::WriteFile(path::Join({runDir(broken), "plan.json"}), "{", 0600);

  json::Value d = run({"quarantine", "list", "--json"}).doc()["data"];
  ASSERT_EQ(d["runs"].size(), 1u);
  EXPECT_EQ(d["runs"][0]["id"], good);
  Outcome r = run({"quarantine", "empty", broken, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: run " + broken + " has nothing in quarantine (see `kirv quarantine list`)\n");
  EXPECT_EQ(run({"quarantine", "empty", "--all", "--yes"}).code, 0);
  EXPECT_FALSE(Exists(quarantineDir(good)));
  EXPECT_TRUE(Exists(quarantineDir(broken)));
}

TEST_F(Quarantine, ArgumentsAreCheckedBeforeAnythingIsRead) {
  Override<std::function<Result<env::Env>()>> noEnv{loadEnv,
                                                    [] { return Result<env::Env>(Fail(Error::New("no env"))); }};
  struct Case {
    Args args;
    const char* err;
  } cases[] = {
      {{"quarantine", "list", "x"}, "quarantine list takes no arguments"},
      {{"quarantine", "expire", "x"}, "quarantine expire takes no arguments"},
      {{"quarantine", "empty"}, "give one run id, or --all"},
      {{"quarantine", "empty", "--all", "x"}, "give one run id, or --all"},
      {{"quarantine", "empty", "a", "b", "--yes"}, "give one run id, or --all"},
      {{"quarantine", "empty", "--all", "--json"}, "--json cannot ask for confirmation; add --yes"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, std::string("kirv: ") + c.err + "\n");
  }
}

TEST_F(Quarantine, EmptyAsksOnceWithTheRunsAndTheirSize) {
  std::string a = makeRun({file("a")}, 2'500'000'000);
  struct Case {
    const char* answer;
    int code;
  } cases[] = {{"delete\n", 2}, {"", 2}, {"nope\n", 2}, {"Y\n", 0}};
  for (const Case& c : cases) {
    Outcome r = run({"quarantine", "empty", a}, c.answer);
    EXPECT_EQ(r.code, c.code) << c.answer;
    EXPECT_THAT(r.err, ::testing::StartsWith(
                           "This deletes the quarantined items of 1 run (2.5 GB) for good. They can no longer be "
                           "undone.\nDelete them for good? [y/N] "));
    EXPECT_EQ(Exists(quarantineDir(a)), c.code != 0) << c.answer;
    if (c.code == 0) {
      EXPECT_EQ(r.out, "Deleted run " + a + " for good (2.5 GB).\nDeleted 2.5 GB in total.\n");
    }
  }
}

TEST_F(Quarantine, EmptyOfARunThatHoldsNothing) {
  std::string a = makeRun({file("a")});
  ASSERT_EQ(fsop::Restore(e, a).Err, std::nullopt);
  for (const std::string& id : {a, std::string("20260101-101010-abcd")}) {
    Outcome r = run({"quarantine", "empty", id, "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kirv: run " + id + " has nothing in quarantine (see `kirv quarantine list`)\n");
  }
}

TEST_F(Quarantine, EmptyAllUnderJSON) {
  std::string a = makeRun({file("a")}, 100);
  std::string b = makeRun({file("b"), file("c")}, 200);
  Outcome r = run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value d = r.doc()["data"];
  EXPECT_EQ(d["runs"], json::Value::parse(R"([{"id":")" + b + R"(","freed":400},{"id":")" + a + R"(","freed":100}])"));
  EXPECT_EQ(d["freed"], 500);
  EXPECT_FALSE(Exists(quarantineDir(a)));
  EXPECT_FALSE(Exists(quarantineDir(b)));
}

// A failure half-way stops the emptying: the runs before it stay deleted and
// were reported line by line, and under --json the error envelope is the
// only document.
TEST_F(Quarantine, EmptyThatFailsHalfWayStopsThere) {
  std::string older = makeRun({file("a")}, 100);
  std::string newer = makeRun({file("b")}, 200);
  ASSERT_EQ(::chmod(quarantineDir(older).c_str(), 0777), 0);

  Outcome r = run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 1);
  json::Value doc = r.doc();
  EXPECT_EQ(doc["command"], "quarantine-empty");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_FALSE(doc.contains("data"));
  EXPECT_EQ(doc["error"]["code"], "error");
  EXPECT_THAT(doc["error"]["message"].get<std::string>(), ::testing::StartsWith("run " + older + ": "));
  EXPECT_THAT(r.err, ::testing::StartsWith("kirv: run " + older + ": "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(Exists(quarantineDir(newer)));
  EXPECT_TRUE(Exists(quarantineDir(older)));

  // For people: the deleted run's line, no total, then the error on stderr.
  std::string newest = makeRun({file("c")}, 300);
  Outcome human = run({"quarantine", "empty", "--all", "--yes"});
  EXPECT_EQ(human.code, 1);
  EXPECT_EQ(human.out, "Deleted run " + newest + " for good (300 B).\n");
  EXPECT_THAT(human.err, HasSubstr("is writable by other users"));
  EXPECT_FALSE(Exists(quarantineDir(newest)));
  EXPECT_TRUE(Exists(quarantineDir(older)));
}

TEST_F(Quarantine, ExpireByAgeAndNothingToExpire) {
  std::string a = makeRun({file("a")}, 3'000'000);
  Outcome none = run({"quarantine", "expire"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "Nothing has expired. Runs are kept for 7 days, within 20.0 GB.\n");
  EXPECT_EQ(run({"quarantine", "expire", "--json"}).doc()["data"], json::Value({{"freed", 0}}));

  now_ += std::chrono::hours(24 * 8);
  Outcome r = run({"quarantine", "expire"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 3.0 MB from runs that had expired.\n");
  EXPECT_FALSE(Exists(quarantineDir(a)));
}

TEST_F(Quarantine, ExpireHonoursTheSettings) {
  testkit::WriteFile(e.ConfigFile, "[quarantine]\nmax_age = \"2d\"\nmax_size = \"5GB\"\n");
  std::string a = makeRun({file("a")}, 1000);
  Outcome none = run({"quarantine", "expire"});
  EXPECT_EQ(none.out, "Nothing has expired. Runs are kept for 2 days, within 5.0 GB.\n") << none.err;
  now_ += std::chrono::hours(24 * 3);
  json::Value d = run({"quarantine", "expire", "--json"}).doc()["data"];
  EXPECT_EQ(d["freed"], 1000);
  EXPECT_FALSE(Exists(quarantineDir(a)));
}

}  // namespace
}  // namespace kirv::cli
