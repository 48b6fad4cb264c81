// kirv dupes --replace-with-clone run in-process, so the clone seam can be a
// copy: the file systems here cannot reflink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/home_fixture.hpp"
#include "fsop/lock.hpp"
#include "fsop/sandbox.hpp"
#include "platform/xattr.hpp"

namespace kirv::cli {
namespace {

// Returns false when the file cannot be opened or its file system refuses the attribute, so that a
// test can leave out its attribute checks there.
bool setAttr(const std::string& p, const std::string& name, const std::string& value) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  platform::OwnAttrs a{{{name, value}}, ""};
  // The open is tested first, so SetOwnAttrs is not called with a descriptor of -1.
  bool ok = fd >= 0 && platform::SetOwnAttrs(fd, a).has_value();
  if (fd >= 0) ::close(fd);
  return ok;
}

// A failed read comes back as an empty set, which a check on the number of attributes then
// catches.
platform::OwnAttrs attrsOf(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto a = platform::ReadOwnAttrs(fd);
  if (fd >= 0) ::close(fd);
  return a ? *a : platform::OwnAttrs{};
}

// Uses lstat, so for a symbolic link this is the link's own time. Fractions of a second are
// dropped.
time_t mtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mtime;
}

class DupesClones : public testing::Home {
 protected:
  // The file systems here cannot reflink: a clone is a copy.
  DupesClones() {
    open.host->CloneFile = fsop::testing::copyClone;
    // The command asks this before it searches; a false would end it early, as DupesWithoutClones
    // shows.
    open.host->MakesClones = [](const std::string&) -> Result<bool> { return true; };
  }
};

