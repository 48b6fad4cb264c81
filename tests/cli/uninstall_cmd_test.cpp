// kirv uninstall and kirv reset in-process: apps in a temporary
// Applications folder and ~/Applications, their Library entries, the
// running programs and the write test injected through the run's host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cli/finders_fixture.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testkit::Exists;

// Notes are wrapped for the terminal; the tests compare their words.
std::string flat(std::string s) {
  // Each newline becomes one space, so a text matches wherever it was wrapped, but a blank line
  // turns into two spaces. Expected texts that contain newlines have to go through here too.
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Extends the finder fixture with two application folders, one outside the home folder and one
// inside it, and with fakes on the run's host for write permission and tccutil. A test builds
// bundles with bundle and Library entries with lib, then either runs the command line or asks
// planned for the decoded plan, which rows turns into short strings to compare. The fakes read the
// fixture's fields when they are called, so a test can change readOnly or app at any time before a
// run.
class AppsCmd : public testing::FinderHome {
 protected:
  // Lies outside the home folder, so rows prints its paths in full.
  std::string sys = tmp_ / "Applications";
  std::set<std::string> readOnly;             // paths the user may not write
  std::vector<std::vector<std::string>> tcc;  // tccutil runs, with "bundle-gone" when the bundle had moved
  // Counts the plutil calls of the run, so that a test can show that none was made.
  int plutilRuns = 0;

  AppsCmd() {
    open.host->AppDirs = {sys, "~/Applications"};
    // Compares whole paths: a path below a listed one still counts as writable.
    open.host->Writable = [this](const std::string& p) { return !readOnly.contains(p); };
    // The earlier function is copied first, because the replacement forwards to it every name but
    // tccutil. Calling through open.host inside the replacement would make it call itself.
    auto look = open.host->LookPath;
    open.host->LookPath = [look](std::string_view name) -> Result<std::string> {
      if (name == "tccutil") return std::string("/usr/bin/tccutil");
      return look(name);
    };
    auto inner = open.host->Run;
    // plutil is only counted and then passed on, while tccutil ends here, so the tests do not run
    // the real one and change the permissions of the machine they run on.
    open.host->Run = [this, inner](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      if (c.Program == "plutil") ++plutilRuns;
      // The program may come as the full path that LookPath returned, so only its end is compared.
      if (c.Program.ends_with("tccutil")) {
        std::vector<std::string> words = c.Args;
        // Looks at the bundle at the moment of the call, which records the order: the extra word
        // appears only if the bundle was gone before tccutil ran.
        if (!Exists(app)) words.push_back("bundle-gone");
        tcc.push_back(words);
        proc::Output out;
        out.ExitCode = 0;
        return out;
      }
      return inner(ctx, c);
    };
    // The folder has to exist even for tests that put no app in it, since an application folder
    // that cannot be listed fails the run.
    testkit::MakeDirs(sys);
  }

  std::string app;  // the bundle the tccutil fake looks at

  // A bundle with an XML Info.plist (no key is left out when its value is
  // empty).
  std::string bundle(const std::string& p, const std::string& id, const std::string& name) {
    std::string dict;
    // The values go into the XML unescaped, so a test can pass a character reference such as
    // "&#9;" as part of an id.
    if (!id.empty()) dict += "<key>CFBundleIdentifier</key><string>" + id + "</string>";
    if (!name.empty()) dict += "<key>CFBundleName</key><string>" + name + "</string>";
    testkit::WriteFile(p + "/Contents/Info.plist", "<plist><dict>" + dict + "</dict></plist>");
    // The name is also the file name of the executable, so callers pass one even when the id is
    // empty.
    testkit::WriteFile(p + "/Contents/MacOS/" + name, std::string(3000, 'b'));
    return p;
  }
  std::string lib(const std::string& rel) { return file("Library/" + rel, std::string(2000, 'l')); }

  // The plan that --plan - prints, and what went to stderr.
  plan::Plan planned(const Args& args, Outcome* got = nullptr) {
    Outcome r = run(args);
    // These are EXPECT_ checks because gtest allows ASSERT_ only in functions that return void.
    // After a failure the caller goes on with whatever was decoded.
    EXPECT_EQ(r.code, 0) << r.err;
    if (got) *got = r;
    plan::Plan p;
    EXPECT_TRUE(plan::Decode(r.doc(), "plan", &p)) << r.out;
    return p;
  }
  // "path selected" or "path" per item, paths below home without it.
  std::vector<std::string> rows(const plan::Plan& p) {
    std::vector<std::string> out;
    for (const plan::Item& it : p.Items) {
      // The prefix includes the slash, so only paths below home are cut: an app in ~/Applications
      // becomes "Applications/Foo.app", while one in sys keeps its full path.
      std::string path = it.Path.starts_with(e.Home + "/") ? it.Path.substr(e.Home.size() + 1) : it.Path;
      // A command item carries the path of the app as well; the prefix keeps its row apart from
      // the row of the bundle.
      if (it.Action == rules::kOfficialCommand) path = "tccutil " + path;
      out.push_back(path + (it.Selected ? " selected" : ""));
    }
    return out;
  }
};

// Files named after the bundle id are selected with the app, and files that only share its name
// are listed without being selected.
TEST_F(AppsCmd, TheAppAndItsByIDFilesAreSelectedTheNamesakesOffered) {
  app = bundle(at("Applications/Foo.app"), "com.vendor.foo", "Foo");
  lib("Preferences/com.vendor.foo.plist");
  lib("Caches/com.vendor.foo/blob");
  lib("Application Support/Foo/data");
  lib("Containers/Foo/data");  // not looked for by name there
  Outcome r;
  plan::Plan p = planned({"uninstall", "Foo", "--plan", "-"}, &r);
  EXPECT_EQ(rows(p), (std::vector<std::string>{"Applications/Foo.app selected", "Library/Application Support/Foo",
                                               "Library/Caches/com.vendor.foo selected",
                                               "Library/Preferences/com.vendor.foo.plist selected"}));
  ASSERT_EQ(p.Kind, "uninstall");
  for (const plan::Item& it : p.Items) {
    // The app itself depends on nothing, and every other item requires the app's item by its id.
    EXPECT_EQ(it.Requires.get(), it.Path == app ? "" : p.Items[0].ID) << it.Path;
    // Each item, the app's own included, carries the guard that protects it while a process called
    // Foo is running.
    ASSERT_EQ(it.ProtectIf.get().size(), 1u);
    EXPECT_EQ(it.ProtectIf.get()[0].ProcessRunning, "Foo");
  }
  EXPECT_EQ(p.Items[1].Explain,
            "Called \"Foo\" like the app, but not named after its bundle id, so it may belong to another app. Not "
            "selected: look inside first.");
  EXPECT_EQ(p.Items[3].Explain,
            "Settings of Foo. If you install it again, it starts with default settings. Named after its bundle id; "
            "not needed without the app.");
  // With --plan -, stdout holds the plan alone; the title goes to stderr.
  EXPECT_THAT(r.err, HasSubstr("Foo · com.vendor.foo\n~/Applications/Foo.app\n\n"));

  // --risk risky takes the namesakes too; safe takes nothing.
  EXPECT_EQ(rows(planned({"uninstall", "Foo", "--plan", "-", "--risk", "risky"}))[1],
            "Library/Application Support/Foo selected");
  // At this level not even the bundle is selected, though the plan may still list the items.
  for (const std::string& row : rows(planned({"uninstall", "Foo", "--plan", "-", "--risk", "safe"})))
    EXPECT_FALSE(row.ends_with("selected")) << row;
}

// Each case sets up its own apps and files, runs one command and compares the exit code, a part of
// stderr and, on success, the rows of the plan.
TEST_F(AppsCmd, EdgeCasesOfChoosingAndPlanning) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    Args args;
    int code;
    std::string err;                // a part of stderr
    std::vector<std::string> rows;  // for code 0
  };
  const std::string foo = at("Applications/Foo.app");
  // Leaves one entry named after the id and one named after the app only, so the rows of a case
  // show which of the two searches was left out.
  auto withFoo = [&] {
    app = bundle(foo, "com.vendor.foo", "Foo");
    lib("Caches/com.vendor.foo/blob");
    lib("Logs/Foo");
  };
  const Case cases[] = {
      {"another copy with the same id",
       [&] {
         // The other copy spells the id in capitals and still counts as the same. The command
         // gives the path, because the name would match both copies. Neither the cache nor the log
         // is offered, since the copy that stays uses them too.
         withFoo();
         bundle(sys + "/Foo.app", "COM.VENDOR.FOO", "Foo");
       },
       {"uninstall", foo, "--plan", "-"},
       0,
       "Kirv leaves Foo's files in your Library alone: another copy with the same bundle id is installed (" + sys +
           "/Foo.app) and uses them too.",
       {"Applications/Foo.app selected"}},
      {"a namesake with another id",
       [&] {
         // The other app sits one folder deeper and is still found. Its id differs, so the cache
         // named after com.vendor.foo stays in the plan, and only Logs/Foo, which could belong to
         // either app, is left out.
         withFoo();
         bundle(sys + "/Suite/Foo.app", "org.other.foo", "Foo");
       },
       {"uninstall", "com.vendor.foo", "--plan", "-"},
       0,
       "Files that only share the name \"Foo\" are left out: another installed app has that name (" + sys +
           "/Suite/Foo.app).",
       {"Applications/Foo.app selected", "Library/Caches/com.vendor.foo selected"}},
      {"no bundle id",
       [&] {
         // Without an id only the name is left to search by, so the log is offered but not
         // selected.
         app = bundle(foo, "", "Foo");
         lib("Logs/Foo");
       },
       {"uninstall", "Foo", "--plan", "-"},
       0,
       "Foo has no bundle id, so Kirv can only look for files with its name.",
       {"Applications/Foo.app selected", "Library/Logs/Foo"}},
      {"an id that is no bundle id counts as none",
       [&] {
         // In XML "&#9;" stands for a tab. An id with such a character in it is not used for the
         // search, and the result equals that of the case before.
         app = bundle(foo, "com.vendor.foo&#9;x", "Foo");
         lib("Logs/Foo");
       },
       {"uninstall", "Foo", "--plan", "-"},
       0,
       "Foo has no bundle id",
       {"Applications/Foo.app selected", "Library/Logs/Foo"}},
      {"no bundle id, permissions asked for",
       [&] { app = bundle(foo, "", "Foo"); },
       {"uninstall", "Foo", "--reset-permissions", "--plan", "-"},
       1,
       "kirv: Foo has no bundle id, so Kirv cannot remove its privacy permissions\n",
       {}},
      {"permissions shared with a copy that stays",
       [&] {
         // A reset goes by bundle id and would take the permissions of the other copy too, so the
         // command fails instead of printing a plan without that step.
         withFoo();
         bundle(sys + "/Foo.app", "com.vendor.foo", "Foo");
       },
       {"uninstall", foo, "--reset-permissions", "--plan", "-"},
       1,
       "kirv: Foo shares its bundle id with " + sys +
           "/Foo.app, which stays installed; Kirv does not remove the privacy permissions they share\n",
       {}},
      {"a bundle the user cannot move",
       [&] {
         // Only the bundle is marked as not writable. Everything stays listed, but nothing is
         // selected, not even the cache named after the id, because the app would remain and go on
         // using it.
         withFoo();
         readOnly = {foo};
       },
       {"uninstall", "Foo", "--plan", "-"},
       0,
       "Kirv cannot move ~/Applications/Foo.app: it is owned by the system. Move it to the Trash in Finder, or\n"
       "remove it with an admin account. Then run `kirv uninstall --leftovers\n"
       "com.vendor.foo` for the files it left behind;",
       {"Applications/Foo.app", "Library/Caches/com.vendor.foo", "Library/Logs/Foo"}},
      {"the app running",
       [&] {
         // The process is recognised by a path inside the bundle. The command fails even though
         // --plan would only have printed a plan.
         withFoo();
         open.ps = "  1 /sbin/launchd\n  42 " + foo + "/Contents/MacOS/Foo\n";
       },
       {"uninstall", "Foo", "--plan", "-"},
       1,
       "kirv: quit Foo first: it is in use (Foo is running). Then run kirv uninstall again\n",
       {}},
      {"a whitelisted bundle",
       [&] {
         // Here the bundle is missing from the rows altogether, unlike the bundle that cannot be
         // moved, and its files are offered without being selected.
         withFoo();
         testkit::WriteFile(e.WhitelistFile(), foo + "\n");
       },
       {"uninstall", "Foo", "--plan", "-"},
       0,
       "Kirv will not move the app (see below), so it also leaves alone the files Foo still\nuses.\n\nKept "
       "~/Applications/Foo.app: it is on your whitelist",
       {"Library/Caches/com.vendor.foo", "Library/Logs/Foo"}},
      {"Apple's app",
       [&] { bundle(sys + "/Safari.app", "com.apple.Safari", "Safari"); },
       {"uninstall", "Safari", "--plan", "-"},
       1,
       "kirv: Safari (com.apple.Safari) comes with macOS; Kirv does not remove Apple's apps\n",
       {}},
      {"a system path",
       [] {},
       {"uninstall", "/System/Applications/Chess.app"},
       1,
       "kirv: /System/Applications/Chess.app is part of macOS; Kirv does not remove it\n",
       {}},
      {"no such app", [] {}, {"uninstall", "Nope"}, 1, "kirv: no app \"Nope\" in " + sys + ", ~/Applications\n", {}},
      {"two apps match",
       [&] {
         // The argument matches without regard to case and with the .app ending. Both copies fit,
         // so the command asks for a path and exits with 2 rather than choosing one.
         withFoo();
         bundle(sys + "/Foo.app", "com.vendor.foo", "Foo");
       },
       {"uninstall", "foo.app"},
       2,
       "kirv: 2 apps match \"foo.app\": " + sys + "/Foo.app, " + foo + ". Give the path of the one to remove\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the files, the write permissions and the process list of the
    // case before have to go first. This must come before setUp, which writes into the same
    // folders and fields.
    std::filesystem::remove_all(e.Home);
    std::filesystem::remove_all(sys);
    testkit::MakeDirs(sys);
    testkit::MakeDirs(e.Home);
    readOnly.clear();
    open.ps = "  1 /sbin/launchd\n";
    c.setUp();
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Both sides are flattened, so the expected texts need not know where the terminal output
    // wraps.
    EXPECT_THAT(flat(r.err), HasSubstr(flat(c.err)));
    // A failed run must leave stdout empty, which also means that there is no plan to decode.
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    plan::Plan p;
    ASSERT_TRUE(plan::Decode(r.doc(), "plan", &p)) << r.out;
    EXPECT_EQ(rows(p), c.rows);
  }
}

