/*
 * Checks the artifact search on real folder trees built under a temporary folder, from the items
 * it offers down to its errors and read counts. A test writes markers and artifacts, adjusts the
 * environment and options held in Fixture, then searches through Search or Brief and compares the
 * sorted result. Search reads the fixture's current fields at each call, so one tree can be
 * searched again under changed settings. Where ages matter, the whole tree must be written first,
 * then aged, and only then given its few recent entries, because writing renews modification
 * times. Git behaviour is checked with real repositories, and with a replaced host where git has
 * to be absent or failing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/process.hpp"
#include "purge/detail.hpp"
#include "purge/purge.hpp"
#include "testkit/testkit.hpp"
#include "walk/walk.hpp"

namespace kirv::purge {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::MakeDirs;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteFile;

constexpr auto day = std::chrono::hours(24);

// Sets the modification time of path (a link itself, not its target) to
// days before now.
void age(const std::string& p, double days) {
  // days may be a fraction, so the product is a floating-point duration and has to be cast to
  // whole seconds before it can be taken from the clock's time point.
  auto t = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(days * day);
  timespec ts{std::chrono::system_clock::to_time_t(t), 0};
  timespec times[2] = {ts, ts};
  // A fatal assertion leaves only this function. The calling test goes on, with a recorded
  // failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every entry below root and root itself, days old; children first, so
// that setting a child's time does not make its folder new again.
void ageTree(const std::string& root, double days) {
  // The paths are gathered before any time is changed. In descending order a longer path comes
  // before its own prefix: "/p/a/b" is handled before "/p/a". The iterator does not yield root, so
  // root is aged separately at the end.
  std::vector<std::string> all;
  for (const auto& en : fs::recursive_directory_iterator(root)) all.push_back(en.path());
  std::ranges::sort(all, std::greater<>());
  for (const std::string& p : all) age(p, days);
  age(root, days);
}

// The members build on one another in the order they are declared: home needs tmp, and e needs
// home. Reordering them would use a member before it is constructed.
struct Fixture {
  TempDir tmp;
  std::string home = tmp / "home";
  env::Env e = env::New(home);
  Options o;
  Fixture() {
    MakeDirs(home);
    // Now is fixed once per fixture, while age() reads the clock at each call. The two can differ
    // by the time the test has run, which does not matter for ages that are days away from the
    // limit.
    o.Now = Time(std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()));
  }

  // Passes e and o as they are at the time of the call, which is why tests change f.e and f.o
  // between searches. The context is never cancelled, so a test of cancelling has to call Find
  // itself.
  Result<std::vector<plan::Item>> Search(const std::vector<std::string>& roots, detail::FindStats* stats = nullptr,
                                         detail::AgeMemo memo = detail::AgeMemo::kPerFolder) {
    return detail::find(Context::Background(), e, roots, o, stats, memo);
  }
  // Each item as "source path", the path below tmp.
  std::vector<std::string> Brief(const std::vector<std::string>& roots) {
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed search is therefore
    // recorded here and gives an empty list, so a test that expects no items still fails.
    auto r = Search(roots);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (!r) return out;
    // The extra 1 drops the slash: with tmp at "/t/x", the path "/t/x/p/web" is cut at 5 and gives
    // "p/web". An item for tmp itself would make substr throw, as the start would lie past the
    // end.
    for (const plan::Item& it : *r) out.push_back(it.Source + " " + it.Path.substr(tmp.path().size() + 1));
    return out;
  }
};

// One tree holds all the cases, so the single expected list also proves that neighbouring projects
// do not affect each other. A case that must give nothing is checked by its absence from that
// list.
TEST(Find, TheArtifactsOfATree) {
  Fixture f;
  const std::string r = f.tmp / "p";
  // One type, its marker beside its artifact.
  WriteFile(r + "/web/package.json", "{}");
  WriteFile(r + "/web/node_modules/left-pad/index.js", "x");
  // No marker: nothing, and the folder is not entered either.
  WriteFile(r + "/bare/node_modules/inner/package.json", "{}");
  // inner is a complete node project of its own. If the search went into the unmarked
  // node_modules, p/bare/node_modules/inner/node_modules would turn up as an extra item.
  MakeDirs(r + "/bare/node_modules/inner/node_modules");
  // Two types name build: the first by id (cmake) claims it; gradle keeps
  // its own .gradle.
  WriteFile(r + "/both/CMakeLists.txt", "");
  WriteFile(r + "/both/build.gradle", "");
  WriteFile(r + "/both/build/out.o", "x");
  WriteFile(r + "/both/.gradle/cache", "x");
  // A Unity project is also a .NET one: Library is unity's, obj dotnet's.
  WriteFile(r + "/game/Assembly-CSharp.csproj", "");
  WriteFile(r + "/game/Library/a", "x");
  WriteFile(r + "/game/obj/b", "x");
  // A linked node_modules is not an artifact; a linked marker still marks.
  WriteFile(r + "/linked/package.json", "{}");
  MakeDirs(f.tmp / "elsewhere/node_modules");
  // The link leads to an existing folder and has a marker beside it, so being a link is the only
  // thing that can rule it out. Its target lies outside the searched root and cannot be found by
  // another way.
  fs::create_directory_symlink(f.tmp / "elsewhere/node_modules", r + "/linked/node_modules");
  WriteFile(f.tmp / "elsewhere/Cargo.toml", "");
  MakeDirs(r + "/marklink");
  fs::create_symlink(f.tmp / "elsewhere/Cargo.toml", r + "/marklink/Cargo.toml");
  WriteFile(r + "/marklink/target/debug/x", "x");
  // A repository inside an artifact, as a folder or a file: left alone.
  WriteFile(r + "/vendored/composer.json", "{}");
  // The .git folder is empty: its presence two levels below vendor is enough to keep the whole
  // artifact out of the result.
  MakeDirs(r + "/vendored/vendor/lib/.git");
  WriteFile(r + "/sub/pyproject.toml", "");
  // The named git folder need not exist. A .git file alone makes pkg count as a repository.
  WriteFile(r + "/sub/.venv/pkg/.git", "gitdir: /nowhere\n");
  // Below an artifact nothing is found; below a plain folder it is.
  WriteFile(r + "/outer/package.json", "{}");
  WriteFile(r + "/outer/node_modules/dep/Cargo.toml", "");
  MakeDirs(r + "/outer/node_modules/dep/target");
  WriteFile(r + "/outer/tools/Cargo.toml", "");
  MakeDirs(r + "/outer/tools/target");
  // A marker file with a name an artifact would have is not a folder.
  WriteFile(r + "/filey/Cargo.toml", "");
  WriteFile(r + "/filey/target", "not a folder");

  // Items come in byte order of their paths, so ".gradle" stands before "build". The folders bare,
  // linked, vendored, sub and filey must contribute nothing.
  EXPECT_THAT(f.Brief({r}),
              ElementsAre("purge:gradle p/both/.gradle", "purge:cmake p/both/build", "purge:unity p/game/Library",
                          "purge:dotnet p/game/obj", "purge:cargo p/marklink/target", "purge:node p/outer/node_modules",
                          "purge:cargo p/outer/tools/target", "purge:node p/web/node_modules"));
}

TEST(Find, AnItemSaysWhatItIsAndWhatItTakes) {
  Fixture f;
  // Only the type's own text follows the language. The "Project: " label expected below stays
  // English.
  f.e.Lang = "de";
  const std::string proj = f.tmp / "rust";
  WriteFile(proj + "/Cargo.toml", "");
  WriteFile(proj + "/target/big", std::string(100000, 'x'));
  WriteFile(proj + "/target/small", "x");
  // The project folder is itself the root here, so markers and artifacts directly in a root count
  // as well.
  auto r = f.Search({proj});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  const plan::Item& it = r->front();
  EXPECT_EQ(it.Path, proj + "/target");
  EXPECT_EQ(it.Bytes, walk::Size(Context::Background(), proj + "/target").Bytes);
  // Comparing with walk::Size alone would also pass if both gave zero. This bound proves that the
  // large file was counted, and the small one takes the sum above 100000.
  EXPECT_GT(it.Bytes, 100000);
  EXPECT_EQ(it.Risk, rules::kSafe);
  EXPECT_TRUE(it.Regenerates);
  EXPECT_EQ(it.Action, rules::kQuarantine);
  EXPECT_EQ(it.Explain, "Rust-Build-Ausgaben. Werden vom nächsten cargo build neu erstellt. Project: " + proj);
  EXPECT_TRUE(it.Command.empty());
  EXPECT_EQ(it.Identity, *plan::IdentityOf(proj + "/target"));
  // The search only describes what it found: it neither selects an item nor gives it an ID.
  EXPECT_FALSE(it.Selected);
  EXPECT_TRUE(it.ID.empty());
}

TEST(Find, Roots) {
  Fixture f;
  const std::string a = f.tmp / "a";
  WriteFile(a + "/x/package.json", "{}");
  MakeDirs(a + "/x/node_modules");
  WriteFile(a + "/z/package.json", "{}");
  MakeDirs(a + "/z/node_modules");
  const std::string b = f.tmp / "b";
  WriteFile(b + "/y/package.json", "{}");
  MakeDirs(b + "/y/node_modules");
  // The link leads to a root that is accepted under its real name, so the error below comes from
  // the link and not from what it points to.
  fs::create_directory_symlink(a, f.tmp / "alink");
  WriteFile(f.tmp / "file", "");

  // Overlapping roots give each item once; several roots interleave by path.
  EXPECT_THAT(f.Brief({a + "/z", b, a}),
              ElementsAre("purge:node a/x/node_modules", "purge:node a/z/node_modules", "purge:node b/y/node_modules"));

  struct Case {
    std::string root;
    std::string err;
  };
  // The slash operator joins text to the temporary path and binds tighter than plus. So f.tmp /
  // "file is not a folder" is already the whole message, the path followed by the reason.
  for (const Case& c : std::vector<Case>{
           {f.tmp / "alink", f.tmp / "alink is not a folder"},
           {f.tmp / "file", f.tmp / "file is not a folder"},
           {f.tmp / "missing", "lstat " + f.tmp / "missing" + ": no such file or directory"},
       }) {
    // A bad root fails the whole search, also after a good one.
    auto r = f.Search({a, c.root});
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Find, NeverEntersTheStateFolderHoweverItIsWritten) {
  Fixture f;
  WriteFile(f.home + "/.kirv/runs/x/package.json", "{}");
  MakeDirs(f.home + "/.kirv/runs/x/node_modules");
  WriteFile(f.home + "/code/package.json", "{}");
  MakeDirs(f.home + "/code/node_modules");
  // The relative spellings below are resolved against the working directory, which belongs to the
  // whole process. It is saved here and put back at the end, so that later tests do not run from a
  // temporary folder.
  std::string cwd = fs::current_path();
  fs::current_path(f.tmp.path());
  // The same folder written four ways: absolute, relative, relative with extra dots and slashes,
  // and through a neighbour with "..". A plain comparison of text would miss all but the first and
  // then offer the node_modules in the state folder.
  for (std::string state :
       {f.home + "/.kirv", std::string("home/.kirv"), std::string("./home//.kirv/"), f.home + "/code/../.kirv"}) {
    f.e.StateDir = state;
    // A mismatch must not end the test here, or the working directory would not be restored. That
    // is why this check is not fatal.
    EXPECT_THAT(f.Brief({f.home}), ElementsAre("purge:node home/code/node_modules")) << state;
  }
  fs::current_path(cwd);
}

TEST(Find, GitTrackedArtifactsStay) {
  Fixture f;
  const std::string repo = f.tmp / "repo";
  MakeDirs(repo);
  testkit::Git(repo, {"init", "-q"});
  WriteFile(repo + "/CMakeLists.txt", "");
  WriteFile(repo + "/build/checked-in.txt", "x");  // tracked: stays
  WriteFile(repo + "/.gitignore", "node_modules/\n");
  WriteFile(repo + "/package.json", "{}");
  WriteFile(repo + "/node_modules/dep/index.js", "x");  // ignored: offered
  WriteFile(repo + "/app/Cargo.toml", "");
  WriteFile(repo + "/app/target/x", "x");  // untracked: offered
  // Naming build adds the file in it, which makes that artifact tracked. app/target is left out on
  // purpose, and node_modules is covered by .gitignore, so the repository holds one artifact of
  // each kind.
  testkit::Git(repo, {"add", "CMakeLists.txt", "build", ".gitignore", "package.json", "app/Cargo.toml"});
  testkit::Git(repo, {"commit", "-q", "-m", "x"});
  // Outside every repository git is not asked.
  WriteFile(f.tmp / "loose/CMakeLists.txt", "");
  MakeDirs(f.tmp / "loose/build");

  detail::FindStats stats;
  auto r = f.Search({f.tmp.path()}, &stats);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> got;
  for (const plan::Item& it : *r) got.push_back(it.Path);
  // repo/build is missing because it holds a tracked file, while loose/build, of the same type, is
  // offered.
  EXPECT_THAT(got, ElementsAre(f.tmp / "loose/build", repo + "/app/target", repo + "/node_modules"));
  // One run answers for every candidate of the work tree.
  EXPECT_EQ(stats.gitRuns, 1);
  EXPECT_EQ(stats.repos, 1);

  // Without git on the search path nothing counts as tracked; when git
  // fails, everything does.
  auto host = std::make_shared<env::Host>(env::SystemHost());
  // Only the lookup is replaced and the rest of the host stays real. repo/build, held back above,
  // is then offered too.
  host->LookPath = [](std::string_view n) -> Result<std::string> {
    return Fail(Error::Newf("exec: \"{}\": executable file not found in $PATH", n));
  };
  f.e.Host = host;
  EXPECT_THAT(f.Brief({repo}),
              ElementsAre("purge:cargo repo/app/target", "purge:cmake repo/build", "purge:node repo/node_modules"));
  auto failing = std::make_shared<env::Host>(env::SystemHost());
  // Git is found but its run fails, so nothing is known about what is tracked. The search then
  // offers nothing from the repository and does not risk a tracked file.
  failing->Run = [](const Context&, const proc::Cmd&) -> Result<proc::Output> {
    return Fail(Error::New("exit status 128"));
  };
  f.e.Host = failing;
  EXPECT_THAT(f.Brief({repo}), IsEmpty());
  // With no host set the real git has to answer again. The last expectation depends on it: a
  // missing git would add repo/build, and a failing one would give an empty list.
  f.e.Host = nullptr;

  // GIT_DIR of ours does not make git answer about another repository.
  ScopedEnv gitDir("GIT_DIR", f.tmp / "nowhere");
  // If these variables reached git, it would look for a repository that does not exist and fail.
  // Everything would then count as tracked, and the list would be empty instead of holding two
  // items.
  ScopedEnv workTree("GIT_WORK_TREE", f.tmp / "nowhere");
  EXPECT_THAT(f.Brief({repo}), ElementsAre("purge:cargo repo/app/target", "purge:node repo/node_modules"));
}

TEST(Find, ARepositorysMonitorNeverRuns) {
  Fixture f;
  const std::string repo = f.tmp / "downloaded";
  const std::string mark = f.tmp / "monitor-ran";
  MakeDirs(repo);
  testkit::Git(repo, {"init", "-q"});
  WriteFile(repo + "/package.json", "{}");
  MakeDirs(repo + "/node_modules/x");
  testkit::Git(repo, {"add", "package.json"});
  // The script leaves a file behind when it runs, which is the only trace the test can look for.
  // It has to be executable, or its absence would prove nothing.
  WriteFile(f.tmp / "monitor", "#!/bin/sh\necho ran > " + mark + "\nexit 1\n", 0755);
  std::string config = testkit::ReadFile(repo + "/.git/config");
  // The setting is added only after git add, so that the setup itself cannot start the monitor.
  // Git merges a second [core] section with the first, so the existing configuration stays in
  // force.
  WriteFile(repo + "/.git/config", config + "[core]\n\tfsmonitor = " + f.tmp / "monitor" + "\n");
  // The item must still be offered. A failed git run would hold it back, so this shows that git
  // answered and did so without the monitor.
  EXPECT_THAT(f.Brief({repo}), ElementsAre("purge:node downloaded/node_modules"));
  EXPECT_FALSE(testkit::Exists(mark)) << "the repository's monitor ran";
}

TEST(Find, ALinkedWorktreeIsOfferedForGitToRemove) {
  Fixture f;
  const std::string main = f.tmp / "p/app";
  MakeDirs(main);
  testkit::Git(main, {"init", "-q"});
  WriteFile(main + "/package.json", "{}");
  testkit::Git(main, {"add", "package.json"});
  // The new worktree checks out this commit. That gives it a package.json of its own, the marker
  // for the node_modules made in it below.
  testkit::Git(main, {"commit", "-q", "-m", "x"});
  testkit::Git(main, {"worktree", "add", "-q", f.tmp / "p/app-feature"});
  const std::string wt = f.tmp / "p/app-feature";
  MakeDirs(wt + "/node_modules/dep");

  auto r = f.Search({f.tmp / "p"});
  ASSERT_TRUE(r) << r.error().Message();
  // Two items, both from the worktree. The main checkout has no artifact, and its .git is a
  // folder, so it is not offered as a worktree. The worktree's path is a prefix of its
  // node_modules path and therefore sorts first.
  ASSERT_EQ(r->size(), 2u);
  const plan::Item& it = (*r)[0];
  EXPECT_EQ(it.Source, "purge:git-worktree");
  EXPECT_EQ(it.Path, wt);
  EXPECT_EQ(it.Risk, rules::kModerate);
  // Unlike build output, a checkout does not come back by itself, hence the moderate risk and the
  // removal through git.
  EXPECT_FALSE(it.Regenerates);
  EXPECT_EQ(it.Action, rules::kOfficialCommand);
  // The command runs from the main checkout, named by -C, and gives the worktree by its full path,
  // so it does not depend on the current directory.
  EXPECT_THAT(it.Command.get(), ElementsAre("git", "-C", main, "worktree", "remove", wt));
  EXPECT_EQ(it.Explain, "A git worktree, an extra checkout of " + main +
                            ", often left behind by coding agents. git removes it only when it has no uncommitted "
                            "work. Folder: " +
                            wt);
  // The size covers the whole worktree, including the node_modules that is also offered as an item
  // of its own.
  EXPECT_EQ(it.Bytes, walk::Size(Context::Background(), wt).Bytes);
  // The worktree is entered like any folder: its own artifacts are offered.
  EXPECT_EQ((*r)[1].Path, wt + "/node_modules");
  // The engine would run exactly that command.
  EXPECT_EQ(WorktreeRemoval(it.Command, it.Path), it.Command.get());
}

TEST(WorktreeOf, OnlyAGitFileThatLeadsToAMainCheckout) {
  TempDir tmp;
  MakeDirs(tmp / "main/.git/worktrees/wt");
  MakeDirs(tmp / "main/.git/modules/sub");
  MakeDirs(tmp / "nogit/.git-not/worktrees/wt");
  MakeDirs(tmp / "fake/.git/worktrees/wt");  // .git below is made a file
  fs::remove_all(tmp / "fake/.git");
  // fake now has no .git, but dotgit/worktrees/wt exists with the same layout below it. Only the
  // name of the folder above worktrees is wrong.
  MakeDirs(tmp / "fake/dotgit/worktrees/wt");
  struct Case {
    std::string name, gitFile;
    bool want;
  };
  const std::string main = tmp / "main";
  // The accepted cases differ only in how the path is written. The refused ones each break one
  // condition, such as the target's existence or the gitdir line coming first. The NUL case gives
  // its length, 19, because a string built from the bare literal would end at the NUL and be
  // empty.
  std::vector<Case> cases = {
      {"absolute", "gitdir: " + main + "/.git/worktrees/wt\n", true},
      {"relative to the folder", "gitdir: ../main/.git/worktrees/wt", true},
      {"blanks around", "  gitdir:   " + main + "/.git/worktrees/wt  \nmore\n", true},
      {"not there", "gitdir: " + main + "/.git/worktrees/gone\n", false},
      {"a submodule", "gitdir: " + main + "/.git/modules/sub\n", false},
      {"no .git folder above", "gitdir: " + tmp / "nogit/.git-not/worktrees/wt", false},
      {"main without .git", "gitdir: " + tmp / "fake/dotgit/worktrees/wt", false},
      {"no gitdir line", main + "/.git/worktrees/wt\n", false},
      {"second line", "\ngitdir: " + main + "/.git/worktrees/wt\n", false},
      {"empty", "", false},
      {"a NUL", std::string("gitdir: ") + main + std::string("\0/.git/worktrees/wt", 19), false},
  };
  for (const Case& c : cases) {
    // The index comes from the address of c, which works only because c is a reference into cases.
    // Each case gets its own folder next to main, such as w-1, and from there "../main" leads to
    // the right place.
    std::string dir = tmp / ("w-" + std::to_string(&c - cases.data()));
    WriteFile(dir + "/.git", c.gitFile);
    auto got = detail::worktreeOf(dir);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    // All good cases must give the same full path, so a relative gitdir has to be resolved against
    // the folder that holds the .git file.
    if (got && c.want) EXPECT_EQ(*got, main) << c.name;
  }
  // A .git folder, or a link to a good .git file, is no worktree.
  MakeDirs(tmp / "plain/.git");
  EXPECT_FALSE(detail::worktreeOf(tmp / "plain"));
  // The content equals that of the accepted absolute case, so the link alone is the reason for the
  // refusal.
  WriteFile(tmp / "target.git", "gitdir: " + main + "/.git/worktrees/wt\n");
  MakeDirs(tmp / "linked");
  fs::create_symlink(tmp / "target.git", tmp / "linked/.git");
  EXPECT_FALSE(detail::worktreeOf(tmp / "linked"));
}

TEST(Find, TheAgeLimit) {
  Fixture f;
  f.o.OlderThan = 30 * day;
  const std::string r = f.tmp / "p";
  // Changed yesterday in src: the project is in use.
  WriteFile(r + "/busy/package.json", "{}");
  MakeDirs(r + "/busy/node_modules/x");
  WriteFile(r + "/busy/src/index.js", "x");
  // Changes inside its artifacts or .git do not count.
  WriteFile(r + "/idle/package.json", "{}");
  WriteFile(r + "/idle/node_modules/x/new.js", "x");
  MakeDirs(r + "/idle");
  testkit::Git(r + "/idle", {"init", "-q"});
  WriteFile(r + "/idle/.git/FETCH_HEAD", "x");
  // A time exactly at the cut-off is not after it.
  WriteFile(r + "/edge/Cargo.toml", "");
  MakeDirs(r + "/edge/target");
  // A nested project counts by itself: an old one inside a busy parent.
  WriteFile(r + "/mono/package.json", "{}");
  MakeDirs(r + "/mono/node_modules");
  WriteFile(r + "/mono/pkgs/old/package.json", "{}");
  MakeDirs(r + "/mono/pkgs/old/node_modules");
  WriteFile(r + "/mono/pkgs/new/package.json", "{}");
  MakeDirs(r + "/mono/pkgs/new/node_modules");
  // Ages everything at once, after the last write. The entries below are then made recent one by
  // one; doing that earlier would be undone here.
  ageTree(r, 100);
  // Only the file is recent, while src and busy stay 100 days old. One changed file deep in a
  // project is enough to hold back its artifacts.
  age(r + "/busy/src/index.js", 1);
  age(r + "/idle/node_modules/x/new.js", 1);
  age(r + "/idle/node_modules/x", 1);
  age(r + "/idle/.git/FETCH_HEAD", 1);
  age(r + "/idle/.git", 1);
  // This one recent file also holds back mono/node_modules, because it lies below mono. It does
  // not affect its neighbour pkgs/old, which is still offered.
  age(r + "/mono/pkgs/new/package.json", 1);
  // The cut-off itself: now minus 30 days, to the second.
  f.o.Now = Time(std::chrono::duration_cast<Duration>(
      std::chrono::seconds(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))));
  {
    // Now was cut to whole seconds above because the file times set here have no fraction. With a
    // fraction left in Now, the cut-off would lie slightly after these times, and equality would
    // not be tested.
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>((f.o.Now - f.o.OlderThan).time_since_epoch())));
    timespec ts{t, 0};
    timespec times[2] = {ts, ts};
    for (std::string p : {r + "/edge/Cargo.toml", r + "/edge"})
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  EXPECT_THAT(f.Brief({r}), ElementsAre("purge:cargo p/edge/target", "purge:node p/idle/node_modules",
                                        "purge:node p/mono/pkgs/old/node_modules"));
  // A limit of zero turns the age test off, so all six artifacts come back: those of busy, edge,
  // idle, mono, old and new.
  f.o.OlderThan = Duration::zero();
  EXPECT_EQ(f.Brief({r}).size(), 6u);
}

// A random tree of projects, nested projects and plain folders, some of
// them recently changed.
void randomTree(const std::string& root, unsigned seed) {
  // The generator's sequence is fixed by the standard and used directly with a remainder, so a
  // seed named in a failure message builds the same tree again.
  std::mt19937 rng(seed);
  const std::vector<std::string> markers = {"package.json", "Cargo.toml", "CMakeLists.txt", "x.py", "notes.txt"};
  const std::vector<std::string> arts = {"node_modules", "target", "build", "__pycache__", "docs"};
  std::vector<std::string> dirs{root};
  MakeDirs(root);
  for (int i = 0; i < 60; ++i) {
    // New folders join the list that parents are drawn from, so the tree grows in depth as well as
    // width. The first parent is always root.
    std::string parent = dirs[rng() % dirs.size()];
    std::string d = parent + "/d" + std::to_string(i);
    MakeDirs(d);
    dirs.push_back(d);
    if (rng() % 2) WriteFile(d + "/" + markers[rng() % markers.size()], "");
    // Marker and artifact are drawn independently, so a folder can have a fitting pair, a pair
    // that does not match, or only one of the two.
    if (rng() % 2) WriteFile(d + "/" + arts[rng() % arts.size()] + "/f", "x");
  }
  ageTree(root, 100);
  for (int i = 0; i < 6; ++i) {
    std::string d = dirs[rng() % dirs.size()];
    WriteFile(d + "/fresh" + std::to_string(i), "x");
    age(d + "/fresh" + std::to_string(i), 1);
    // Creating the file renewed the folder's own time. Setting it back leaves the file as the only
    // sign of a recent change.
    age(d, 100);
  }
}

// The search without memory serves as the reference: remembering ages may save reads but must not
// change a single item, its order or its size.
TEST(Find, RememberedAgesGiveTheSameItems) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    Fixture f;
    const std::string r = f.tmp / "t";
    randomTree(r, seed);
    for (Duration limit : {Duration::zero(), Duration(30 * day)}) {
      f.o.OlderThan = limit;
      // Fresh counters for each limit, so that reads made under one limit are not added to those
      // of the next.
      detail::FindStats plain, memo;
      auto a = f.Search({r}, &plain, detail::AgeMemo::kNone);
      auto b = f.Search({r}, &memo, detail::AgeMemo::kPerFolder);
      ASSERT_TRUE(a && b);
      std::vector<std::string> pa, pb;
      for (const plan::Item& it : *a) pa.push_back(it.Source + " " + it.Path + " " + std::to_string(it.Bytes));
      for (const plan::Item& it : *b) pb.push_back(it.Source + " " + it.Path + " " + std::to_string(it.Bytes));
      EXPECT_EQ(pa, pb) << "seed " << seed;
      // Each folder is read by the age test at most once.
      EXPECT_LE(memo.ageReads, memo.folders) << "seed " << seed;
      // Without a limit no age is needed, so the test must not read any folder for it.
      if (limit == Duration::zero()) EXPECT_EQ(memo.ageReads, 0);
    }
  }
}

TEST(Find, AnUnreadableFolderInsideAnArtifact) {
  TempDir tmp;
  const std::string home = tmp / "home";
  WriteFile(home + "/p/package.json", "{}");
  WriteFile(home + "/p/node_modules/locked/x", "x");
  WriteFile(home + "/q/package.json", "{}");
  WriteFile(home + "/q/node_modules/open/x", "x");
  // Takes the home folder as an argument and captures nothing, so it does not depend on the folder
  // this run of the test has made. An unreadable folder costs only the artifact that holds it: p
  // gives no item, while q is still found and the search succeeds.
  auto check = [](const std::string& h) {
    Options o;
    auto r = Find(Context::Background(), env::New(h), {h}, o);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().Path, h + "/q/node_modules");
  };
  // When a home is handed in, only the check runs, on that home. The chmod and the change of user
  // below are skipped.
  if (const char* h = testkit::ChildHome()) return check(h);
  ASSERT_EQ(::chmod((home + "/p/node_modules/locked").c_str(), 0), 0);
  // Mode 0 does not stop root from reading the folder, so the check has to run as an ordinary user
  // to mean anything.
  testkit::AsUnprivileged(tmp, home, check);
  ::chmod((home + "/p/node_modules/locked").c_str(), 0755);
}

TEST(Find, StopsWhenCancelled) {
  Fixture f;
  WriteFile(f.tmp / "p/package.json", "{}");
  MakeDirs(f.tmp / "p/node_modules");
  // Cancelled before the search begins. An artifact is there to be found, yet the result must be
  // an error, not an empty or partial list.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Find(ctx, f.e, {f.tmp / "p"}, f.o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(Find, ABadTypeListSearchesNothing) {
  Fixture f;
  // Replaces the built-in types for this fixture. The capital letter in the id is what makes the
  // type invalid.
  f.o.Types = *FileTree::FromFiles({{"types.yml",
                                     "- id: Bad\n  markers: [x]\n  artifacts: [y]\n  risk: safe\n  "
                                     "explain: {en: x}\n"}});
  auto r = f.Search({f.tmp.path()});
  ASSERT_FALSE(r);
  // Only the beginning is compared: the stage that failed, the file, and the number and id of the
  // type. The search adds its own words in front of the loader's message.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("load purge types: types.yml: type #1 \"Bad\": "));
}

}  // namespace
}  // namespace kirv::purge
