// Replacing a duplicate by a clone of its kept copy. The file systems here
// cannot reflink, so the host's CloneFile is a copy for these tests.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/xattr.hpp"
#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::cloneItemFor;
using testing::copyClone;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::Sandbox;
using testing::setMtime;
using testing::StepHook;
using testing::swapForLink;
using testkit::ReadFile;
using testkit::WriteFile;

class CloneMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    s.host->CloneFile = copyClone;
    WriteFile(s.at("keep/photo.jpg"), "same bytes", 0644);
    WriteFile(s.at("dupe/photo.jpg"), "same bytes", 0640);
    setMtime(s.at("dupe/photo.jpg"), 1'600'000'000);
    run = s.start();
  }
  std::string runFile(std::string_view name) const { return s.runFolder(run->ID()) + "/" + std::string(name); }

  Sandbox s;
  std::unique_ptr<runlog::Run> run;
};

TEST_F(CloneMoves, TheCloneTakesTheItemsPlace) {
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  ASSERT_TRUE(QuarantineAndClone(s.e, *run, it));

  EXPECT_EQ(ReadFile(runFile("0001-photo.jpg")), "same bytes");
  EXPECT_EQ(*plan::IdentityOf(runFile("0001-photo.jpg")), it.Identity);
  auto placed = plan::IdentityOf(it.Path);
  ASSERT_TRUE(placed);
  EXPECT_EQ(ReadFile(it.Path), "same bytes");
  EXPECT_EQ(placed->Mode, it.Identity.Mode);
  EXPECT_EQ(placed->MtimeNs, it.Identity.MtimeNs);
  EXPECT_NE(placed->Ino, it.Identity.Ino);
  EXPECT_FALSE(Exists(runFile("0001.clone")));

  auto evs = s.events(run->ID());
  std::vector<runlog::EventType> types;
  for (const auto& ev : evs) types.push_back(ev.Type);
  EXPECT_THAT(types, ElementsAre(runlog::kStart, runlog::kMoveBegin, runlog::kMoveDone, runlog::kCloneBegin,
                                 runlog::kCloneDone));
  ASSERT_TRUE(evs[3].Identity);
  EXPECT_EQ(*evs[3].Identity, *placed);
  EXPECT_EQ(evs[3].From, s.at("keep/photo.jpg"));
  EXPECT_EQ(evs[3].To, it.Path);
}

TEST_F(CloneMoves, PreconditionsRefuseBeforeAnythingMoves) {
  testkit::MakeDirs(s.at("dupe/folder"));
  struct Case {
    const char* name;
    std::function<void(plan::Item&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"clone_from differs", [](plan::Item& it) { it.CloneFrom = "/elsewhere"; },
       "clone_from must be the path of the kept copy"},
      {"no kept copy", [](plan::Item& it) { it.KeepCopy.reset(); }, "clone_from must be the path of the kept copy"},
      {"id with a hyphen", [](plan::Item& it) { it.ID = "00-1"; },
       "an item replaced by a clone needs an id of letters and digits, not \"00-1\""},
      {"kept copy is the item",
       [](plan::Item& it) {
         it.KeepCopy->Path = it.Path;
         it.CloneFrom = it.Path;
       },
       "is not another absolute, clean path"},
      {"relative kept copy",
       [](plan::Item& it) {
         it.KeepCopy->Path = "keep/photo.jpg";
         it.CloneFrom = "keep/photo.jpg";
       },
       "the kept copy \"keep/photo.jpg\" is not another absolute, clean path"},
      {"a folder", [this](plan::Item& it) { it.Identity = *plan::IdentityOf(s.at("dupe/folder")); },
       "only a file can be replaced by a clone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
    c.edit(it);
    auto r = QuarantineAndClone(s.e, *run, it);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRefused)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.reason));
  }
  EXPECT_EQ(ReadFile(s.at("dupe/photo.jpg")), "same bytes");
  EXPECT_TRUE(s.steps(run->ID()).empty());
}

// A plan edited by hand names a kept copy of the same size but other
// content: the item must not be replaced by a clone of it.
TEST_F(CloneMoves, DifferentContentOfTheSameSizeIsRefused) {
  WriteFile(s.at("keep/other.jpg"), "other byte", 0644);
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/other.jpg"));
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRefused));
  EXPECT_THAT(r.error().Message(), HasSubstr("its content differs from the copy that stays"));
  EXPECT_EQ(ReadFile(it.Path), "same bytes");
  EXPECT_FALSE(Exists(runFile("0001.clone")));
  EXPECT_TRUE(s.steps(run->ID()).empty());
}

