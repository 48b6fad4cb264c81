/*
 * Checks how app bundles are listed, how Library entries are tied to an app by id or name, and how
 * one app is looked up among others. AppsTest gives each test a temporary home, puts a shell
 * script called plutil first on PATH and points the host's AppDirs into the temporary folder, so
 * List works on bundles the test wrote. LibraryTest builds on it with a Library folder that
 * Leftovers and DataLeftovers search. ValidBundleID, IsApple and matchID are plain text rules
 * checked from tables, while Find, Others and Movable get hand-made apps or a replaced Writable
 * callback.
 */
#include "apps/apps.hpp"

#include "apps/detail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "env/env.hpp"
#include "testkit/testkit.hpp"

namespace kirv::apps {
namespace {

// An id needs a dot between parts, starts with an ASCII letter or digit, and may hold hyphens and
// underscores further on. A slash, space, control byte or non-ASCII letter rules it out. Length is
// bounded too: "a." plus 253 letters is 255 bytes and passes, one letter more fails.
TEST(ValidBundleID, OnlyWhatCanStandInACommandLine) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The NUL case passes its length because a plain literal would end at the NUL. 10 bytes of
  // "com.vendor", the NUL and "app" make 14; cut short, it would read as the valid "com.vendor".
  for (const Case& c : std::initializer_list<Case>{
           {"com.vendor.app", true},
           {"a.b", true},
           {"com.vendor.app-helper_2", true},
           {"app", false},
           {".com.vendor", false},
           {"com.vendor/x", false},
           {"com.vendor app", false},
           {"", false},
           {".", false},
           {"com.vendor\tapp", false},
           {"com.vendor\napp", false},
           {"com.vendor.app\n", false},
           {"-com.vendor", false},
           {"_com.vendor", false},
           {"com.vendor.ä", false},
           {std::string("com.vendor\0app", 14), false},
           {"9a.b", true},
           {"a." + std::string(253, 'b'), true},
           {"a." + std::string(254, 'b'), false},
       }) {
    // The quotes make an empty id or a trailing newline visible in a failure message.
    EXPECT_EQ(ValidBundleID(c.id), c.valid) << "\"" << c.id << "\"";
  }
}

// The dot after "com.apple" is part of what is compared: "com.applesoft.x" shares the letters but
// not the dot, and "com.apple" alone has nothing after it.
TEST(IsApple, OnlyApplesOwnIdsInAnyCase) {
  EXPECT_TRUE(IsApple("com.apple.Safari"));
  EXPECT_TRUE(IsApple("COM.APPLE.Safari"));
  EXPECT_FALSE(IsApple("com.applesoft.x"));
  EXPECT_FALSE(IsApple("com.apple"));
  EXPECT_FALSE(IsApple(""));
}

// A fake plutil on PATH that converts its stand-in binary form ("bplist"
// followed by the XML) to XML; a file starting with "bad" fails as plutil
// would. Info.plist files written as XML are read without it.
struct AppsTest : ::testing::Test {
  // Stays the first member: e is initialised from it, and members are built in the order they are
  // declared and destroyed in reverse, so the folder outlives what refers to it.
  testkit::TempDir dir;
  env::Env e = env::New(dir / "home");
  // Filled in SetUp, once the script exists, and kept as a member so the changed PATH lasts
  // through the test body.
  std::optional<testkit::ScopedEnv> path;
  // A copy of the system host that a test may alter. Since e.Host is set from the same pointer, a
  // change made here later on also reaches code that is given e.
  std::shared_ptr<env::Host> host = std::make_shared<env::Host>(env::SystemHost());

