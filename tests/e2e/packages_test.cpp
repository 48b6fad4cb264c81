// kirv packages and kirv optimize with fake package tools and macOS tools
// first on PATH: small scripts that log how they were called and print
// canned answers. Nothing of this machine's own tools is reached.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "testkit/testkit.hpp"

namespace kirv::e2e {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

// The allocated size of a tree in bytes, as du counts it.
int64_t du(const std::string& p) {
  // du -sk prints the size in units of 1024 bytes, then the path, so the first field times 1024
  // gives bytes. A failed run returns -1, which cannot equal a real size.
  proc::Cmd cmd;
  cmd.Program = "/usr/bin/du";
  cmd.Args = {"-sk", p};
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out) << p;
  return out ? std::stoll(text::Fields(out->StdoutBytes).at(0)) * 1024 : -1;
}

// A home with every package tool faked, and what each one holds.
struct PackagesHome : Home {
  // Beside the bin folder, not in it, so the log is not among the programs on PATH. The base class
  // is built first, so bin() can be used here.
  std::string log = bin() + "/../log";
  std::string brew, npm, pip, gobuild, gomod, pod, devices, pyenv;

  // Creates the cache folders, then scripts that print those folders when asked. Three tools give
  // unusable answers on purpose: pnpm fails, yarn prints a relative path and uv prints the root
  // folder. They are the source of the three notes expected below.
  PackagesHome() {
    FakeIdleMac();
    WriteFile(log, "");
    brew = home() + "/Library/Caches/Homebrew";
    npm = home() + "/.npm/_cacache";
    pip = home() + "/Library/Caches/pip";
    gobuild = home() + "/Library/Caches/go-build";
    gomod = home() + "/go/pkg/mod";
    pod = home() + "/Library/Caches/CocoaPods";
    devices = home() + "/Library/Developer/CoreSimulator/Devices";
    pyenv = home() + "/.pyenv/versions";
    // Grows by one per cache, from 40000 bytes for Homebrew to 55000 for CocoaPods.
    size_t extra = 0;
    for (const std::string* d : {&brew, &npm, &pip, &gobuild, &gomod, &pod})
      WriteFile(*d + "/blob", std::string(40000 + 3000 * extra++, 'x'));
    // The folder name has to match the udid that the fake xcrun lists as unavailable.
    WriteFile(devices + "/DEAD-BEEF/data/disk.img", std::string(60000, 's'));
    for (const char* v : {"3.11.9", "3.12.4"}) WriteFile(pyenv + "/" + v + "/bin/python", std::string(20000, 'p'));

    // Prints two chatty lines before the path, so the program has to pick the folder out of mixed
    // output.
    Tool("brew",
         "[ \"$1\" = --cache ] && { echo '==> Fetching'; echo 'Warning: chatty'; echo "
         "\"$HOME/Library/Caches/Homebrew\"; }");
    // An empty body: the call is logged and succeeds without output. npm, pod and docker are not
    // asked where their data is.
    Tool("npm", "");
    Tool("pnpm", "[ \"$1\" = store ] && [ \"$2\" = path ] && exit 1");
    Tool("yarn", "[ \"$2\" = dir ] && echo 'not/a/folder'");
    // In "python3 -m pip cache dir" the fourth argument is "dir"; the purge command has another
    // word there and prints nothing.
    Tool("python3", "[ \"$4\" = dir ] && echo \"$HOME/Library/Caches/pip\"");
    Tool("uv", "[ \"$2\" = dir ] && echo /");
    Tool("go",
         "case \"$2\" in GOCACHE) echo \"$HOME/Library/Caches/go-build\";; GOMODCACHE) echo \"$HOME/go/pkg/mod\";; "
         "esac");
    Tool("pod", "");
    Tool("docker", "");
    Tool("xcrun", "[ \"$2\" = list ] && echo '{\"devices\": {\"iOS-16-4\": [{\"udid\": \"DEAD-BEEF\"}]}}'");
    // pyenv can have several global versions. Here they are 3.12.4 and "system", so 3.11.9 is the
    // one not in use.
    Tool("pyenv", "[ \"$1\" = global ] && printf '3.12.4\\nsystem\\n'");
  }
  // Each call adds one log line, the name and its arguments separated by spaces, before the body
  // runs, so a call that fails is logged too. The closing exit 0 is needed because a body such as
  // "[ ... ] && echo" ends with status 1 when its test does not match.
  void Tool(const std::string& name, const std::string& body) {
    FakeProgram(name, "printf '%s' '" + name + "' >> '" + log + "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" +
                          log + "'; done\necho >> '" + log + "'\n" + body + "\nexit 0");
  }
  // The logged calls of the package tools, the idle Mac's lsof and ps aside.
  std::vector<std::string> Calls() const { return text::Split(text::TrimSpace(ReadFile(log)), "\n"); }
};

