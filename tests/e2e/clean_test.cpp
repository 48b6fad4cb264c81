// kirv clean from the outside: a temporary home with two caches that the
// built-in rules know, fake lsof and ps, and the program run as a script
// would run it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;

// A string that is not JSON fails the test and comes back as a null value, so the caller goes on.
// ASSERT_TRUE cannot be used here, because it returns from the function without a value.
json::Value parse(const std::string& out) {
  auto doc = json::Parse(out);
  EXPECT_TRUE(doc) << out;
  return doc ? *doc : json::Value();
}

TEST(Clean, PlanFileIsPrivateAndChangesNothing) {
  CacheHome h;
  Result r = h.Run({"clean", "--plan", "p.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 matches only at the very start, so this is a prefix test: the message
  // must be the first thing on stdout.
  EXPECT_EQ(r.out.rfind("Plan written to p.json: 2 items (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Apply it with: kirv apply p.json\n"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((h.home() + "/p.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // owner and nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value p = parse(testkit::ReadFile(h.home() + "/p.json"));
  EXPECT_EQ(p["kind"], "clean");
  EXPECT_EQ(p["items"].size(), 2u);
  EXPECT_TRUE(h.cachesInPlace());
  // Writing a plan is not a run, so no runs folder may appear in the state folder.
  EXPECT_FALSE(fs::exists(h.state() + "/runs"));
}

// The space is what calls for quotes: p.json in the test above is printed bare, while this name
// must stay one argument when the hint is pasted into a shell.
TEST(Clean, PlanHintQuotesANameAShellWouldSplit) {
  CacheHome h;
  Result r = h.Run({"clean", "--plan", "my plan.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Apply it with: kirv apply 'my plan.json'\n"), std::string::npos) << r.out;
}

TEST(Clean, ProgressEventsAreJSONLines) {
  CacheHome h;
  Result r = h.Run({"clean", "--plan", "p.json", "--progress", "ndjson"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = text::Split(r.err, "\n");
  // Split leaves an empty piece after the final newline, so one event already gives two pieces.
  // That empty tail shows the last line was finished, and it is removed before the loop because it
  // is not JSON.
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const std::string& line : lines) {
    auto ev = json::Parse(line);
    ASSERT_TRUE(ev) << line;
    EXPECT_EQ((*ev)["type"], "progress") << line;
  }
}

TEST(Clean, JsonYesMovesTheCaches) {
  CacheHome h;
  Result r = h.Run({"clean", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value doc = parse(r.out);
  EXPECT_EQ(doc["command"], "clean");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["data"]["summary"]["selected_items"], 2);
  EXPECT_EQ(doc["data"]["result"]["moved"].size(), 2u);
  EXPECT_TRUE(doc["data"].contains("expires_after"));
  EXPECT_FALSE(fs::exists(h.zoom));
  EXPECT_FALSE(fs::exists(h.chrome));
  // The run_id in the document is also the name of the run's folder on disk.
  EXPECT_TRUE(fs::exists(h.state() + "/runs/" + doc["data"]["result"]["run_id"].get<std::string>()));
}

TEST(Clean, RefusedAnswerChangesNothing) {
  CacheHome h;
  // The answer comes through stdin and the question goes to stderr, so both can be checked through
  // a pipe. A refusal exits with 2, not 0.
  Result r = h.Run({"clean"}, "n\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Move 2 items ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kirv: not confirmed, so nothing was changed"), std::string::npos) << r.err;
  EXPECT_TRUE(h.cachesInPlace());
}

TEST(Clean, PermanentWantsTheWordDelete) {
  CacheHome h;
  // The "y" that would confirm an ordinary clean is not enough here. As it changes nothing, the
  // same home can serve for the second try.
  Result no = h.Run({"clean", "--permanent"}, "y\n");
  EXPECT_EQ(no.code, 2) << no.err;
  EXPECT_TRUE(h.cachesInPlace());

  Result r = h.Run({"clean", "--permanent"}, "delete\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: --permanent deletes these items for good. There is no undo.\n"), std::string::npos);
  EXPECT_NE(r.err.find("Type \"delete\" to go on: "), std::string::npos);
  EXPECT_NE(r.out.find("Deleted 2 items ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("for good. There is no undo."), std::string::npos);
  EXPECT_FALSE(fs::exists(h.zoom));
  EXPECT_FALSE(fs::exists(h.chrome));
  // "Deleted" is only said when the run's quarantine is gone.
  if (fs::exists(h.state() + "/quarantine")) {
    EXPECT_TRUE(fs::is_empty(h.state() + "/quarantine")) << "quarantine not emptied";
  }
}

TEST(Clean, OnlyAndExcludeByRuleOrCategory) {
  CacheHome h;
  auto selected = [&](std::vector<std::string> args) {
    // The fixed part goes in front of the filters, so {"--only", "browsers"} runs as clean --plan
    // - --only browsers. The dash sends the plan to stdout, where it can be parsed and no cache is
    // moved.
    args.insert(args.begin(), {"clean", "--plan", "-"});
    Result r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    json::Value doc = parse(r.out);
    // Only items marked as selected are collected, so the result does not depend on whether the
    // plan also lists those the filters left out.
    for (const auto& it : doc["items"])
      if (it["selected"] == true) out.push_back(it["source"]);
    return out;
  };
  EXPECT_EQ(selected({"--only", "browsers"}), (std::vector<std::string>{"chrome.cache"}));
  EXPECT_EQ(selected({"--only", "browsers,zoom.cache"}), (std::vector<std::string>{"chrome.cache", "zoom.cache"}));
  // An exclusion wins over --only: browsers picks chrome.cache, the exclusion takes it away, and
  // an empty selection is still a success.
  EXPECT_EQ(selected({"--only", "browsers", "--exclude", "chrome.cache"}), (std::vector<std::string>{}));

  Result bad = h.Run({"clean", "--exclude", "nosuch"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "kirv: no cleanup rule or category named \"nosuch\"\n");
  Result arg = h.Run({"clean", "extra"});
  EXPECT_EQ(arg.code, 2);
  EXPECT_EQ(arg.err, "kirv: clean takes no arguments, got \"extra\"\n");
}

TEST(Clean, JsonWithoutYesIsAUsageEnvelope) {
  CacheHome h;
  Result r = h.Run({"clean", "--json"});
  EXPECT_EQ(r.code, 2);
  // Under --json a usage error is a document on stdout too, so a script can read the reason
  // without parsing stderr.
  json::Value doc = parse(r.out);
  EXPECT_EQ(doc["command"], "clean");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"]["code"], "usage");
  EXPECT_EQ(doc["error"]["message"],
            "--json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan");
  EXPECT_TRUE(h.cachesInPlace());
}

TEST(Clean, PlanNeverReplacesADocument) {
  CacheHome h;
  std::string doc = h.home() + "/thesis.docx";
  // A hex escape takes in every hex digit that follows it, and the f of "four" is one. The space
  // after \x04 ends the escape in time.
  std::string content = "PK\x03\x04 four years of work";
  testkit::WriteFile(doc, content, 0644);
  // Refused before the scan: no progress event comes before the error.
  Result r = h.Run({"clean", "--plan", doc, "--progress", "ndjson"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: " + doc +
                       " already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name\n");
  EXPECT_EQ(testkit::ReadFile(doc), content);

  // An earlier plan file is a plan, and is replaced.
  ASSERT_EQ(h.Run({"clean", "--plan", "p.json"}).code, 0);
  Result again = h.Run({"clean", "--plan", "p.json"});
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST(Clean, PlanFillsAnEmptyTemporaryFile) {
  // t=$(mktemp); kirv clean --plan "$t"
  CacheHome h;
  testkit::TempDir tmp;
  std::string t = tmp / "tmp.XXXXXX";
  // mkstemp replaces the X letters in the string itself, so t holds the real name afterwards. It
  // also creates the file, which stays empty until kirv fills it.
  int fd = ::mkstemp(t.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  Result r = h.Run({"clean", "--plan", t});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Plan written to " + t + ": 2 items (", 0), 0u) << r.out;
  EXPECT_EQ(parse(testkit::ReadFile(t))["items"].size(), 2u);
  EXPECT_TRUE(h.cachesInPlace());
}

TEST(Clean, LockedStateFolder) {
  CacheHome h;
  // O_CREAT makes the lock file but not its parent folder, so the state folder has to exist before
  // the open.
  testkit::MakeDirs(h.state(), 0700);
  int fd = ::open((h.state() + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // This test process stands for the other kirv: the lock is per process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The run has to come between flock and close, since closing the descriptor gives up the lock.
  // O_CLOEXEC keeps that descriptor out of the started program.
  Result r = h.Run({"clean", "--json", "--yes"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: Another kirv is working on this Mac right now. Try again when it finishes.\n");
  json::Value doc = parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"]["code"], "locked");
  EXPECT_TRUE(h.cachesInPlace());
}

}  // namespace
}  // namespace kirv::e2e