  void SetUp() override {
    // Arguments other than the exact conversion call exit with 2, so a changed command line shows
    // up as a failure. The "bplist" prefix is stripped where present, and text without it passes
    // through unchanged.
    testkit::WriteFile(dir / "bin/plutil",
                       "#!/bin/sh\n"
                       "[ \"$*\" = \"-convert xml1 -o - -\" ] || exit 2\n"
                       "in=$(cat)\n"
                       "case \"$in\" in\n"
                       "  bad*) echo \"  unexpected character  \" >&2; exit 1;;\n"
                       "  *) printf '%s' \"${in#bplist}\";;\n"
                       "esac\n",
                       0755);
    // The script's folder comes first so that it wins over a real plutil; the system folders stay
    // because the script itself needs cat.
    path.emplace("PATH", dir / "bin" + ":/usr/bin:/bin");
    // One folder is absolute and one starts with a tilde, which List must resolve against e.Home.
    // Their order here is also the order of the results.
    host->AppDirs = {dir / "Applications", "~/Applications"};
    e.Host = host;
  }

  // A bundle whose Info.plist is the XML dictionary of the given body.
  void bundle(const std::string& p, std::optional<std::string> dict) {
    // Made even without a dictionary, so a bundle passed nullopt is a real folder that merely
    // lacks its Info.plist.
    testkit::MakeDirs(p + "/Contents/MacOS");
    if (dict) testkit::WriteFile(p + "/Contents/Info.plist", plistOf(*dict));
  }
  // The body goes in unescaped, so a test can write tags and character references such as &#0; for
  // the parser to see.
  static std::string plistOf(std::string_view dict) { return "<plist><dict>" + std::string(dict) + "</dict></plist>"; }
};

// Bundles are found directly in an application folder and in its plain subfolders, but no deeper.
// Within one application folder they come sorted by path, and the folders keep the order of
// AppDirs, which is why Mine.app follows Zed.app.
TEST_F(AppsTest, ListsBundlesOneLevelDownInFolderOrder) {
  std::string sys = dir / "Applications";
  // The spaces around the id are there to be trimmed: " dev.zed.Zed " is listed as "dev.zed.Zed".
  bundle(sys + "/Zed.app",
         "<key>CFBundleIdentifier</key><string> dev.zed.Zed </string><key>CFBundleName</key><string>Zed</string>"
         "<key>CFBundleShortVersionString</key><string>1.2</string>");
  bundle(sys + "/Utilities/Terminal.app",
         "<key>CFBundleIdentifier</key><string>com.apple.Terminal</string><key>CFBundleName</key>"
         "<string>Terminal</string>");
  // An id that is not a string counts as missing, and the name beside it is still used.
  bundle(sys + "/Vendor Suite/Editor.app",
         "<key>CFBundleName</key><string>Editor</string><key>CFBundleIdentifier</key><integer>7</integer>");
  bundle(sys + "/Vendor Suite/Sub/Tool.app", "<key>CFBundleName</key><string>Tool</string>");  // two levels down
  // The extension is recognised in any case and removed for the fallback name, so "Loud.APP"
  // becomes "Loud".
  bundle(sys + "/Loud.APP", std::nullopt);                                                     // no Info.plist
  bundle(sys + "/Broken.app", std::nullopt);
  // The leading "bad" makes the script exit with 1. One unreadable plist must not fail the
  // listing: the app stays in it, named after its file, with an empty id.
  testkit::WriteFile(sys + "/Broken.app/Contents/Info.plist", "bad plist");
  testkit::WriteFile(sys + "/notes.app", "a file, not a bundle");
  // A binary Info.plist that holds a date still gives its id.
  testkit::MakeDirs(e.Home + "/Applications/Mine.app/Contents");
  // The prefix forces this plist through the script. The date is a value type the listing has no
  // use for, and it must not cost the app its id.
  testkit::WriteFile(e.Home + "/Applications/Mine.app/Contents/Info.plist",
                     "bplist" + plistOf("<key>CFBundleIdentifier</key><string>org.me.mine</string>"
                                        "<key>Built</key><date>2024-01-02T03:04:05Z</date>"));

  Result<std::vector<App>> got = List(Context::Background(), e);
  ASSERT_TRUE(got) << got.error().Message();
  struct Want {
    std::string path, id, name, version;
  };
  // Tool.app and the plain file notes.app are left out on purpose. The first four of the six rows
  // have no version, and three of those have no id either.
  std::vector<Want> want = {
      {sys + "/Broken.app", "", "Broken", ""},
      {sys + "/Loud.APP", "", "Loud", ""},
      {sys + "/Utilities/Terminal.app", "com.apple.Terminal", "Terminal", ""},
      {sys + "/Vendor Suite/Editor.app", "", "Editor", ""},
      {sys + "/Zed.app", "dev.zed.Zed", "Zed", "1.2"},
      {e.Home + "/Applications/Mine.app", "org.me.mine", "Mine", ""},
  };
  // Has to stop the test on a mismatch, because the loop indexes got by positions in want.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((*got)[i].Path, want[i].path);
    EXPECT_EQ((*got)[i].ID, want[i].id) << want[i].path;
    EXPECT_EQ((*got)[i].Name, want[i].name) << want[i].path;
    EXPECT_EQ((*got)[i].Version, want[i].version) << want[i].path;
  }
}

