// kirv dupes --replace-with-clone run in-process, so the clone seam can be a
// copy: the file systems here cannot reflink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/home_fixture.hpp"
#include "fsop/lock.hpp"
#include "fsop/sandbox.hpp"
#include "platform/xattr.hpp"

namespace kirv::cli {
namespace {

bool setAttr(const std::string& p, const std::string& name, const std::string& value) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  platform::OwnAttrs a{{{name, value}}, ""};
  bool ok = fd >= 0 && platform::SetOwnAttrs(fd, a).has_value();
  if (fd >= 0) ::close(fd);
  return ok;
}

platform::OwnAttrs attrsOf(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto a = platform::ReadOwnAttrs(fd);
  if (fd >= 0) ::close(fd);
  return a ? *a : platform::OwnAttrs{};
}

time_t mtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mtime;
}

class DupesClones : public testing::Home {
 protected:
  // The file systems here cannot reflink: a clone is a copy.
  DupesClones() { open.host->CloneFile = fsop::testing::copyClone; }
};

TEST_F(DupesClones, PlacedClonesKeepTheirOwnFaceAndLinkedExtrasAreSkipped) {
  std::string kept = file("data/photo.jpg", std::string(5000, 'p'));
  std::string extra = file("data/sub/photo.jpg", std::string(5000, 'p'));
  std::string kept2 = file("data/song.mp3", std::string(3000, 's'));
  std::string linked = file("data/sub/song.mp3", std::string(3000, 's'));
  ASSERT_EQ(::link(linked.c_str(), at("elsewhere.mp3").c_str()), 0);
  ASSERT_EQ(::chmod(extra.c_str(), 0640), 0);
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, extra.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  bool attrs = setAttr(extra, "user.tag", "Red") && setAttr(kept, "user.kept", "the kept copy's");
  ino_t extraIno = testing::inodeOf(extra), linkedIno = testing::inodeOf(linked);

  testing::Outcome r =
      run({"dupes", "--replace-with-clone", "--yes", "--min-size", "1", "--keep", "shortest-path", at("data")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  clone ~/data/sub/photo.jpg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Not touched"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("~/data/sub/song.mp3 (it has other hard links, so a clone in its place would free nothing)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Clones placed (1)\n  ~/data/sub/photo.jpg (clone of ~/data/photo.jpg)\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Clones not placed"), std::string::npos) << r.out;

  // The clone stands where the extra was, with the extra's mode, time and
  // own attributes.
  EXPECT_EQ(testkit::ReadFile(extra), std::string(5000, 'p'));
  EXPECT_NE(testing::inodeOf(extra), extraIno);
  struct stat st {};
  ASSERT_EQ(::lstat(extra.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(mtimeOf(extra), 1'600'000'000);
  if (attrs) {
    platform::OwnAttrs a = attrsOf(extra);
    ASSERT_EQ(a.Xattrs.size(), 1u);
    EXPECT_EQ(a.Xattrs[0].first, "user.tag");
    EXPECT_EQ(a.Xattrs[0].second, "Red");
  }
  // The linked extra was not touched.
  EXPECT_EQ(testing::inodeOf(linked), linkedIno);

  testing::Outcome u = run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_EQ(testing::inodeOf(extra), extraIno);
  EXPECT_EQ(testkit::ReadFile(extra), std::string(5000, 'p'));
}

TEST_F(DupesClones, TheCloneQuestion) {
  file("data/a.bin", std::string(2000, 'a'));
  file("data/b/a.bin", std::string(2000, 'a'));
  testing::Outcome r = run({"dupes", "--replace-with-clone", "--min-size", "1", at("data")}, "no\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Replace 1 extra copy ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") by clones of the kept files? The originals go to quarantine. [y/N] "), std::string::npos)
      << r.err;
  EXPECT_TRUE(testkit::Exists(at("data/b/a.bin")));
}

}  // namespace
}  // namespace kirv::cli
