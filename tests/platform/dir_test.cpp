/*
 * Builds small trees in temporary folders and checks what listing a folder, opening one without
 * following links, and reading the list of attached disk images make of them. The first two tests
 * share one flow: a folder is opened to a descriptor, the descriptor is read or compared, and the
 * test itself closes it with CloseDir. The last test needs no real devices, since MountedImages
 * takes the folder to search as its argument. A test skips itself where the system or file system
 * lacks the feature.
 */
#include "platform/dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/mount.hpp"
#include "testkit/testkit.hpp"

namespace kirv::platform {
namespace {

using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

TEST(DirReader, NamesAndTypesOfAListing) {
  TempDir tmp;
  MakeDirs(tmp / "d/folder");
  WriteFile(tmp / "d/file", "x");
  std::filesystem::create_symlink("file", tmp / "d/link");
  ASSERT_EQ(::mkfifo((tmp / "d/pipe").c_str(), 0600), 0);
  auto fd = OpenDir(tmp / "d");
  ASSERT_TRUE(fd) << fd.error().Message();
  DirReader r;
  ASSERT_TRUE(r.ReadAll(*fd));
  std::map<std::string, EntryType> got;
  // Listing order is not fixed, so entries are keyed by name, each copied out of its view.
  for (size_t i = 0; i < r.Count(); i++) got[std::string(r.NameView(i))] = r.Type(i);
  ASSERT_TRUE(CloseDir(*fd));
  // Four means "." and ".." are left out. The count comes before the lookups because operator[]
  // would add a missing name.
  ASSERT_EQ(got.size(), 4u);
  // A file system may keep types out of its listings; then all are unknown.
  if (got["file"] == EntryType::kUnknown) GTEST_SKIP() << "this file system lists no types";
  EXPECT_EQ(got["folder"], EntryType::kDir);
  EXPECT_EQ(got["file"], EntryType::kRegular);
  EXPECT_EQ(got["link"], EntryType::kSymlink);
  EXPECT_EQ(got["pipe"], EntryType::kOther);
}

// A folder is opened only when no name on its way is a symbolic link.
TEST(OpenDirNoLinksTest, RefusesALinkAnywhereOnTheWay) {
  TempDir tmp;
  MakeDirs(tmp / "a/b/c");
  WriteFile(tmp / "a/file", "x");
  std::filesystem::create_symlink(tmp / "a/b", tmp / "a/linked");
  std::filesystem::create_symlink("c", tmp / "a/b/last");
  // This path holds no link of its own, so a failure here tells a missing system call apart from a
  // refusal.
  auto probe = OpenDirNoLinks(tmp / "a/b/c");
  if (!probe && probe.error().Message() == "function not implemented")
    GTEST_SKIP() << "no call opens a path without following links here";
  ASSERT_TRUE(probe) << probe.error().Message();
  struct stat opened {
  }, there{};
  ASSERT_EQ(::fstat(*probe, &opened), 0);
  ASSERT_EQ(::stat((tmp / "a/b/c").c_str(), &there), 0);
  EXPECT_EQ(opened.st_ino, there.st_ino);
  ASSERT_TRUE(CloseDir(*probe));

  // The link stands mid-path in the first case and last in the second; both must fail alike.
  const std::pair<std::string, std::string> refused[] = {
      {tmp / "a/linked/c", "too many levels of symbolic links"},
      {tmp / "a/b/last", "too many levels of symbolic links"},
      {tmp / "a/file/c", "not a directory"},
      {tmp / "a/file", "not a directory"},
      {tmp / "a/none", "no such file or directory"},
  };
  for (const auto& [p, want] : refused) {
    auto fd = OpenDirNoLinks(p);
    ASSERT_FALSE(fd) << p;
    EXPECT_EQ(fd.error().Message(), want) << p;
  }
}

TEST(MountedImages, TheBackingFilesOfAttachedLoopDevices) {
  TempDir sys;
  WriteFile(sys / "loop1/loop/backing_file", "/home/a/Downloads/b.iso\n");
  WriteFile(sys / "loop0/loop/backing_file", "/home/a/Downloads/a b.img\n");
  MakeDirs(sys / "loop2/loop");  // nothing attached
  MakeDirs(sys / "loop3");
  WriteFile(sys / "loop4/loop/backing_file", "/home/a/old.img (deleted)\n");
  WriteFile(sys / "sda/loop/backing_file", "/not/a/loop\n");
  auto got = MountedImages(sys.path());
  if (!got && got.error().Is(ErrNoImageList)) GTEST_SKIP() << "this system keeps no list";
  ASSERT_TRUE(got) << got.error().Message();
  // The trailing newline is dropped, while the inner space and " (deleted)" stay. loop1 was
  // written before loop0, yet the result is in sorted order.
  EXPECT_EQ(*got, (std::vector<std::string>{"/home/a/Downloads/a b.img", "/home/a/Downloads/b.iso",
                                            "/home/a/old.img (deleted)"}));

  // A missing folder means no images, not an error.
  auto none = MountedImages(sys / "missing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kirv::platform