// Nothing has created either application folder yet, so the first call meets two missing folders
// and still succeeds with an empty list.
TEST_F(AppsTest, MissingFoldersAreNothingAnUnreadableOneFails) {
  Result<std::vector<App>> none = List(Context::Background(), e);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // A plain file in the place of the first folder is an error, unlike a folder that is missing.
  testkit::WriteFile(dir / "Applications", "not a folder");
  EXPECT_FALSE(List(Context::Background(), e));
}

TEST_F(AppsTest, CancelledListingFails) {
  bundle(dir / "Applications/Zed.app", "<key>CFBundleName</key><string>Zed</string>");
  // Cancelled before List starts, with a bundle in place to be found: the answer has to be an
  // error, not a partial or empty list.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(List(ctx, e));
}

// A value holding a NUL is no name or id: the bundle keeps its file name
// and counts as no one's.
TEST_F(AppsTest, ValuesWithANulCountAsMissing) {
  // The whole value is dropped, not cut at the NUL. Cut, the id would become "com.apple." and look
  // like one of Apple's, and the name would be "Z" where the test wants "Zed", taken from the file
  // name.
  bundle(
      dir / "Applications/Zed.app",
      "<key>CFBundleIdentifier</key><string>com.apple.&#0;x</string><key>CFBundleName</key><string>Z&#0;ed</string>");
  Result<std::vector<App>> got = List(Context::Background(), e);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "");
  EXPECT_EQ((*got)[0].Name, "Zed");
}

// The entries and the id here are lower case already; matching across upper and lower case is
// checked through Leftovers further down.
TEST(MatchID, EachFolderItsOwnRule) {
  struct Case {
    std::string_view folder, entry;
    bool match;
  };
  // The id must end at a dot or at the end of the entry: "com.vendor.apple.plist" starts with the
  // same letters but belongs to another app.
  const std::string_view id = "com.vendor.app";
  // Preferences wants exactly the id plus ".plist", while ByHost and LaunchAgents allow further
  // dotted parts before that ending. Group Containers wants one non-empty part in front of the id,
  // so "group.x.com.vendor.app" has one too many and ".com.vendor.app" has an empty one. The other
  // folders take the bare id, the id with their own suffix, or both, as HTTPStorages does.
  for (const Case& c : std::initializer_list<Case>{
           {"Preferences", "com.vendor.app.plist", true},
           {"Preferences", "com.vendor.app", false},
           {"Preferences", "com.vendor.app.helper.plist", false},
           {"Preferences/ByHost", "com.vendor.app.1234-abcd.plist", true},
           {"Preferences/ByHost", "com.vendor.app.plist", true},
           {"Preferences/ByHost", "com.vendor.apple.plist", false},
           {"LaunchAgents", "com.vendor.app.agent.plist", true},
           {"LaunchAgents", "com.vendor.app.agent", false},
           {"LaunchAgents", "com.vendor.apps.plist", false},
           {"Group Containers", "abcde12345.com.vendor.app", true},
           {"Group Containers", "group.com.vendor.app", true},
           {"Group Containers", "group.x.com.vendor.app", false},
           {"Group Containers", ".com.vendor.app", false},
           {"Group Containers", "com.vendor.app", false},
           {"Group Containers", "xcom.vendor.app", false},
           {"Cookies", "com.vendor.app.binarycookies", true},
           {"Cookies", "com.vendor.app", false},
           {"HTTPStorages", "com.vendor.app", true},
           {"HTTPStorages", "com.vendor.app.binarycookies", true},
           {"Saved Application State", "com.vendor.app.savedstate", true},
           {"Caches", "com.vendor.app", true},
           {"Caches", "com.vendor.app.plist", false},
           {"Containers", "com.vendor.app", true},
           {"WebKit", "com.vendor.app.x", false},
       }) {
    EXPECT_EQ(matchID(c.folder, c.entry, id), c.match) << c.folder << "/" << c.entry;
  }
}

