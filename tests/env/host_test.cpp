// The mount-point and clone functions of the real machine's host, through
// which the quarantine reaches the system.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "env/env.hpp"
#include "platform/mount.hpp"
#include "testkit/testkit.hpp"

namespace kirv::env {
namespace {

using testkit::Exists;
using testkit::TempDir;

TEST(Mounts, MountPointsAgreeWithTheDeviceTest) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "sub");
  auto root = SystemHost().MountOf("/");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, "/");
  auto rootIs = SystemHost().IsMountPoint("/");
  ASSERT_TRUE(rootIs) << rootIs.error().Message();
  EXPECT_TRUE(*rootIs) << "the root of everything is mounted";

  // Whatever file system the temporary folder is on, its mount point is
  // one by the device test too, and is its own mount point.
  auto m = SystemHost().MountOf(tmp / "sub");
  ASSERT_TRUE(m) << m.error().Message();
  auto is = SystemHost().IsMountPoint(*m);
  ASSERT_TRUE(is) << is.error().Message();
  EXPECT_TRUE(*is) << *m;
  auto again = SystemHost().MountOf(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);

  auto sub = SystemHost().IsMountPoint(tmp / "sub");
  ASSERT_TRUE(sub);
  EXPECT_FALSE(*sub);

  // Where a proc file system is mounted, a path inside it has it as its
  // mount point, also through a symbolic link.
  if (auto proc = SystemHost().IsMountPoint("/proc"); proc && *proc && Exists("/proc/self/status")) {
    auto pm = SystemHost().MountOf("/proc/self/status");
    ASSERT_TRUE(pm) << pm.error().Message();
    EXPECT_EQ(*pm, "/proc");
  }
}

TEST(Mounts, Failures) {
  TempDir tmp;
  testkit::WriteFile(tmp / "file", "x");

  auto gone = SystemHost().IsMountPoint(tmp / "missing");
  ASSERT_TRUE(gone) << "a folder that does not exist is no error";
  EXPECT_FALSE(*gone);

  auto bad = SystemHost().IsMountPoint(tmp / "file/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "lstat " + tmp / "file/x" + ": not a directory");

  auto m = SystemHost().MountOf(tmp / "missing");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "statfs " + tmp / "missing" + ": no such file or directory");
}

TEST(Clones, OnlyARegularFileAndNeverReplaces) {
  TempDir tmp;
  testkit::WriteFile(tmp / "target", "data", 0640);
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  testkit::MakeDirs(tmp / "folder/inside");
  testkit::WriteFile(tmp / "folder/inside/f", "x");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);

  // A link is neither followed nor copied, a folder is not copied whole,
  // and a pipe does not hold the clone up: only regular files clone.
  for (const char* src : {"link", "folder", "pipe"}) {
    Status s = SystemHost().CloneFile(tmp / src, tmp / (std::string(src) + "2"));
    ASSERT_FALSE(s) << src;
    EXPECT_EQ(s.error().Message(),
              "clonefile " + tmp / src + " " + tmp / (std::string(src) + "2") + ": not a regular file");
    EXPECT_TRUE(s.error().Is(platform::ErrNotRegular)) << src;
    EXPECT_FALSE(Exists(tmp / (std::string(src) + "2"))) << src;
  }

  Status taken = SystemHost().CloneFile(tmp / "target", tmp / "link");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "clonefile " + tmp / "target" + " " + tmp / "link" + ": file exists");

  // Regular files clone where the file system can share blocks; elsewhere
  // the failure leaves nothing behind.
  Status s = SystemHost().CloneFile(tmp / "target", tmp / "copy");
  if (s) {
    EXPECT_EQ(testkit::ReadFile(tmp / "copy"), "data");
    struct stat st;
    ASSERT_EQ(::lstat((tmp / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  } else {
    EXPECT_TRUE(s.error().Message().starts_with("clonefile " + tmp / "target" + " " + tmp / "copy" + ": "));
    EXPECT_FALSE(Exists(tmp / "copy"));
  }
}

}  // namespace
}  // namespace kirv::env
