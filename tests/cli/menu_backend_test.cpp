// The menu's back end on a temporary home: pages from in-process runs, the
// quarantine manager, the tools, the folder field and the app picker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <thread>

#include "apps/apps.hpp"
#include "cli/home_fixture.hpp"
#include "output/output.hpp"

namespace kirv::cli {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::Outcome;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Adds nothing to the home fixture. The tests lean on what they inherit: cmd() is the command
// handed to the back end, makeRun() puts files into quarantine, and fakeTools and open.host are
// set before the call that reads them.
class MenuBackend : public testing::Home {};

TEST_F(MenuBackend, PagesAreCommandsRunOnBuffers) {
  // A page is the command's output as printed, closing newline included, while a failed run gives
  // an error and no page.
  Result<std::string> history = commandText(cmd(), Context::Background(), {"history"});
  ASSERT_TRUE(history) << history.error().Message();
  EXPECT_EQ(*history, "No runs yet.\n");

  // A failed run gives its trimmed "kirv: " line.
  Result<std::string> failed = commandText(cmd(), Context::Background(), {"history", "all"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "kirv: history takes no arguments");

  // No such command yet: the page shows the parser's own words.
  Result<std::string> explain = commandText(cmd(), Context::Background(), {"explain"});
  ASSERT_FALSE(explain);
  // Compares the start alone, so whatever the parser adds after the command's name may change
  // without breaking this test.
  EXPECT_THAT(explain.error().Message(), StartsWith("kirv: unknown command \"explain\""));
}

TEST_F(MenuBackend, SettingsPageHoldsTheWhitelistThenTheSettings) {
  Result<std::string> whitelist = commandText(cmd(), Context::Background(), {"whitelist", "list"});
  Result<std::string> settings = commandText(cmd(), Context::Background(), {"config", "show"});
  // Both texts are dereferenced to build the expected page, so the test must stop here if either
  // command failed.
  ASSERT_TRUE(whitelist && settings);
  Result<std::string> page = settingsText(cmd(), Context::Background());
  ASSERT_TRUE(page) << page.error().Message();
  // The expected page is put together from the live output of the two commands. New wording in
  // either of them passes, while a change to the headings, their order or the blank lines fails.
  EXPECT_EQ(*page, "Protected paths (the whitelist)\n\n" + *whitelist + "\nSettings\n\n" + *settings);
}

// Each run reads the flags of its own tree: a page loaded in the middle of a
// --json run neither sees --json nor changes it for the run around it.
TEST_F(MenuBackend, InProcessRunsSeeOnlyTheirOwnFlags) {
  std::unique_ptr<Command> root = newRootCmd();
  std::string page;
  bool jsonBefore = false, jsonAfter = false;
  auto probe = std::make_unique<Command>();
  probe->Use = "probe";
  // The lambda writes to locals by reference, which holds because runTree returns before they go
  // out of scope.
  probe->Run = [&](Command& self, const Args&) -> Status {
    jsonBefore = wantJSON(self);
    // Passes self, the command that runs under --json, and not cmd(). If the inner run took over
    // its caller's flags, page would hold a JSON document instead of the plain sentence.
    Result<std::string> text = commandText(self, self.Ctx(), {"history"});
    if (!text) return Fail(text.error());
    page = *text;
    jsonAfter = wantJSON(self);
    return printData(self, "probe", json::Value::object());
  };
  root->AddCommand(std::move(probe));
  // Has to come before runTree, which takes the tree over through std::move and leaves root empty.
  bindRunSetup(*root, setup());
  StringReader in("");
  StringWriter out, err;
  int code = runTree(std::move(root), Context::Background(), {"probe", "--json"}, in, out, err);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_TRUE(jsonBefore);
  EXPECT_TRUE(jsonAfter);
  EXPECT_EQ(page, "No runs yet.\n");
  EXPECT_THAT(out.str(), HasSubstr("\"command\": \"probe\""));

  // And the other way round, from two threads at once.
  std::atomic<bool> wrong{false};
  // One thread asks for JSON while the main thread asks for plain text, 50 times each. A flag
  // shared between runs would show up as the wrong format on one side. Both sides set the same
  // variable, hence the atomic.
  std::thread t([&] {
    for (int i = 0; i < 50; i++) {
      Outcome o = run({"history", "--json"});
      if (o.out.find("\"runs\": []") == std::string::npos) wrong = true;
    }
  });
  for (int i = 0; i < 50; i++) {
    Result<std::string> text = commandText(cmd(), Context::Background(), {"history"});
    if (!text || *text != "No runs yet.\n") wrong = true;
  }
  // The join comes before the check, so the last JSON runs count too, and the thread is done with
  // the locals it holds by reference.
  t.join();
  EXPECT_FALSE(wrong);
}

TEST_F(MenuBackend, QuarantineListsHeldRunsWithTheRetentionSentence) {
  std::string id = makeRun({file("Library/Caches/a/x")}, 2000);
  Result<menu::Quarantine> q = menuQuarantine(cmd());
  ASSERT_TRUE(q) << q.error().Message();
  // The sentence quotes the limits that hold when no settings are written: 7 days and 20.0 GB.
  EXPECT_EQ(q->Retention,
            "Quarantined files still use disk space. Runs can expire after 7 days, or earlier when quarantine exceeds "
            "20.0 GB. Restore them before expiry.");
  ASSERT_EQ(q->Runs.size(), 1u);
  EXPECT_EQ(q->Runs[0].ID, id);
  EXPECT_EQ(q->Runs[0].Bytes, 2000);
  // The expiry counts from the start of the run, so a run started on a Monday at 10:00 expires
  // seven times 24 hours later.
  EXPECT_EQ(q->Runs[0].ExpiresAfter, q->Runs[0].Started + std::chrono::hours(24 * 7));
}

TEST_F(MenuBackend, RestoreSaysWhatWentNextToItsTakenPlace) {
  std::string a = file("Documents/a.txt", "a"), b = file("Documents/b.txt", "b"), c = file("Documents/c.txt", "c");
  std::string id = makeRun({a, b, c});
  // Takes b's original place after the run has moved b away. Restoring must then keep both files,
  // the new one under the old name.
  testkit::WriteFile(b, "new b");
  menu::Report r = menuRestore(cmd(), id);
  EXPECT_FALSE(r.Err) << r.Err->Message();
  // The count of 3 includes the item that went next to its place: a and c went home, b went beside
  // the new file.
  EXPECT_EQ(r.Text, "Restored 3 items from run " + id +
                        ".\n1 item was already at the original place, so it was restored next to the original.");
  EXPECT_EQ(testkit::ReadFile(a), "a");
  EXPECT_EQ(testkit::ReadFile(b), "new b");

  // The same with two taken places, for the plural form of the second sentence. No item gets its
  // own place back here, and all still count as restored.
  std::string d = file("Music/d.txt", "d"), f = file("Music/f.txt", "f");
  std::string both = makeRun({d, f});
  testkit::WriteFile(d, "new d");
  testkit::WriteFile(f, "new f");
  menu::Report two = menuRestore(cmd(), both);
  EXPECT_FALSE(two.Err) << two.Err->Message();
  EXPECT_EQ(two.Text, "Restored 2 items from run " + both +
                          ".\n2 items were already at the original place, so they were restored next to the original.");
}

TEST_F(MenuBackend, DeleteStopsAtTheFirstRunThatCannotBeEmptied) {
  // Three different sizes, so the amount in the report tells which run was deleted: 1.0 KB can
  // only be the first.
  std::string one = makeRun({file("a/1")}, 1000), two = makeRun({file("a/2")}, 2000),
              three = makeRun({file("a/3")}, 3000);
  // Stands in for the deleting step. It fails for the second run and passes the others to
  // fsop::Empty, so the folders checked below are really gone or really there.
  EmptyFunc empty = [&](const env::Env& env, const std::string& id) -> Result<int64_t> {
    if (id == two) return Fail(Error::New("permission denied"));
    return fsop::Empty(env, id);
  };
  menu::Report r = menuDelete(cmd(), {one, two, three}, empty);
  // Text and Err are both set when the work stops half-way: the text says what was done before the
  // failure, the error names the run that caused it.
  EXPECT_EQ(r.Text, "Deleted 1 run of 3 runs for good (1.0 KB).");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "run " + two + ": permission denied");
  EXPECT_FALSE(Exists(quarantineDir(one)));
  // The third run comes after the failing one and was never tried.
  EXPECT_TRUE(Exists(quarantineDir(three)));

  // Without the third argument menuDelete empties the run for real, and a single run gets a
  // wording of its own that names its id.
  menu::Report last = menuDelete(cmd(), {three});
  EXPECT_FALSE(last.Err);
  EXPECT_EQ(last.Text, "Deleted run " + three + " for good. Freed 3.0 KB.");
}

// Builds a tool whose plan function returns an empty plan at once, so the tests can check titles,
// folders and launches without a scan. An empty dirs function serves the tools that take no
// folders.
Tool row(std::string id, std::string title, bool folders, bool app, DirsFunc dirs) {
  return Tool{std::move(id),
              std::move(title),
              "Finds " + id,
              folders,
              app,
              std::move(dirs),
              [](const env::Env&, const std::vector<std::string>&, const std::string&) -> PlanFunc {
                return [](const Context&, const walk::Progress&) -> Result<plan::Plan> { return plan::Plan{}; };
              }};
}

TEST_F(MenuBackend, ToolsShowDefaultFoldersForPeople) {
  std::string home = e.Home;
  fakeTools = [home] {
    return std::vector<Tool>{row("uninstall", "Uninstall an app", false, true, {}),
                             row("large", "Large old files", true, false, [home](const env::Env&) {
                               // Four kinds of path: the home folder itself, a folder below it, a
                               // neighbour whose name merely begins with the home folder's
                               // letters, and another volume. The first two are shortened to "~"
                               // and "~/Downloads"; the neighbour must stay whole, so a plain
                               // prefix comparison would not do.
                               return Result<std::vector<std::string>>(
                                   std::vector<std::string>{home, home + "/Downloads", home + "x/y", "/Volumes/Data"});
                             })};
  };
  Result<std::vector<menu::Tool>> tools = menuTools(cmd());
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].ID, "uninstall");
  EXPECT_TRUE((*tools)[0].App);
  EXPECT_TRUE((*tools)[0].Dirs.empty());
  EXPECT_EQ((*tools)[1].Dirs, (std::vector<std::string>{"~", "~/Downloads", home + "x/y", "/Volumes/Data"}));

  // One tool whose default folders cannot be read fails the whole list, and its title goes in
  // front of the error.
  fakeTools = [] {
    return std::vector<Tool>{row("purge", "Build folders", true, false, [](const env::Env&) {
      return Result<std::vector<std::string>>(Fail(Error::New("read kirv.toml: bad line 3")));
    })};
  };
  Result<std::vector<menu::Tool>> broken = menuTools(cmd());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "Build folders: read kirv.toml: bad line 3");
}