struct LibraryTest : AppsTest {
  std::string lib() { return e.Home + "/Library"; }
  // Missing parent folders are created as well, so "Caches/Com.Vendor.App/x" plants a folder as
  // the entry of Caches, while "Logs/FOO" plants a file.
  void put(std::string_view rel) { testkit::WriteFile(lib() + "/" + std::string(rel), "x"); }
  // Turns findings into readable lines in their given order, so one comparison covers path,
  // reason, folder and sorting.
  static std::vector<std::string> lines(const LeftoverSearch& s, std::string_view home) {
    std::vector<std::string> out;
    // The 9 is the length of "/Library/", so what remains is relative to Library, as in "Logs/FOO
    // by name in Logs".
    for (const Leftover& l : s.Found)
      out.push_back(l.Path.substr(home.size() + 9) + (l.ByName ? " by name in " : " by id in ") + l.Folder);
    return out;
  }
};

TEST_F(LibraryTest, ByIDThenByNameEachEntryOnce) {
  // Matches are mixed with near misses: "Group Containers/group.x.com.vendor.app" and
  // "Caches/com.vendor.app.plist" break their folder's id rule, and "Containers/Foo" shows that a
  // name does not count in Containers.
  for (auto rel : {"Preferences/com.vendor.app.plist", "Preferences/ByHost/com.vendor.app.1234-ABCD.plist",
                   "LaunchAgents/com.vendor.app.agent.plist", "Group Containers/ABCDE12345.com.vendor.app/x",
                   "Group Containers/group.com.vendor.app/x", "Group Containers/group.x.com.vendor.app/x",
                   "Caches/Com.Vendor.App/x", "Caches/com.vendor.app.plist", "Application Support/com.vendor.app/x",
                   "Application Support/Foo/x", "Containers/Foo/x", "Logs/FOO", "Application Scripts/com.vendor.app/x"})
    put(rel);
  // The case of the id differs from what is on disk. Matching ignores that, and the paths returned
  // keep the spelling found on disk.
  Result<LeftoverSearch> all = Leftovers(e, "com.vendor.APP", "Foo");
  ASSERT_TRUE(all) << all.error().Message();
  // The order is by path in byte order, not ids first: "Foo" comes before "com.vendor.app" because
  // upper case sorts lower. ByHost counts as a folder of its own, with its own matching rule.
  EXPECT_EQ(lines(*all, e.Home), (std::vector<std::string>{
                                     "Application Scripts/com.vendor.app by id in Application Scripts",
                                     "Application Support/Foo by name in Application Support",
                                     "Application Support/com.vendor.app by id in Application Support",
                                     "Caches/Com.Vendor.App by id in Caches",
                                     "Group Containers/ABCDE12345.com.vendor.app by id in Group Containers",
                                     "Group Containers/group.com.vendor.app by id in Group Containers",
                                     "LaunchAgents/com.vendor.app.agent.plist by id in LaunchAgents",
                                     "Logs/FOO by name in Logs",
                                     "Preferences/ByHost/com.vendor.app.1234-ABCD.plist by id in Preferences/ByHost",
                                     "Preferences/com.vendor.app.plist by id in Preferences",
                                 }));
  EXPECT_TRUE(all->Unreadable.empty());

  // A reset leaves the app's scripts and launch agents alone.
  Result<LeftoverSearch> data = DataLeftovers(e, "com.vendor.app", "");
  ASSERT_TRUE(data) << data.error().Message();
  for (const Leftover& l : data->Found) {
    EXPECT_NE(l.Folder, "LaunchAgents");
    EXPECT_NE(l.Folder, "Application Scripts");
    EXPECT_FALSE(l.ByName);
  }
  // Of the ten entries above, the script folder and the launch agent are left out, and the empty
  // name drops the two found by name, which leaves six.
  EXPECT_EQ(data->Found.size(), 6u);

  // An entry named both ways is a by-id one.
  Result<LeftoverSearch> same = Leftovers(e, "com.vendor.app", "com.vendor.app");
  ASSERT_TRUE(same);
  for (const Leftover& l : same->Found) EXPECT_FALSE(l.ByName) << l.Path;
}