// The arguments are checked before anything is read: an application folder
// that cannot be listed would fail the run with exit code 1.
TEST_F(AppsCmd, ArgumentsAreCheckedBeforeAnythingIsRead) {
  std::filesystem::remove_all(sys);
  testkit::WriteFile(sys, "not a folder");
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"uninstall", "Foo", "--leftovers", "com.vendor.foo"}, "give an APP or --leftovers BUNDLE_ID, not both"},
      {{"uninstall", "--leftovers", "com.vendor.foo", "--reset-permissions"},
       "--reset-permissions needs an installed APP; with --leftovers there is no app to take the permissions from"},
      {{"uninstall"}, "uninstall takes one APP: a name (Slack), a path (/Applications/Slack.app) or a bundle id"},
      {{"uninstall", "A", "B"}, "uninstall takes one APP"},
      {{"uninstall", "Foo", "--risk", "high"}, "--risk must be safe, moderate or risky, not \"high\""},
      {{"uninstall", "Foo", "--plan", "p.json", "--permanent"}, "--plan changes nothing, so --permanent"},
      {{"uninstall", "Foo", "--json"}, "--json cannot ask for confirmation"},
      {{"reset"}, "reset takes one APP: a name (Slack), a path (/Applications/Slack.app) or a bundle id"},
      {{"reset", "Foo", "--risk", "all"}, "--risk must be safe"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[1] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // No plutil call was made either, on top of the exit codes, which would be 1 if the folder had
  // been listed first.
  EXPECT_EQ(plutilRuns, 0);
}

