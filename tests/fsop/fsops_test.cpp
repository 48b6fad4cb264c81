// The platform calls under the quarantine: renames that never replace, and
// folder and mode changes that never follow a link.
#include "platform/fsops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dir.hpp"
#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::Exists;
using testing::ModeOf;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// A plain rename would replace a file, and an empty folder with a folder.
// Both ends are names inside open folders (or paths, with AT_FDCWD).
TEST(RenameExcl, NeverReplacesAnything) {
  TempDir tmp;
  WriteFile(tmp / "a", "a");
  WriteFile(tmp / "b", "b");
  MakeDirs(tmp / "dir/inside");
  MakeDirs(tmp / "empty");

  // Checking the error alone would not be enough: the content of b shows that the refused call
  // left the target untouched.
  auto r = platform::RenameExclAt(AT_FDCWD, tmp / "a", AT_FDCWD, tmp / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EEXIST);
  EXPECT_EQ(ReadFile(tmp / "b"), "b");
  // The target has to be empty: rename(2) already refuses a folder that holds something, so only
  // an empty one tells the exclusive call from a plain one.
  r = platform::RenameExclAt(AT_FDCWD, tmp / "dir", AT_FDCWD, tmp / "empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EEXIST);
  EXPECT_TRUE(Exists(tmp / "dir/inside"));

  auto top = platform::OpenDir(tmp.path());
  ASSERT_TRUE(top);
  OwnedFd topFd(*top);
  auto folder = platform::OpenDir(tmp / "empty");
  ASSERT_TRUE(folder);
  OwnedFd owned(*folder);
  // Each name is looked up in the folder open before it, so "a" is tmp/a and "x" is tmp/empty/x.
  // From here on x is taken, which the two refusals below rely on.
  r = platform::RenameExclAt(*top, "a", *folder, "x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(tmp / "empty/x"), "a");
  EXPECT_FALSE(platform::RenameExclAt(*top, "b", *folder, "x"));
  EXPECT_EQ(ReadFile(tmp / "empty/x"), "a");

  // Each Place carries the full path beside the descriptor and bare name, and the message must
  // show those paths, as "b" and "x" alone would not tell where the files lie.
  auto text = renameExcl(Place{*top, "b", tmp / "b"}, Place{*folder, "x", tmp / "empty/x"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "rename " + (tmp / "b") + " " + (tmp / "empty/x") + ": file exists");
}

TEST(RenameExcl, NeverCrossesDevices) {
  struct stat shm, t;
  TempDir tmp;
  // The order matters: the st_dev fields are compared only once both stat calls have filled them
  // in.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &t) != 0 || shm.st_dev == t.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs a writable /dev/shm on its own file system";
  WriteFile(tmp / "a", "a");
  const std::string there = "/dev/shm/kirv-rename-" + std::to_string(::getpid());
  auto r = platform::RenameExclAt(AT_FDCWD, tmp / "a", AT_FDCWD, there);
  ASSERT_FALSE(r);
  // EXDEV with the source intact and nothing at the target shows that there is no fallback to
  // copying.
  EXPECT_EQ(r.error().Errno(), EXDEV);
  EXPECT_FALSE(Exists(there));
  EXPECT_EQ(ReadFile(tmp / "a"), "a");
}

TEST(MakeDirAt, RefusesALinkInPlaceOfTheFolder) {
  TempDir tmp;
  MakeDirs(tmp / "base");
  MakeDirs(tmp / "elsewhere");
  // The link leads to a real folder, so an open that followed it would succeed and hand back
  // elsewhere instead of failing.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "base/sub").c_str()), 0);
  auto base = platform::OpenDir(tmp / "base");
  ASSERT_TRUE(base);
  OwnedFd owned(*base);
  EXPECT_FALSE(platform::MakeDirAt(*base, "sub", 0700));
  auto made = platform::MakeDirAt(*base, "new", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  OwnedFd madeFd(*made);
  EXPECT_EQ(ModeOf(tmp / "base/new"), 0700u);
  auto again = platform::MakeDirAt(*base, "new", 0700);  // there already: opened
  ASSERT_TRUE(again);
  OwnedFd againFd(*again);
}

TEST(ChmodNoFollow, NeverChangesWhatALinkPointsTo) {
  TempDir tmp;
  WriteFile(tmp / "target", "t", 0644);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  auto dir = platform::OpenDir(tmp.path());
  ASSERT_TRUE(dir);
  OwnedFd owned(*dir);
  (void)platform::ChmodNoFollowAt(*dir, "link", 0600);  // macOS changes the link's own mode; Linux refuses
  // Had the link been followed, this would read 0600.
  EXPECT_EQ(ModeOf(tmp / "target"), 0644u);
  ASSERT_TRUE(platform::SetTimesNoFollowAt(*dir, "link", 5'000'000'000, 7'000'000'000));
  // The last argument is the modification time in nanoseconds, here 7 seconds after the epoch,
  // which the freshly written target cannot have by chance.
  EXPECT_EQ(platform::Lstat(tmp / "link")->MtimeNs, 7'000'000'000);
  EXPECT_NE(platform::Lstat(tmp / "target")->MtimeNs, 7'000'000'000);
}

}  // namespace
}  // namespace kirv::fsop
