// kirv tools, tools apps and tools plan, run in-process with rows injected
// into the tool table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "apps/apps.hpp"
#include "cli/home_fixture.hpp"

namespace kirv::cli {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::Outcome;
using testing::ScopedEnv;

// Replaces the tool table with five made-up rows of different shapes: one that needs an app, three
// that take folders, with one, two or no defaults, and one with neither. The rows note what they
// were given in gotDirs and gotApp, so a test can tell what the command passed on.
class ToolsCmd : public testing::Home {
 protected:
  std::atomic<int> produced{0};  // producers that ran
  std::vector<std::string> gotDirs;
  std::string gotApp;

  // A row whose producer plans one file of the home folder.
  Tool row(std::string id, bool folders, bool app, DirsFunc dirs) {
    return Tool{id,
                "Title of " + id,
                "Finds " + id,
                folders,
                app,
                std::move(dirs),
                [this, id](const env::Env& env, const std::vector<std::string>& d, const std::string& a) -> PlanFunc {
                  // Noted when the plan is set up, before the search runs, so gotDirs can be
                  // filled while produced is still 0.
                  gotDirs = d;
                  gotApp = a;
                  // env and id are copied into the inner function because it can outlive this
                  // call, and env is a reference here.
                  return [this, env, id](const Context&, const walk::Progress&) -> Result<plan::Plan> {
                    produced++;
                    plan::Plan p;
                    p.Kind = id;
                    p.Home = env.Home;
                    plan::Item it;
                    it.ID = "0001";
                    it.Source = id;
                    // The path is the same whatever folders were asked for, and nothing here
                    // touches the disk.
                    it.Path = env.Home + "/big.iso";
                    it.Bytes = 5;
                    it.Risk = rules::kModerate;
                    it.Action = rules::kQuarantine;
                    it.Selected = true;
                    p.Items.push_back(it);
                    return p;
                  };
                }};
  }