// The read-only questions asked while planning, in the order they are asked. Tests compare the log
// with this list, so a new, missing or reordered call fails them.
const std::vector<std::string> queries = {
    "brew --cache", "pnpm store path", "yarn cache dir",    "python3 -m pip cache dir",
    "uv cache dir", "go env GOCACHE",  "go env GOMODCACHE", "xcrun simctl list devices unavailable -j",
    "pyenv global",
};

// One line per tool that was left out, each for a different reason: the command failed, it printed
// no folder, or it printed one that cannot be a cache.
const std::vector<std::string> notes = {
    "pnpm: `pnpm store path` failed, so Kirv left this tool out.",
    "yarn: `yarn cache dir` did not print a folder, so Kirv left this tool out.",
    "uv: `uv cache dir` printed /, which is not a cache folder, so Kirv left this tool out.",
};

// Turns a JSON array of strings into a vector that can be compared whole. An element that is not a
// string throws.
std::vector<std::string> words(const json::Value& cmd) {
  std::vector<std::string> out;
  for (const auto& w : cmd) out.push_back(w.get<std::string>());
  return out;
}

TEST(Packages, ThePlanHoldsOneOfficialCommandPerCache) {
  PackagesHome h;
  Result r = h.Run({"packages", "--plan", "p.json", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["command"], "packages");
  EXPECT_EQ(words(doc["data"]["notes"]), notes);
  // The whole log is compared, so this also shows that writing a plan ran no cleanup.
  EXPECT_EQ(h.Calls(), queries);

  auto planned = json::Parse(ReadFile(h.home() + "/p.json"));
  ASSERT_TRUE(planned);
  EXPECT_EQ((*planned)["kind"], "packages");
  struct Want {
    std::string path;
    std::vector<std::string> command;
    std::string risk;
    bool selected;
  };
  const std::string b = h.bin();
  // An empty command stands for a folder that Kirv moves itself. Docker has no folder here, so its
  // item carries the program's path instead. Both risky items start unselected.
  const std::vector<Want> want = {
      {h.pyenv + "/3.11.9", {}, "risky", false},
      {h.npm, {b + "/npm", "cache", "clean", "--force"}, "moderate", true},
      {h.pip, {b + "/python3", "-m", "pip", "cache", "purge"}, "moderate", true},
      {h.pod, {b + "/pod", "cache", "clean", "--all"}, "moderate", true},
      {h.gobuild, {b + "/go", "clean", "-cache"}, "moderate", true},
      {h.brew, {b + "/brew", "cleanup", "--prune=all", "-s"}, "moderate", true},
      {h.devices, {b + "/xcrun", "simctl", "delete", "unavailable"}, "moderate", true},
      {h.gomod, {b + "/go", "clean", "-modcache"}, "moderate", true},
      {b + "/docker", {b + "/docker", "system", "prune", "--force"}, "risky", false},
  };
  std::vector<Want> sorted = want;
  // The plan lists its items by path, so the expected ones are sorted the same way before the two
  // are compared one by one.
  std::ranges::sort(sorted, {}, &Want::path);
  const json::Value& items = (*planned)["items"];
  ASSERT_EQ(items.size(), sorted.size()) << items.dump(2);
  for (size_t i = 0; i < sorted.size(); i++) {
    const json::Value& it = items[i];
    SCOPED_TRACE(sorted[i].path);
    EXPECT_EQ(it["path"], sorted[i].path);
    EXPECT_EQ(it["source"], "packages");
    EXPECT_EQ(it["risk"], sorted[i].risk);
    EXPECT_EQ(it["selected"], sorted[i].selected);
    // An item is either a folder for quarantine or a tool's own command, and a quarantine item
    // must have no command field at all.
    if (sorted[i].command.empty()) {
      EXPECT_FALSE(it.contains("command"));
      EXPECT_EQ(it["action"], "quarantine");
    } else {
      EXPECT_EQ(words(it["command"]), sorted[i].command);
      EXPECT_EQ(it["action"], "official_command");
    }
    // For the simulators only the unavailable device is counted, not the whole Devices folder.
    // Docker's size is not known from any folder and is given as 0.
    if (sorted[i].path == h.devices)
      EXPECT_EQ(it["bytes"].get<int64_t>(), du(h.devices + "/DEAD-BEEF"));
    else if (sorted[i].path.starts_with(b))
      EXPECT_EQ(it["bytes"].get<int64_t>(), 0);
    else
      EXPECT_EQ(it["bytes"].get<int64_t>(), du(sorted[i].path));
  }
  // 3.12.4 is the user's default: never offered.
  EXPECT_EQ(r.out.find("3.12.4"), std::string::npos);
}

TEST(Packages, YesRunsTheSelectedCleanupsInPlanOrderNeverDockers) {
  PackagesHome h;
  Result r = h.Run({"packages", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> calls = h.Calls();
  // Fatal, because the next check moves an iterator past the queries and would leave the vector if
  // there were fewer calls.
  ASSERT_GE(calls.size(), queries.size());
  // After the planning queries come the seven selected cleanups and nothing else. Docker is
  // missing because its item is not selected.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(queries.size()), calls.end()),
            (std::vector<std::string>{"npm cache clean --force", "pod cache clean --all", "brew cleanup --prune=all -s",
                                      "go clean -cache", "python3 -m pip cache purge",
                                      "xcrun simctl delete unavailable", "go clean -modcache"}));
  EXPECT_NE(r.err.find("Running each tool's own cleanup is what kirv packages is for."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Left out\n  pnpm: `pnpm store path` failed"), std::string::npos) << r.out;
  // Old versions stay where they are without --risk risky.
  EXPECT_TRUE(std::filesystem::exists(h.pyenv + "/3.11.9"));
}

// Raising the risk level lets the unused Python version go to quarantine, where undo can reach it,
// but still does not run docker.
TEST(Packages, RiskyMovesOldVersionsToQuarantineAndUndoPutsThemBack) {
  PackagesHome h;
  Result r = h.Run({"packages", "--yes", "--risk", "risky", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  json::Value res = Parse(r)["data"]["result"];
  // Cleanups done by the tools themselves are not moves, so the old version is the only entry.
  ASSERT_EQ(res["moved"].size(), 1u) << res.dump(2);
  EXPECT_EQ(res["moved"][0]["path"], h.pyenv + "/3.11.9");
  EXPECT_FALSE(std::filesystem::exists(h.pyenv + "/3.11.9"));
  EXPECT_TRUE(std::filesystem::exists(h.pyenv + "/3.12.4"));
  // Checks every logged call, since even with --risk risky docker must not be started.
  for (const std::string& call : h.Calls()) EXPECT_FALSE(call.starts_with("docker")) << call;

  Result u = h.Run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_TRUE(std::filesystem::exists(h.pyenv + "/3.11.9/bin/python"));
}

TEST(Packages, ArgumentsAndABadRiskAreUsageErrors) {
  Home h;
  h.FakeIdleMac();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case must end with code 2. An empty err means that only the code is checked, as for
  // optimize --permanent.
  const std::vector<Case> cases = {
      {{"packages", "brew"}, "kirv: packages takes no arguments, got \"brew\"\n"},
      {{"packages", "--risk", "high"}, "kirv: --risk must be safe, moderate or risky, not \"high\"\n"},
      {{"packages", "--json"},
       "kirv: --json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan\n"},
      {{"optimize", "now"}, "kirv: optimize takes no arguments, got \"now\"\n"},
      {{"optimize", "--permanent"}, ""},
  };
  for (const Case& c : cases) {
    Result r = h.Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back() << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
  }
}

// A home with fake qlmanage and atsutil, and every other program logged too,
// so that an administrator's command would show.
struct OptimizeHome : Home {
  std::string log = bin() + "/../log";
  // With tools set to false, qlmanage and atsutil get no script, while the four others are still
  // faked and logged.
  explicit OptimizeHome(bool tools = true) {
    FakeIdleMac();
    WriteFile(log, "");
    std::vector<std::string> names = {"sudo", "dscacheutil", "killall", "mdutil"};
    if (tools) names.insert(names.begin(), {"qlmanage", "atsutil"});
    // Each script writes its own name and arguments on one line, so the log shows both what ran
    // and in which order.
    for (const std::string& n : names) FakeProgram(n, "echo '" + n + "' \"$@\" >> '" + log + "'");
  }
  std::string Log() const { return ReadFile(log); }
};

// With "-" the plan itself goes to stdout. The text has to parse as JSON from start to end, so the
// introduction printed for a plan file must not appear.
TEST(Optimize, PlanToStdoutPrintsOnlyThePlan) {
  OptimizeHome h;
  Result r = h.Run({"optimize", "--plan", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto p = json::Parse(r.out);
  ASSERT_TRUE(p) << r.out;
  ASSERT_EQ((*p)["items"].size(), 2u);
  // atsutil sorts before qlmanage, so the Quick Look command is the second item.
  EXPECT_EQ(words((*p)["items"][1]["command"]), (std::vector<std::string>{h.bin() + "/qlmanage", "-r", "cache"}));
  // Planning starts neither reset, and no administrator's command either.
  EXPECT_EQ(h.Log(), "");

  Result f = h.Run({"optimize", "--plan", "o.json"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("kirv optimize clears caches that macOS rebuilds by itself. Each one fixes a\n"))
      << f.out;
  EXPECT_TRUE(std::filesystem::exists(h.home() + "/o.json"));
  EXPECT_EQ(h.Log(), "");
}

TEST(Optimize, YesRunsBothResetsAndOnlyShowsTheAdminOnes) {
  OptimizeHome h;
  Result r = h.Run({"optimize", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // An exact match, so a call to sudo, dscacheutil, killall or mdutil would show up as an extra
  // line.
  EXPECT_EQ(h.Log(), "atsutil databases -removeUser\nqlmanage -r cache\n");
  EXPECT_NE(r.out.find("Needs admin \u2014 Kirv never runs sudo\n"
                       "  Type these in Terminal yourself, and only if you have the problem they fix.\n"
                       "  Flush the DNS cache\n"
                       "    sudo dscacheutil -flushcache; sudo killall -HUP mDNSResponder\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Nothing to roll back: these only clear caches macOS rebuilds.\n"), std::string::npos);

  Result j = h.Run({"optimize", "--yes", "--json"});
  ASSERT_EQ(j.code, 0) << j.out << j.err;
  json::Value admin = Parse(j)["data"]["admin"];
  ASSERT_EQ(admin.size(), 2u);
  EXPECT_EQ(admin[1]["title"], "Rebuild the Spotlight index");
  EXPECT_EQ(admin[1]["command"], "sudo mdutil -E /");
  // The log is not cleared between the two runs, so the same pair of commands appears twice.
  EXPECT_EQ(h.Log(),
            "atsutil databases -removeUser\nqlmanage -r cache\n"
            "atsutil databases -removeUser\nqlmanage -r cache\n");
}

// With nothing to run there must be no question, while the list of administrator's commands is
// still printed.
TEST(Optimize, WithBothProgramsMissingNothingIsAsked) {
  OptimizeHome h(false);
  Result r = h.Run({"optimize"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Nothing to move."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Needs admin"), std::string::npos) << r.out;
  EXPECT_EQ(h.Log(), "");
}

// A plan whose command was edited after it was written: apply refuses it.
TEST(ApplyCommands, AnEditedPackagesOrOptimizeCommandIsRefused) {
  PackagesHome h;
  h.FakeProgram("qlmanage", "echo qlmanage \"$@\" >> '" + h.log + "'");
  // A second, executable brew outside PATH. If apply trusted the path written in the plan, "other
  // brew" would appear in the log.
  testkit::WriteFile(h.home() + "/elsewhere/brew", "#!/bin/sh\necho other brew >> '" + h.log + "'\n", 0755);
  // Both plans are written by the program itself, so each case differs from a valid plan only in
  // what the loop below changes.
  ASSERT_EQ(h.Run({"packages", "--plan", "p.json"}).code, 0);
  ASSERT_EQ(h.Run({"optimize", "--plan", "o.json"}).code, 0);
  const std::string b = h.bin();
  const std::string unknown = "refused: not a command Kirv knows";
  struct Case {
    std::string name;
    std::string file;
    std::string source;
    std::vector<std::string> command;
    std::string error;
  };
  // Each case changes one thing: the program, a missing word, the path, an added flag, an
  // argument, or sudo in front. The error repeats the refused command, except for the path case,
  // which names both locations, and sudo, which has its own message.
  const std::vector<Case> cases = {
      {"another program",
       "p.json",
       "packages",
       {b + "/pnpm", "cleanup", "--prune=all", "-s"},
       unknown + " for \"packages\": " + b + "/pnpm cleanup --prune=all -s"},
      {"other words",
       "p.json",
       "packages",
       {b + "/brew", "cleanup", "--prune=all"},
       unknown + " for \"packages\": " + b + "/brew cleanup --prune=all"},
      {"a full path not on PATH",
       "p.json",
       "packages",
       {h.home() + "/elsewhere/brew", "cleanup", "--prune=all", "-s"},
       unknown + ": the plan runs " + h.home() + "/elsewhere/brew, but brew is " + b + "/brew now"},
      {"docker with its volumes",
       "p.json",
       "packages",
       {b + "/docker", "system", "prune", "--force", "--volumes"},
       unknown + " for \"packages\": " + b + "/docker system prune --force --volumes"},
      {"an optimize line with another argument",
       "o.json",
       "optimize",
       {b + "/qlmanage", "-r", "disk"},
       unknown + " for \"optimize\": " + b + "/qlmanage -r disk"},
      {"an admin command", "o.json", "optimize", {"sudo", "mdutil", "-E", "/"}, "refused: Kirv never runs sudo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan file is read again for each case, so edits from one do not carry over to the next.
    auto planned = json::Parse(ReadFile(h.home() + "/" + c.file));
    ASSERT_TRUE(planned);
    json::Value& items = (*planned)["items"];
    json::Value edited;
    for (json::Value& it : items)
      if (it.contains("command")) {
        it["command"] = c.command;
        // An item that is not selected would be passed over and never reach the check, so it is
        // selected here.
        it["selected"] = true;
        // A copy, so it stays valid when the array it came from is replaced below.
        edited = it;
        break;
      }
    ASSERT_FALSE(edited.is_null());
    json::Value only = json::Value::array();
    only.push_back(edited);
    // items refers into the parsed plan, so this assignment leaves the plan with the edited item
    // alone. The result can then hold just that one failure.
    items = only;
    WriteFile(h.home() + "/edited.json", planned->dump(2));
    // Removes the calls logged while planning, so an empty log afterwards means that apply started
    // none of the logged tools.
    WriteFile(h.log, "");
    // Both --yes and --run-commands are given, so the refusal can only be about the command, not
    // about missing consent.
    Result r = h.Run({"apply", "edited.json", "--yes", "--run-commands", "--json"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    json::Value res = Parse(r)["data"]["result"];
    ASSERT_EQ(res["failed"].size(), 1u) << res.dump(2);
    EXPECT_EQ(res["failed"][0]["error"], c.error);
    EXPECT_EQ(ReadFile(h.log), "");
  }
}

}  // namespace
}  // namespace kirv::e2e
