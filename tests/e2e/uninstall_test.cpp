// kirv uninstall and reset from the outside: an app in ~/Applications whose
// Info.plist is binary (a fake plutil converts it) and holds a date, its
// Library entries, a fake tccutil, the plan, the move and undo.
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

using ::testing::HasSubstr;

// Every file of the apps and the Library below home with its content.
std::map<std::string, std::string> filesOf(const std::string& home) {
  // Keyed by full path, so two calls compare equal only when the same files lie in the same places
  // with the same bytes. File modes and folders that hold no file leave no trace in the map.
  std::map<std::string, std::string> out;
  // Both folders must exist, because the iterator throws on a missing one; the fixture below
  // creates them by writing into them.
  for (const char* top : {"/Applications", "/Library"})
    for (const auto& d : std::filesystem::recursive_directory_iterator(home + top))
      if (d.is_regular_file()) out[d.path().string()] = testkit::ReadFile(d.path().string());
  return out;
}

// A home folder with one installed app, three Library entries that belong or may belong to it, and
// fake system tools that log into bin(). The logs let a test tell whether and when a tool ran.
struct AppHome : Home {
  // Set before the constructor body runs, which builds the tccutil script and the fixture files
  // from app and lib.
  std::string app = home() + "/Applications/Foo.app";
  std::string lib = home() + "/Library";

  AppHome() {
    FakeIdleMac();
    // The binary form of the fixture is "bplist" and the XML; plutil is
    // asked only "-convert xml1 -o - -".
    FakeProgram("plutil",
                "[ \"$*\" = \"-convert xml1 -o - -\" ] || { echo \"unexpected: $*\" >&2; exit 2; }\n"
                "echo run >>\"$(dirname \"$0\")/plutil.log\"\n"
                "in=$(cat)\n"
                "case \"$in\" in bplist*) printf '%s' \"${in#bplist}\";; *) echo 'bad' >&2; exit 1;; esac");
    // The app path is fixed when the script is written, while $0 is resolved when it runs. If the
    // bundle still exists at that time an extra line goes into the log first, so an exact match on
    // the log also proves the order. Arguments are joined by bars, as in
    // "reset|All|com.vendor.foo|".
    FakeProgram("tccutil", "[ -e \"" + app + "\" ] && echo 'bundle still there' >>\"$(dirname \"$0\")/tcc.log\"\n" +
                               "printf '%s|' \"$@\" >>\"$(dirname \"$0\")/tcc.log\"");
    testkit::WriteFile(app + "/Contents/Info.plist",
                       "bplist<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.vendor.foo</string>"
                       "<key>CFBundleName</key><string>Foo</string>"
                       "<key>CFBundleShortVersionString</key><string>2.1</string>"
                       "<key>BuildDate</key><date>2026-01-02T03:04:05Z</date>"
                       "<key>Icon</key><data>AAEC</data></dict></plist>");
    testkit::WriteFile(app + "/Contents/MacOS/Foo", std::string(9000, 'x'));
    testkit::WriteFile(lib + "/Preferences/com.vendor.foo.plist", "prefs");
    testkit::WriteFile(lib + "/Caches/com.vendor.foo/blob", std::string(5000, 'c'));
    // This folder matches the app by its name alone, not by the bundle id, so the plan has to list
    // it but leave it unselected.
    testkit::WriteFile(lib + "/Application Support/Foo/data", "maybe another app's");
  }
  // A missing log reads as "", so a tool that never ran needs no special case in the tests.
  std::string log(const std::string& name) const {
    return testkit::Exists(bin() + "/" + name) ? testkit::ReadFile(bin() + "/" + name) : "";
  }
};