  ToolsCmd() {
    fakeTools = [this] {
      std::string home = e.Home;
      // Turns a fixed list into a function that returns a copy of it, whatever environment it
      // gets.
      auto fixed = [](std::vector<std::string> d) {
        return [d](const env::Env&) { return Result<std::vector<std::string>>(d); };
      };
      return std::vector<Tool>{
          row("uninstall", false, true, {}),
          row("large", true, false, homeDir),
          row("dupes", true, false, fixed({home + "/Downloads", "/Volumes/Data"})),
          row("tidy", true, false, fixed({})),
          row("trash", false, false, {}),
      };
    };
  }
};

TEST_F(ToolsCmd, ListsTheToolsAndWhereTheyLook) {
  Outcome r = run({"tools"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Folders under the home are shortened to ~, others are shown in full. A tool with folders but
  // no default gets a remark, while trash, which takes none, leaves the column empty.
  EXPECT_EQ(r.out,
            "Tool       What it finds    Looks in\n"
            "uninstall  Finds uninstall  an app you pick\n"
            "large      Finds large      ~\n"
            "dupes      Finds dupes      ~/Downloads, /Volumes/Data\n"
            "tidy       Finds tidy       (no default folder exists)\n"
            "trash      Finds trash\n"
            "\n"
            "Pick them in the menu (kirv), or run kirv ID, e.g. kirv purge ~/Projects.\n");

  json::Value doc = run({"tools", "--json"}).doc();
  EXPECT_EQ(doc["command"], "tools");
  json::Value tools = doc["data"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0], (json::Value{{"id", "uninstall"},
                                   {"title", "Title of uninstall"},
                                   {"short", "Finds uninstall"},
                                   {"folders", false},
                                   {"app", true},
                                   {"default_dirs", json::Value::array()}}));
  EXPECT_EQ(tools[1]["default_dirs"], json::Value::array({e.Home}));
  EXPECT_EQ(tools[2]["default_dirs"], json::Value::array({e.Home + "/Downloads", "/Volumes/Data"}));
  // The same empty array as for uninstall, which takes no folders: in the JSON, the folders flag
  // tells the two apart.
  EXPECT_EQ(tools[3]["default_dirs"], json::Value::array());

  // Extra words are unknown commands.
  EXPECT_EQ(run({"tools", "extra"}).code, 2);
}

TEST_F(ToolsCmd, NoToolsBuiltYetListsNothing) {
  fakeTools = [] { return std::vector<Tool>{}; };
  Outcome r = run({"tools"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The header and hint are printed without rows, and the columns shrink to the header's own
  // widths.
  EXPECT_EQ(
      r.out,
      "Tool  What it finds  Looks in\n\nPick them in the menu (kirv), or run kirv ID, e.g. kirv purge ~/Projects.\n");
  EXPECT_EQ(run({"tools", "--json"}).doc()["data"]["tools"], json::Value::array());
}

TEST_F(ToolsCmd, AFailingDefaultFolderEndsTheList) {
  fakeTools = [this] {
    return std::vector<Tool>{row("purge", true, false, [](const env::Env&) {
      return Result<std::vector<std::string>>(Fail(Error::New("read kirv.toml: bad")));
    })};
  };
  Outcome r = run({"tools"});
  EXPECT_EQ(r.code, 1);
  // Not even the header comes out, so the default folders must be worked out before printing
  // starts.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kirv: read kirv.toml: bad\n");
}

struct FakeApps {
  // Declared before path, whose initializer uses it; members are built in the order of
  // declaration.
  testkit::TempDir dir;
  ScopedEnv path{"PATH", dir / "bin" + ":/usr/bin:/bin"};
  // The apps of h's run are looked for in dir's Applications instead of /.
  explicit FakeApps(env::Host& h) {
    // cat copies stdin to stdout, so this plutil hands its input through unchanged, and bundle()
    // can write JSON straight into Info.plist. The folder comes first in PATH and so wins over the
    // system's plutil.
    testkit::WriteFile(dir / "bin/plutil", "#!/bin/sh\ncat\n", 0755);
    h.AppDirs = {dir / "Applications", "~/Applications"};
  }
  static void bundle(const std::string& p, const std::string& id, const std::string& name) {
    // The values go in unescaped, so id and name must not contain quotes.
    testkit::WriteFile(p + "/Contents/Info.plist",
                       "{\"CFBundleIdentifier\":\"" + id + "\",\"CFBundleName\":\"" + name + "\"}");
  }
};

TEST_F(ToolsCmd, AppsListsWhatUninstallMayRemove) {
  FakeApps fake(*open.host);
  // Safari is present in a searched folder, yet the list must be empty: this app is not offered
  // for removal.
  fake.bundle(fake.dir / "Applications/Safari.app", "com.apple.Safari", "Safari");
  Outcome none = run({"tools", "apps"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No apps Kirv can remove.\n");
  EXPECT_EQ(run({"tools", "apps", "--json"}).doc()["data"]["apps"], json::Value::array());

  fake.bundle(at("Applications/Zed.app"), "dev.zed.Zed", "Zed");
  // Lies one folder deeper and must still be found. alpha is listed before Zed although Z sorts
  // before a in byte order.
  fake.bundle(at("Applications/Tools/alpha.app"), "org.alpha", "alpha");
  Outcome r = run({"tools", "apps"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "App    Bundle id    Path\n"
            "alpha  org.alpha    ~/Applications/Tools/alpha.app\n"
            "Zed    dev.zed.Zed  ~/Applications/Zed.app\n"
            "\n"
            "Remove one with: kirv uninstall PATH\n");
  json::Value doc = run({"tools", "apps", "--json"}).doc();
  EXPECT_EQ(doc["command"], "tools-apps");
  EXPECT_EQ(doc["data"]["apps"][1],
            (json::Value{{"name", "Zed"}, {"bundle_id", "dev.zed.Zed"}, {"path", at("Applications/Zed.app")}}));
  EXPECT_EQ(run({"tools", "apps", "x"}).code, 2);
}

TEST_F(ToolsCmd, PlanRefusalsInOrderBeforeAnythingIsScanned) {
  file("notes.txt");
  // Some cases break more than one rule, and the message shows which is judged first: trash gets a
  // missing folder and --app, but hears about folders. An empty err skips the text checks, as that
  // refusal is a JSON document on stdout.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"tools", "plan"}, "kirv: requires at least 1 arg(s), only received 0\n"},
      {{"tools", "plan", "nosuch", "--json"}, ""},  // the JSON refusal comes first, in an envelope
      {{"tools", "plan", "nosuch", "~"},
       "kirv: no tool \"nosuch\"; the tools are uninstall, large, dupes, tidy, trash\n"},
      {{"tools", "plan", "trash", "/nowhere", "--app", "x"}, "kirv: trash takes no folders\n"},
      {{"tools", "plan", "large", "--app", "Slack"}, "kirv: --app is only for uninstall, not large\n"},
      {{"tools", "plan", "uninstall"}, "kirv: uninstall needs --app: the app to remove (kirv tools apps lists them)\n"},
      {{"tools", "plan", "large", at("notes.txt")}, "kirv: " + at("notes.txt") + " is not a folder\n"},
      {{"tools", "plan", "large", at("nowhere")}, "kirv: stat " + at("nowhere") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back() << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
  json::Value doc = run({"tools", "plan", "large", "--json"}).doc();
  EXPECT_EQ(doc["command"], "tools-plan");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"]["code"], "usage");
  EXPECT_EQ(doc["error"]["message"], "kirv tools plan already prints the plan as JSON; drop --json");
  // Covers all the runs above, so none of the refusals came after a search.
  EXPECT_EQ(produced, 0);
}

TEST_F(ToolsCmd, PlanPrintsTheBarePlanAndChangesNothing) {
  std::string iso = file("big.iso", "iso");
  // Must exist, since a missing folder is refused before the plan is made.
  testkit::MakeDirs(at("Downloads"));
  Outcome r = run({"tools", "plan", "large", at("Downloads")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(gotDirs, std::vector<std::string>{at("Downloads")});
  // Parsing stdout as it stands shows there is no envelope around the plan.
  Result<plan::Plan> p = plan::Read(r.out);
  ASSERT_TRUE(p) << r.out;
  EXPECT_EQ(p->Kind, "large");
  ASSERT_EQ(p->Items.size(), 1u);
  EXPECT_EQ(p->Items[0].Path, iso);
  // The item is selected in the plan, yet the file stays and no run is recorded.
  EXPECT_EQ(testkit::ReadFile(iso), "iso");
  EXPECT_FALSE(Exists(e.RunsDir()));

  Outcome app = run({"tools", "plan", "uninstall", "--app", "/Applications/Slack.app"});
  EXPECT_EQ(app.code, 0) << app.err;
  EXPECT_EQ(gotApp, "/Applications/Slack.app");
  // gotDirs still held Downloads from the run above, so finding it empty shows that uninstall was
  // handed no folders.
  EXPECT_TRUE(gotDirs.empty());
}

}  // namespace
}  // namespace kirv::cli
