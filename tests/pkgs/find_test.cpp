/*
 * Exercises the package search against throwaway home folders and fake tools that log their calls.
 * Find is run as a whole for the usual case and for cancellation; the other tests call the detail
 * functions for caches, simulators, Docker and old language versions directly. Those functions add
 * Items and Notes to a Found passed in, so the tests compare both lists and, where it matters, the
 * log of what was started. A recurring rule is that an answer that is doubtful leaves a note and
 * no item. Items with a command are also put to engine::WouldRun, which ties the planned lines to
 * the shapes the engine accepts.
 */
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "engine/engine.hpp"
#include "fakes.hpp"
#include "pkgs/detail.hpp"
#include "pkgs/pkgs.hpp"
#include "walk/walk.hpp"

namespace kirv::pkgs {
namespace {

using testkit::MakeDirs;
using testkit::WriteFile;

// The shared end of the notes for a query that exited with an error.
const std::string failed = " failed, so Kirv left this tool out.";

// The allocated size the walker gives a folder.
int64_t du(const std::string& p) { return walk::Size(Context::Background(), p).Bytes; }

// Turns the plan's command type into a plain vector, so that it compares with a list of strings.
std::vector<std::string> commandOf(const plan::Item& it) { return it.Command; }

TEST(Find, OneOfficialCommandPerNonEmptyCache) {
  FakeTools t;
  const std::string& h = t.home;
  WriteFile(h + "/Library/Caches/Homebrew/downloads/a.tar.gz", std::string(30000, 'b'));
  WriteFile(h + "/.npm/_cacache/index", std::string(9000, 'n'));
  WriteFile(h + "/Library/Caches/go-build/00/x", std::string(12000, 'g'));
  WriteFile(h + "/go/pkg/mod/cache/y", std::string(7000, 'm'));
  // brew talks before it answers; the answer is its last line.
  t.Add("brew",
        "echo \"$HOME|$HOMEBREW_NO_AUTO_UPDATE|$GOTOOLCHAIN|$npm_config_update_notifier|$(pwd)\" > '" + t.dir / "env" +
            "'\necho '==> Downloading the index'\necho 'Warning: old'\necho \"  $HOME/Library/Caches/Homebrew  \"");
  // npm is never asked for its folder, but it must be found, because its path opens the planned
  // command.
  t.Add("npm", "exit 0");
  // A failing query becomes a note that names the command; what the tool wrote to stderr is not
  // repeated.
  t.Add("pnpm", "echo 'ERR_PNPM_NO_STORE' >&2; exit 1");
  // A relative path has no certain base folder, so it is refused as no folder at all.
  t.Add("yarn", "echo 'Library/Caches/Yarn'");
  t.Add("python3", "echo \"$HOME/Library/Caches/pip\"");  // missing: nothing, silently
  // Taking this answer would make the whole disk a cache, so the search rejects it and says what
  // was printed.
  t.Add("uv", "echo /");
  // $2 is the variable asked for in `go env NAME`; one tool thus answers two queries and yields
  // two items with different commands.
  t.Add("go", "case \"$2\" in GOCACHE) echo \"$HOME/Library/Caches/go-build\";; *) echo \"$HOME/go/pkg/mod\";; esac");
  env::Env e = t.Env();

  auto found = Find(Context::Background(), e);
  ASSERT_TRUE(found) << found.error().Message();

  // Notes follow the order of the queries in the log below. pip adds none, since a cache folder
  // that does not exist is no fault.
  EXPECT_EQ(found->Notes, (std::vector<std::string>{
                              "pnpm: `pnpm store path`" + failed,
                              "yarn: `yarn cache dir` did not print a folder, so Kirv left this tool out.",
                              "uv: `uv cache dir` printed /, which is not a cache folder, so Kirv left this tool out.",
                          }));
  struct Want {
    std::string path;
    std::vector<std::string> command;
    std::string explainStart;
  };
  const std::vector<Want> want = {
      {h + "/Library/Caches/Homebrew", {t.bin + "/brew", "cleanup", "--prune=all", "-s"}, "Homebrew's downloads"},
      {h + "/.npm/_cacache", {t.bin + "/npm", "cache", "clean", "--force"}, "npm's download cache."},
      {h + "/Library/Caches/go-build", {t.bin + "/go", "clean", "-cache"}, "Go's build cache."},
      {h + "/go/pkg/mod", {t.bin + "/go", "clean", "-modcache"}, "Downloaded Go modules."},
  };
  ASSERT_EQ(found->Items.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const plan::Item& it = found->Items[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(it.Path, want[i].path);
    EXPECT_EQ(commandOf(it), want[i].command);
    EXPECT_EQ(it.Source, "packages");
    // Sizes are allocated blocks, not file lengths, so the expected value comes from the walker
    // instead of the 30000 bytes written.
    EXPECT_EQ(it.Bytes, du(want[i].path));
    EXPECT_GT(it.Bytes, 0);
    EXPECT_EQ(it.Risk, rules::kModerate);
    EXPECT_EQ(it.Action, rules::kOfficialCommand);
    EXPECT_TRUE(it.Regenerates);
    EXPECT_TRUE(it.Explain.starts_with(want[i].explainStart)) << it.Explain;
    EXPECT_EQ(it.Identity, *plan::IdentityOf(want[i].path));
    // The search leaves the ID empty and selects nothing.
    EXPECT_TRUE(it.ID.empty());
    EXPECT_FALSE(it.Selected);
    // The engine would run exactly this line.
    EXPECT_TRUE(engine::WouldRun(e, it, {}, pkgs::CommandShapes()));
  }

  // Only the queries ran, never a cleanup; the fixed folders ask nobody.
  EXPECT_EQ(t.Log(),
            "brew --cache\npnpm store path\nyarn cache dir\npython3 -m pip cache dir\nuv cache dir\n"
            "go env GOCACHE\ngo env GOMODCACHE\n");
  // The line the brew fake wrote about its surroundings: HOME, the three quieting variables and
  // the working folder. The first and last are both the test's home, so queries run there and not
  // in the folder the tests were started from.
  EXPECT_EQ(testkit::ReadFile(t.dir / "env"), h + "|1|local|false|" + h + "\n");
}

TEST(CacheItem, OnlyAnAbsoluteFolderBelowTheHomeFolderOrBesideItIsACache) {
  FakeTools t;
  WriteFile(t.home + "/blob", std::string(5000, 'x'));
  WriteFile(t.home + "/Library/Caches/uv/wheel", std::string(5000, 'w'));
  // The folder that holds the home folder. Treating it as a cache would take the home folder with
  // it.
  const std::string parent = t.dir.path();
  auto wide = [](const std::string& shown) {
    return "uv: `uv cache dir` printed " + shown + ", which is not a cache folder, so Kirv left this tool out.";
  };
  const std::string notFolder = "uv: `uv cache dir` did not print a folder, so Kirv left this tool out.";
  struct Case {
    std::string printed;
    std::string note;  // empty: the folder is taken
  };
  // Paths are cleaned before they are judged: a trailing slash or "/../home/." still means the
  // home folder and is shown as "~". A leading "~" is not expanded, so that answer counts as
  // relative. The length 21 keeps the zero byte inside the string (18 characters, the zero, then
  // "/x"); without it the literal would end early and look like a good path. In the answer of two
  // lines the last one counts.
  const std::vector<Case> cases = {
      {"/", wide("/")},
      {t.home, wide("~")},
      {t.home + "/", wide("~")},
      {t.home + "/../home/.", wide("~")},
      {parent, wide(parent)},
      {"~/Library/Caches/uv", notFolder},
      {"Library/Caches/uv", notFolder},
      {"", notFolder},
      {t.home + std::string("/Library/Caches/uv\0/x", 21), notFolder},
      {"Using the default cache\n" + t.home + "/Library/Caches/uv", ""},
      {t.home + "/Library/Caches/uv", ""},
  };
  const Tool& uv = tools[5];
  // The tool is taken by position; this stops the test if the table is reordered, before a fake
  // with the wrong name is used.
  ASSERT_EQ(uv.program, "uv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // The answer goes through a file because a zero byte or a line break would not survive being
    // pasted into the script.
    WriteFile(t.dir / "answer", c.printed + "\n");
    t.Add("uv", "cat '" + t.dir / "answer" + "'");
    // A new Found for each case, since cacheItem appends to what is there.
    Found out;
    detail::cacheItem(Context::Background(), t.Env(), uv, out);
    if (c.note.empty()) {
      ASSERT_EQ(out.Items.size(), 1u);
      EXPECT_EQ(out.Items[0].Path, t.home + "/Library/Caches/uv");
      EXPECT_TRUE(out.Notes.empty());
      continue;
    }
    EXPECT_TRUE(out.Items.empty());
    EXPECT_EQ(out.Notes, std::vector<std::string>{c.note});
  }
}

TEST(CacheItem, TheStubOfPythonIsNeverRunWithoutTheDeveloperTools) {
  FakeTools t;
  // On macOS this path can be a placeholder that opens an install dialog when the developer tools
  // are missing, so finding it does not prove that Python is there.
  t.at["python3"] = "/usr/bin/python3";
  t.stubs = {"/usr/bin/python3", "/usr/bin/xcrun"};
  // `xcode-select -p` prints the tools' folder; a failing exit stands for a machine without them.
  t.Add("xcode-select", "exit 2");
  const Tool& pip = tools[4];
  ASSERT_EQ(pip.program, "python3");
  Found out;
  detail::cacheItem(Context::Background(), t.Env(), pip, out);
  EXPECT_TRUE(out.Items.empty());
  EXPECT_EQ(out.Notes, std::vector<std::string>{
                           "python3: the Xcode command line tools are not installed, so Kirv did not ask it."});
  EXPECT_EQ(t.Log(), "xcode-select -p\n");
  // The fake host records a program before it refuses to start it, so a count of 0 means the stub
  // was not even tried.
  EXPECT_EQ(std::count(t.started->begin(), t.started->end(), "/usr/bin/python3"), 0);
}

TEST(Simulators, TheUnavailableDevicesOfTheList) {
  // Only AAAA-1 and BBBB-2 can count. "../AAAA-1" and "a/b" would lead out of a device's own
  // folder, one entry has no udid, "gone" has no folder in any case, and "x.y" is refused for its
  // name even where its folder exists.
  const std::string listing = R"({"devices": {
      "com.apple.CoreSimulator.SimRuntime.iOS-16-4": [{"udid": "AAAA-1", "name": "iPhone 14"}, {"udid": "../AAAA-1"}],
      "com.apple.CoreSimulator.SimRuntime.watchOS-9-1": [{"udid": "BBBB-2"}, {"udid": "a/b"}, {"udid": ""},
                                                          {"name": "no udid"}, {"udid": "gone"}, {"udid": "x.y"}]}})";
  struct Case {
    std::string name;
    std::vector<std::string> devices;  // folders made in the devices folder
    std::string answer;                // what xcrun prints; "FAIL" exits 1
    int count;                         // the devices of the item; 0: no item
    std::string note;
  };
  // The first case makes three folders but expects 2 devices, because of "x.y". Unreadable JSON
  // and a udid of the wrong type share one note: the list is rejected as a whole instead of being
  // used in part. A good list without a measurable device gives neither item nor note.
  const std::vector<Case> cases = {
      {"two devices", {"AAAA-1", "BBBB-2", "x.y"}, listing, 2, ""},
      {"one device", {"BBBB-2"}, listing, 1, ""},
      {"none measurable", {}, listing, 0, ""},
      {"listing failed", {"AAAA-1"}, "FAIL", 0, "xcrun simctl: listing the simulators failed, so Kirv left them out."},
      {"not json",
       {"AAAA-1"},
       "== Devices ==",
       0,
       "xcrun simctl: Kirv could not read its list of simulators, so it left them out."},
      {"udid not a text",
       {"AAAA-1"},
       R"({"devices": {"iOS": [{"udid": 7}]}})",
       0,
       "xcrun simctl: Kirv could not read its list of simulators, so it left them out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    std::string devices = t.home + "/Library/Developer/CoreSimulator/Devices";
    // Made even when a case lists no devices, because without this folder xcrun would not be
    // asked.
    MakeDirs(devices);
    for (const std::string& d : c.devices) WriteFile(devices + "/" + d + "/data.img", std::string(8000, 'd'));
    WriteFile(t.dir / "answer", c.answer);
    t.Add("xcrun", c.answer == "FAIL" ? "exit 1" : "cat '" + t.dir / "answer" + "'");
    Found out;
    detail::simulators(Context::Background(), t.Env(), out);
    EXPECT_EQ(t.Log(), "xcrun simctl list devices unavailable -j\n");
    EXPECT_EQ(out.Notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    if (c.count == 0) {
      EXPECT_TRUE(out.Items.empty());
      continue;
    }
    ASSERT_EQ(out.Items.size(), 1u);
    const plan::Item& it = out.Items[0];
    int64_t bytes = 0;
    // Sums only the devices that count; the folder "x.y" is on disk but must not show up in the
    // size.
    for (const std::string& d : c.devices)
      if (d != "x.y") bytes += du(devices + "/" + d);
    // One item stands for all the devices: its path is their common folder, while its size covers
    // just the unavailable ones.
    EXPECT_EQ(it.Path, devices);
    EXPECT_EQ(it.Bytes, bytes);
    EXPECT_EQ(it.Risk, rules::kModerate);
    // Deleted simulators take their apps and data with them, and nothing builds those again.
    EXPECT_FALSE(it.Regenerates);
    EXPECT_EQ(commandOf(it), (std::vector<std::string>{t.bin + "/xcrun", "simctl", "delete", "unavailable"}));
    EXPECT_EQ(it.Explain,
              std::to_string(c.count) +
                  " simulators whose iOS, watchOS or tvOS version is no longer installed, so they cannot "
                  "start. `xcrun simctl delete unavailable` deletes them with the apps and data inside them.");
    EXPECT_TRUE(engine::WouldRun(t.Env(), it, {}, pkgs::CommandShapes()));
  }
}

TEST(Simulators, NoDevicesFolderAsksNobody) {
  FakeTools t;
  // This fake would fail and cause a note if it were called, so the empty notes and log show that
  // the missing folder ends the search first.
  t.Add("xcrun", "exit 1");
  Found out;
  detail::simulators(Context::Background(), t.Env(), out);
  EXPECT_TRUE(out.Items.empty());
  EXPECT_TRUE(out.Notes.empty());
  EXPECT_EQ(t.Log(), "");
}

TEST(Docker, AnItemOfSizeZeroThatIsNeverSelected) {
  FakeTools t;
  t.Add("docker", "exit 0");
  env::Env e = t.Env();
  Found out;
  detail::dockerItem(e, out);
  ASSERT_EQ(out.Items.size(), 1u);
  const plan::Item& it = out.Items[0];
  // There is no cache folder to point at, so path and identity are those of the docker program
  // itself.
  EXPECT_EQ(it.Path, t.bin + "/docker");
  EXPECT_EQ(it.Bytes, 0);
  EXPECT_EQ(it.Risk, rules::kRisky);
  EXPECT_EQ(it.Action, rules::kOfficialCommand);
  EXPECT_EQ(commandOf(it), (std::vector<std::string>{t.bin + "/docker", "system", "prune", "--force"}));
  EXPECT_EQ(it.Identity, *plan::IdentityOf(t.bin + "/docker"));
  // The explanation says what the line does: it does not ask.
  EXPECT_NE(it.Explain.find("it runs with --force, which removes all of this without asking"), std::string::npos);
  EXPECT_EQ(it.Explain.find("asks before"), std::string::npos);
  EXPECT_TRUE(NeverSelected(it));
  EXPECT_TRUE(engine::WouldRun(e, it, {}, pkgs::CommandShapes()));
  // Docker is found but not started, neither to plan the item nor to check its command.
  EXPECT_EQ(t.Log(), "");

  // Without a docker program the result is empty, and its absence is not worth a note.
  FakeTools none;
  Found nothing;
  detail::dockerItem(none.Env(), nothing);
  EXPECT_TRUE(nothing.Items.empty());
  EXPECT_TRUE(nothing.Notes.empty());
}

TEST(NeverSelected, OnlyDockersCommandUnderPackages) {
  auto item = [](std::string source, rules::Action action, std::vector<std::string> cmd) {
    plan::Item it;
    it.Source = std::move(source);
    it.Action = action;
    it.Command = std::move(cmd);
    return it;
  };
  struct Case {
    plan::Item it;
    bool never;
  };
  // Source, action and command must all fit. The program is compared by its base name, so any
  // folder will do but "docker-compose" is another program, and the bare word "docker" without
  // "system" is not enough. The fifth and sixth cases each change one field of an otherwise
  // matching item.
  const std::vector<Case> cases = {
      {item("packages", rules::kOfficialCommand, {"/usr/local/bin/docker", "system", "prune", "--force"}), true},
      {item("packages", rules::kOfficialCommand, {"docker", "system"}), true},
      {item("packages", rules::kOfficialCommand, {"docker"}), false},
      {item("packages", rules::kOfficialCommand, {"/opt/bin/docker-compose", "down"}), false},
      {item("packages", rules::kQuarantine, {"docker", "system", "prune"}), false},
      {item("docker.cache", rules::kOfficialCommand, {"docker", "system", "prune"}), false},
      {item("packages", rules::kOfficialCommand, {"/opt/homebrew/bin/brew", "cleanup", "--prune=all", "-s"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(NeverSelected(c.it), c.never) << commandOf(c.it)[0] << " " << c.it.Source;
}

// The names of the old-version items, in order.
std::vector<std::string> offered(const Found& f) {
  std::vector<std::string> out;
  for (const plan::Item& it : f.Items) out.push_back(path::Base(it.Path));
  return out;
}

TEST(OldVersions, NvmKeepsTheDefaultAliasAndOffersTheRest) {
  const std::vector<std::string> node = {"v18.20.4", "v20.11.1", "v22.3.0"};
  const std::string none = ", so Kirv offers none of its versions.";
  struct Case {
    std::string name;
    std::vector<std::string> installs;
    std::map<std::string, std::string> aliases;  // file below ~/.nvm/alias, text
    std::vector<std::string> offered;
    std::string note;
  };
  // Aliases are followed from file to file: "default" says lts/iron, that file says v20.11.1, and
  // this version is kept. "18" keeps v18.20.4, and "node" and "stable" keep the highest number, so
  // v10.1.0 beats v9.0.0 although it sorts first as text. "system" means no install is the
  // default, so all are offered. Where the default cannot be matched to an install, nothing is
  // offered, because one of them may be in use.
  const std::vector<Case> cases = {
      {"no alias file", node, {}, node, ""},
      {"an alias of a long-term-support line",
       node,
       {{"default", "lts/iron\n"}, {"lts/iron", "v20.11.1\n"}},
       {"v18.20.4", "v22.3.0"},
       ""},
      {"a version without its v", node, {{"default", "18"}}, {"v20.11.1", "v22.3.0"}, ""},
      {"node is the newest", node, {{"default", "node"}}, {"v18.20.4", "v20.11.1"}, ""},
      {"stable is the newest", {"v9.0.0", "v10.1.0"}, {{"default", "stable"}}, {"v9.0.0"}, ""},
      {"a wildcard",
       node,
       {{"default", "lts/*"}},
       {},
       "nvm: its default version \"lts/*\" matches none of the installs" + none},
      {"system", node, {{"default", "system"}}, node, ""},
      {"empty", node, {{"default", "  \n"}}, {}, "nvm: ~/.nvm/alias/default is empty" + none},
      {"node among names that are not versions",
       {"v20.1.0", "iojs-v3.3.1"},
       {{"default", "node"}},
       {},
       "nvm: its default is \"node\" and Kirv cannot tell which install that is" + none},
      {"an alias that climbs out",
       node,
       {{"default", "../../outside"}},
       {},
       "nvm: its default version \"../../outside\" matches none of the installs" + none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    std::string versions = t.home + "/.nvm/versions/node";
    for (const std::string& v : c.installs) WriteFile(versions + "/" + v + "/bin/node", "#!");
    for (const auto& [name, textOf] : c.aliases) WriteFile(t.home + "/.nvm/alias/" + name, textOf);
    // From ~/.nvm/alias the name "../../outside" leads to this file. If it were followed, v22.3.0
    // would become the default and the other installs would be offered.
    WriteFile(t.home + "/outside", "v22.3.0\n");
    Found out;
    // Doubt about the default is reported in the notes, not as an error, so the call succeeds in
    // every case here.
    ASSERT_TRUE(detail::oldVersions(Context::Background(), t.Env(), detail::managers[0], out));
    EXPECT_EQ(offered(out), c.offered);
    EXPECT_EQ(out.Notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

TEST(OldVersions, AnAbsoluteAliasNamesAFileOfTheAliasFolder) {
  // "/x" is read as ~/.nvm/alias/x: a file elsewhere on the disk that says
  // v22.3.0 must not make v22.3.0 the default.
  FakeTools t;
  std::string versions = t.home + "/.nvm/versions/node";
  for (const char* v : {"v20.11.1", "v22.3.0"}) WriteFile(versions + "/" + v + "/bin/node", "#!");
  std::string outside = t.dir / "elsewhere";
  WriteFile(outside, "v22.3.0\n");
  WriteFile(t.home + "/.nvm/alias/default", outside + "\n");
  detail::Alias a = detail::nvmDefault(t.Env());
  ASSERT_TRUE(a.value);
  // The file's line end is trimmed, and the name itself comes back because no alias file of that
  // name exists yet.
  EXPECT_EQ(*a.value, outside);

  // The same name inside the alias folder is followed.
  WriteFile(t.home + "/.nvm/alias" + outside, "v20.11.1\n");
  // The absolute name is appended to the alias folder, so the value now comes from the file below
  // it.
  a = detail::nvmDefault(t.Env());
  ASSERT_TRUE(a.value);
  EXPECT_EQ(*a.value, "v20.11.1");
}

TEST(OldVersions, PyenvKeepsItsGlobalVersionsAndVirtualenvs) {
  FakeTools t;
  std::string versions = t.home + "/.pyenv/versions";
  for (const char* v : {"3.10.14", "3.11.9", "3.12.4", "miniforge3"})
    WriteFile(versions + "/" + v + "/bin/python", "#!");
  WriteFile(versions + "/3.10.14/envs/tools/pyvenv.cfg", "home = x\n");  // held back for its virtualenv
  MakeDirs(versions + "/3.11.9/envs");                                   // an empty envs does not hold it
  // The folder behind the link made next. It lies inside miniforge3, so moving miniforge3 away
  // would break the default 3.13.0.
  WriteFile(versions + "/miniforge3/envs/base/bin/python", "#!");
  ASSERT_EQ(::symlink((versions + "/miniforge3/envs/base").c_str(), (versions + "/3.13.0").c_str()), 0);
  // A link beside the folder it points to. Offering both would list the same install twice.
  ASSERT_EQ(::symlink((versions + "/3.11.9").c_str(), (versions + "/3.11").c_str()), 0);
  // Hidden folders and plain files such as notes.txt are not installs and are passed over in
  // silence.
  WriteFile(versions + "/.hidden/x", "x");
  WriteFile(versions + "/notes.txt", "x");
  // Every line counts here, unlike a cache query where only the last does: pyenv can have several
  // global versions at once. "system" names no install and holds nothing back.
  t.Add("pyenv", "printf '3.12.4\\n3.13.0\\nsystem\\n'");

  Found out;
  ASSERT_TRUE(detail::oldVersions(Context::Background(), t.Env(), detail::managers[1], out));
  // 3.12.4 and 3.13.0 are defaults; miniforge3 holds 3.13.0's real folder;
  // 3.11 is a link; 3.10.14 holds a virtualenv.
  EXPECT_EQ(offered(out), std::vector<std::string>{"3.11.9"});
  // Only the virtualenv case is explained; the defaults, the link and miniforge3 are left out
  // without a note.
  EXPECT_EQ(out.Notes, std::vector<std::string>{"pyenv: kept 3.10.14, which holds virtualenvs."});
  EXPECT_EQ(t.Log(), "pyenv global\n");

  ASSERT_EQ(out.Items.size(), 1u);
  const plan::Item& it = out.Items[0];
  EXPECT_EQ(it.Path, versions + "/3.11.9");
  EXPECT_EQ(it.Source, "packages");
  EXPECT_EQ(it.Bytes, du(versions + "/3.11.9"));
  EXPECT_EQ(it.Risk, rules::kRisky);
  // An old version is moved to quarantine rather than deleted by a command, which is why its
  // command is empty below.
  EXPECT_EQ(it.Action, rules::kQuarantine);
  EXPECT_FALSE(it.Regenerates);
  EXPECT_TRUE(commandOf(it).empty());
  EXPECT_EQ(it.Identity, *plan::IdentityOf(versions + "/3.11.9"));
  EXPECT_EQ(it.Explain,
            "Python 3.11.9, installed with pyenv. It is not your default version, but a project may still use it "
            "through .python-version; pyenv can install it again.");
}

TEST(OldVersions, TheGlobalFileWhenTheProgramCannotSay) {
  const std::string none = ", so Kirv offers none of its versions.";
  struct Case {
    std::string name;
    std::string program;  // the rbenv fake's body; empty: not installed
    std::string file;     // ~/.rbenv/version; "DIR": a folder; empty: missing
    std::vector<std::string> offered;
    std::string note;
  };
  // The program's answer wins over the file: it says 3.2.2, so 3.1.4 is offered although the file
  // names it. The file is read when rbenv fails or is missing, and "3.2" there keeps 3.2.2. No
  // file at all means the system version, so both are offered. A file that cannot be read, or a
  // default without an install, offers nothing.
  const std::vector<Case> cases = {
      {"program answers", "echo 3.2.2", "3.1.4", {"3.1.4"}, ""},
      {"program fails, file read", "exit 1", "3.1.4\n", {"3.2.2"}, ""},
      {"not installed, file read", "", "3.2", {"3.1.4"}, ""},
      {"no file is system", "", "", {"3.1.4", "3.2.2"}, ""},
      {"unreadable file", "", "DIR", {}, "rbenv: Kirv could not read ~/.rbenv/version" + none},
      {"a default no install matches",
       "echo 2.7",
       "",
       {},
       "rbenv: its default version \"2.7\" matches none of the installs" + none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    for (const char* v : {"3.1.4", "3.2.2"}) WriteFile(t.home + "/.rbenv/versions/" + v + "/bin/ruby", "#!");
    if (!c.program.empty()) t.Add("rbenv", c.program);
    // A folder in the file's place makes the read fail whatever the user's permissions are.
    if (c.file == "DIR")
      MakeDirs(t.home + "/.rbenv/version");
    else if (!c.file.empty())
      WriteFile(t.home + "/.rbenv/version", c.file);
    Found out;
    ASSERT_TRUE(detail::oldVersions(Context::Background(), t.Env(), detail::managers[2], out));
    EXPECT_EQ(offered(out), c.offered);
    EXPECT_EQ(out.Notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

TEST(OldVersions, AMissingFolderIsSilentAnUnreadableOneANote) {
  FakeTools t;
  Found out;
  ASSERT_TRUE(detail::oldVersions(Context::Background(), t.Env(), detail::managers[2], out));
  EXPECT_TRUE(out.Items.empty());
  EXPECT_TRUE(out.Notes.empty());

  // A plain file stands where the folder should be, so it exists but cannot be listed. out is
  // reused, which works because the first call added nothing.
  WriteFile(t.home + "/.rbenv/versions", "a file");
  ASSERT_TRUE(detail::oldVersions(Context::Background(), t.Env(), detail::managers[2], out));
  EXPECT_EQ(out.Notes, std::vector<std::string>{
                           "rbenv: Kirv could not read ~/.rbenv/versions, so it offers none of its versions."});
}

TEST(Matches, ADefaultPicksItsVersionAndItsPatchReleases) {
  struct Case {
    std::string install, def;
    bool match;
  };
  // One leading "v" is dropped on each side, then the default must equal the install or end where
  // a dot follows. So "3.12" takes 3.12.1 but not 3.12-dev, and "20" does not take 200.1. "vv20"
  // loses just one v and fails against 20, and a lone "v" leaves nothing to match with.
  const std::vector<Case> cases = {
      {"20.11.1", "20", true},  {"v20.11.1", "20", true},   {"20.11.1", "v20", true},    {"v20.11.1", "v20.11.1", true},
      {"3.12.1", "3.12", true}, {"3.12", "3.12", true},     {"3.12-dev", "3.12", false}, {"3.1", "3.12", false},
      {"3.12.1", "3.1", false}, {"20.11.1", "", false},     {"v", "v", false},           {"vv20", "v20", false},
      {"200.1", "20", false},   {"system", "system", true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::matches(c.install, c.def), c.match) << c.install << " / " << c.def;
}

TEST(NewestVersion, GreatestNumbersFirstInNameOrderOnTies) {
  struct Case {
    std::vector<std::string> installs;
    std::optional<std::string> newest;
  };
  // Parts are compared as numbers, so 20 beats 9, and the winner keeps its own spelling. 01 equals
  // 1, which makes v20.01.0 and v20.1.0 a tie that name order settles. The long run of digits
  // would overflow a 64-bit integer and must still win. A single name that is not purely numbers
  // and dots after its v makes the result empty, since the newest can then not be told.
  const std::vector<Case> cases = {
      {{"v18.20.4", "v20.11.1", "v9.11.2"}, "v20.11.1"},
      {{"v20.1", "v20.1.0"}, "v20.1.0"},  // a prefix counts as smaller
      {{"v20.01.0", "v20.1.0"}, "v20.01.0"},
      {{"v20.1.0", "20.1.0"}, "20.1.0"},  // equal: the first in name order
      {{"99999999999999999999999.0", "1.0"}, "99999999999999999999999.0"},
      {{"v20.1.0", "iojs-v3"}, std::nullopt},
      {{"v20..1"}, std::nullopt},
      {{"v20.1.0-rc1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::newestVersion(c.installs), c.newest) << c.installs.size();
}

TEST(Output, QueriesRunInTheHomeFolderWithTheToolsQuiet) {
  std::vector<std::string> got =
      detail::queryEnv({"PATH=/bin", "HOME=/elsewhere", "GOTOOLCHAIN=auto", "HOME=/twice", "LANG=C"}, "/Users/a");
  // Known names are replaced where they stand and the missing ones are added at the end. The
  // second HOME is dropped, so a tool cannot pick up the old value from a duplicate.
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "HOME=/Users/a", "GOTOOLCHAIN=local", "LANG=C",
                                           "COREPACK_ENABLE_NETWORK=0", "PIP_DISABLE_PIP_VERSION_CHECK=1",
                                           "HOMEBREW_NO_AUTO_UPDATE=1", "npm_config_update_notifier=false",
                                           "YARN_DISABLE_SELF_UPDATE_CHECK=true"}));

  FakeTools t;
  t.Add("slow", "sleep 30");
  // The script sleeps for 30 seconds and the limit is 200 milliseconds: a tool that hangs must end
  // in a failed query, not in a search that waits for it.
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(detail::output(ctx, t.Env(), t.home, t.bin + "/slow", {}));
}

TEST(Find, ACancelledSearchPlansNothing) {
  FakeTools t;
  // A cache that would give an item in a normal run, so an empty home cannot be the reason that
  // nothing is planned.
  WriteFile(t.home + "/.npm/_cacache/index", std::string(9000, 'n'));
  t.Add("npm", "exit 0");
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto found = Find(ctx, t.Env());
  ASSERT_FALSE(found);
  // Cancelling is an error of the whole search, not a note beside a partial list.
  EXPECT_TRUE(found.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace kirv::pkgs