TEST(Uninstall, PlanMoveAndUndoOfAnAppWithABinaryInfoPlist) {
  AppHome h;
  const auto before = filesOf(h.home());
  // The plan is written directly into home, outside the two folders filesOf walks, so it does not
  // disturb the later comparison with before.
  Result r = h.Run({"uninstall", "Foo", "--plan", "p.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Foo 2.1 · com.vendor.foo\n~/Applications/Foo.app\n"));
  EXPECT_NE(h.log("plutil.log"), "");

  json::Value p = *json::Parse(testkit::ReadFile(h.home() + "/p.json"));
  std::map<std::string, std::pair<bool, std::string>> items;  // path: selected, requires
  std::string bundleID;
  for (const json::Value& it : p["items"]) {
    items[it["path"].get<std::string>()] = {it["selected"].get<bool>(), it.value("requires", "")};
    // Despite its name this is the id of the bundle's item in the plan, not com.vendor.foo. The
    // Library items must name it in "requires", so they depend on the bundle having moved.
    if (it["path"] == h.app) bundleID = it["id"].get<std::string>();
  }
  EXPECT_EQ(items, (std::map<std::string, std::pair<bool, std::string>>{
                       {h.app, {true, ""}},
                       {h.lib + "/Application Support/Foo", {false, bundleID}},
                       {h.lib + "/Caches/com.vendor.foo", {true, bundleID}},
                       {h.lib + "/Preferences/com.vendor.foo.plist", {true, bundleID}},
                   }));

  r = h.Run({"uninstall", "Foo", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Three of the four planned items: the unselected Application Support folder stays, even with
  // --yes.
  EXPECT_EQ(Parse(r)["data"]["result"]["moved"].size(), 3u);
  EXPECT_FALSE(testkit::Exists(h.app));
  EXPECT_FALSE(testkit::Exists(h.lib + "/Caches/com.vendor.foo"));
  EXPECT_TRUE(testkit::Exists(h.lib + "/Application Support/Foo/data"));

  r = h.Run({"undo", "--last"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(filesOf(h.home()), before);
}

TEST(Uninstall, ResetPermissionsRunsTccutilAfterTheBundleMoved) {
  AppHome h;
  Result r = h.Run({"uninstall", "Foo", "--reset-permissions", "--plan", "p.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value p = *json::Parse(testkit::ReadFile(h.home() + "/p.json"));
  EXPECT_EQ(p["items"][0]["command"], json::Value({"tccutil", "reset", "All", "com.vendor.foo"}));
  EXPECT_TRUE(p["items"][0]["selected"].get<bool>());
  // Making a plan must not run the command it lists, so the log is still empty here.
  EXPECT_EQ(h.log("tcc.log"), "");

  r = h.Run({"uninstall", "Foo", "--reset-permissions", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole log is compared: a run before the move would have put "bundle still there" in front,
  // and a second run would have repeated the arguments.
  EXPECT_EQ(h.log("tcc.log"), "reset|All|com.vendor.foo|");
}

TEST(Uninstall, LeftoversOfAnAppAlreadyGone) {
  AppHome h;
  std::filesystem::remove_all(h.app);
  testkit::WriteFile(h.lib + "/Preferences/com.vendor.gone.plist", "x");
  Result r = h.Run({"uninstall", "--leftovers", "com.vendor.gone", "--plan", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value p = Parse(r);
  // The com.vendor.foo entries of the fixture are still in the Library and have lost their app
  // too, but only the bundle id asked for may show up.
  ASSERT_EQ(p["items"].size(), 1u);
  EXPECT_EQ(p["items"][0]["path"], h.lib + "/Preferences/com.vendor.gone.plist");
  EXPECT_EQ(r.err, "Files left behind by com.vendor.gone (no installed app has this bundle id)\n\n");

  // An APP beside --leftovers is a usage error before anything is read.
  r = h.Run({"uninstall", "Foo", "--leftovers", "com.vendor.gone"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: give an APP or --leftovers BUNDLE_ID, not both\n");
  EXPECT_EQ(h.log("plutil.log"), "");
}

// As a new user tries it: one question, then undo gives everything back.
TEST(Uninstall, AsANewUserWouldTryIt) {
  AppHome h;
  const auto before = filesOf(h.home());
  // The second argument answers the question. The question is expected on stderr and the outcome
  // on stdout, so the two can be told apart.
  Result r = h.Run({"uninstall", "Foo"}, "y\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Foo 2.1 · com.vendor.foo\n~/Applications/Foo.app\n\n"));
  EXPECT_THAT(r.out, HasSubstr("~/Applications/Foo.app"));
  EXPECT_THAT(r.out, HasSubstr("Moved 3 items"));
  EXPECT_THAT(r.err, HasSubstr("Move 3 items ("));
  EXPECT_FALSE(testkit::Exists(h.app));
  r = h.Run({"undo", "--last"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(filesOf(h.home()), before);

  r = h.Run({"reset", "Foo", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testkit::Exists(h.app));
  EXPECT_FALSE(testkit::Exists(h.lib + "/Preferences/com.vendor.foo.plist"));
  // The uninstall above has already been undone, so --last has to pick the reset now.
  r = h.Run({"undo", "--last"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(filesOf(h.home()), before);
}

}  // namespace
}  // namespace kirv::e2e
