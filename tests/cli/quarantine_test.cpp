/*
 * Runs the quarantine commands (list, empty and expire) in-process on a temporary home and checks
 * their text, JSON, exit codes and what is left on disk. Tests make held runs with makeRun(), age
 * them by moving the fixture's clock, then call run() and read the outcome. The size passed to
 * makeRun() is the recorded size of each item, so a tiny file can stand for gigabytes. Because
 * listing and emptying go from the newest run to the oldest, the order in which a test makes its
 * runs matters.
 */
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
  // The commands' clock is the host's.
  Quarantine() {
    // Starts from the system's host and replaces the clock alone. The lambda reads now_ at each
    // call, so adding to now_ between two commands makes the existing runs older for the second
    // one.
    auto host = std::make_shared<env::Host>(env::SystemHost());
    host->Now = [this] { return now_; };
    e.Host = std::move(host);
  }
  // Starts at the real time and then stands still until a test moves it.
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
  // Emptying nothing is a success in JSON as well: an empty list and 0 freed, not an error.
  EXPECT_EQ(ed, json::Value({{"runs", json::Value::array()}, {"freed", 0}}));
}

TEST_F(Quarantine, ListShowsHeldRunsOnly) {
  // The size counts per item, so two items of 1.25 GB make the 2.5 GB expected below.
  std::string older = makeRun({file("a"), file("b")}, 1'250'000'000);
  std::string newer = makeRun({file("c")}, 500);
  std::string undone = makeRun({file("u")});
  // From here to the clock change come three kinds of run that hold nothing: one put back, one
  // emptied, and one that moved no item. None of them may be listed.
  ASSERT_EQ(fsop::Restore(e, undone).Err, std::nullopt);
  std::string emptied = makeRun({file("x")});
  ASSERT_TRUE(fsop::Empty(e, emptied));
  makeRun({});  // moved nothing
  // 50 hours are two full days and a bit, shown as "2 days", and still well short of the 7 days
  // after which a run expires.
  now_ += std::chrono::hours(50);

  Outcome r = run({"quarantine", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, "\n");
  // The header, two runs, an empty line, the closing sentence, and the empty piece that Split
  // gives after the last newline.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Run                     Size     Age  Expires after");
  std::regex day("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)");
  EXPECT_THAT(lines[1], ::testing::StartsWith(newer + "   500 B  2 days  "));
  EXPECT_THAT(lines[2], ::testing::StartsWith(older + "  2.5 GB  2 days  "));
  // The date depends on when the test runs, so its form is checked, not its value. Skipping the
  // six characters of "days  " leaves the last column, and regex_match wants all of it to fit, so
  // trailing blanks would fail.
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

// A broken run is listed with what its folder takes on disk and never
// expires; emptying every run passes it over, naming it; emptying it by
// name deletes it.
TEST_F(Quarantine, ABrokenRunIsListedAndDeletedOnlyByName) {
  std::string good = makeRun({file("a")}, 100);
  std::string broken = makeRun({file("b", std::string(10000, 'b'))}, 200);
  // Cuts the plan down to invalid JSON after the run is complete. The journal and the quarantined
  // file are untouched, so the run still holds something but can no longer be read whole.
  testkit::WriteFile(path::Join({runDir(broken), "plan.json"}), "{", 0600);

  Outcome list = run({"quarantine", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, ::testing::ContainsRegex(broken + " +200 B +just now  never \\(broken\\)\n"));
  EXPECT_THAT(list.out, HasSubstr("\nRun " + broken + " is broken: " + runDir(broken) + ": read plan: "));
  json::Value d = run({"quarantine", "list", "--json"}).doc()["data"];
  ASSERT_EQ(d["runs"].size(), 2u);
  EXPECT_EQ(d["runs"][0]["id"], broken);
  // The file has 10000 bytes on disk but was recorded with 200, so this tells which of the two
  // sizes is shown.
  EXPECT_EQ(d["runs"][0]["bytes"], 200) << "its journal reads whole, so its planned size holds";
  EXPECT_TRUE(d["runs"][0].contains("problem"));
  EXPECT_FALSE(d["runs"][1].contains("problem"));

  Outcome all = run({"quarantine", "empty", "--all"}, "y\n");
  EXPECT_EQ(all.code, 0) << all.err;
  // The question counts the good run alone: the broken one is left out before the user is asked.
  EXPECT_THAT(all.err, HasSubstr("of 1 run (100 B)"));
  EXPECT_EQ(all.out, "Run " + broken + " is broken, so --all leaves it; delete it with `kirv quarantine empty " +
                         broken + "`.\nDeleted run " + good + " for good (100 B).\nDeleted 100 B in total.\n");
  EXPECT_FALSE(Exists(quarantineDir(good)));
  EXPECT_TRUE(Exists(quarantineDir(broken)));

  // With just the broken run left, --all has nothing to delete and still ends with code 0.
  Outcome onlyBroken = run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(onlyBroken.code, 0) << onlyBroken.err;
  EXPECT_EQ(onlyBroken.doc()["data"], json::Value({{"runs", json::Value::array()}, {"freed", 0}}));
  EXPECT_TRUE(Exists(quarantineDir(broken)));

  // Giving the id is what allows a broken run to be deleted; the usual question is still asked.
  Outcome byName = run({"quarantine", "empty", broken}, "y\n");
  EXPECT_EQ(byName.code, 0) << byName.err;
  EXPECT_EQ(byName.out, "Deleted run " + broken + " for good (200 B).\nDeleted 200 B in total.\n");
  EXPECT_FALSE(Exists(quarantineDir(broken)));
  EXPECT_EQ(run({"quarantine", "list"}).out, "The quarantine is empty.\n");
}

// A run whose items lie on a volume that is not connected stays in the
// list at its recorded size, with a word on why it stays.
TEST_F(Quarantine, ARunOnAVolumeThatIsAwayIsListed) {
  // This folder is never created, which is what makes the volume look disconnected.
  const std::string mount = tmp_ / "Backup";
  Time now = SystemNow();
  plan::Plan p;
  p.Kind = "large";
  p.Home = e.Home;
  // The journal is written by hand, since no file could really be moved to a volume that is not
  // there.
  auto started = runlog::Start(e, p, now);
  ASSERT_TRUE(started);
  runlog::Run& journal = **started;
  const std::string id = journal.ID();
  // A move is logged as two events with the same item and paths, one before and one after. Both
  // are needed for a finished move.
  for (runlog::EventType type : {runlog::kMoveBegin, runlog::kMoveDone}) {
    runlog::Event ev;
    ev.Time = now;
    ev.Type = type;
    ev.Item = "0001";
    ev.From = mount + "/film.mov";
    // Items from another volume are held on that volume, in a folder per user and run, which is
    // why they are out of reach with it.
    ev.To = path::Join({mount, ".kirv-quarantine", std::to_string(::getuid()), id, "0001-film.mov"});
    ev.Bytes = 4'000'000'000;
    ASSERT_TRUE(journal.Log(ev));
  }
  ASSERT_TRUE(journal.Close(now, true));

  Outcome list = run({"quarantine", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // Nothing can be measured on disk, so the 4.0 GB can come only from the size in the journal.
  EXPECT_THAT(list.out, HasSubstr(id + "  4.0 GB"));
  EXPECT_THAT(list.out, HasSubstr("\nRun " + id + " holds items on " + mount +
                                  ", which is not connected: they count at their planned size and stay until it is "
                                  "back.\n"));
  EXPECT_EQ(run({"quarantine", "list", "--json"}).doc()["data"]["total_bytes"], 4'000'000'000);
}

TEST_F(Quarantine, ArgumentsAreCheckedBeforeAnythingIsRead) {
  RunSetup noEnv;
  // Loading the environment fails with its own message. A command that loaded it before looking at
  // its arguments would print "no env" instead of the error expected here.
  noEnv.LoadEnv = [] { return Result<env::Env>(Fail(Error::New("no env"))); };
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
    Outcome r = runWith(noEnv, c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, std::string("kirv: ") + c.err + "\n");
  }
}

TEST_F(Quarantine, EmptyAsksOnceWithTheRunsAndTheirSize) {
  std::string a = makeRun({file("a")}, 2'500'000'000);
  // The accepted answer has to come last, because it deletes the run the other cases ask about.
  // The empty string is an input that ends without an answer, and that counts as no, as does the
  // word "delete".
  struct Case {
    const char* answer;
    int code;
  } cases[] = {{"delete\n", 2}, {"", 2}, {"nope\n", 2}, {"Y\n", 0}};
  for (const Case& c : cases) {
    Outcome r = run({"quarantine", "empty", a}, c.answer);
    EXPECT_EQ(r.code, c.code) << c.answer;
    // Compares the beginning only, because a refused question is followed by more text on stderr.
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
  Outcome r = run({"quarantine", "empty", a, "--yes"});
  // The command was well formed but there was nothing to do for this run, so the code is 1 and not
  // the 2 used for wrong arguments.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: run " + a + " has nothing in quarantine (see `kirv quarantine list`)\n");

  // An id that was never used gets a different message, which points to the history instead of the
  // quarantine list.
  Outcome none = run({"quarantine", "empty", "20260101-101010-abcd", "--yes"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "kirv: there is no run 20260101-101010-abcd (see `kirv history`)\n");
}

// Stands for a user who answers the question after an undo of the same run
// finished in another window.
class UndoThenAnswer final : public Reader {
 public:
  UndoThenAnswer(const env::Env& e, std::string id) : e_(e), id_(std::move(id)) {}
  // The first read happens when the command waits for the answer, so it has already looked at the
  // run and named its size. The undo finishes inside that read, and only then does the "y" arrive.
  Result<size_t> Read(char* buf, size_t n) override {
    if (!undone_) {
      // Set before the restore so that a later read goes straight to the answer and does not undo
      // again.
      undone_ = true;
      EXPECT_FALSE(fsop::Restore(e_, id_).Err);
    }
    return answer_.Read(buf, n);
  }

 private:
  env::Env e_;
  std::string id_;
  bool undone_ = false;
  StringReader answer_{"y\n"};
};

// Emptying reads the run again once it holds the lock: what an undo put back
// meanwhile is not reported as deleted, and the run stays "undone".
TEST_F(Quarantine, EmptyOfARunPutBackWhileItAsked) {
  std::string a = file("a", "keep me");
  std::string id = makeRun({a}, 5000);
  UndoThenAnswer in(e, id);
  StringWriter out, err;
  // Calls runArgs directly because the input has to be this reader and not a fixed string.
  int code = runArgs(Context::Background(), {"quarantine", "empty", id}, in, out, err, setup());
  EXPECT_EQ(code, 0) << err.str();
  // The question still names 5.0 KB, as the run was full when it was asked; the result below says
  // that 0 B were deleted.
  EXPECT_THAT(err.str(), HasSubstr("of 1 run (5.0 KB)"));
  EXPECT_EQ(out.str(),
            "Run " + id + " no longer holds anything in quarantine; nothing was deleted.\nDeleted 0 B in total.\n");
  EXPECT_EQ(testkit::ReadFile(a), "keep me");
  json::Value h = run({"history", "--json"}).doc()["data"]["runs"];
  EXPECT_EQ(h[0]["status"], "undone");
}

TEST_F(Quarantine, EmptyAllUnderJSON) {
  std::string a = makeRun({file("a")}, 100);
  std::string b = makeRun({file("b"), file("c")}, 200);
  Outcome r = run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value d = r.doc()["data"];
  // The newest run comes first. Its two items of 200 bytes make 400, which with the 100 of the
  // older run gives the total of 500.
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
  // Opens the older run's folder to all users, which emptying refuses. The newer run goes first
  // and is deleted, so the failure comes in the middle.
  ASSERT_EQ(::chmod(quarantineDir(older).c_str(), 0777), 0);

  Outcome r = run({"quarantine", "empty", "--all", "--yes", "--json"});
  EXPECT_EQ(r.code, 1);
  json::Value doc = r.doc();
  EXPECT_EQ(doc["command"], "quarantine-empty");
  EXPECT_EQ(doc["ok"], false);
  // The newer run is gone by now, yet the document has no data: a failed run reports the error
  // alone, and what was deleted before it does not appear in the JSON.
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
  // With nothing to delete the command names the limits in force, so the user can see why the runs
  // are kept.
  EXPECT_EQ(none.out, "Nothing has expired. Runs are kept for 7 days, within 20.0 GB.\n");
  EXPECT_EQ(run({"quarantine", "expire", "--json"}).doc()["data"], json::Value({{"freed", 0}}));

  // Eight days are one more than the limit of 7, so the run goes by its age; at 3.0 MB it is
  // nowhere near the size limit.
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
  // Three days are past the 2 days set above but within the usual 7, so the deletion shows that
  // the setting was used.
  now_ += std::chrono::hours(24 * 3);
  json::Value d = run({"quarantine", "expire", "--json"}).doc()["data"];
  EXPECT_EQ(d["freed"], 1000);
  EXPECT_FALSE(Exists(quarantineDir(a)));
}

}  // namespace
}  // namespace kirv::cli