// Two groups that differ in size and content. In the photo group the extra is replaced by a clone;
// in the song group the extra has a second hard link and must be left alone.
TEST_F(DupesClones, PlacedClonesKeepTheirOwnFaceAndLinkedExtrasAreSkipped) {
  std::string kept = file("data/photo.jpg", std::string(5000, 'p'));
  std::string extra = file("data/sub/photo.jpg", std::string(5000, 'p'));
  std::string kept2 = file("data/song.mp3", std::string(3000, 's'));
  std::string linked = file("data/sub/song.mp3", std::string(3000, 's'));
  // The second name lies outside the searched folder. It would keep the old data on disk after a
  // replacement, so a clone would free no space.
  ASSERT_EQ(::link(linked.c_str(), at("elsewhere.mp3").c_str()), 0);
  // The mode, and below it the time, are set apart from those of the kept copy, so that a clone
  // carrying the kept file's values would be noticed.
  ASSERT_EQ(::chmod(extra.c_str(), 0640), 0);
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, extra.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // True only if both files took their attribute; otherwise the attribute checks further down are
  // skipped. The kept copy has one of its own, which must not travel to the clone.
  bool attrs = setAttr(extra, "user.tag", "Red") && setAttr(kept, "user.kept", "the kept copy's");
  // The inode numbers are noted before the run, to tell later whether a path still holds the same
  // file or a new one with equal content.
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
  // Same content under a new inode: the path was really replaced.
  EXPECT_NE(testing::inodeOf(extra), extraIno);
  struct stat st {};
  ASSERT_EQ(::lstat(extra.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(mtimeOf(extra), 1'600'000'000);
  if (attrs) {
    platform::OwnAttrs a = attrsOf(extra);
    // Exactly one attribute: the extra's own is there and the kept copy's "user.kept" is not.
    ASSERT_EQ(a.Xattrs.size(), 1u);
    EXPECT_EQ(a.Xattrs[0].first, "user.tag");
    EXPECT_EQ(a.Xattrs[0].second, "Red");
  }
  // The linked extra was not touched.
  EXPECT_EQ(testing::inodeOf(linked), linkedIno);

  testing::Outcome u = run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  // The old inode is back, so undo returned the original file itself and did not write a copy of
  // it.
  EXPECT_EQ(testing::inodeOf(extra), extraIno);
  EXPECT_EQ(testkit::ReadFile(extra), std::string(5000, 'p'));
}

TEST_F(DupesClones, TheCloneQuestion) {
  file("data/a.bin", std::string(2000, 'a'));
  file("data/b/a.bin", std::string(2000, 'a'));
  testing::Outcome r = run({"dupes", "--replace-with-clone", "--min-size", "1", at("data")}, "no\n");
  // Answering no exits with 2, and the question goes to stderr, which keeps stdout free for
  // results.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Replace 1 extra copy ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") by clones of the kept files? The originals go to quarantine. [y/N] "), std::string::npos)
      << r.err;
  EXPECT_TRUE(testkit::Exists(at("data/b/a.bin")));
}

TEST_F(DupesClones, ThePlanFileNamesTheKeptCopyToCloneFrom) {
  file("data/a.bin", std::string(2000, 'a'));
  file("data/b/a.bin", std::string(2000, 'a'));
  file("data/c/a.bin", std::string(2000, 'a'));
  testing::Outcome r =
      run({"dupes", "--json", "--replace-with-clone", "--plan", at("out.json"), "--min-size", "1", at("data")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Of three equal files one stays, which leaves two selected.
  EXPECT_EQ(r.doc()["data"]["summary"]["selected_items"], 2);
  auto p = json::Parse(testkit::ReadFile(at("out.json")));
  ASSERT_TRUE(p);
  // The count is asserted before the loop, because a loop over no items would pass without
  // checking anything.
  ASSERT_EQ((*p)["items"].size(), 2u);
  for (const json::Value& it : (*p)["items"]) {
    // The source of a clone must be the copy that stays; a path that is itself about to move could
    // not serve.
    EXPECT_EQ(it["clone_from"], it["keep_copy"]["path"]);
    EXPECT_EQ(it["selected"], true);
  }
}

// No root's volume can make clones: said once, nothing searched, asked or
// moved, and the command ends as one with nothing to do.
class DupesWithoutClones : public testing::Home {
 protected:
  DupesWithoutClones() {
    open.host->MakesClones = [](const std::string&) -> Result<bool> { return false; };
    // Both roots report the same mount point, so a note for each root would show up as a repeated
    // line.
    open.host->MountOf = [](const std::string&) -> Result<std::string> { return std::string("/Volumes/Stick"); };
  }
};

TEST_F(DupesWithoutClones, SaidOnceAndNothingToDo) {
  // The copy that stays is the oldest: made first, so that the extra is
  // the newer one whether or not the clock ticked in between.
  file("data/a.bin", std::string(2000, 'a'));
  std::string extra = file("data/b/a.bin", std::string(2000, 'a'));
  file("other/a.bin", std::string(2000, 'a'));
  const std::string note = "Kirv cannot make clones on this volume (/Volumes/Stick), so no copy was replaced.";

  testing::Outcome r = run({"dupes", "--replace-with-clone", "--yes", "--min-size", "1", at("data"), at("other")});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The whole of stdout is compared, so a second note or any report beside it would fail the test.
  EXPECT_EQ(r.out, note + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testkit::Exists(extra));

  testing::Outcome j = run({"dupes", "--json", "--replace-with-clone", "--yes", "--min-size", "1", at("data")});
  EXPECT_EQ(j.code, 0) << j.out << j.err;
  json::Value data = j.doc()["data"];
  EXPECT_EQ(data["notes"], json::Value::array({note}));
  EXPECT_EQ(data["groups"], json::Value::array());
  EXPECT_EQ(data["summary"]["selected_items"], 0);
  // No "result" key at all, since nothing was carried out; an empty result would read like a run
  // that moved nothing.
  EXPECT_FALSE(data.contains("result"));
  EXPECT_TRUE(testkit::Exists(extra));

  // Without the clone switch the same copies move as usual.
  testing::Outcome m = run({"dupes", "--yes", "--min-size", "1", at("data")});
  EXPECT_EQ(m.code, 0) << m.out << m.err;
  // This also proves that the files are duplicates the command can find, so the runs above left
  // them alone because of the volume.
  EXPECT_FALSE(testkit::Exists(extra));
}

}  // namespace
}  // namespace kirv::cli