TEST_F(MenuBackend, FolderFieldTakesOnlyFolders) {
  testkit::MakeDirs(at("Projects"));
  file("notes.txt");
  ASSERT_EQ(::symlink(at("Projects").c_str(), at("link").c_str()), 0);
  // An empty err marks a case that must succeed. The typed text is expanded and loses a closing
  // slash, but a link keeps its own path: "~/link" does not turn into the Projects folder it
  // points to.
  struct Case {
    std::string typed, want, err;
  } cases[] = {
      {"~", e.Home, ""},
      {"~/Projects/", at("Projects"), ""},
      {"~/link", at("link"), ""},
      {"~/notes.txt", "", "it is a file, not a folder"},
      {"~/nowhere", "", "it does not exist"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = menuFolder(cmd(), c.typed);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().Message(), c.err) << c.typed;
    }
  }
}

TEST_F(MenuBackend, AppPickerLeavesOutApplesAndSortsByNameThenPath) {
  // This plutil copies its input to its output. The Info.plist files below are written as JSON
  // already, so they come out as the converted text.
  testkit::WriteFile(tmp_ / "bin/plutil", "#!/bin/sh\ncat\n", 0755);
  ScopedEnv path("PATH", tmp_ / "bin" + ":/usr/bin:/bin");
  // One folder is given in full and one with "~", which has to be expanded to the test's home.
  open.host->AppDirs = {tmp_ / "Applications", "~/Applications"};
  auto bundle = [](const std::string& p, const std::string& id, const std::string& name) {
    testkit::WriteFile(p + "/Contents/Info.plist",
                       "{\"CFBundleIdentifier\":\"" + id + "\",\"CFBundleName\":\"" + name + "\"}");
  };
  bundle(tmp_ / "Applications/Safari.app", "com.apple.Safari", "Safari");
  // The capitals check that Apple's prefix is matched in any case: this bundle has to be left out
  // like Safari.
  bundle(tmp_ / "Applications/Shout.app", "COM.APPLE.shout", "Shout");
  bundle(tmp_ / "Applications/Slack.app", "com.tinyspeck.slackmacgap", "slack");
  bundle(at("Applications/Slack.app"), "com.tinyspeck.slackmacgap", "Slack");
  bundle(tmp_ / "Applications/Zed.app", "dev.zed.Zed", "Zed");
  bundle(tmp_ / "Applications/alpha.app", "org.alpha", "alpha");

  Result<std::vector<menu::App>> got = menuApps(cmd(), Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> paths;
  // Name and path together show both the order and the spelling. Case is ignored when sorting, as
  // byte order would put "Zed" before "alpha".
  for (const menu::App& a : *got) paths.push_back(a.Name + " " + a.Path);
  // Equal names in any case go by path: TMP/Applications before TMP/home.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "alpha " + (tmp_ / "Applications/alpha.app"), "slack " + (tmp_ / "Applications/Slack.app"),
                       "Slack " + at("Applications/Slack.app"), "Zed " + (tmp_ / "Applications/Zed.app")}));
}

