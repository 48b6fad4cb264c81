/*
 * Drives kirv undo in-process against runs made by the shared fixture. A test writes files, moves
 * them into quarantine with makeRun, in some cases damages the journal or the plan copy or blocks
 * the original place, and then checks the exit code, the output and the files on disk. Exit code 0
 * also covers a run with nothing left to restore, 3 means that only a part came back, 2 a wrong
 * call and 1 a plain failure. The order of the makeRun calls matters, since --last goes by age.
 */
#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/runs_fixture.hpp"

namespace kirv::cli {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::inodeOf;
using testing::Outcome;

class Undo : public testing::Runs {};

TEST_F(Undo, NeedsExactlyOneRunIDOrLast) {
  std::string a = file("a.txt");
  std::string id = makeRun({a});
  // The wrong calls are: nothing given, both forms at once, two ids, and --json alone, which names
  // no run either.
  for (const Args& args : std::vector<Args>{{"undo"}, {"undo", "--last", id}, {"undo", id, id}, {"undo", "--json"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.err, "kirv: give one run id, or --last\n");
  }
  // The file is still away, so none of the refused calls restored it.
  EXPECT_FALSE(Exists(a));
}

TEST_F(Undo, LastPassesOverNewerRunsThatHoldNothing) {
  std::string a = file("Library/Caches/a/data.bin", "first");
  std::string older = makeRun({a});
  // Newer runs: one that moved nothing at all, and one already put back.
  makeRun({});
  std::string b = file("b.txt");
  std::string undone = makeRun({b});
  // Putting b back leaves this run with nothing, so --last has to pass over it and the empty run
  // to reach the oldest of the three.
  ASSERT_TRUE(run({"undo", undone}).code == 0);

  Outcome r = run({"undo", "--last"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored ~/Library/Caches/a/data.bin\nRestored 1 item from run " + older + ".\n");
  EXPECT_EQ(testkit::ReadFile(a), "first");
}

// The newest run that holds items is the last one to undo, also when its
// journal is damaged: what its readable lines name comes back.
TEST_F(Undo, LastTakesABrokenRunToo) {
  std::string a = file("a.txt", "a");
  std::string older = makeRun({a});
  std::string b = file("b.txt", "b");
  std::string broken = makeRun({b});
  std::string journal = path::Join({runDir(broken), "journal.jsonl"});
  // The bad line goes after the complete records, so the move of b stays readable and the exit
  // code is 0. Damage to the record of a move itself gives 3, as a later test shows.
  testkit::WriteFile(journal, testkit::ReadFile(journal) + "garbage\n", 0600);

  Outcome r = run({"undo", "--last", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.doc()["data"]["run_id"], broken);
  EXPECT_EQ(testkit::ReadFile(b), "b");
  // The broken run holds nothing any more, so the same call now reaches the older one.
  EXPECT_EQ(run({"undo", "--last", "--json"}).doc()["data"]["run_id"], older);
  EXPECT_EQ(testkit::ReadFile(a), "a");
}

TEST_F(Undo, LastWithNothingHeldSaysSo) {
  std::string a = file("a.txt");
  std::string id = makeRun({a});
  // Emptying the quarantine leaves this run with nothing to give back, just like the run made
  // without files, so --last has no candidate.
  ASSERT_TRUE(fsop::Empty(e, id));
  makeRun({});
  Outcome r = run({"undo", "--last", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: no run to undo: none is left that still holds items in quarantine\n");
  EXPECT_EQ(r.doc()["ok"], false);
}

TEST_F(Undo, RestoresTheSameFilesAndHistorySaysUndone) {
  std::string a = file("Library/Caches/app/one.db", "one");
  std::string b = file("Library/Logs/two.log", "two");
  // Equal inode numbers afterwards show that the very same files came back; equal contents alone
  // would also fit a copy.
  ino_t ia = inodeOf(a), ib = inodeOf(b);
  std::string id = makeRun({a, b});
  ASSERT_FALSE(Exists(a));

  Outcome r = run({"undo", id, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json::Value d = r.doc()["data"];
  EXPECT_EQ(d["run_id"], id);
  EXPECT_EQ(d["conflicts"], 0);
  ASSERT_EQ(d["restored"].size(), 2u);
  EXPECT_EQ(d["restored"][0]["to"], b);  // newest move first
  EXPECT_FALSE(d.contains("error"));
  EXPECT_EQ(testkit::ReadFile(a), "one");
  EXPECT_EQ(inodeOf(a), ia);
  EXPECT_EQ(inodeOf(b), ib);

  json::Value h = run({"history", "--json"}).doc();
  EXPECT_EQ(h["data"]["runs"][0]["status"], "undone");
}

TEST_F(Undo, ATakenPlaceGetsTheConflictName) {
  std::string a = file("a.txt", "old a");
  std::string b = file("b.txt", "old b");
  std::string id = makeRun({a, b});
  // Takes b's place after the move. The undo must leave this file as it is and give the old one
  // another name.
  file("b.txt", "new b");

  Outcome r = run({"undo", id});
  EXPECT_EQ(r.code, 0) << r.err;
  // b was moved last and is handled first, so its line comes before a's.
  EXPECT_EQ(r.out,
            "Something is already at the original place, so this was restored next to the original as ~/b.txt (kirv " +
                id + ")\nRestored ~/a.txt\nRestored 2 items from run " + id + ".\n");
  EXPECT_EQ(testkit::ReadFile(b), "new b");
  EXPECT_EQ(testkit::ReadFile(b + " (kirv " + id + ")"), "old b");

  // The same run again: nothing is left, which is no failure.
  Outcome again = run({"undo", id, "--json"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.doc()["data"]["restored"], json::Value::array());
}

TEST_F(Undo, PartialUndoReportsWhatCameBackAndExits3) {
  std::string a = file("keep/a.txt", "a");
  std::string b = file("gone/b.txt", "b");
  std::string id = makeRun({a, b});
  // b's folder is now a file, so b cannot go back.
  std::filesystem::remove_all(at("gone"));
  file("gone", "not a folder");

  Outcome human = run({"undo", id});
  EXPECT_EQ(human.code, 3);
  // b was moved last and is tried first; its failure does not keep a from coming back.
  EXPECT_THAT(human.out, HasSubstr("Restored ~/keep/a.txt\nRestored 1 item from run " + id + ".\n"));
  EXPECT_THAT(human.out, HasSubstr("then run kirv undo " + id + " again.\n"));
  EXPECT_EQ(std::count(human.err.begin(), human.err.end(), '\n'), 1) << human.err;

  // Under --json the one document is the data, with the error in it.
  Outcome js = run({"undo", id, "--json"});
  EXPECT_EQ(js.code, 1);  // nothing came back this time: a plain failure
  EXPECT_EQ(js.doc()["ok"], false);

  std::filesystem::remove(at("gone"));
  std::string c = file("again/c.txt", "c");
  std::string d = file("blocked/d.txt", "d");
  // A partial result under --json needs a fresh run, because a of the first run is already back.
  // Here d is the item that fails and c the one that returns.
  std::string id2 = makeRun({c, d});
  std::filesystem::remove_all(at("blocked"));
  file("blocked", "x");
  Outcome partial = run({"undo", id2, "--json"});
  EXPECT_EQ(partial.code, 3);
  json::Value doc = partial.doc();
  // A partial undo still counts as ok and lists what was restored; the exit code and the error
  // field tell of the rest.
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["data"]["restored"].size(), 1u);
  EXPECT_THAT(doc["data"]["error"].get<std::string>(), HasSubstr("blocked"));
  EXPECT_EQ(std::count(partial.err.begin(), partial.err.end(), '\n'), 1) << partial.err;
}

// A plan copy that cannot be read does not keep a run from being undone.
TEST_F(Undo, ABrokenPlanCopyDoesNotStopUndo) {
  std::string a = file("a.txt", "a");
  std::string id = makeRun({a});
  testkit::WriteFile(path::Join({runDir(id), "plan.json"}), "{not json");

  Outcome r = run({"undo", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored ~/a.txt\nRestored 1 item from run " + id + ".\n");
  EXPECT_EQ(testkit::ReadFile(a), "a");
}

// A journal damaged in the middle: every move whose lines can be read comes
// back, and the error names the line and what it left in quarantine.
TEST_F(Undo, ADamagedJournalGivesBackWhatItCanAndNamesTheRest) {
  std::string a = file("a.txt", "a"), b = file("b.txt", "b");
  std::string id = makeRun({a, b});
  std::string journal = path::Join({runDir(id), "journal.jsonl"});
  std::string text = testkit::ReadFile(journal);
  size_t at = text.find("{\"time\"", text.find("\"move_done\""));  // the move_begin of b.txt
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 1, "!");
  testkit::WriteFile(journal, text, 0600);

  Outcome r = run({"undo", id});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out,
            "Restored ~/a.txt\nRestored 1 item from run " + id +
                ".\nThe rest could not be restored and stays in quarantine. Fix the problem below, then run kirv "
                "undo " +
                id + " again.\n");
  EXPECT_THAT(r.err, HasSubstr("run " + id + ": journal line 4: "));
  // The name in quarantine starts with the item's number in the run: b.txt is the second, hence
  // 0002-b.txt.
  EXPECT_THAT(r.err, HasSubstr(quarantineDir(id) + "/0002-b.txt stays in quarantine: "));
  EXPECT_EQ(testkit::ReadFile(a), "a");
  EXPECT_FALSE(Exists(b));
}

TEST_F(Undo, OutsideTextIsMadeSafeForPeopleButExactInJSON) {
  // The name holds a real escape byte; the hex escape in the literal ends at "[", which is no hex
  // digit. People see the byte as the four characters \x1b, while --json gives back the exact
  // name.
  std::string evil = file("evil\x1b[2Jname.txt");
  std::string id = makeRun({evil});
  Outcome r = run({"undo", id});
  EXPECT_EQ(r.out, "Restored ~/evil\\x1b[2Jname.txt\nRestored 1 item from run " + id + ".\n");

  std::string id2 = makeRun({evil});
  EXPECT_EQ(run({"undo", id2, "--json"}).doc()["data"]["restored"][0]["to"], evil);
}

TEST_F(Undo, ABadRunIDIsQuoted) {
  Outcome r = run({"undo", "../x"});
  // A malformed id fails with 1, whereas giving no id at all is a wrong call with 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: invalid run id \"../x\"\n");
}

}  // namespace
}  // namespace kirv::cli
