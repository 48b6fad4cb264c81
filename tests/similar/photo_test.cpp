// One photo's thumbnail and hash, and the private folder the thumbnail
// lives in.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/seam.hpp"
#include "platform/platform.hpp"
#include "similar/detail.hpp"
#include "testkit/png.hpp"
#include "testkit/testkit.hpp"

namespace kirv::similar {
namespace {

using Args = std::vector<std::string>;

// A 90x8 grey picture rising from left to right: every bit of its hash set.
std::string risingPNG() {
  testkit::PNGPicture s{.width = 90, .height = 8, .bitDepth = 8, .colorType = 0};
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 90; ++x) s.samples.push_back(static_cast<uint8_t>(x * 2));
  return testkit::EncodePNG(s);
}

class HashPhoto : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  std::string photoPath = tmp / "photos/IMG_1.jpg";

  void SetUp() override { testkit::WriteFile(photoPath, std::string(60000, 'p')); }

  File walked() const {
    auto info = platform::Lstat(photoPath);
    return File{photoPath, info->Blocks * 512, info->MtimeNs};
  }
};

TEST_F(HashPhoto, ThumbnailMadeByTheToolAndHashed) {
  auto s = Scratch::make(env::SystemHost(), 2);
  ASSERT_TRUE(s) << s.error().Message();
  Args got;
  ImageTool sips = [&](const Context&, const Args& args) -> Result<std::string> {
    got = args;
    testkit::WriteFile(args.at(7), risingPNG());
    return std::string();
  };
  File f = walked();
  // The second worker's thumbnail; the first worker's is left alone.
  auto p = hashPhoto(Context::Background(), f, *s, 1, sips);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(got, (Args{"-s", "format", "png", "-Z", "64", photoPath, "--out", s->path(1)}));
  EXPECT_EQ(testkit::ReadFile(s->path(0)), "");
  EXPECT_EQ(p->Path, photoPath);
  EXPECT_EQ(p->Bytes, f.blocks);
  EXPECT_EQ(p->mtime, f.mtime);
  EXPECT_EQ(p->Pixels, 0);
  EXPECT_EQ(p->Hash, ~uint64_t{0});
  EXPECT_EQ(p->Identity, *plan::IdentityOf(photoPath));
}

TEST_F(HashPhoto, FailuresLeaveThePhotoUnhashed) {
  auto s = Scratch::make(env::SystemHost(), 1);
  ASSERT_TRUE(s);
  // Every case runs after a good thumbnail was left in the scratch file,
  // which must not be taken for the next photo's.
  auto primed = [&] {
    testkit::WriteFile(s->path(0), risingPNG(), 0600);
    return std::string();
  };
  struct Case {
    const char* name;
    std::function<Result<std::string>(const Context&, const Args&)> fake;
    const char* want;  // the error text, "" when only its failing matters
  };
  const std::vector<Case> cases = {
      {"the tool fails",
       [](const Context&, const Args&) -> Result<std::string> { return Fail(Error::New("sips x: exit status 13")); },
       "sips x: exit status 13"},
      {"the tool writes nothing", [](const Context&, const Args&) -> Result<std::string> { return std::string(); }, ""},
      {"the tool writes no PNG",
       [](const Context&, const Args& a) -> Result<std::string> {
         testkit::WriteFile(a.at(7), "GIF89a...");
         return std::string();
       },
       ""},
      {"the photo changes meanwhile",
       [&](const Context&, const Args& a) -> Result<std::string> {
         testkit::WriteFile(photoPath, std::string(60001, 'q'));
         testkit::WriteFile(a.at(7), risingPNG());
         return std::string();
       },
       ""},
      {"a link in the thumbnail's place",
       [&](const Context&, const Args& a) -> Result<std::string> {
         testkit::WriteFile(tmp / "planted.png", risingPNG());
         ::unlink(a.at(7).c_str());
         EXPECT_EQ(::symlink((tmp / "planted.png").c_str(), a.at(7).c_str()), 0);
         return std::string();
       },
       ""},
  };
  for (const auto& c : cases) {
    primed();
    ImageTool sips = c.fake;
    auto p = hashPhoto(Context::Background(), walked(), *s, 0, sips);
    ASSERT_FALSE(p) << c.name;
    if (*c.want) {
      EXPECT_EQ(p.error().Message(), c.want) << c.name;
    }
  }
  ImageTool sips = [&](const Context&, const Args& a) -> Result<std::string> {
    testkit::WriteFile(photoPath, std::string(60002, 'r'));
    testkit::WriteFile(a.at(7), risingPNG());
    return std::string();
  };
  ::unlink(s->path(0).c_str());  // the link of the last case; made again
  auto p = hashPhoto(Context::Background(), walked(), *s, 0, sips);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), photoPath + " changed while it was read");

  // A photo gone before its turn.
  ::unlink(photoPath.c_str());
  EXPECT_FALSE(hashPhoto(Context::Background(), File{photoPath, 0, 0}, *s, 0, sips));
}

