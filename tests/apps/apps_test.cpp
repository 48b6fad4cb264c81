#include "apps/apps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/env.hpp"
#include "testkit/testkit.hpp"

namespace kirv::apps {
namespace {

TEST(ValidBundleID, OnlyWhatCanStandInACommandLine) {
  struct Case {
    std::string_view id;
    bool valid;
  };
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
       }) {
    EXPECT_EQ(ValidBundleID(c.id), c.valid) << "\"" << c.id << "\"";
  }
}

TEST(IsApple, OnlyApplesOwnIdsInAnyCase) {
  EXPECT_TRUE(IsApple("com.apple.Safari"));
  EXPECT_TRUE(IsApple("COM.APPLE.Safari"));
  EXPECT_FALSE(IsApple("com.applesoft.x"));
  EXPECT_FALSE(IsApple("com.apple"));
  EXPECT_FALSE(IsApple(""));
}

// A fake plutil on PATH: a property list written as JSON passes through; a
// file starting with "bad" fails as plutil would; "list" is a top-level
// array.
struct AppsTest : ::testing::Test {
  testkit::TempDir dir;
  env::Env e = env::New(dir / "home");
  std::optional<testkit::ScopedEnv> path;
  std::shared_ptr<env::Host> host = std::make_shared<env::Host>(env::SystemHost());

  void SetUp() override {
    testkit::WriteFile(dir / "bin/plutil",
                       "#!/bin/sh\n"
                       "in=$(cat)\n"
                       "case \"$in\" in\n"
                       "  bad*) echo \"  unexpected character  \" >&2; exit 1;;\n"
                       "  *) printf '%s' \"$in\";;\n"
                       "esac\n",
                       0755);
    path.emplace("PATH", dir / "bin" + ":/usr/bin:/bin");
    host->AppDirs = {dir / "Applications", "~/Applications"};
    e.Host = host;
  }

  void bundle(const std::string& p, std::optional<std::string> plist) {
    testkit::MakeDirs(p + "/Contents/MacOS");
    if (plist) testkit::WriteFile(p + "/Contents/Info.plist", *plist);
  }
};

TEST_F(AppsTest, ListsBundlesOneLevelDownInFolderOrder) {
  std::string sys = dir / "Applications";
  bundle(sys + "/Zed.app",
         R"({"CFBundleIdentifier":" dev.zed.Zed ","CFBundleName":"Zed","CFBundleShortVersionString":"1.2"})");
  bundle(sys + "/Utilities/Terminal.app", R"({"CFBundleIdentifier":"com.apple.Terminal","CFBundleName":"Terminal"})");
  bundle(sys + "/Vendor Suite/Editor.app", R"({"CFBundleName":"Editor","CFBundleIdentifier":7})");
  bundle(sys + "/Vendor Suite/Sub/Tool.app", R"({"CFBundleName":"Tool"})");  // two levels down: not listed
  bundle(sys + "/Loud.APP", std::nullopt);                                   // no Info.plist
  bundle(sys + "/Broken.app", "bad plist");
  testkit::WriteFile(sys + "/notes.app", "a file, not a bundle");
  bundle(e.Home + "/Applications/Mine.app", R"({"CFBundleIdentifier":"org.me.mine"})");

  Result<std::vector<App>> got = List(Context::Background(), e);
  ASSERT_TRUE(got) << got.error().Message();
  struct Want {
    std::string path, id, name, version;
  };
  std::vector<Want> want = {
      {sys + "/Broken.app", "", "Broken", ""},
      {sys + "/Loud.APP", "", "Loud", ""},
      {sys + "/Utilities/Terminal.app", "com.apple.Terminal", "Terminal", ""},
      {sys + "/Vendor Suite/Editor.app", "", "Editor", ""},
      {sys + "/Zed.app", "dev.zed.Zed", "Zed", "1.2"},
      {e.Home + "/Applications/Mine.app", "org.me.mine", "Mine", ""},
  };
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((*got)[i].Path, want[i].path);
    EXPECT_EQ((*got)[i].ID, want[i].id) << want[i].path;
    EXPECT_EQ((*got)[i].Name, want[i].name) << want[i].path;
    EXPECT_EQ((*got)[i].Version, want[i].version) << want[i].path;
  }
}

TEST_F(AppsTest, MissingFoldersAreNothingAnUnreadableOneFails) {
  Result<std::vector<App>> none = List(Context::Background(), e);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  testkit::WriteFile(dir / "Applications", "not a folder");
  EXPECT_FALSE(List(Context::Background(), e));
}

TEST_F(AppsTest, CancelledListingFails) {
  bundle(dir / "Applications/Zed.app", R"({"CFBundleName":"Zed"})");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(List(ctx, e));
}

TEST_F(AppsTest, ReadPlistErrorsNameThePath) {
  std::string bad = dir / "bad.plist", list = dir / "list.plist";
  testkit::WriteFile(bad, "bad");
  testkit::WriteFile(list, "[1]");
  Result<json::Value> r = ReadPlist(Context::Background(), *host, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), bad + " is not a readable property list: unexpected character");
  r = ReadPlist(Context::Background(), *host, list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(list + " is not a dictionary: ")) << r.error().Message();
  r = ReadPlist(Context::Background(), *host, dir / "missing.plist");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Message();
}

// What stands where a property list should be is read only when it is a
// regular file of reasonable size: a named pipe would hold the listing up,
// a link to a device would fill the memory.
TEST_F(AppsTest, ReadPlistRefusesWhatIsNoPlistFile) {
  const std::string pipe = dir / "pipe.plist", dev = dir / "zero.plist", big = dir / "big.plist";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);
  testkit::WriteFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), (1 << 20) + 1), 0);
  struct {
    std::string file, want;
  } cases[] = {
      {pipe, pipe + " is not a readable property list: not a regular file"},
      {dev, dev + " is not a readable property list: not a regular file"},
      {big, big + " is not a readable property list: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Result<json::Value> r = ReadPlist(Context::Background(), *host, c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(AppsTest, ReadPlistSaysWhyPlutilDidNotAnswer) {
  const std::string p = dir / "Info.plist";
  testkit::WriteFile(p, R"({"CFBundleName":"Zed"})");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Result<json::Value> r = ReadPlist(ctx, *host, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with(p + " is not a readable property list: ")) << r.error().Message();

  testkit::TempDir empty;
  testkit::ScopedEnv none("PATH", empty.path());
  r = ReadPlist(Context::Background(), *host, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            p + " is not a readable property list: exec: \"plutil\": executable file not found in $PATH");
}

// A value holding a NUL is no name or id: the bundle keeps its file name
// and counts as no one's.
TEST_F(AppsTest, ValuesWithANulCountAsMissing) {
  bundle(dir / "Applications/Zed.app", R"({"CFBundleIdentifier":"com.apple.\u0000x","CFBundleName":"Z\u0000ed"})");
  Result<std::vector<App>> got = List(Context::Background(), e);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "");
  EXPECT_EQ((*got)[0].Name, "Zed");
}

}  // namespace
}  // namespace kirv::apps