// A name or id from an Info.plist is outside text. Compared with the names
// listed, never joined to a folder, a name that would walk out of a Library
// folder finds nothing.
TEST_F(LibraryTest, NamesThatWouldLeaveTheFolderMatchNothing) {
  // Something must exist to be found wrongly: a name such as "." that was joined to a folder would
  // reach these entries.
  put("Application Support/keep/x");
  put("Caches/x");
  // Lies outside Library, where "../../Documents" would lead if it were joined to Library/Caches.
  testkit::WriteFile(e.Home + "/Documents/letter.txt", "x");
  for (std::string_view name : {".", "..", "../Documents", "../../Documents", "/", "Caches/.."}) {
    // Each name is tried alone and then as the id too, so both ways of matching meet it.
    for (std::string_view id : {std::string_view(""), name}) {
      Result<LeftoverSearch> got = Leftovers(e, id, name);
      ASSERT_TRUE(got) << name;
      // Found[0] is evaluated only when the expectation fails, that is when Found has an element,
      // because the streamed part runs in the failure branch.
      EXPECT_TRUE(got->Found.empty()) << name << ": " << got->Found[0].Path;
    }
  }
  // A bundle folder named "...app" has the file name "..".
  bundle(dir / "Applications/...app", std::nullopt);
  Result<std::vector<App>> apps = List(Context::Background(), e);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].Name, "..");
  Result<LeftoverSearch> got = Leftovers(e, (*apps)[0].ID, (*apps)[0].Name);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Found.empty());
}

// Runs in two roles. If ChildHome gives a home, the first block searches it without root's rights
// and returns; otherwise the rest builds that home and hands it to AsUnprivileged.
TEST_F(LibraryTest, ARefusedFolderIsListedOnceAnotherErrorFails) {
  if (const char* home = testkit::ChildHome()) {
    env::Env child = env::New(home);
    Result<LeftoverSearch> got = Leftovers(child, "com.vendor.app", "Foo");
    ASSERT_TRUE(got) << got.error().Message();
    // A refused folder is reported by its full path and the search goes on: the one finding is
    // Logs/Foo, by name, while the entry inside Caches stays out of sight.
    EXPECT_EQ(got->Unreadable, std::vector<std::string>{std::string(home) + "/Library/Caches"});
    EXPECT_EQ(got->Found.size(), 1u);
    return;
  }
  const std::string home = dir / "child";
  testkit::WriteFile(home + "/Library/Caches/com.vendor.app/x", "x");
  testkit::WriteFile(home + "/Library/Logs/Foo", "x");
  // Mode 0 does not stop root from reading, so this refusal can only be seen by an ordinary user.
  ASSERT_EQ(::chmod((home + "/Library/Caches").c_str(), 0), 0);
  // The temporary folder must be open to other users, or the child could not even reach the home
  // inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testkit::AsUnprivileged(dir, home, [](const std::string&) {});
  // Without its permissions back, an ordinary user could not delete what the folder holds.
  ASSERT_EQ(::chmod((home + "/Library/Caches").c_str(), 0755), 0);

  // A file where a folder should be is no refusal.
  testkit::WriteFile(lib() + "/Caches", "a file");
  // This searches the fixture's own home, where Caches is a file. The whole call fails instead of
  // adding the path to Unreadable.
  Result<LeftoverSearch> bad = Leftovers(e, "com.vendor.app", "");
  EXPECT_FALSE(bad);
}