TEST_F(HashPhoto, CancelledWhileTheToolRuns) {
  auto s = Scratch::make(env::SystemHost(), 1);
  ASSERT_TRUE(s);
  Context ctx = Context::Background().WithCancel();
  ImageTool sips = [&](const Context& c, const Args&) -> Result<std::string> {
    ctx.Cancel();
    return Fail(*c.Err());
  };
  auto p = hashPhoto(ctx, walked(), *s, 0, sips);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrCanceled));
}

// A host whose TMPDIR is v ("" for unset), whatever the process's is.
env::Host withTmpdir(std::string v) {
  env::Host h = env::SystemHost();
  h.Getenv = [v](std::string_view name) { return name == "TMPDIR" ? v : env::SystemHost().Getenv(name); };
  return h;
}

TEST(Scratch, APrivateFolderRemovedWithWhatItHolds) {
  testkit::TempDir tmp;
  std::string dir;
  {
    auto s = Scratch::make(withTmpdir(tmp.path()), 1);
    ASSERT_TRUE(s) << s.error().Message();
    dir = s->dir();
    EXPECT_EQ(path::Dir(dir), tmp.path());
    EXPECT_TRUE(path::Base(dir).starts_with("kirv-similar-"));
    EXPECT_EQ(testkit::ModeOf(dir), 0700u);
    EXPECT_EQ(path::Dir(s->path(0)), dir);
    EXPECT_EQ(testkit::ModeOf(s->path(0)), 0600u);
    EXPECT_EQ(testkit::ReadFile(s->path(0)), "");

    // Emptied, or made again (0600) when something removed it.
    testkit::WriteFile(s->path(0), "old thumbnail", 0644);
    ASSERT_TRUE(s->emptyThumb(0));
    EXPECT_EQ(testkit::ReadFile(s->path(0)), "");
    ::unlink(s->path(0).c_str());
    ASSERT_TRUE(s->emptyThumb(0));
    EXPECT_EQ(testkit::ModeOf(s->path(0)), 0600u);

    // Nothing is followed: a link in its place is neither written through
    // nor read.
    testkit::WriteFile(tmp / "elsewhere", "keep me");
    ::unlink(s->path(0).c_str());
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), s->path(0).c_str()), 0);
    EXPECT_FALSE(s->emptyThumb(0));
    EXPECT_FALSE(s->openThumb(0));
    EXPECT_EQ(testkit::ReadFile(tmp / "elsewhere"), "keep me");
    testkit::WriteFile(dir + "/left by the tool", "x");
  }
  EXPECT_FALSE(testkit::Exists(dir));
  EXPECT_EQ(testkit::ReadFile(tmp / "elsewhere"), "keep me");
}

TEST(Scratch, OneThumbnailForEachWorkerInsideThePrivateFolder) {
  testkit::TempDir tmp;
  auto s = Scratch::make(withTmpdir(tmp.path()), 3);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->thumbs(), 3u);
  EXPECT_EQ(testkit::ModeOf(s->dir()), 0700u);
  std::set<std::string> names;
  for (size_t w = 0; w < 3; ++w) {
    EXPECT_EQ(path::Dir(s->path(w)), s->dir());
    EXPECT_EQ(testkit::ModeOf(s->path(w)), 0600u);
    names.insert(s->path(w));
  }
  EXPECT_EQ(names.size(), 3u);
  // Emptying or reading one worker's thumbnail leaves the others' alone.
  testkit::WriteFile(s->path(0), "worker 0", 0600);
  testkit::WriteFile(s->path(2), "worker 2", 0600);
  ASSERT_TRUE(s->emptyThumb(1));
  auto fd = s->openThumb(2);
  ASSERT_TRUE(fd);
  EXPECT_EQ(testkit::ReadFile(s->path(0)), "worker 0");
  EXPECT_EQ(testkit::ReadFile(s->path(2)), "worker 2");
}

TEST(Scratch, TemporaryFolderIsAbsolute) {
  // The run's host names the folder; the process's variable is not read.
  testkit::ScopedEnv tmpdir("TMPDIR", "/from/the/process");
  EXPECT_EQ(tempDir(withTmpdir("/some/where/")), "/some/where");
  for (std::string v : {"", "-rf", "rel/tmp"}) EXPECT_EQ(tempDir(withTmpdir(v)), "/tmp") << v;
  EXPECT_FALSE(Scratch::make(withTmpdir("/nonexistent/kirv"), 1));
}

}  // namespace
}  // namespace kirv::similar