// No clone can be made: the item stays where it is, and the error does not
// claim that it moved.
TEST_F(CloneMoves, ACloneThatCannotBeMadeLeavesTheItemInPlace) {
  s.host->CloneFile = [](const std::string& a, const std::string& b) -> Status {
    return Fail(Error::Newf("clonefile {} {}: operation not supported", a, b));
  };
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotCloned));
  EXPECT_THAT(r.error().Message(),
              HasSubstr("no clone of " + s.at("keep/photo.jpg") + " could be made, so it was not moved"));
  EXPECT_EQ(*plan::IdentityOf(it.Path), it.Identity);
  EXPECT_FALSE(Exists(runFile("0001-photo.jpg")));
  EXPECT_TRUE(s.steps(run->ID()).empty());
}

TEST_F(CloneMoves, AKeptCopyEditedSincePlanningStopsTheMove) {
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  setMtime(s.at("keep/photo.jpg"), 1'000);
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrChanged));
  EXPECT_EQ(ReadFile(it.Path), "same bytes");
  EXPECT_TRUE(s.steps(run->ID()).empty());
}

// The clone is made before the item moves, so an edit of the kept copy
// while the item moves cannot reach the clone: it holds what the item held.
TEST_F(CloneMoves, AKeptCopyEditedWhileTheItemMovesDoesNotReachTheClone) {
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  StepHook hook;
  hook.actions[1] = [&] {
    WriteFile(s.at("keep/photo.jpg"), "edited now", 0644);
    return Ok();
  };
  ASSERT_TRUE(QuarantineAndClone(s.e, *run, it));
  EXPECT_EQ(ReadFile(it.Path), "same bytes");
}

// Something appears at the item's path while the clone is put in place: it
// is not replaced, the clone is removed, and the item stays in quarantine.
TEST_F(CloneMoves, APathTakenMeanwhileIsNotReplaced) {
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  StepHook hook;
  hook.actions[4] = [&] {  // move_begin, rename, move_done, clone_begin
    WriteFile(it.Path, "new file");
    return Ok();
  };
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotCloned)) << r.error().Message();
  EXPECT_EQ(ReadFile(it.Path), "new file");
  EXPECT_EQ(ReadFile(runFile("0001-photo.jpg")), "same bytes");
  EXPECT_FALSE(Exists(runFile("0001.clone")));
  EXPECT_THAT(s.steps(run->ID()),
              ElementsAre(runlog::kMoveBegin, runlog::kMoveDone, runlog::kCloneBegin, runlog::kCloneFailed));
}

// The item's folder becomes a link to a folder outside the home folder
// right after the move is announced: the clone takes the item's place in
// the folder that was checked, and nothing lands outside.
TEST_F(CloneMoves, TheCloneGoesIntoTheFolderThatWasChecked) {
  WriteFile(s.tmp / "outside/other.jpg", "not mine");
  plan::Item it = cloneItemFor("0001", s.at("dupe/photo.jpg"), s.at("keep/photo.jpg"));
  StepHook hook;
  hook.actions[1] = [&] {
    swapForLink(s.at("dupe"), s.at("dupe.real"), s.tmp / "outside");
    return Ok();
  };
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(runFile("0001-photo.jpg")), "same bytes");
  EXPECT_EQ(ReadFile(s.at("dupe.real/photo.jpg")), "same bytes");
  EXPECT_FALSE(Exists(s.tmp / "outside/photo.jpg"));
}

// Stands in for clonefile, which copies the source's extended attributes
// and ACL along with its data.
Status copyCloneWithAttrs(const std::string& src, const std::string& dst) {
  KIRV_TRY(copyClone(src, dst));
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW);
  int out = ::open(dst.c_str(), O_RDONLY | O_NOFOLLOW);
  auto attrs = platform::ReadOwnAttrs(in);
  Status set = attrs ? platform::SetOwnAttrs(out, *attrs) : Status(Fail(attrs.error()));
  ::close(in);
  ::close(out);
  return set;
}

// Sets the attributes of the file at p; false when its file system has no
// extended attributes.
bool setAttrs(const std::string& p, const platform::OwnAttrs& a) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  Status s = platform::SetOwnAttrs(fd, a);
  ::close(fd);
  if (!s && s.error().Errno() == ENOTSUP) return false;
  EXPECT_TRUE(s) << s.error().Message();
  return true;
}

platform::OwnAttrs attrsOf(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto a = platform::ReadOwnAttrs(fd);
  ::close(fd);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : platform::OwnAttrs{};
}