// Without an app there is only the bundle id to go by. It also finds names that continue the id,
// such as com.vendor.gone.helper.plist.
TEST_F(AppsCmd, LeftoversOfARemovedApp) {
  lib("Preferences/com.vendor.gone.plist");
  lib("LaunchAgents/com.vendor.gone.helper.plist");
  lib("Logs/Gone");  // no name search without an app
  Outcome r;
  plan::Plan p = planned({"uninstall", "--leftovers", "com.vendor.gone", "--plan", "-"}, &r);
  EXPECT_EQ(rows(p), (std::vector<std::string>{"Library/LaunchAgents/com.vendor.gone.helper.plist selected",
                                               "Library/Preferences/com.vendor.gone.plist selected"}));
  for (const plan::Item& it : p.Items) {
    // There is no app whose process could guard the items and no app item that they could depend
    // on.
    EXPECT_TRUE(it.ProtectIf.get().empty());
    EXPECT_TRUE(it.Requires.get().empty());
  }
  EXPECT_EQ(p.Items[0].Explain,
            "Login item of com.vendor.gone. Without the app it has nothing to run; it stops at your next login. Named "
            "after its bundle id; not needed without the app.");
  EXPECT_THAT(r.err, HasSubstr("Files left behind by com.vendor.gone (no installed app has this bundle id)\n\n"));

  // Nothing left: the header, one empty line, and the empty plan.
  Outcome none = run({"uninstall", "--leftovers", "com.vendor.clean", "--plan", "-"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.err, "Files left behind by com.vendor.clean (no installed app has this bundle id)\n\n");
  EXPECT_TRUE(none.doc()["items"].empty());

  // The folder name has a space in it, so the suggested command has to quote the path.
  bundle(at("Applications/Here Now.app"), "com.vendor.here", "Here");
  // A text that is no bundle id is a wrong call with exit code 2; a proper id that Kirv refuses
  // gives 1. The tab in the second id is printed as \t, and the last id matches the installed app
  // although its case differs.
  struct {
    std::string id;
    int code;
    std::string err;
  } refused[] = {
      {"Slack", 2, "kirv: --leftovers takes a bundle id such as com.tinyspeck.slackmacgap, not \"Slack\"\n"},
      {"com.vendor.x\ty", 2, "not \"com.vendor.x\\ty\""},
      {"com.apple.Safari", 1, "kirv: com.apple.Safari belongs to macOS; Kirv does not remove Apple's files\n"},
      {"COM.vendor.here", 1,
       "kirv: COM.vendor.here is still installed at " + at("Applications/Here Now.app") +
           "; to remove it with its files, run: kirv uninstall '" + at("Applications/Here Now.app") + "'\n"},
  };
  for (const auto& c : refused) {
    Outcome got = run({"uninstall", "--leftovers", c.id});
    EXPECT_EQ(got.code, c.code) << c.id;
    EXPECT_THAT(got.err, HasSubstr(c.err));
  }
}

// The permission reset runs tccutil with exactly its four words, after the
// bundle moved; the leftovers went too.
TEST_F(AppsCmd, PermissionsAreResetAfterTheBundleMoved) {
  // Setting app tells the tccutil fake which bundle to look for.
  app = bundle(at("Applications/Foo.app"), "com.vendor.foo", "Foo");
  lib("Caches/com.vendor.foo/blob");
  plan::Plan p = planned({"uninstall", "Foo", "--reset-permissions", "--plan", "-"});
  // The command is the first item of the plan although it runs only after the bundle has moved;
  // the order of the items is not the order of execution.
  EXPECT_EQ(rows(p), (std::vector<std::string>{"tccutil Applications/Foo.app selected", "Applications/Foo.app selected",
                                               "Library/Caches/com.vendor.foo selected"}));
  EXPECT_EQ(p.Items[0].Command.get(), (std::vector<std::string>{"tccutil", "reset", "All", "com.vendor.foo"}));
  // Making the plan must not run the command yet.
  EXPECT_TRUE(tcc.empty());

  Outcome r = run({"uninstall", "Foo", "--reset-permissions", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Kirv will run these commands after moving the items:\n  tccutil reset All "
                               "com.vendor.foo\nThese commands are not undoable.\nYou asked for it with "
                               "--reset-permissions.\n"));
  // There is exactly one call. The recorded words leave out the program name, and the last one
  // comes from the fake, which found the bundle already gone.
  EXPECT_EQ(tcc, (std::vector<std::vector<std::string>>{{"reset", "All", "com.vendor.foo", "bundle-gone"}}));
  EXPECT_FALSE(Exists(app));
  EXPECT_FALSE(Exists(at("Library/Caches/com.vendor.foo")));
}

TEST_F(AppsCmd, ResetTakesTheDataAndLeavesTheApp) {
  app = bundle(at("Applications/Foo.app"), "com.vendor.foo", "Foo");
  // One entry for each outcome: the settings are selected, the launch agent and the script are
  // left out although they carry the id, and the cache that only shares the name is offered.
  lib("Preferences/com.vendor.foo.plist");
  lib("LaunchAgents/com.vendor.foo.agent.plist");
  lib("Application Scripts/com.vendor.foo/run.scpt");
  lib("Caches/Foo/blob");
  plan::Plan p = planned({"reset", "Foo", "--plan", "-"});
  EXPECT_EQ(p.Kind, "reset");
  EXPECT_EQ(rows(p),
            (std::vector<std::string>{"Library/Caches/Foo", "Library/Preferences/com.vendor.foo.plist selected"}));
  EXPECT_EQ(p.Items[1].Source, "reset");
  EXPECT_EQ(p.Items[1].Explain,
            "Settings, sign-ins and data of Foo as it is now; the app starts like the first time. Undo restores them.");
  EXPECT_EQ(rows(planned({"reset", "Foo", "--plan", "-", "--risk", "risky"}))[0], "Library/Caches/Foo selected");

  Outcome r = run({"reset", "Foo", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The app stays with the launch agent that belongs to it; only the selected settings have moved.
  EXPECT_TRUE(Exists(app));
  EXPECT_FALSE(Exists(at("Library/Preferences/com.vendor.foo.plist")));
  EXPECT_TRUE(Exists(at("Library/LaunchAgents/com.vendor.foo.agent.plist")));

  open.ps = "  1 /sbin/launchd\n  42 " + app + "/Contents/MacOS/Foo\n";
  // The first reset moved this file away, so it is written again to give the second one something
  // to do. The running app then stops the command even with --yes.
  lib("Preferences/com.vendor.foo.plist");
  r = run({"reset", "Foo", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: quit Foo first: it is running. Then run kirv reset again\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(AppsCmd, NothingToReset) {
  bundle(at("Applications/Foo.app"), "com.vendor.foo", "Foo");
  // With nothing to move there is nothing to confirm, so the run succeeds without --yes.
  Outcome r = run({"reset", "Foo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Foo · com.vendor.foo\n~/Applications/Foo.app\n\nNothing to reset: Kirv found no settings or data of Foo "
            "in your Library.\n");
  r = run({"reset", "Foo", "--json", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value d = r.doc()["data"];
  EXPECT_EQ(d["summary"]["selected_items"], 0);
  EXPECT_EQ(d["summary"]["not_selected_items"], 0);

  // Entries that are all whitelisted: their notes, then the same line.
  std::string pref = lib("Preferences/com.vendor.foo.plist");
  // The file is found but kept, so the reset again ends with nothing to do, and the note tells
  // why.
  testkit::WriteFile(e.WhitelistFile(), pref + "\n");
  r = run({"reset", "Foo"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The leading space is the flattened newline, so the note has to start on a line of its own. The
  // next check uses the raw output, where the blank line before the last sentence still shows.
  EXPECT_THAT(flat(r.out), HasSubstr(" Kept ~/Library/Preferences/com.vendor.foo.plist: it is on your whitelist ("));
  EXPECT_THAT(r.out, HasSubstr(".\n\nNothing to reset: Kirv found no settings or data of Foo in your Library.\n"));

  // --plan FILE with nothing found still writes the empty plan.
  testkit::WriteFile(e.WhitelistFile(), "");
  // With the whitelist emptied the file would be offered again, so it has to go for the plan to be
  // empty.
  std::filesystem::remove(pref);
  r = run({"reset", "Foo", "--plan", tmp_ / "empty.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Exists(tmp_ / "empty.json"));
}

TEST_F(AppsCmd, TheMenuToolPlansTheAppItIsGiven) {
  bundle(at("Applications/Foo.app"), "com.vendor.foo", "Foo");
  lib("Caches/com.vendor.foo/blob");
  // The third argument is the app picked in the menu. An empty one gives an error only when the
  // returned function runs, and that error maps to exit code 2 like other wrong calls.
  Result<plan::Plan> none = uninstallTool(e, {}, "")(Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "pick the app to remove");
  EXPECT_EQ(exitCodeOf(Context::Background(), none.error()).code, 2);
  Result<plan::Plan> p = uninstallTool(e, {}, at("Applications/Foo.app"))(Context::Background(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(rows(*p),
            (std::vector<std::string>{"Applications/Foo.app selected", "Library/Caches/com.vendor.foo selected"}));
}

TEST(UninstallNotes, KeptPathsSayWhy) {
  const std::string home = "/Users/ada";
  // Knows a single reason and returns an empty text for the others, which makes the notes fall
  // back to their general wording.
  ReasonFunc why = [](std::string_view detail) -> std::string {
    return detail == "protected:keychains" ? "Your passwords live here." : "";
  };
  // One entry for each way a note can come out: a known reason, an unknown one, a whitelist entry
  // and an app in use.
  const std::vector<plan::Skip> skips = {
      {home + "/Library/Keychains", "uninstall", plan::kProtected, "protected:keychains"},
      {home + "/Library/Other", "uninstall", plan::kProtected, "protected:unknown"},
      {home + "/Applications/Foo.app", "uninstall", plan::kWhitelisted, "whitelisted:~/Applications/Foo.app"},
      {home + "/Library/Caches/x", "uninstall", plan::kInUse, "Foo is running"},
  };
  StringWriter w;
  writeUninstallNotes(w, home, {"A note first."}, skips, why);
  // The reason loses its own full stop before "(protected)" is added, and the whitelist note shows
  // what follows "whitelisted:" in the detail. The entry in use gets no line here.
  EXPECT_EQ(w.str(),
            "\nA note first.\n"
            "\nKept ~/Library/Keychains: Your passwords live here (protected).\n"
            "\nKept ~/Library/Other: on Kirv's protection list (protected).\n"
            "\nKept ~/Applications/Foo.app: it is on your whitelist (~/Applications/Foo.app).\n\n");
  StringWriter none;
  writeUninstallNotes(none, home, {}, {}, why);
  // With no notes and no skips a single newline is still written.
  EXPECT_EQ(none.str(), "\n");
}

}  // namespace
}  // namespace kirv::cli
