// kirv purge from the outside: a home with a few projects, a git repository
// with a tracked build folder and a linked worktree, real git, and the
// program run as a script would run it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::Exists;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

// Keeps the array's order and its duplicates, so comparing the result with a vector checks order,
// count and content in one step.
std::vector<std::string> field(const json::Value& items, const std::string& key) {
  std::vector<std::string> out;
  for (const json::Value& it : items) out.push_back(it[key]);
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so a test may move or delete the tree without
// affecting the next one.
class Purge : public ::testing::Test {
 protected:
  Purge() {
    h.FakeIdleMac();
    code = h.home() + "/code";
    // A node project and a Python one.
    WriteFile(code + "/web/package.json", "{}");
    // The undo test compares this file with the same 5000 bytes, so the two places must change
    // together.
    WriteFile(code + "/web/node_modules/dep/index.js", std::string(5000, 'j'));
    WriteFile(code + "/tool/main.py", "print()");
    WriteFile(code + "/tool/__pycache__/main.cpython.pyc", "bytecode");
    // No marker, a linked node_modules: nothing.
    WriteFile(code + "/notes/node_modules/x", "x");
    WriteFile(code + "/linked/package.json", "{}");
    // The link leads to web's real folder, which a plan must list once, under web, and not a
    // second time through linked.
    fs::create_directory_symlink(code + "/web/node_modules", code + "/linked/node_modules");
    // A repository whose build folder is tracked, whose node_modules is
    // ignored, and whose config names a monitor program that must never run.
    repo = code + "/repo";
    MakeDirs(repo);
    testkit::Git(repo, {"init", "-q"});
    WriteFile(repo + "/CMakeLists.txt", "");
    // CMakeLists.txt marks the project and the folder is called build, so only its being tracked
    // by git keeps it out of the expected plan.
    WriteFile(repo + "/build/tracked.txt", "keep");
    WriteFile(repo + "/package.json", "{}");
    WriteFile(repo + "/.gitignore", "node_modules/\n");
    WriteFile(repo + "/node_modules/lib/a.js", "a");
    // node_modules is left out here and ignored, so it stays untracked. The worktree made from
    // this commit therefore gets build but no node_modules, and shows up in the plan only as a
    // worktree.
    testkit::Git(repo, {"add", "CMakeLists.txt", "build", "package.json", ".gitignore"});
    // The commit has to come before the worktree, which needs a commit to check out.
    testkit::Git(repo, {"commit", "-q", "-m", "x"});
    worktree = code + "/repo-feature";
    testkit::Git(repo, {"worktree", "add", "-q", worktree});
    monitorMark = h.home() + "/../monitor-ran";
    // The script leaves its mark before it fails, so even a call whose exit status git ignores is
    // noticed. Both files lie beside the home, outside the searched code folder.
    WriteFile(h.home() + "/../monitor", "#!/bin/sh\necho ran > " + monitorMark + "\nexit 1\n", 0755);
    std::string config = ReadFile(repo + "/.git/config");
    // This comes after all the git calls of the fixture, because git add would itself start the
    // monitor and leave the mark. Git merges a second [core] section with the first, so appending
    // is enough, and the linked worktree shares this config.
    WriteFile(repo + "/.git/config", config + "[core]\n\tfsmonitor = " + h.home() + "/../monitor\n");
  }

  Home h;
  std::string code, repo, worktree, monitorMark;
};

TEST_F(Purge, PlansExactlyTheUntrackedArtifactsAndTheWorktree) {
  std::string planFile = h.home() + "/../p.json";
  Result r = h.Run({"purge", code, "--plan", planFile});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Plan written to " + planFile), std::string::npos) << r.out;
  json::Value p = json::Parse(ReadFile(planFile)).value();
  EXPECT_EQ(p["kind"], "purge");
  const json::Value& items = p["items"];
  // The comparison is exact, so it also proves that notes, linked and the tracked build are
  // absent. The expected order is the byte order of the full paths: repo-feature comes before
  // repo/ because '-' (0x2D) is less than '/' (0x2F).
  EXPECT_EQ(field(items, "path"), (std::vector<std::string>{worktree, repo + "/node_modules",
                                                            code + "/tool/__pycache__", code + "/web/node_modules"}));
  // The entries match the paths above by position, so a new artifact in the fixture needs a line
  // in both lists.
  EXPECT_EQ(field(items, "source"),
            (std::vector<std::string>{"purge:git-worktree", "purge:node", "purge:python", "purge:node"}));
  for (const json::Value& it : items) {
    // du -s -B512 -x of the folder.
    proc::Cmd du;
    du.Program = "du";
    du.Args = {"-s", "-B512", "-x", it["path"]};
    auto o = proc::Run(Context::Background(), du);
    ASSERT_TRUE(o);
    // du prints a count of 512-byte blocks, then the path. stoll stops after the digits, so a
    // count of 8 gives 4096 bytes. The plan thus holds space taken on disk, not file lengths.
    EXPECT_EQ(int64_t(it["bytes"]), std::stoll(o->StdoutBytes) * 512) << std::string(it["path"]);
    EXPECT_TRUE(bool(it["selected"]));
  }
  // The command is a list of arguments, so a path with spaces needs no quoting. It has no --force,
  // so git itself refuses when the worktree holds modified or untracked files.
  EXPECT_EQ(items[0]["command"], (json::Value::array({"git", "-C", repo, "worktree", "remove", worktree})));
  EXPECT_FALSE(Exists(monitorMark)) << "planning ran the repository's monitor";
}

TEST_F(Purge, MovesUndoesAndRunsGitOnlyWhenAllowed) {
  Result r = h.Run({"purge", code, "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  json::Value data = Parse(r)["data"];
  // The three are the two node_modules folders and __pycache__. The worktree is not among them:
  // without --run-commands it is only suggested.
  EXPECT_EQ(data["result"]["moved"].size(), 3u);
  ASSERT_EQ(data["result"]["suggested"].size(), 1u);
  EXPECT_EQ(data["result"]["suggested"][0]["path"], worktree);
  EXPECT_FALSE(Exists(code + "/web/node_modules"));
  // In a linked worktree .git is a file pointing back to the repository, so finding it shows that
  // the worktree is still attached.
  EXPECT_TRUE(Exists(worktree + "/.git"));

  // Besides being tested itself, undo puts the whole tree back, so the second purge below starts
  // from the same state as the first.
  Result u = h.Run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(ReadFile(code + "/web/node_modules/dep/index.js"), std::string(5000, 'j'));
  EXPECT_EQ(ReadFile(code + "/tool/__pycache__/main.cpython.pyc"), "bytecode");
  EXPECT_EQ(ReadFile(repo + "/node_modules/lib/a.js"), "a");

  r = h.Run({"purge", code, "--json", "--yes", "--run-commands"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  data = Parse(r)["data"];
  ASSERT_EQ(data["result"]["commands"].size(), 1u) << r.out;
  EXPECT_EQ(int64_t(data["result"]["commands"][0]["exit_code"]), 0) << r.out;
  EXPECT_FALSE(Exists(worktree));
  EXPECT_TRUE(Exists(repo + "/build/tracked.txt"));
  // Checked last, so the mark would show a monitor started by either purge, by the undo or by the
  // worktree removal.
  EXPECT_FALSE(Exists(monitorMark)) << "the repository's monitor ran";
}

TEST_F(Purge, FlagsAndSettings) {
  // Refused before any search: the root does not even exist.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::string missing = h.home() + "/missing";
  // Exit code 2 stands for refused arguments and 1 for a failure at work. The last row has valid
  // flags, so it gets as far as the missing root and ends with 1.
  for (const Case& c : std::vector<Case>{
           {{"purge", missing, "--plan", "x.json", "--run-commands"}, 2, "--run-commands"},
           {{"purge", missing, "--json"}, 2, "--yes"},
           {{"purge", missing, "--older-than", "3x", "--plan", "-"},
            2,
            "kirv: --older-than: invalid age \"3x\": use m, h, d or w"},
           {{"purge", missing, "--risk", "wild", "--plan", "-"}, 2, "--risk"},
           {{"purge", missing, "--plan", "-"}, 1, "lstat " + missing + ": no such file or directory"},
       }) {
    Result r = h.Run(c.args);
    // The third argument labels a failure, so each row needs at least three.
    EXPECT_EQ(r.code, c.code) << c.args[2] << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // purge.roots with "~/", and the age: the setting keeps every project
  // (all are new), the flag wins over it.
  WriteFile(h.home() + "/.config/kirv/kirv.toml", "[purge]\nroots = [\"~/code/web\"]\nolder_than = \"30d\"\n");
  // With "--plan -" the plan goes to standard output, which must be one JSON document. The check
  // is an EXPECT because a fatal assertion cannot be used in a lambda that returns a value.
  auto paths = [&](std::vector<std::string> args) {
    Result r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return field(json::Parse(r.out).value()["items"], "path");
  };
  // No root is given, so the setting supplies it. The fixture's files are seconds old, far below
  // 30d, and nothing qualifies.
  EXPECT_TRUE(paths({"purge", "--plan", "-"}).empty());
  // An age of 0d lets new files through. Only web appears, which shows that the root still comes
  // from the setting.
  EXPECT_EQ(paths({"purge", "--plan", "-", "--older-than", "0d"}),
            (std::vector<std::string>{code + "/web/node_modules"}));
  // --risk safe leaves the moderate worktree unselected.
  WriteFile(h.home() + "/.config/kirv/kirv.toml", "");
  // The settings were emptied first: with the 30d age still in force the plan would hold no items,
  // and the loop below would compare nothing.
  Result r = h.Run({"purge", code, "--plan", "-", "--risk", "safe"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json::Value doc = json::Parse(r.out).value();
  for (const json::Value& it : doc["items"])
    EXPECT_EQ(bool(it["selected"]), it["source"] != "purge:git-worktree") << std::string(it["path"]);
}

TEST_F(Purge, PlainTableAsksOnce) {
  // The second argument answers the question. The table is expected on standard output and the
  // question on standard error, so piping the table away keeps the question visible.
  Result r = h.Run({"purge", code + "/web"}, "y\n");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("node_modules"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Move 1 item"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(code + "/web/node_modules"));
  ASSERT_EQ(h.Run({"undo", "--last"}).code, 0);
  EXPECT_TRUE(Exists(code + "/web/node_modules/dep/index.js"));
}

}  // namespace
}  // namespace kirv::e2e
