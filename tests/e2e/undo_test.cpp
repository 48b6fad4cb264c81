// kirv undo, on runs made by kirv clean.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

using ::testing::HasSubstr;

// Cleans what the given rules find; returns the run id.
std::string clean(const Home& h, const std::string& only) {
  // A clean without a result gives an empty id, which a caller can test before using it. The rules
  // are one comma-separated string, and the items they find share a single run.
  json::Value result = Clean(h, only);
  if (result.is_null()) return "";
  return result["run_id"].get<std::string>();
}

// lstat describes the path itself, even if it is a symbolic link. On failure the check is recorded
// and a zeroed struct is returned.
struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Relative to the home directory; the tests put h.home() and a slash in front.
const char* helpdCache = "Library/Caches/com.apple.helpd";

TEST(Undo, LastPutsBackTheSameFilesAndHistorySaysUndone) {
  Home h;
  std::string dir = h.home() + "/" + helpdCache;
  testkit::WriteFile(dir + "/index.db", std::string(5000, 'x'));
  testkit::WriteFile(dir + "/pages/one.html", "<p>one</p>");
  // Taken before the clean, to compare the file's identity after undo.
  struct stat before = statOf(dir + "/index.db");
  std::string id = clean(h, "apple.help-cache");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(std::filesystem::exists(dir));

  Result r = h.Run({"undo", "--last"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored ~/Library/Caches/com.apple.helpd\nRestored 1 item from run " + id + ".\n");
  EXPECT_EQ(testkit::ReadFile(dir + "/index.db"), std::string(5000, 'x'));
  EXPECT_EQ(testkit::ReadFile(dir + "/pages/one.html"), "<p>one</p>");
  struct stat after = statOf(dir + "/index.db");
  // The same inode on the same device means the file itself was moved away and back. A copy with
  // equal contents would have a new inode and fail here.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);

  json::Value runs = Parse(h.Run({"history", "--json"}))["data"]["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], id);
  EXPECT_EQ(runs[0]["status"], "undone");

  // The one run has given back its item, so --last finds no candidate. That is an error with exit
  // 1, not a silent success.
  Result again = h.Run({"undo", "--last"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "kirv: no run to undo: none is left that still holds items in quarantine\n");
}

// Makes two runs and empties the quarantine of the newer one. --last must then choose the newest
// run that still holds something, here the older one.
TEST(Undo, LastReachesPastANewerRunThatHoldsNothing) {
  Home h;
  testkit::WriteFile(h.home() + "/" + helpdCache + "/a", "a");
  std::string older = clean(h, "apple.help-cache");
  testkit::WriteFile(h.home() + "/Library/Logs/Homebrew/wget.log", "log");
  std::string newer = clean(h, "logs.homebrew");
  // Asserted, because if the newer run still held its log, --last would rightly pick it and the
  // checks below would mislead.
  ASSERT_EQ(h.Run({"quarantine", "empty", newer, "--yes"}).code, 0);

  Result r = h.Run({"undo", "--last", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Parse(r)["data"]["run_id"], older);
  EXPECT_EQ(testkit::ReadFile(h.home() + "/" + helpdCache + "/a"), "a");
}

// The place is taken again after the clean. Undo must neither overwrite nor merge: the new folder
// stays as it is and the old one returns beside it, with the run id in its name.
TEST(Undo, ATakenPlaceComesBackBesideIt) {
  Home h;
  std::string dir = h.home() + "/" + helpdCache;
  testkit::WriteFile(dir + "/old", "old");
  std::string id = clean(h, "apple.help-cache");
  // Writing this file also makes the cleaned folder again, which creates the conflict.
  testkit::WriteFile(dir + "/new", "new");

  Result human = h.Run({"undo", id});
  EXPECT_EQ(human.code, 0) << human.err;
  EXPECT_EQ(human.out,
            "Something is already at the original place, so this was restored next to the original as "
            "~/Library/Caches/com.apple.helpd (kirv " +
                id + ")\nRestored 1 item from run " + id + ".\n");
  EXPECT_EQ(testkit::ReadFile(dir + "/new"), "new");
  // The suffix goes on the restored folder, and the file inside keeps its own name.
  EXPECT_EQ(testkit::ReadFile(dir + " (kirv " + id + ")/old"), "old");
}

TEST(Undo, ConflictsCountInJSON) {
  Home h;
  std::string dir = h.home() + "/" + helpdCache;
  testkit::WriteFile(dir + "/old", "old");
  std::string id = clean(h, "apple.help-cache");
  // Even an empty folder at the original place counts as a conflict.
  testkit::MakeDirs(dir);
  json::Value d = Parse(h.Run({"undo", id, "--json"}))["data"];
  EXPECT_EQ(d["conflicts"], 1);
  ASSERT_EQ(d["restored"].size(), 1u);
  EXPECT_EQ(d["restored"][0]["conflict"], true);
  EXPECT_EQ(d["restored"][0]["to"], dir + " (kirv " + id + ")");
}

// One run with two items, of which one can go back. The exit code is 3, ok stays true, and the
// single document holds both the restored item and the error.
TEST(Undo, PartialUndoExits3WithOneDocument) {
  Home h;
  testkit::WriteFile(h.home() + "/" + helpdCache + "/a", "a");
  std::string logs = h.home() + "/Library/Logs/Homebrew";
  testkit::WriteFile(logs + "/wget.log", "log");
  std::string id = clean(h, "apple.help-cache,logs.homebrew");
  // The log's folder is now a file, so the log cannot go back.
  std::filesystem::remove_all(logs);
  // A plain file where the parent folder was: the path below it cannot be created.
  testkit::WriteFile(logs, "in the way");

  Result r = h.Run({"undo", id, "--json"});
  EXPECT_EQ(r.code, 3) << r.err;
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["data"]["restored"].size(), 1u);
  EXPECT_THAT(doc["data"]["error"].get<std::string>(), HasSubstr("Homebrew"));
  // One newline means one line on stderr, for the one item that failed.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("kirv: ", 0), 0u);
  EXPECT_EQ(testkit::ReadFile(h.home() + "/" + helpdCache + "/a"), "a");

  // Once the way is clear, the rest comes back.
  std::filesystem::remove(logs);
  // A partial undo can be run again. It reports just the item that was left, so the cache restored
  // the first time is not counted twice.
  Result rest = h.Run({"undo", id});
  EXPECT_EQ(rest.code, 0) << rest.err;
  EXPECT_EQ(rest.out, "Restored ~/Library/Logs/Homebrew/wget.log\nRestored 1 item from run " + id + ".\n");
}

TEST(Undo, EachFailureOnALineOfItsOwn) {
  CacheHome h;
  std::string id = clean(h, "zoom.cache,chrome.cache");
  // Both items lived under Caches, which is now a file: neither goes back.
  std::string caches = h.home() + "/Library/Caches";
  std::filesystem::remove_all(caches);
  testkit::WriteFile(caches, "in the way");

  Result r = h.Run({"undo", id});
  // Nothing was restored, so this is a plain failure with 1 and not the partial code 3.
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> lines;
  // Splits stderr at newlines. Text after the last newline would be dropped, so two lines here
  // means two complete ones.
  for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.err.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // Sorting makes the checks independent of the order of the failures: after the shared path, the
  // G of Google sorts before the u of us.zoom.xos.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines[0], ::testing::StartsWith("kirv: "));
  EXPECT_THAT(lines[0], HasSubstr("/Library/Caches/Google/"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("kirv: "));
  EXPECT_THAT(lines[1], HasSubstr("/Library/Caches/us.zoom.xos"));
  // Looks for a backslash followed by an n, which would show that several errors had been joined
  // into one escaped string.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\\n")));
}

TEST(Undo, UsageAndBadIDs) {
  Home h;
  // Giving neither an id nor --last is refused, and so is giving both, with the same message.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"undo"}, {"undo", "--last", "x"}}) {
    Result r = h.Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kirv: give one run id, or --last\n");
  }
  // A malformed id exits with 1, unlike the usage errors above with 2, and --json still yields a
  // document naming the command.
  Result bad = h.Run({"undo", "nope", "--json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "kirv: invalid run id \"nope\"\n");
  EXPECT_EQ(Parse(bad)["command"], "undo");
}

// A run id of the right form that names no run: said so, without the
// journal's path, and nothing is made on disk.
TEST(Undo, ARunThatDoesNotExist) {
  Home h;
  // Two commands that take a run id must give the same answer, so the message does not depend on
  // which one was asked.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"undo", "20200101-000000-abcd"},
                                               {"quarantine", "empty", "20200101-000000-abcd", "--yes"}}) {
    Result none = h.Run(args);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "kirv: there is no run 20200101-000000-abcd (see `kirv history`)\n");
  }
  // The whole state folder must be missing, not just a journal for this run: looking up an id
  // creates nothing.
  EXPECT_FALSE(std::filesystem::exists(h.state()));
}

}  // namespace
}  // namespace kirv::e2e