TEST_F(AppsTest, FindResolvesNamesIDsAndPaths) {
  const std::string sys = dir / "Applications";
  // Two apps share the name Foo under different ids, Bar.app carries the name "Barista" so that
  // file name and name can be told apart, and Quiet has no id.
  std::vector<App> all = {
      {sys + "/Foo.app", "com.vendor.foo", "Foo", "", ""},
      {sys + "/Suite/Foo.app", "org.other.foo", "Foo", "", ""},
      {sys + "/Bar.app", "com.vendor.bar", "Barista", "", ""},
      {sys + "/Quiet.app", "", "Quiet", "", ""},
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A query may be a name, a file name, a whole id or a path, in any case, and ".app" may be left
  // off a name. Apps that match equally all come back, in list order. An id must match in full, so
  // "com.vendor" finds none. An empty query, or ".app" alone, must not match Quiet through its
  // empty id.
  const Case cases[] = {
      {"Foo.app", {sys + "/Foo.app", sys + "/Suite/Foo.app"}},
      {"foo", {sys + "/Foo.app", sys + "/Suite/Foo.app"}},
      {"COM.VENDOR.FOO", {sys + "/Foo.app"}},
      {"Bar", {sys + "/Bar.app"}},
      {"barista.APP", {sys + "/Bar.app"}},
      {sys + "/suite/foo.app/", {sys + "/Suite/Foo.app"}},
      {"com.vendor", {}},
      {".app", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const App& a : Find(all, c.query)) got.push_back(a.Path);
    EXPECT_EQ(got, c.want) << c.query;
  }
  // A relative path counts from the current folder.
  testkit::MakeDirs(sys);
  // Passing a null buffer makes getcwd allocate one, which is why it is freed below.
  char* was = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(sys.c_str()), 0);
  std::vector<App> got = Find(all, "./Foo.app/");
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked; a failed assertion in between would leave later tests in the wrong folder.
  ASSERT_EQ(::chdir(was), 0);
  std::free(was);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, sys + "/Foo.app");
}

TEST_F(AppsTest, OthersAreCopiesAndNamesakes) {
  std::vector<App> all = {
      {"/Applications/Foo.app", "com.vendor.foo", "Foo", "", ""},
      {"/Users/me/Applications/Foo.app", "COM.VENDOR.FOO", "Foo", "", ""},
      {"/Applications/Other/Foo.app", "org.other.foo", "", "", ""},
      {"/Applications/Quiet.app", "", "Quiet", "", ""},
      {"/Applications/Still Quiet.app", "", "Still Quiet", "", ""},
  };
  // The app itself is in neither list. Ids compare without regard to case, and the copy with the
  // same id also counts as a namesake, hence two. The second has an empty name and matches through
  // its file name, Foo.app.
  Namesakes foo = Others(all, all[0]);
  ASSERT_EQ(foo.SameID.size(), 1u);
  EXPECT_EQ(foo.SameID[0].Path, "/Users/me/Applications/Foo.app");
  ASSERT_EQ(foo.SameName.size(), 2u);
  EXPECT_EQ(foo.SameName[1].Path, "/Applications/Other/Foo.app");
  // No id: no copies by id, however many other apps have none.
  Namesakes quiet = Others(all, all[3]);
  // Still Quiet also has an empty id, and two empty ids are not the same id. Its name merely ends
  // in "Quiet", so it is no namesake either.
  EXPECT_TRUE(quiet.SameID.empty());
  EXPECT_TRUE(quiet.SameName.empty());
}

TEST_F(AppsTest, MovableNeedsTheBundleAndItsFolder) {
  std::set<std::string> writable;
  // The set is captured by reference, so assigning to it below changes the host's answers without
  // replacing the callback.
  host->Writable = [&](const std::string& p) { return writable.contains(p); };
  const std::string app = "/Applications/Foo.app";
  EXPECT_FALSE(Movable(*host, app));
  writable = {app};
  EXPECT_FALSE(Movable(*host, app));
  // Write access to the folder alone is not enough, just as access to the bundle alone was not.
  writable = {"/Applications"};
  EXPECT_FALSE(Movable(*host, app));
  writable = {app, "/Applications"};
  EXPECT_TRUE(Movable(*host, app));
}

}  // namespace
}  // namespace kirv::apps
