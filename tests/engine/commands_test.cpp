/*
 * Checks the engine's handling of official commands in two stages: first whether a plan item's
 * command line is accepted, then what happens when it is run. The first half passes plan items,
 * cleanup rules and command shapes to checkCommand and WouldRun and compares the program found and
 * the refusal text. The second half calls runOne on small shell scripts and looks at exit code,
 * error text and captured output, including time limits, signals and the child's environment. Both
 * halves rest on a temporary folder of fake programs and on PATH, which is process-wide state, so
 * tests in one process must not overlap.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"
#include "engine/fixture.hpp"
#include "optimize/optimize.hpp"
#include "pkgs/pkgs.hpp"
#include "testkit/testkit.hpp"

namespace kirv::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ScopedEnv;

// A search path that holds only fake programs.
struct Bin {
  // The member order matters: the folder must exist before bin is built from it, and bin before
  // PATH is pointed at it. Destruction runs the other way, so the PATH override ends before the
  // folder goes.
  testkit::TempDir dir;
  std::string bin = dir / "bin";
  ScopedEnv path{"PATH", bin.c_str()};

  // Each name given here becomes a program that does nothing and succeeds, which is enough for
  // tests that only look programs up. Tests that need behaviour call add with a script body.
  explicit Bin(std::initializer_list<std::string_view> names = {}) {
    testkit::MakeDirs(bin);
    for (std::string_view n : names) add(n, "exit 0\n");
  }
  // A shell script, so the test can say what the program does; the engine
  // starts it directly like any other program.
  std::string add(std::string_view name, std::string_view body) {
    // The mode makes the file executable and the first line names the interpreter; without either
    // the script could not be started directly. The full path is returned so a test can pass it
    // straight to run.
    std::string p = bin + "/" + std::string(name);
    testkit::WriteFile(p, "#!/bin/sh\n" + std::string(body), 0755);
    return p;
  }
  // Only builds the path and creates nothing, so it also serves for expected messages and for the
  // name of a link still to be made.
  std::string at(std::string_view name) const { return bin + "/" + std::string(name); }
};

// An environment on the real machine: programs are looked up on the PATH the
// test sets.
const env::Env onPath = env::New("/nonexistent-home");

// The commands the program's features register, made on use: the tables
// they copy are other files' globals.
std::vector<CommandShape> shapes() { return fixture::Shapes(); }

// Builds the smallest plan item the command checks need. The path matters only to shapes that take
// the item's path, so most callers leave it at the default.
plan::Item cmdItem(std::string source, std::vector<std::string> cmd, std::string path = "/tmp/x") {
  plan::Item it;
  it.ID = "0001";
  it.Source = std::move(source);
  it.Path = std::move(path);
  it.Action = rules::kOfficialCommand;
  it.Risk = rules::kModerate;
  it.Command = std::move(cmd);
  return it;
}

// These tables are what a plan's line is compared with, word for word, so a changed flag here
// changes which saved plans are still accepted.
TEST(AllowList, TablesOfTheSmallModules) {
  EXPECT_EQ(optimize::Commands(), (std::vector<std::vector<std::string>>{{"qlmanage", "-r", "cache"},
                                                                         {"atsutil", "databases", "-removeUser"}}));
  auto p = pkgs::Commands();
  // An ASSERT, because the checks below index up to p[10] and would read past the end of a shorter
  // table.
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[0], (std::vector<std::string>{"brew", "cleanup", "--prune=all", "-s"}));
  EXPECT_EQ(p[4], (std::vector<std::string>{"python3", "-m", "pip", "cache", "purge"}));
  EXPECT_EQ(p[8], (std::vector<std::string>{"pod", "cache", "clean", "--all"}));
  EXPECT_EQ(p[9], (std::vector<std::string>{"xcrun", "simctl", "delete", "unavailable"}));
  // Without --force docker asks, reads "no" from the empty input and exits 0
  // having removed nothing.
  EXPECT_EQ(p[10], (std::vector<std::string>{"docker", "system", "prune", "--force"}));
}

// One row of the table below. Program and refusal together tell three outcomes apart: a program
// and no refusal means it can run, a refusal and no program means it is not allowed, and both
// empty means it is allowed but not installed.
struct Case {
  std::string name;
  std::string source;
  std::vector<std::string> cmd;
  std::string path;     // the item's path; "" keeps the default
  std::string program;  // the program to start, relative to the fake bin; "" when none
  std::string refusal;  // "" when allowed or not installed
};

// The source decides which lines are acceptable, so the same words can pass under one source and
// fail under another: "qlmanage -r cache" passes for "optimize" and is refused for "packages".
TEST(AllowList, RebuildsTheLineFromTheSource) {
  // pod is left out on purpose of the last case, which needs an accepted line whose program is not
  // found. npm is present, so the "nobody" case can only be refused for its source.
  Bin b({"qlmanage", "atsutil", "brew", "docker", "xcrun", "go", "tccutil", "git", "npm"});
  std::string repo = b.dir / "repo";
  // The .git entry is what sets this folder apart from the plain one below. The worktree line is
  // accepted through repo and refused through notRepo, though both folders exist.
  testkit::MakeDirs(repo + "/.git");
  std::string notRepo = b.dir / "plain";
  testkit::MakeDirs(notRepo);
  // Only a path: nothing creates this folder, and the worktree line that removes it is accepted
  // all the same.
  std::string wt = b.dir / "wt";
  // Two rules that differ in their action. The first one runs a command, so its exact line is
  // accepted under its ID; the second moves files, so even a line that is valid for the first is
  // refused under "quiet.rule".
  std::vector<rules::Rule> cleaners(2);
  cleaners[0].ID = "go.build-cache";
  cleaners[0].Action = rules::kOfficialCommand;
  cleaners[0].Command = {"go", "clean", "-cache"};
  cleaners[1].ID = "quiet.rule";
  cleaners[1].Action = rules::kQuarantine;

  // The full message is this prefix, the source in quotes, a colon and the plan's words joined by
  // single blanks. The joined text does not show where words begin, so "com.example app" is one
  // word although it reads like two.
  const std::string unknown = "not a command Kirv knows for ";
  // Refused programs are reported ahead of unknown lines: "rm -rf /" matches no shape, yet the
  // answer is "Kirv never runs rm". The comparison ignores case and folder, while the message
  // keeps the plan's spelling, so /BIN/RM gives "RM". An absolute program is accepted only when it
  // equals what the look-up finds now, and a relative one is refused even if its last part is a
  // known name.
  std::vector<Case> cases = {
      {"optimize", "optimize", {"qlmanage", "-r", "cache"}, "", "qlmanage", ""},
      {"optimize second row", "optimize", {"atsutil", "databases", "-removeUser"}, "", "atsutil", ""},
      {"optimize extra argument",
       "optimize",
       {"qlmanage", "-r", "cache", "-x"},
       "",
       "",
       unknown + "\"optimize\": qlmanage -r cache -x"},
      {"optimize other program",
       "optimize",
       {"atsutil", "-r", "cache"},
       "",
       "",
       unknown + "\"optimize\": atsutil -r cache"},
      {"optimize line under packages",
       "packages",
       {"qlmanage", "-r", "cache"},
       "",
       "",
       unknown + "\"packages\": qlmanage -r cache"},
      {"packages", "packages", {"brew", "cleanup", "--prune=all", "-s"}, "", "brew", ""},
      {"packages by the path found", "packages", {b.at("brew"), "cleanup", "--prune=all", "-s"}, "", "brew", ""},
      {"packages another brew",
       "packages",
       {"/opt/elsewhere/brew", "cleanup", "--prune=all", "-s"},
       "",
       "",
       "not a command Kirv knows: the plan runs /opt/elsewhere/brew, but brew is " + b.at("brew") + " now"},
      {"packages missing argument",
       "packages",
       {"brew", "cleanup", "--prune=all"},
       "",
       "",
       unknown + "\"packages\": brew cleanup --prune=all"},
      {"packages second go row", "packages", {"go", "clean", "-modcache"}, "", "go", ""},
      {"packages simulators", "packages", {"xcrun", "simctl", "delete", "unavailable"}, "", "xcrun", ""},
      {"docker prune with force", "packages", {"docker", "system", "prune", "--force"}, "", "docker", ""},
      {"docker prune that would ask",
       "packages",
       {"docker", "system", "prune"},
       "",
       "",
       unknown + "\"packages\": docker system prune"},
      {"docker prune with more",
       "packages",
       {"docker", "system", "prune", "--force", "--volumes"},
       "",
       "",
       unknown + "\"packages\": docker system prune --force --volumes"},
      {"uninstall", "uninstall", {"tccutil", "reset", "All", "com.example.app"}, "", "tccutil", ""},
      {"uninstall id with a blank",
       "uninstall",
       {"tccutil", "reset", "All", "com.example app"},
       "",
       "",
       unknown + "\"uninstall\": tccutil reset All com.example app"},
      {"uninstall id like an option",
       "uninstall",
       {"tccutil", "reset", "All", "-h.x"},
       "",
       "",
       unknown + "\"uninstall\": tccutil reset All -h.x"},
      {"uninstall five words",
       "uninstall",
       {"tccutil", "reset", "All", "com.example.app", "x"},
       "",
       "",
       unknown + "\"uninstall\": tccutil reset All com.example.app x"},
      {"uninstall other service",
       "uninstall",
       {"tccutil", "reset", "Camera", "com.example.app"},
       "",
       "",
       unknown + "\"uninstall\": tccutil reset Camera com.example.app"},
      {"worktree", "purge:git-worktree", {"git", "-C", repo, "worktree", "remove", wt}, wt, "git", ""},
      {"worktree of another folder",
       "purge:git-worktree",
       {"git", "-C", repo, "worktree", "remove", b.dir / "x"},
       wt,
       "",
       unknown + "\"purge:git-worktree\": git -C " + repo + " worktree remove " + (b.dir / "x")},
      {"worktree through a plain folder",
       "purge:git-worktree",
       {"git", "-C", notRepo, "worktree", "remove", wt},
       wt,
       "",
       unknown + "\"purge:git-worktree\": git -C " + notRepo + " worktree remove " + wt},
      {"worktree main written unclean",
       "purge:git-worktree",
       {"git", "-C", repo + "/", "worktree", "remove", wt},
       wt,
       "",
       unknown + "\"purge:git-worktree\": git -C " + repo + "/ worktree remove " + wt},
      {"worktree item path unclean",
       "purge:git-worktree",
       {"git", "-C", repo, "worktree", "remove", wt + "/../wt"},
       wt + "/../wt",
       "",
       unknown + "\"purge:git-worktree\": git -C " + repo + " worktree remove " + wt + "/../wt"},
      {"worktree with --force",
       "purge:git-worktree",
       {"git", "-C", repo, "worktree", "remove", "--force", wt},
       wt,
       "",
       unknown + "\"purge:git-worktree\": git -C " + repo + " worktree remove --force " + wt},
      {"rule", "go.build-cache", {"go", "clean", "-cache"}, "", "go", ""},
      {"rule extra argument",
       "go.build-cache",
       {"go", "clean", "-cache", "-x"},
       "",
       "",
       unknown + "\"go.build-cache\": go clean -cache -x"},
      {"rule that moves files",
       "quiet.rule",
       {"go", "clean", "-cache"},
       "",
       "",
       unknown + "\"quiet.rule\": go clean -cache"},
      {"no such rule",
       "nobody",
       {"npm", "cache", "clean", "--force"},
       "",
       "",
       unknown + "\"nobody\": npm cache clean --force"},
      {"rm under any source", "packages", {"rm", "-rf", "/"}, "", "", "Kirv never runs rm"},
      {"RM by a path", "go.build-cache", {"/BIN/RM", "-rf"}, "", "", "Kirv never runs RM"},
      {"sudo", "optimize", {"sudo", "qlmanage", "-r", "cache"}, "", "", "Kirv never runs sudo"},
      {"a shell", "packages", {"/bin/sh", "-c", "brew cleanup"}, "", "", "Kirv never runs sh"},
      {"relative program",
       "packages",
       {"./brew", "cleanup", "--prune=all", "-s"},
       "",
       "",
       "the program ./brew is a relative path"},
      {"relative program deeper",
       "packages",
       {"bin/brew", "cleanup", "--prune=all", "-s"},
       "",
       "",
       "the program bin/brew is a relative path"},
      {"no command", "packages", {}, "", "", "the item has no command"},
      {"empty program", "packages", {"", "cleanup"}, "", "", "the item has no command"},
      {"not installed", "packages", {"pod", "cache", "clean", "--all"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::Item it = cmdItem(c.source, c.cmd, c.path.empty() ? "/tmp/x" : c.path);
    // The rules and shapes are handed in on each call, so the outcome depends on these arguments
    // and on PATH, not on a registry inside the engine.
    CommandCheck got = checkCommand(onPath, it, cleaners, shapes());
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.program, c.program.empty() ? "" : b.at(c.program));
    // WouldRun follows the refusal alone. For the "pod" case it is true although no program was
    // found, so a caller cannot take true to mean that the program is installed.
    EXPECT_EQ(WouldRun(onPath, it, cleaners, shapes()), c.refusal.empty());
  }
}

// The engine knows no feature's commands by itself: only the shapes it is
// handed, and for a shape that takes words from the plan it checks those
// words the same way whatever the feature.
TEST(AllowList, OnlyRegisteredShapesAreAccepted) {
  Bin b({"brew", "tool"});
  // The simplest kind of shape: a source with complete lines. No words come from the plan, so a
  // match is plain equality and no Build function is needed.
  CommandShape fixed;
  fixed.Source = "example";
  fixed.Lines = {{"tool", "sweep"}};
  // A shape whose line is put together on demand. Words is the exact length of the line, Plain
  // lists the positions, counted from 0, that carry words from the plan, and TakesPath says that
  // the item's path is used. In {"tool", "drop", "w", "/tmp/x"} position 2 is "w".
  CommandShape built;
  built.Source = "example:built";
  built.Words = 4;
  built.Plain = {2};
  built.TakesPath = true;
  int calls = 0;
  // The lambda captures the counter by reference, so copies of this shape in the case table still
  // count into the same variable.
  built.Build = [&](const std::vector<std::string>& line,
                    const std::string& path) -> std::optional<std::vector<std::string>> {
    calls++;
    // Reading line[2] needs no length check here, because a line with another word count never
    // gets this far; the "another word count" case holds the engine to that. An empty optional is
    // how a feature turns the line down.
    if (line[2] == "nope") return std::nullopt;
    // The last word comes from the item's path, not from line[3], so the plan cannot name one
    // folder in the item and another in the command.
    return std::vector<std::string>{"tool", "drop", line[2], path};
  };
  const std::vector<CommandShape> mine = {fixed, built};
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a". With 3 it keeps the NUL and the "b" behind it.
  const std::string nul("a\0b", 3);

  const std::string unknown = "not a command Kirv knows for ";
  struct ShapeCase {
    std::string name;
    std::vector<CommandShape> shapes;
    std::string source;
    std::vector<std::string> cmd;
    std::string path;
    bool built;  // whether the feature's own check is reached
    std::string program;
    std::string refusal;
  };
  // The cases with built set to false under "example:built" fail on a check made before the
  // feature is asked: a leading dash, an empty word, a NUL, a relative or unclean path, or a wrong
  // word count. The empty word shows up in the message as two blanks in a row.
  std::vector<ShapeCase> cases = {
      {"no shapes at all",
       {},
       "packages",
       {"brew", "cleanup", "--prune=all", "-s"},
       "/tmp/x",
       false,
       "",
       unknown + "\"packages\": brew cleanup --prune=all -s"},
      {"a feature not registered",
       mine,
       "packages",
       {"brew", "cleanup", "--prune=all", "-s"},
       "/tmp/x",
       false,
       "",
       unknown + "\"packages\": brew cleanup --prune=all -s"},
      {"a fixed line", mine, "example", {"tool", "sweep"}, "/tmp/x", false, "tool", ""},
      {"a fixed line under another source",
       mine,
       "other",
       {"tool", "sweep"},
       "/tmp/x",
       false,
       "",
       unknown + "\"other\": tool sweep"},
      {"a built line", mine, "example:built", {"tool", "drop", "w", "/tmp/x"}, "/tmp/x", true, "tool", ""},
      {"the feature says no",
       mine,
       "example:built",
       {"tool", "drop", "nope", "/tmp/x"},
       "/tmp/x",
       true,
       "",
       unknown + "\"example:built\": tool drop nope /tmp/x"},
      {"a plan word like an option",
       mine,
       "example:built",
       {"tool", "drop", "-w", "/tmp/x"},
       "/tmp/x",
       false,
       "",
       unknown + "\"example:built\": tool drop -w /tmp/x"},
      {"an empty plan word",
       mine,
       "example:built",
       {"tool", "drop", "", "/tmp/x"},
       "/tmp/x",
       false,
       "",
       unknown + "\"example:built\": tool drop  /tmp/x"},
      {"a word with a NUL",
       mine,
       "example:built",
       {"tool", "drop", nul, "/tmp/x"},
       "/tmp/x",
       false,
       "",
       unknown + "\"example:built\": tool drop " + nul + " /tmp/x"},
      {"a relative item path",
       mine,
       "example:built",
       {"tool", "drop", "w", "tmp/x"},
       "tmp/x",
       false,
       "",
       unknown + "\"example:built\": tool drop w tmp/x"},
      {"an unclean item path",
       mine,
       "example:built",
       {"tool", "drop", "w", "/tmp//x"},
       "/tmp//x",
       false,
       "",
       unknown + "\"example:built\": tool drop w /tmp//x"},
      {"another word count",
       mine,
       "example:built",
       {"tool", "drop", "w"},
       "/tmp/x",
       false,
       "",
       unknown + "\"example:built\": tool drop w"},
      {"a refused program whatever the shape",
       {[] {
         // A shape that registers a refused program. The line matches it exactly, so the refusal
         // can only come from the list of refused programs, which no feature can override.
         CommandShape s;
         s.Source = "example";
         s.Lines = {{"rm", "-rf", "/"}};
         return s;
       }()},
       "example",
       {"rm", "-rf", "/"},
       "/tmp/x",
       false,
       "",
       "Kirv never runs rm"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the counter is shared by the whole table and an earlier case
    // would otherwise make a later one look as if Build had been reached.
    calls = 0;
    plan::Item it = cmdItem(c.source, c.cmd, c.path);
    CommandCheck got = checkCommand(onPath, it, {}, c.shapes);
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.program, c.program.empty() ? "" : b.at(c.program));
    EXPECT_EQ(WouldRun(onPath, it, {}, c.shapes), c.refusal.empty());
    // Tests for more than zero, not for exactly one, because checkCommand and WouldRun are both
    // called above and each may ask the feature.
    EXPECT_EQ(calls > 0, c.built);
  }
}

// The name and the line are both fine here; what counts is the file the link leads to. Judging by
// the name alone would let a link called brew start a shell.
TEST(AllowList, ProgramThatIsALinkToARefusedOne) {
  Bin b;
  std::string shell = b.dir / "other/bash";
  testkit::WriteFile(shell, "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_EQ(::symlink(shell.c_str(), b.at("brew").c_str()), 0);
  CommandCheck got = checkCommand(onPath, cmdItem("packages", {"brew", "cleanup", "--prune=all", "-s"}), {}, shapes());
  // The message carries the resolved path, and the temporary folder may itself lie behind a link,
  // so the expected text has to be resolved too. With a null buffer realpath allocates the result,
  // which is freed at the end.
  char* real = ::realpath(shell.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(got.refusal, "brew is " + std::string(real) + ", which Kirv never runs");
  EXPECT_EQ(got.program, "");
  ::free(real);
}

TEST(AllowList, LookUpsSkipRelativeSearchPathEntries) {
  // A program in a relative or empty PATH entry depends on the current
  // folder, which may be a download; the package and optimize look-ups
  // never find it there.
  testkit::TempDir dir;
  testkit::WriteFile(dir / "rel/brew", "#!/bin/sh\nexit 0\n", 0755);
  testkit::WriteFile(dir / "qlmanage", "#!/bin/sh\nexit 0\n", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    // Three entries: "rel", an empty one and ".". By the usual PATH rules an empty entry means the
    // current folder, so brew would be found through the first and qlmanage through the other two
    // if relative entries counted.
    ScopedEnv path("PATH", "rel::.");
    EXPECT_EQ(checkCommand(onPath, cmdItem("packages", {"brew", "cleanup", "--prune=all", "-s"}), {}, shapes()).program,
              "");
    EXPECT_EQ(checkCommand(onPath, cmdItem("optimize", {"qlmanage", "-r", "cache"}), {}, shapes()).program, "");
    EXPECT_FALSE(onPath.Sys().LookPath("brew"));
    EXPECT_FALSE(onPath.Sys().LookPath("qlmanage"));
  }
  // The checks in the block are EXPECTs, so a failed one still reaches this line. The current
  // folder belongs to the whole process, and leaving it inside a folder about to be deleted would
  // upset later tests.
  ASSERT_EQ(::chdir(old), 0);
}

// The look-up is a replaceable function on the environment's host, and checkCommand takes its
// answer even when the file has another name: asking for qlmanage yields "ql-elsewhere".
TEST(AllowList, ProgramsAreFoundThroughTheRunsHost) {
  Bin b;
  std::string ql = b.add("ql-elsewhere", "exit 0\n");
  auto host = std::make_shared<env::Host>(env::SystemHost());
  env::Env e = env::New("/nonexistent-home");
  // The environment shares this host object, so the LookPath functions set on it afterwards take
  // effect without assigning it again.
  e.Host = host;
  host->LookPath = [&](std::string_view) -> Result<std::string> { return ql; };
  EXPECT_EQ(checkCommand(e, cmdItem("optimize", {"qlmanage", "-r", "cache"}), {}, shapes()).program, ql);
  // A look-up that answers with a relative path means not installed.
  host->LookPath = [](std::string_view) -> Result<std::string> { return std::string("bin/brew"); };
  CommandCheck got = checkCommand(e, cmdItem("packages", {"brew", "cleanup", "--prune=all", "-s"}), {}, shapes());
  EXPECT_EQ(got.program, "");
  EXPECT_EQ(got.refusal, "");
}

// The size is pinned so that a program dropped from the list is noticed. Matching uses the whole
// last part of the path without regard to case: ENV equals env, while envoy merely begins with it.
TEST(AllowList, RefusedProgramsList) {
  EXPECT_EQ(refusedPrograms.size(), 19u);
  EXPECT_EQ(refusedPrograms.front(), "sudo");
  EXPECT_EQ(refusedPrograms.back(), "xargs");
  EXPECT_TRUE(isRefused("/usr/bin/ENV"));
  EXPECT_FALSE(isRefused("/usr/bin/envoy"));
}

// --- running ------------------------------------------------------------------------

// Why a command was stopped or could not start, as its text; empty when it
// exited by itself.
std::string whyText(const CommandResult& c) { return c.Err ? c.Err->Message() : ""; }

// Adds what running needs to the fake programs: real system tools on PATH and a home folder, which
// is also the folder the commands start in.
struct Runner : Bin {
  // The fake programs are scripts that use the system's own tools.
  std::string searchPath = bin + ":/usr/bin:/bin";
  ScopedEnv fullPath{"PATH", searchPath.c_str()};
  std::string home = dir / "home";
  env::Env env = env::New(home);
  Runner() { testkit::MakeDirs(home); }

  // Goes straight to runOne without checkCommand, so scripts that no shape knows can be run. The
  // program is also the first word of the item's command, with the arguments after it.
  CommandResult run(const std::string& program, std::vector<std::string> args = {},
                    const Context& ctx = Context::Background()) {
    std::vector<std::string> cmd{program};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return runOne(ctx, env, program, cmdItem("packages", cmd));
  }
};

// No shell sits between the engine and the program: the blank in "a b", the quotes and "$HOME" all
// arrive untouched. A plain nonzero exit counts as failed but leaves the error text empty.
TEST(Running, ExitStatusOutputAndArguments) {
  Runner r;
  std::string p = r.add("tool", "pwd\nfor a in \"$@\"; do echo \"[$a]\"; done\necho oops >&2\nexit 3\n");
  CommandResult c = r.run(p, {"a b", "'q'", "$HOME"});
  EXPECT_EQ(c.ExitCode, 3);
  EXPECT_EQ(whyText(c), "");
  EXPECT_TRUE(c.Failed());
  // The first line is the home folder, printed by pwd, and the last one was written to standard
  // error, so both streams end up in the one output.
  EXPECT_EQ(c.Output, r.home + "\n[a b]\n['q']\n[$HOME]\noops\n");
  EXPECT_GT(c.Duration.count(), 0);

  CommandResult ok = r.run(r.add("fine", "exit 0\n"));
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_FALSE(ok.Failed());
  EXPECT_EQ(ok.Output, "");
}

TEST(Running, KeepsTheEndOfLongOutput) {
  Runner r;
  // 20,000 bytes: "x" lines, then a marker at the very end.
  std::string p = r.add("chatty", "i=0\nwhile [ $i -lt 1999 ]; do echo 123456789; i=$((i+1)); done\nprintf END_MARK\n");
  CommandResult c = r.run(p);
  ASSERT_EQ(c.ExitCode, 0);
  ASSERT_THAT(c.Output, StartsWith("[earlier output cut]\n"));
  std::string kept = c.Output.substr(std::string("[earlier output cut]\n").size());
  // The limit applies to the kept bytes without the notice in front. The marker takes 8 of the
  // 8,192, leaving 8,184 for lines of 10 bytes: 818 whole lines and the last 4 bytes of another,
  // so the kept text may begin in the middle of a line.
  EXPECT_EQ(kept.size(), 8192u);
  EXPECT_TRUE(kept.ends_with("123456789\nEND_MARK"));
}

TEST(Running, TailDropsACharacterCutInHalf) {
  Tail t;
  std::string big(9000, 'a');
  t.write(big);
  // "é" is two bytes; its first byte falls just outside the last 8,192.
  std::string end = "\xc3\xa9" + std::string(8191, 'b');
  // This write is 8,193 bytes, one more than is kept, so the cut falls between the two bytes of
  // the character. The second byte alone is not valid UTF-8 and is dropped, which leaves 8,191
  // bytes.
  t.write(end);
  std::string s = t.string();
  EXPECT_EQ(s, "[earlier output cut]\n" + std::string(8191, 'b'));

  Tail small;
  // Short output gets no notice, but a byte that is not valid UTF-8 is removed from it as well,
  // here from the middle of the text.
  small.write("ok \xff\n");
  EXPECT_EQ(small.string(), "ok \n");
}

TEST(Running, TimeLimitStopsTheWholeGroup) {
  Runner r;
  // Long enough for the helper to set its trap on a loaded machine.
  Override<Duration> limit{commandTimeout, std::chrono::seconds(2)};
  std::string mark = r.dir / "helper-got-term";
  // The helper the command started also gets the terminate signal.
  std::string p = r.add("slow", "sh -c 'trap \"echo x > " + mark + "; exit 0\" TERM; sleep 30 & wait' &\nsleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  CommandResult c = r.run(p);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(whyText(c), "stopped: still running after 2s");
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_TRUE(c.Failed());
  // Far below the 30 seconds the script would sleep, with room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(8));
  // The run can return before the helper has written its file, so this polls for up to about 2
  // seconds instead of looking once.
  for (int i = 0; i < 100 && ::access(mark.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0) << "the helper in the command's group was not signalled";
}

TEST(Running, KilledWhenItIgnoresTheTerminateSignal) {
  Runner r;
  // Long enough for the shell to ignore the signal before it comes, even on
  // a loaded machine.
  Override<Duration> limit{commandTimeout, std::chrono::seconds(2)};
  Override<Duration> delay{commandWaitDelay, std::chrono::milliseconds(300)};
  // An ignored signal stays ignored in programs started afterwards, so the sleep does not react to
  // the terminate signal either, and only a kill ends the command.
  std::string p = r.add("stubborn", "trap '' TERM\necho started\nsleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  CommandResult c = r.run(p);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(whyText(c), "stopped: still running after 2s");
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_EQ(c.Output, "started\n");
  // The limit of 2 s plus the delay of 300 ms makes 2.3 s; the check allows 50 ms less. A shorter
  // run would mean that the command was killed without the time to stop by itself.
  EXPECT_GE(took, std::chrono::milliseconds(2250));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(Running, CancellationStopsTheCommand) {
  Runner r;
  // The thread gets its own copy of the context, and cancelling the copy must reach the one passed
  // to run, so copies share their state.
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  CommandResult c = r.run(r.add("slow", "sleep 30\n"), {}, ctx);
  // Joined before the checks, since destroying a thread object that is still joinable ends the
  // whole process.
  canceller.join();
  EXPECT_EQ(whyText(c), "stopped: cancelled");
  EXPECT_EQ(c.ExitCode, -1);
}

// The background sleep inherits the command's output, so waiting for the end of that output would
// take 30 seconds. Once the command itself has exited, the run waits no longer than the delay and
// still reports a normal exit.
TEST(Running, HelperLeftBehindDoesNotHoldTheResult) {
  Runner r;
  Override<Duration> delay{commandWaitDelay, std::chrono::milliseconds(300)};
  std::string pidFile = r.dir / "helper.pid";
  std::string p = r.add("leaves", "sleep 30 &\necho $! > " + pidFile + "\necho done\n");
  auto t0 = std::chrono::steady_clock::now();
  CommandResult c = r.run(p);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(c.ExitCode, 0);
  EXPECT_EQ(whyText(c), "");
  EXPECT_EQ(c.Output, "done\n");
  EXPECT_LT(took, std::chrono::seconds(5));
  // Cleans up the sleep that outlives the test. The check for a positive number matters: an empty
  // file reads as 0, and kill with 0 would signal the test's own process group.
  if (int pid = std::atoi(testkit::ReadFile(pidFile).c_str()); pid > 0) ::kill(pid, SIGKILL);
}

TEST(Running, ProgramThatCannotStart) {
  Runner r;
  // A start failure yields a result like any other, with exit code -1 and the reason as text, so
  // callers need no separate path for it.
  CommandResult c = r.run(r.dir / "missing");
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_EQ(whyText(c), "fork/exec " + (r.dir / "missing") + ": no such file or directory");

  // The program exists this time, but its working folder does not. The message names the chdir
  // step, which tells the two causes apart.
  r.env.Home = r.dir / "no-home";
  CommandResult d = r.run(r.add("fine", "exit 0\n"));
  EXPECT_EQ(whyText(d), "chdir " + (r.dir / "no-home") + ": no such file or directory");
}

TEST(Running, ThroughTheRunsHost) {
  Runner r;
  auto host = std::make_shared<env::Host>(env::SystemHost());
  std::vector<proc::Cmd> started;
  // Replaces the process launcher and records what it was asked to start. The marker file that the
  // script would create proves that the script itself did not run.
  host->Run = [&](const Context&, const proc::Cmd& cmd) -> Result<proc::Output> {
    started.push_back(cmd);
    proc::Output out;
    out.ExitCode = 3;
    out.StdoutBytes = "faked\n";
    return out;
  };
  r.env.Host = host;
  const std::string marker = r.dir / "ran";
  CommandResult c = r.run(r.add("brew", "touch '" + marker + "'\n"), {"cleanup"});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, r.bin + "/brew");
  EXPECT_EQ(started[0].Args, std::vector<std::string>{"cleanup"});
  EXPECT_EQ(started[0].Dir, r.home);
  EXPECT_EQ(c.ExitCode, 3);
  EXPECT_EQ(c.Output, "faked\n");
  EXPECT_FALSE(testkit::Exists(marker)) << "the fake answered; nothing started";
}

TEST(Running, KilledBySignal) {
  Runner r;
  // The script kills its own shell. The exit code is -1, as for a stopped command, but the text
  // names the signal, so it cannot be mistaken for a time limit or a cancellation.
  CommandResult c = r.run(r.add("crash", "kill -KILL $$\n"));
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_EQ(whyText(c), "signal: killed");
}

TEST(Running, StatusTakenBySomeoneElse) {
  // With SIGCHLD ignored the system reaps children itself: the run must
  // still end, with the status unknown.
  Runner r;
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  // The signal setting belongs to the whole process, so it is put back right after this call,
  // before any check, and later tests get their children's status again.
  CommandResult c = r.run(r.add("fine", "echo hi\n"));
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_EQ(whyText(c), "wait: no child processes");
  EXPECT_EQ(c.Output, "hi\n");
}

TEST(Running, EnvironmentIsScrubbed) {
  Runner r;
  // Even an empty value must be gone from the child: the check below looks for the name with its
  // equals sign, not for its content.
  ScopedEnv a("LD_PRELOAD", "");
  ScopedEnv b("DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib");
  ScopedEnv c("DYLD_LIBRARY_PATH", "/tmp/evil");
  ScopedEnv d("GIT_DIR", "/tmp/other/.git");
  ScopedEnv e("GIT_WORK_TREE", "/tmp/other");
  ScopedEnv f("GIT_INDEX_FILE", "/tmp/other/index");
  ScopedEnv g("GIT_CONFIG_COUNT", "4");
  ScopedEnv h("HOME", "/somewhere/else");
  ScopedEnv keep("KIRV_TEST_KEEP", "kept");
  CommandResult res = r.run(r.add("printenv", "env\n"));
  ASSERT_EQ(res.ExitCode, 0) << whyText(res);
  std::vector<std::string> lines = text::Split(res.Output, "\n");
  auto has = [&](std::string_view prefix) {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_FALSE(has("LD_PRELOAD="));
  EXPECT_FALSE(has("DYLD_"));
  EXPECT_FALSE(has("GIT_DIR="));
  EXPECT_FALSE(has("GIT_WORK_TREE="));
  EXPECT_FALSE(has("GIT_INDEX_FILE="));
  // Git reads extra settings from numbered key and value variables, and the count says how many
  // there are. The inherited 4 has to give way to 1, as just the pair numbered 0 is supplied.
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=1"));
  EXPECT_FALSE(has("GIT_CONFIG_COUNT=4"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0=core.fsmonitor"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_0=false"));
  EXPECT_TRUE(has("HOME=" + r.home));
  EXPECT_FALSE(has("HOME=/somewhere/else"));
  EXPECT_TRUE(has("KIRV_TEST_KEEP=kept"));

  // HOME comes last, so nothing inherited can win over it.
  std::vector<std::string> env = env::commandEnv(r.env);
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "HOME=" + r.home);
}

TEST(Running, GitIgnoresARepositoryMonitor) {
  // A downloaded repository whose config names a program as its file-system
  // monitor: git run the way official commands are run does not start it.
  auto git = proc::LookPath("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  Runner r;
  std::string repo = r.dir / "repo";
  std::string mark = r.dir / "monitor-ran";
  std::string monitor = r.dir / "monitor";
  testkit::WriteFile(monitor, "#!/bin/sh\necho x > " + mark + "\nexit 1\n", 0755);
  testkit::MakeDirs(repo);
  // Keeps the machine's own git settings out, so only the repository's config can name a monitor.
  // Both overrides also hold for the plain run at the end.
  ScopedEnv noGlobal("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
  auto init = r.run(*git, {"init", "-q", repo});
  ASSERT_EQ(init.ExitCode, 0) << init.Output;
  testkit::WriteFile(repo + "/file", "x");
  std::string config = testkit::ReadFile(repo + "/.git/config");
  // Git merges sections of the same name and takes the last value of a setting, so appending a
  // second core section is enough.
  testkit::WriteFile(repo + "/.git/config", config + "[core]\n\tfsmonitor = " + monitor + "\n");
  auto add = r.run(*git, {"-C", repo, "add", "file"});
  ASSERT_EQ(add.ExitCode, 0) << add.Output;
  auto status = r.run(*git, {"-C", repo, "status", "--porcelain"});
  EXPECT_EQ(status.ExitCode, 0) << status.Output;
  // Checked before the plain run below, which is expected to create this very file.
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the repository's monitor ran";

  // The same status with this process's own environment does run it, so the
  // repository above really is one that would.
  proc::Cmd plain;
  plain.Program = *git;
  plain.Args = {"-C", repo, "status", "--porcelain"};
  ASSERT_TRUE(proc::Run(Context::Background(), plain));
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
}

// The text follows Go's format: from one second up, smaller units stay even when zero, so ten
// minutes is "10m0s", but hours are left out when there are none. Below a second a single smaller
// unit is used, with a fraction if needed: 1,200 microseconds become "1.2ms".
TEST(Running, GoDurations) {
  using namespace std::chrono;
  EXPECT_EQ(goDuration(minutes(10)), "10m0s");
  EXPECT_EQ(goDuration(milliseconds(300)), "300ms");
  EXPECT_EQ(goDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(goDuration(hours(2) + seconds(3)), "2h0m3s");
  EXPECT_EQ(goDuration(microseconds(1200)), "1.2ms");
  EXPECT_EQ(goDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(goDuration(nanoseconds(5)), "5ns");
}

}  // namespace
}  // namespace kirv::engine
