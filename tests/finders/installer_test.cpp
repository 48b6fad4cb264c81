#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

constexpr Duration oneDay = hours(24);

// The attached images the host of an Env lists, counting the calls.
struct FakeImages {
  std::vector<std::string> images;
  std::optional<Error> fails;
  int calls = 0;
  // Gives e a host whose list of attached images is this one.
  explicit FakeImages(env::Env& e) {
    auto host = std::make_shared<env::Host>(e.Sys());
    host->MountedImages = [this]() -> Result<std::vector<std::string>> {
      calls++;
      if (fails) return Fail(*fails);
      return images;
    };
    e.Host = std::move(host);
  }
  FakeImages(const FakeImages&) = delete;
  FakeImages& operator=(const FakeImages&) = delete;
};

struct Fixture {
  TempDir tmp;
  std::string home = tmp / "home";
  env::Env e = env::New(home);
  Time now = SystemNow();

  std::string Put(const std::string& rel, size_t bytes, Duration age) {
    const std::string p = home + "/" + rel;
    WriteFile(p, std::string(bytes, 'i'));
    SetAges(p, now, age, age);
    return p;
  }
  Result<InstallersFound> Find(Duration olderThan, std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = installerDefaultDirs(e);
    return Installers(Context::Background(), e, roots, {olderThan, now});
  }
};

std::vector<std::string> pathsOf(const std::vector<plan::Item>& items) {
  std::vector<std::string> out;
  for (const plan::Item& it : items) out.push_back(it.Path);
  return out;
}

TEST(Installers, DefaultDirsAreDownloadsThenDesktop) {
  EXPECT_EQ(installerDefaultDirs(env::New("/Users/a")),
            (std::vector<std::string>{"/Users/a/Downloads", "/Users/a/Desktop"}));
}

TEST(Installers, OldInstallersDirectlyInTheFolders) {
  Fixture f;
  FakeImages fake(f.e);
  const std::string old = f.Put("Downloads/Old.dmg", 9000, 40 * oneDay);
  const std::string young = f.Put("Downloads/young.dmg", 20000, 10 * oneDay);
  const std::string upper = f.Put("Downloads/SETUP.DMG", 5000, 40 * oneDay);
  const std::string pkg = f.Put("Downloads/a.pkg", 5000, 31 * oneDay);  // as large as SETUP.DMG
  f.Put("Downloads/project/build/tool.pkg", 50000, 400 * oneDay);       // a sub-folder is never seen
  f.Put("Downloads/notes.txt", 50000, 400 * oneDay);
  f.Put("Downloads/archive.iso.part", 50000, 400 * oneDay);
  // No Desktop folder: nothing from it and no error.

  auto r = f.Find(30 * oneDay);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), (std::vector<std::string>{old, upper, pkg}));  // largest first, then by path
  EXPECT_TRUE(r->Skips.empty());
  EXPECT_EQ(fake.calls, 1);  // once for the whole search
  const plan::Item& it = r->Items[0];
  EXPECT_EQ(it.Source, "installer");
  EXPECT_EQ(it.Risk.Text(), "moderate");
  EXPECT_TRUE(it.Regenerates);
  EXPECT_FALSE(it.Selected);  // the planning engine selects
  EXPECT_EQ(it.Action.Text(), "quarantine");
  EXPECT_GE(it.Bytes, 9000);
  EXPECT_EQ(it.Explain, "Installer last changed on " + day(f.now - 40 * oneDay) +
                            ". You can download it again, so it is selected.");

  // Only the modification counts: a young file read long ago is young, an
  // old one read today is old.
  SetAges(young, f.now, 10 * oneDay, 400 * oneDay);
  SetAges(old, f.now, 40 * oneDay, hours(0));
  r = f.Find(30 * oneDay);
  ASSERT_TRUE(r);
  EXPECT_EQ(pathsOf(r->Items), (std::vector<std::string>{old, upper, pkg}));

  r = f.Find(Duration(0));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), (std::vector<std::string>{young, old, upper, pkg}));
}

TEST(Installers, AMountedImageIsASkip) {
  Fixture f;
  FakeImages fake(f.e);
  const std::string mounted = f.Put("Desktop/Mounted.dmg", 3000, 90 * oneDay);
  const std::string free = f.Put("Downloads/free.iso", 3000, 90 * oneDay);
  // hdiutil may name the image through a link; a vanished image is dropped.
  fs::create_symlink(mounted, f.tmp / "alias.dmg");
  fake.images = {f.tmp / "alias.dmg", f.tmp / "gone.dmg"};
  auto r = f.Find(30 * oneDay);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), std::vector<std::string>{free});
  ASSERT_EQ(r->Skips.size(), 1u);
  EXPECT_EQ(r->Skips[0].Path, mounted);
  EXPECT_EQ(r->Skips[0].Source, "installer");
  EXPECT_EQ(r->Skips[0].Reason.Text(), "in_use");
  EXPECT_EQ(r->Skips[0].Detail, "mounted disk image");
  EXPECT_EQ(fake.calls, 1);
}

TEST(Installers, MountedImagesAreAskedOnlyWithAnOldImageInView) {
  Fixture f;
  FakeImages fake(f.e);
  fake.fails = Error::New("hdiutil info: exit status 1");
  // Packages and young images never ask.
  f.Put("Downloads/tool.pkg", 3000, 90 * oneDay);
  f.Put("Downloads/tool.mpkg", 3000, 90 * oneDay);
  f.Put("Downloads/Xcode.xip", 3000, 90 * oneDay);
  f.Put("Downloads/new.dmg", 3000, 1 * oneDay);
  auto r = f.Find(30 * oneDay);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Items.size(), 3u);
  EXPECT_EQ(fake.calls, 0);

  // An old image in view and no answer: nothing is offered at all.
  f.Put("Desktop/old.iso", 3000, 90 * oneDay);
  r = f.Find(30 * oneDay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cannot tell which disk images are mounted, so no image is offered: hdiutil info: exit status 1");
  EXPECT_EQ(fake.calls, 1);

  // A refusal to start hdiutil is not a folder macOS refused.
  fake.fails = Error::Path("fork/exec /usr/bin/hdiutil", "", EACCES);
  r = f.Find(30 * oneDay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<AccessError>(), nullptr) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("cannot tell which disk images are mounted")) << r.error().Message();
}

TEST(Installers, ARootIsMadeAbsolute) {
  Fixture f;
  FakeImages fake(f.e);
  const std::string p = f.Put("Downloads/x.pkg", 100, 90 * oneDay);
  const fs::path before = fs::current_path();
  fs::current_path(f.home);
  auto r = f.Find(30 * oneDay, {"Downloads"});
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), std::vector<std::string>{p});
}

}  // namespace
}  // namespace kirv::finders
