/*
 * Runs the whitelist add, list and remove commands through the fixture's run() and compares exit
 * codes, exact output, JSON documents and the stored whitelist file. The effect of an entry is
 * checked separately: plan() hands one candidate to engine::Plan together with the fixture's e,
 * and the returned skips show whether the entry protects it. Entries come from two sources, the
 * file that add and remove change and the paths in the settings file. Commands within a test run
 * in order, because each one sees the file left by the one before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/home_fixture.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

class Whitelist : public testing::Home {
 protected:
  std::string settings() const { return at(".config/kirv/kirv.toml"); }

  // The planning step's verdict on one cleanup candidate.
  std::vector<plan::Skip> plan(const std::string& path) {
    // The tests below show that an item with this risk and action passes without a skip when no
    // entry covers its path, so a skip points to the whitelist.
    plan::Item it;
    it.Source = "apple.help-cache";
    it.Path = path;
    it.Risk = rules::kSafe;
    it.Action = rules::kQuarantine;
    auto p = engine::Plan(Context::Background(), e, "clean", {it});
    EXPECT_TRUE(p) << p.error().Message();
    // A failed plan also returns an empty list, but the expectation above has already failed the
    // test, so callers that expect no skips cannot pass by accident.
    return p ? p->Skipped : std::vector<plan::Skip>{};
  }
};

TEST_F(Whitelist, AddListRemove) {
  Outcome add = run({"whitelist", "add", "~/Library/Caches/keep"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Added ~/Library/Caches/keep. Kirv will never touch it.\n");
  // Blanks around an entry are trimmed before it is stored. The * arrives literally, since no
  // shell expands the arguments here.
  ASSERT_EQ(run({"whitelist", "add", "  /Volumes/Work/*  "}).code, 0);
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "~/Library/Caches/keep\n/Volumes/Work/*\n");

  Outcome list = run({"whitelist", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "~/Library/Caches/keep\n/Volumes/Work/*\n");

  // The JSON answer holds the entries that are left after the removal, not the one removed.
  Outcome remove = run({"whitelist", "remove", "~/Library/Caches/keep", "--json"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(remove.doc()["command"], "whitelist-remove");
  EXPECT_EQ(json::Encode(remove.doc()["data"]), R"({"entries":["/Volumes/Work/*"]})");
}

TEST_F(Whitelist, JSONAddPrintsOnlyTheDocumentAfterTheChange) {
  Outcome add = run({"whitelist", "add", "~/x", "--json"});
  ASSERT_EQ(add.code, 0) << add.err;
  // The whole of stdout is compared, so the "Added" sentence printed without --json would break
  // this check.
  EXPECT_EQ(add.out,
            "{\n  \"schema_version\": 1,\n  \"command\": \"whitelist-add\",\n  \"ok\": true,\n  \"data\": {\n"
            "    \"entries\": [\n      \"~/x\"\n    ]\n  }\n}\n");
}

TEST_F(Whitelist, RepeatsAndMissingEntriesChangeNothing) {
  ASSERT_EQ(run({"whitelist", "add", "~/x"}).code, 0);
  Outcome again = run({"whitelist", "add", "~/x"});
  EXPECT_EQ(again.code, 0);
  // A repeated add reports success with the same sentence, while the file keeps a single line.
  EXPECT_EQ(again.out, "Added ~/x. Kirv will never touch it.\n");
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "~/x\n");
  Outcome gone = run({"whitelist", "remove", "~/y"});
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.out, "Removed ~/y from the whitelist.\n");
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "~/x\n");
}

TEST_F(Whitelist, BadEntriesAreRefusedWithTheCheckMessage) {
  struct Case {
    const char* entry;
    const char* err;
  } cases[] = {
      {"~/a**", "kirv: \"~/a**\": ** is not allowed\n"},
      {"relative/path", "kirv: \"relative/path\": use an absolute path or one starting with ~/\n"},
      {"#note", "kirv: \"#note\": an entry cannot start with #\n"},
      {"   ", "kirv: empty whitelist entry\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"whitelist", "add", c.entry});
    // A refused entry exits with 1. A wrong number of arguments exits with 2, as ArgumentCounts
    // checks.
    EXPECT_EQ(r.code, 1) << c.entry;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.entry;
    Outcome js = run({"whitelist", "add", c.entry, "--json"});
    EXPECT_EQ(js.doc()["command"], "whitelist-add");
    EXPECT_EQ(js.doc()["ok"], false);
  }
  // Eight refused adds, two for each case, must not even create the file.
  EXPECT_FALSE(testing::Exists(e.WhitelistFile()));
}

TEST_F(Whitelist, ArgumentCounts) {
  struct Case {
    Args args;
    const char* err;
  } cases[] = {
      {{"whitelist", "add"}, "kirv: whitelist add takes one ENTRY\n"},
      {{"whitelist", "add", "~/a", "~/b"}, "kirv: whitelist add takes one ENTRY\n"},
      {{"whitelist", "remove"}, "kirv: whitelist remove takes one ENTRY\n"},
      {{"whitelist", "list", "x"}, "kirv: whitelist list takes no arguments\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  Outcome js = run({"whitelist", "remove", "--json"});
  EXPECT_EQ(js.doc()["command"], "whitelist-remove");
  EXPECT_EQ(js.doc()["error"]["code"], "usage");
}

TEST_F(Whitelist, ListEmpty) {
  Outcome r = run({"whitelist", "list"});
  EXPECT_EQ(r.out, "The whitelist is empty.\n");
  // list reports both sources, and both arrays are present even when empty.
  EXPECT_EQ(json::Encode(run({"whitelist", "list", "--json"}).doc()["data"]), R"({"entries":[],"config_entries":[]})");
}

TEST_F(Whitelist, ListShowsTheSettingsPathsReadOnly) {
  testkit::WriteFile(settings(), "[whitelist]\npaths = [\"~/Projects/keep\"]\n");
  Outcome r = run({"whitelist", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "~/Projects/keep  (from kirv.toml, read-only: edit ~/.config/kirv/kirv.toml)\n");
  EXPECT_EQ(json::Encode(run({"whitelist", "list", "--json"}).doc()["data"]),
            R"({"entries":[],"config_entries":["~/Projects/keep"]})");
}

TEST_F(Whitelist, OutsideTextIsEscapedForPeople) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x07b" would be
  // read as one escape.
  Outcome add = run({"whitelist", "add",
                     "~/a\x1b\x07"
                     "b"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Added ~/a\\x1b\\ab. Kirv will never touch it.\n");
  EXPECT_EQ(run({"whitelist", "list"}).out, "~/a\\x1b\\ab\n");
  // JSON carries the original bytes, so only the text for people is escaped.
  EXPECT_EQ(run({"whitelist", "list", "--json"}).doc()["data"]["entries"][0],
            "~/a\x1b\x07"
            "b");
  // A bad entry's message is outside text too.
  Outcome bad = run({"whitelist", "add", "rel\x1b"});
  EXPECT_EQ(bad.err, "kirv: \"rel\\x1b\": use an absolute path or one starting with ~/\n");
}

TEST_F(Whitelist, PlanningSkipsWhitelistedFolders) {
  std::string kept = file("Library/Caches/keep/file");
  std::string other = file("Library/Caches/other/file");
  ASSERT_EQ(run({"whitelist", "add", "~/Library/Caches/keep"}).code, 0);
  // The entry was stored with ~ and the candidate path is absolute, so a match needs the home
  // folder expanded. Detail still quotes the entry as it was written.
  std::vector<plan::Skip> skips = plan(at("Library/Caches/keep"));
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].Reason.Text(), "whitelisted");
  EXPECT_EQ(skips[0].Detail, "whitelisted:~/Library/Caches/keep");
  EXPECT_TRUE(plan(at("Library/Caches/other")).empty());
}

TEST_F(Whitelist, PlanningSkipsTheSettingsPathsThroughTheHook) {
  file("Library/Caches/cfg/file");
  testkit::WriteFile(settings(), "[whitelist]\npaths = [\"~/Library/Caches/cfg\"]\n");
  std::vector<plan::Skip> skips = plan(at("Library/Caches/cfg"));
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].Reason.Text(), "whitelisted");
  EXPECT_EQ(skips[0].Detail, "whitelisted:~/Library/Caches/cfg");

  // Without the hook the settings are not part of the protection list.
  e.ProtectExtra = nullptr;
  // The settings file is still on disk with the same path in it; clearing the hook alone removes
  // the protection.
  EXPECT_TRUE(plan(at("Library/Caches/cfg")).empty());
}

}  // namespace
}  // namespace kirv::cli
