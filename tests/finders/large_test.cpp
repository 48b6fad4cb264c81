/*
 * Checks Large, the search for big files neither changed nor opened for a given time, on small
 * files in a temporary home. A test of LargeTest puts files in place with Put, adjusts opts and
 * compares the paths that come back. Age counts from the later of the two file times, and size is
 * the space allocated on disk. The later tests cover where the search may go: folders it passes
 * over, roots it refuses, links and relative roots.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

constexpr Duration oneDay = 24h;

// A home folder with files of chosen sizes and times, searched with small
// sizes so that the test writes little.
class LargeTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so tmp exists before home and home
  // before e. Now is taken once, and file times and the search both count from it, so a test can
  // hit the age limit to the nanosecond.
  LargeTest() : home(tmp / "home"), e(env::New(home)) {
    MakeDirs(home);
    opts.MinSize = 100'000;
    opts.OlderThan = 90 * oneDay;
    opts.Type = "any";
    opts.Now = SystemNow();
  }

  // A file of n bytes last modified and accessed `ago` before Now.
  std::string Put(const std::string& rel, size_t n, Duration ago) { return Put(rel, n, ago, ago); }
  std::string Put(const std::string& rel, size_t n, Duration modifiedAgo, Duration accessedAgo) {
    const std::string p = home + "/" + rel;
    WriteFile(p, std::string(n, 'x'));
    SetTimes(p, modifiedAgo, accessedAgo);
    return p;
  }
  void SetTimes(const std::string& p, Duration modifiedAgo, Duration accessedAgo) {
    SetAges(p, opts.Now, modifiedAgo, accessedAgo);
  }

  // A failed search is recorded as a test failure and gives an empty list, so a test that expects
  // an empty list cannot hide an error.
  std::vector<std::string> Paths(const std::vector<std::string>& roots) {
    auto got = Large(Context::Background(), e, roots, opts);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    if (got)
      for (const auto& f : got->Files) out.push_back(f.Item.Path);
    return out;
  }
  std::vector<std::string> Paths() { return Paths({home}); }

  TempDir tmp;
  std::string home;
  env::Env e;
  LargeOptions opts;
};

TEST_F(LargeTest, UnusedForLongEnough) {
  const std::string old = Put("Movies/old.mp4", 300'000, 100 * oneDay);
  Put("Movies/recent.mp4", 300'000, 89 * oneDay);
  // Changed long ago but read ten days ago: in use.
  Put("Movies/read.mp4", 300'000, 200 * oneDay, 10 * oneDay);
  EXPECT_EQ(Paths(), std::vector<std::string>{old});

  opts.OlderThan = *ParseAge("1y");
  EXPECT_EQ(Paths(), std::vector<std::string>{});
}

TEST_F(LargeTest, ExactlyTheAgeQualifies) {
  const std::string edge = Put("edge.iso", 300'000, 90 * oneDay);
  EXPECT_EQ(Paths(), std::vector<std::string>{edge});
  // The access time stays at exactly 90 days while the modification moves one nanosecond later.
  // The later of the two decides, so the file is now just too young.
  SetTimes(edge, 90 * oneDay - 1ns, 90 * oneDay);
  EXPECT_EQ(Paths(), std::vector<std::string>{});
}

TEST_F(LargeTest, TheFileAndItsItem) {
  const std::string p = Put("Downloads/Backup.TAR.GZ", 300'000, 200 * oneDay, 120 * oneDay);
  auto got = Large(Context::Background(), e, {home}, opts);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 1u);
  const File& f = got->Files[0];
  // Changed 200 days ago and opened 120 days ago: the later of the two is the last use.
  EXPECT_EQ(f.Used, opts.Now - 120 * oneDay);
  EXPECT_EQ(f.Type, "gz");
  EXPECT_EQ(f.Item.Source, "large");
  EXPECT_EQ(f.Item.Path, p);
  EXPECT_EQ(f.Item.Risk.Text(), "risky");
  EXPECT_FALSE(f.Item.Regenerates);
  EXPECT_EQ(f.Item.Action.Text(), "quarantine");
  EXPECT_EQ(f.Item.Bytes, allocated(*platform::Lstat(p)));
  EXPECT_EQ(f.Item.Explain, "Not opened or changed since " + day(opts.Now - 120 * oneDay) +
                                ". Only you can tell whether you still need it.");
  EXPECT_EQ(f.Item.Identity, *plan::IdentityOf(p));
  EXPECT_FALSE(f.Item.Selected);
}

TEST_F(LargeTest, AllocatedSizeAgainstTheMinimum) {
  const std::string big = Put("big.bin", 400'000, 100 * oneDay);
  opts.MinSize = 500'000;
  EXPECT_EQ(Paths(), std::vector<std::string>{});
  opts.MinSize = 300'000;
  EXPECT_EQ(Paths(), std::vector<std::string>{big});

  // Ten megabytes long, almost nothing on disk.
  const std::string sparse = home + "/sparse.img";
  WriteFile(sparse, "x");
  // This grows the length without writing data. The times are set afterwards because a resize
  // changes the modification time.
  fs::resize_file(sparse, 10'000'000);
  SetTimes(sparse, 100 * oneDay, 100 * oneDay);
  // Where the file system fills the hole with real blocks, the file does take up the minimum and
  // would be found, so the last check is skipped.
  if (platform::Lstat(sparse)->Blocks * 512 >= 1'000'000) GTEST_SKIP() << "this file system allocates sparse files";
  opts.MinSize = 1'000'000;
  EXPECT_EQ(Paths(), std::vector<std::string>{});
}

TEST_F(LargeTest, LargestFirstEqualSizesInPathOrder) {
  const std::string b = Put("b.mov", 200'000, 100 * oneDay);
  const std::string a = Put("a.mov", 200'000, 100 * oneDay);
  const std::string big = Put("z/big.mov", 600'000, 100 * oneDay);
  const std::string c = Put("c.mov", 200'000, 100 * oneDay);
  EXPECT_EQ(Paths(), (std::vector<std::string>{big, a, b, c}));
}

// The last extension decides, whatever its case: gz makes backup.tar.gz an archive and QCOW2 is a
// disk image. The file without an extension comes up only under "any".
TEST_F(LargeTest, TypesFilterByExtension) {
  const std::string archive = Put("Downloads/backup.tar.gz", 300'000, 100 * oneDay);
  const std::string movie = Put("Movies/movie.mp4", 300'000, 100 * oneDay);
  const std::string image = Put("Downloads/Disk.QCOW2", 300'000, 100 * oneDay);
  Put("Downloads/noextension", 300'000, 100 * oneDay);
  opts.Type = "archive";
  EXPECT_EQ(Paths(), std::vector<std::string>{archive});
  opts.Type = "video";
  EXPECT_EQ(Paths(), std::vector<std::string>{movie});
  opts.Type = "disk-image";
  EXPECT_EQ(Paths(), std::vector<std::string>{image});
  opts.Type = "any";
  EXPECT_EQ(Paths().size(), 4u);

  // An unknown type is an error and not an empty result. Type names, unlike extensions, must match
  // in case.
  opts.Type = "pictures";
  auto got = Large(Context::Background(), e, {home}, opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(unknown type "pictures": use video, archive, disk-image or any)");
  for (const char* t : {"any", "video", "archive", "disk-image"}) EXPECT_TRUE(ValidLargeType(t)) << t;
  for (const char* t : {"pictures", "", "Video", "ANY"}) EXPECT_FALSE(ValidLargeType(t)) << t;
}

TEST_F(LargeTest, NeverInsideBundlesLibrariesRepositoriesLibraryOrState) {
  Put("Pictures/Photos Library.photoslibrary/originals/a.heic", 300'000, 100 * oneDay);
  Put("Applications/Big.app/Contents/Resources/data", 300'000, 100 * oneDay);
  Put("code/project/.git/objects/pack/p.pack", 300'000, 100 * oneDay);
  Put("Library/Caches/blob", 300'000, 100 * oneDay);
  Put(".kirv/quarantine/run/old", 300'000, 100 * oneDay);
  const std::string lib = Put("Documents/Library/kept.pdf", 300'000, 100 * oneDay);  // not the Library folder
  // A repository is closed only at its .git folder, so a file beside that folder is still found.
  const std::string code = Put("code/project/data.bin", 300'000, 100 * oneDay);
  EXPECT_EQ(Paths(), (std::vector<std::string>{lib, code}));  // equal sizes: "D" before "c"
}

TEST_F(LargeTest, ARootInsideAKeptOutFolderIsRefused) {
  MakeDirs(home + "/Library/Caches");
  MakeDirs(home + "/.kirv");
  MakeDirs(home + "/Applications/X.app/Contents");
  struct {
    std::string root, folder;
  } cases[] = {
      {home + "/Library/Caches", home + "/Library"},
      {home + "/Library", home + "/Library"},
      {home + "/.kirv", home + "/.kirv"},
      {home + "/Applications/X.app/Contents", home + "/Applications/X.app"},
  };
  for (const auto& c : cases) {
    // One refused root fails the whole call, although the root before it is allowed. The message
    // names the kept-out folder and not the root given: X.app for X.app/Contents.
    auto got = Large(Context::Background(), e, {home + "/Documents", c.root}, opts);
    ASSERT_FALSE(got) << c.root;
    EXPECT_EQ(got.error().Message(), "kirv large does not look inside " + c.folder);
  }
}

TEST_F(LargeTest, ALinkOnTheWayIntoTheLibraryFolderIsRefusedToo) {
  Put("Library/Caches/blob", 300'000, 100 * oneDay);
  fs::create_symlink(home + "/Library", home + "/lib");
  // Nothing in this root's text says Library, so comparing names is not enough: the link has to be
  // resolved. The message then names the real folder.
  auto got = Large(Context::Background(), e, {home + "/lib/Caches"}, opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "kirv large does not look inside " + home + "/Library");
}

TEST_F(LargeTest, LinksAndMissingRootsGiveNothing) {
  Put("Movies/old.mp4", 300'000, 100 * oneDay);
  fs::create_symlink(home + "/Movies", home + "/movies-link");
  fs::create_symlink(home + "/Movies/old.mp4", home + "/Desktop-link.mp4");
  // A root that is itself a link gives nothing, whether it leads to a folder or to a file, and a
  // missing root is no error.
  EXPECT_EQ(Paths({home + "/movies-link"}), std::vector<std::string>{});
  EXPECT_EQ(Paths({home + "/Desktop-link.mp4"}), std::vector<std::string>{});
  EXPECT_EQ(Paths({home + "/nowhere"}), std::vector<std::string>{});
  // A link inside a searched folder is passed over; the file counts once.
  EXPECT_EQ(Paths(), std::vector<std::string>{home + "/Movies/old.mp4"});
}

TEST_F(LargeTest, SeveralRootsAndARelativeOne) {
  const std::string a = Put("A/a.bin", 300'000, 100 * oneDay);
  const std::string b = Put("B/b.bin", 400'000, 100 * oneDay);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(home.c_str()), 0);
  auto got = Large(Context::Background(), e, {"A", home + "/B"}, opts);
  // The old working directory comes back before the results are checked, since a failed ASSERT
  // returns at once and would leave later tests in the temporary folder.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 2u);
  // The larger file comes first although its root was given second: the roots share one order by
  // size.
  EXPECT_EQ(got->Files[0].Item.Path, b);
  EXPECT_EQ(got->Files[1].Item.Path, a);  // made absolute
}

TEST_F(LargeTest, ACancelledSearchIsTheCancellation) {
  Put("old.mp4", 300'000, 100 * oneDay);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto got = Large(ctx, e, {home}, opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace kirv::finders