TEST(MenuError, PartlyDoneAndCancelledAreNoNotice) {
  struct Case {
    std::optional<int> code;
    bool ok;
  } cases[] = {{std::nullopt, true}, {3, true}, {130, true}, {1, false}, {2, false}};
  for (const Case& c : cases) {
    // No code stands for a run that succeeded; the others become errors carrying that exit code.
    Status st = c.code ? Status(Fail(exitError(*c.code, Error::New("x")))) : Status();
    // True means there is nothing to tell the user. Codes 3 and 130 are turned into success, 1 and
    // 2 stay errors.
    EXPECT_EQ(static_cast<bool>(menuError(st)), c.ok) << (c.code ? *c.code : 0);
  }
  EXPECT_FALSE(menuError(Fail(Error::New("plain"))));
  // The exit code must still be found when the error has been wrapped in more text.
  EXPECT_TRUE(menuError(Fail(exitError(3, Error::New("x")).Wrap("clean"))));
}

TEST(ToolScreen, Titles) {
  env::Env e = env::New("/Users/ann");
  Command cmd;
  RunSetup setup;
  setup.Tools = [] {
    return std::vector<Tool>{row("uninstall", "Uninstall an app", false, true, {}),
                             row("large", "Large old files", true, false, homeDir),
                             row("login-items", "Login items", false, false, {})};
  };
  bindRunSetup(cmd, setup);
  // Without an app the title is the tool's own with a small first letter. With one it is the
  // bundle's file name less ".app", matched in exact case, so "Slack.APP" stays whole. In the last
  // case the escape byte and the invalid byte each become "?", while the printable "[2J" remains.
  struct Case {
    std::string id, app, title;
  } cases[] = {
      {"large", "", "large old files"},
      {"login-items", "", "login items"},
      {"uninstall", "", "uninstall an app"},
      {"uninstall", "/Applications/Slack.app", "uninstall Slack"},
      {"uninstall", "/Applications/Slack.APP", "uninstall Slack.APP"},
      {"uninstall", "/Applications/Evil\x1b[2J\xff.app", "uninstall Evil?[2J?"},
  };
  for (const Case& c : cases) {
    Result<ToolLaunch> got = toolScreen(cmd, e, c.id, {}, c.app);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(got->title, c.title) << c.app;
    EXPECT_TRUE(got->plan);
  }
  // The id is quoted in the message, so the quotation mark inside it comes out with a backslash.
  Result<ToolLaunch> none = toolScreen(cmd, e, "no\"such", {}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no tool \"no\\\"such\"");
}

// "Large" loses its capital, but "ABC" and a lone "A" do not: a capital without a small letter
// after it is left alone. The empty string is accepted and stays empty.
TEST(LowerFirst, OnlyACapitalStartingAWord) {
  for (auto [in, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {"Large old files", "large old files"}, {"ABC", "ABC"}, {"A", "A"}, {"", ""}, {"iPhone", "iPhone"}})
    EXPECT_EQ(lowerFirst(in), want) << in;
}

}  // namespace
}  // namespace kirv::cli