// A POSIX access ACL as Linux stores it: the owner, one named user, the
// group, the mask and others. Elsewhere it is one more attribute.
std::string posixACL(uint32_t user, uint16_t perm) {
  std::string v("\x02\0\0\0", 4);
  auto entry = [&](uint16_t tag, uint16_t p, uint32_t id) {
    for (int i = 0; i < 2; i++) v.push_back(static_cast<char>((tag >> (8 * i)) & 0xff));
    for (int i = 0; i < 2; i++) v.push_back(static_cast<char>((p >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; i++) v.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  };
  entry(0x01, 6, 0xffffffff);
  entry(0x02, perm, user);
  entry(0x04, 4, 0xffffffff);
  entry(0x10, 4, 0xffffffff);
  entry(0x20, 0, 0xffffffff);
  return v;
}

// The clone at the item's path carries the item's own extended attributes
// and ACL, none of the kept copy's, and the item's mode and time; undo puts
// the original back as it was.
TEST_F(CloneMoves, ThePlacedCloneCarriesTheItemsOwnAttributes) {
  s.host->CloneFile = copyCloneWithAttrs;
  const std::string item = s.at("dupe/photo.jpg"), kept = s.at("keep/photo.jpg");
  platform::OwnAttrs mine{
      {{"system.posix_acl_access", posixACL(65534, 4)}, {"user.mine", "a Finder tag"}, {"user.shared", "the item's"}},
      ""};
  platform::OwnAttrs theirs{{{"system.posix_acl_access", posixACL(1234, 6)},
                             {"user.kept", "the kept copy's"},
                             {"user.shared", "the kept copy's"}},
                            ""};
  if (!setAttrs(item, mine) || !setAttrs(kept, theirs)) GTEST_SKIP() << "no extended attributes here";
  setMtime(item, 1'600'000'000);
  const platform::OwnAttrs before = attrsOf(item);
  ASSERT_EQ(before.Xattrs.size(), 3u);

  plan::Item it = cloneItemFor("0001", item, kept);
  auto r = QuarantineAndClone(s.e, *run, it);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(item), "same bytes");
  EXPECT_EQ(attrsOf(item), before);
  auto placed = plan::IdentityOf(item);
  ASSERT_TRUE(placed);
  EXPECT_NE(placed->Ino, it.Identity.Ino);
  EXPECT_EQ(placed->Mode, it.Identity.Mode);
  EXPECT_EQ(placed->MtimeNs, it.Identity.MtimeNs);
  EXPECT_EQ(attrsOf(kept).Xattrs.size(), 3u);

  ASSERT_TRUE(run->Close(SystemNow(), true));
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(*plan::IdentityOf(item), it.Identity);
  EXPECT_EQ(attrsOf(item), before);
}

// An item with other hard links, or of another user, is refused under the
// lock even when the plan asks for it: nothing moves.
TEST_F(CloneMoves, AnItemWithOtherLinksOrAnotherOwnerIsRefused) {
  const std::string item = s.at("dupe/photo.jpg");
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::function<void()> undo;
    std::string why;
  };
  const Case cases[] = {
      {"another hard link", [&] { return ::link(item.c_str(), s.at("dupe/other-name").c_str()) == 0; },
       [&] { ::unlink(s.at("dupe/other-name").c_str()); },
       item + ": it has other hard links, so a clone in its place would free nothing"},
      {"another owner", [&] { return ::geteuid() == 0 && ::chown(item.c_str(), 65534, 65534) == 0; },
       [&] { (void)::chown(item.c_str(), 0, 0); },
       item + ": it belongs to another user, and a clone in its place would be yours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) continue;  // giving a file away needs the superuser
    plan::Item it = cloneItemFor("0001", item, s.at("keep/photo.jpg"));
    auto r = QuarantineAndClone(s.e, *run, it);
    c.undo();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRefused)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.why));
    EXPECT_EQ(ReadFile(item), "same bytes");
    EXPECT_FALSE(Exists(runFile("0001.clone")));
    EXPECT_TRUE(s.steps(run->ID()).empty());
  }
}

// setModeAndMtime gives the clone the item's mode bits and time without
// following a link.
TEST(SetModeAndMtime, SetsModeAndTime) {
  testkit::TempDir tmp;
  WriteFile(tmp / "f", "x", 0600);
  plan::Identity want = *plan::IdentityOf(tmp / "f");
  want.Mode = S_IFREG | 04751;
  want.MtimeNs = 1'234'567'890'123'456'789;
  auto got = setModeAndMtime(Place{AT_FDCWD, tmp / "f", tmp / "f"}, want);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Mode, want.Mode);
  EXPECT_EQ(got->MtimeNs, want.MtimeNs);
  EXPECT_EQ(ModeOf(tmp / "f"), 04751u);
}

}  // namespace
}  // namespace kirv::fsop
