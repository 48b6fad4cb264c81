// Moving plan items into quarantine: exclusive renames, identities compared
// before and after, and the journal around every step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fsops.hpp"
#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::itemFor;
using testing::ModeOf;
using testing::Sandbox;
using testing::setMtime;
using testing::StepHook;
using testing::swapForLink;
using testing::VolumeSandbox;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

TEST(Quarantine, MovesTheItemAndJournalsBothSides) {
  Sandbox s;
  WriteFile(s.at("Library/Caches/app/blob"), "cache");
  auto run = s.start();
  plan::Item it = itemFor("0001", s.at("Library/Caches"), 12345);
  ASSERT_TRUE(Quarantine(s.e, *run, it));

  const std::string target = s.runFolder(run->ID()) + "/0001-Caches";
  EXPECT_FALSE(Exists(it.Path));
  EXPECT_EQ(ReadFile(target + "/app/blob"), "cache");
  EXPECT_EQ(*plan::IdentityOf(target), it.Identity);
  EXPECT_EQ(ModeOf(s.runFolder(run->ID())), 0700u);
  EXPECT_EQ(ModeOf(s.e.QuarantineDir()), 0700u);

  auto evs = s.events(run->ID());
  ASSERT_EQ(evs.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(evs[i].Item, "0001");
    EXPECT_EQ(evs[i].From, it.Path);
    EXPECT_EQ(evs[i].To, target);
    EXPECT_EQ(evs[i].Bytes, 12345);
  }
  EXPECT_EQ(evs[1].Type, runlog::kMoveBegin);
  EXPECT_EQ(evs[2].Type, runlog::kMoveDone);
}

TEST(Quarantine, EntryNames) {
  Sandbox s;
  const std::string longName(251, 'n');
  WriteFile(s.at(longName), "x");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0007", s.at(longName))));
  EXPECT_TRUE(Exists(s.runFolder(run->ID()) + "/0007"));
  plan::Item it;
  it.ID = "0001";
  it.Path = "/x/Caches";
  EXPECT_EQ(entryName(it), "0001-Caches");
}

// A link moves as the link; where it points is not touched.
TEST(Quarantine, LinkMovesAsALink) {
  Sandbox s;
  WriteFile(s.at("target/file"), "t");
  ASSERT_EQ(::symlink(s.at("target").c_str(), s.at("link").c_str()), 0);
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("link"))));
  auto moved = platform::Lstat(s.runFolder(run->ID()) + "/0001-link");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->IsSymlink());
  EXPECT_EQ(ReadFile(s.at("target/file")), "t");
}

// Refusals before anything moves leave the item and the journal alone.
TEST(Quarantine, NothingMovesWhenTheItemIsNotThePlannedOne) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b"), "b");
  WriteFile(s.at("dir/c"), "c");
  auto run = s.start();

  plan::Item changed = itemFor("0001", s.at("a"));
  setMtime(s.at("a"), 1'000'000);
  auto r = Quarantine(s.e, *run, changed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrChanged)) << r.error().Message();

  plan::Item vanished = itemFor("0002", s.at("b"));
  ASSERT_EQ(::unlink(s.at("b").c_str()), 0);
  r = Quarantine(s.e, *run, vanished);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrGone));
  EXPECT_EQ(r.error().Message(), std::string(ErrGone.Text) + ": " + s.at("b"));

  plan::Item folderGone = itemFor("0003", s.at("dir/c"));
  std::filesystem::remove_all(s.at("dir"));
  r = Quarantine(s.e, *run, folderGone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrGone));

  for (const char* bad : {"", "a/b"}) {
    plan::Item it = itemFor("0004", s.at("a"));
    it.ID = bad;
    r = Quarantine(s.e, *run, it);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRefused));
    EXPECT_THAT(r.error().Message(), HasSubstr("bad item id"));
  }
  EXPECT_TRUE(Exists(s.at("a")));
  EXPECT_TRUE(s.steps(run->ID()).empty());
}

TEST(Quarantine, AnItemIDUsedTwiceMovesNothingTheSecondTime) {
  Sandbox s;
  WriteFile(s.at("one/Caches"), "1");
  WriteFile(s.at("two/Caches"), "2");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("one/Caches"))));
  auto r = Quarantine(s.e, *run, itemFor("0001", s.at("two/Caches")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("quarantine {}: {} already exists (item id used twice?)",
                                             s.at("two/Caches"), s.runFolder(run->ID()) + "/0001-Caches"));
  EXPECT_EQ(ReadFile(s.at("two/Caches")), "2");
  EXPECT_THAT(s.steps(run->ID()), ElementsAre(runlog::kMoveBegin, runlog::kMoveDone));
}

// Something else takes the item's place between the check and the rename:
// what moved is not the item, so it goes back.
TEST(Quarantine, ReplacedDuringTheMoveGoesBack) {
  Sandbox s;
  WriteFile(s.at("item"), "mine");
  auto run = s.start();
  plan::Item it = itemFor("0001", s.at("item"));
  StepHook hook;
  hook.actions[1] = [&] {  // after move_begin, before the rename
    EXPECT_EQ(::rename(s.at("item").c_str(), s.at("aside").c_str()), 0);
    WriteFile(s.at("item"), "someone else's");
    return Ok();
  };
  auto r = Quarantine(s.e, *run, it);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrChanged)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr(s.at("item") + " was replaced while moving; put back"));
  EXPECT_EQ(ReadFile(s.at("item")), "someone else's");
  EXPECT_FALSE(Exists(s.runFolder(run->ID()) + "/0001-item"));
  auto evs = s.events(run->ID());
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Type, runlog::kMoveFailed);
  EXPECT_EQ(evs[2].Reason, "replaced while moving; put back");
}

// The item's folder becomes a link to a folder outside the home folder,
// holding a file of the item's name, right after the move is announced:
// the rename acts in the folder that was checked, and the file outside is
// never touched.
TEST(Quarantine, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  Sandbox s;
  WriteFile(s.at("Junk/f"), "mine");
  WriteFile(s.tmp / "outside/f", "not mine");
  const int64_t outsideChanged = platform::Lstat(s.tmp / "outside/f")->CtimeNs;
  auto run = s.start();
  StepHook hook;
  hook.actions[1] = [&] {
    swapForLink(s.at("Junk"), s.at("Junk.real"), s.tmp / "outside");
    return Ok();
  };
  auto r = Quarantine(s.e, *run, itemFor("0001", s.at("Junk/f")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(s.runFolder(run->ID()) + "/0001-f"), "mine");
  EXPECT_EQ(ReadFile(s.tmp / "outside/f"), "not mine");
  EXPECT_EQ(platform::Lstat(s.tmp / "outside/f")->CtimeNs, outsideChanged);
  EXPECT_THAT(s.steps(run->ID()), ElementsAre(runlog::kMoveBegin, runlog::kMoveDone));
}

// The swapped-in file cannot go back either: it stays in quarantine, the
// journal shows only move_begin, and restore brings it back.
TEST(Quarantine, StrandedWhenPuttingBackFails) {
  Sandbox s;
  WriteFile(s.at("item"), "mine");
  auto run = s.start();
  plan::Item it = itemFor("0001", s.at("item"));
  {
    StepHook hook;
    hook.actions[1] = [&] {
      EXPECT_EQ(::rename(s.at("item").c_str(), s.at("aside").c_str()), 0);
      WriteFile(s.at("item"), "swapped in");
      return Ok();
    };
    hook.actions[2] = [&] {  // after the rename: the place is taken again
      WriteFile(s.at("item"), "and again");
      return Ok();
    };
    auto r = Quarantine(s.e, *run, it);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrStranded)) << r.error().Message();
    EXPECT_THAT(r.error().Message(),
                HasSubstr(fmt::format("{} is now {} in run {} (putting it back failed: ", s.at("item"),
                                      s.runFolder(run->ID()) + "/0001-item", run->ID())));
  }
  EXPECT_THAT(s.steps(run->ID()), ElementsAre(runlog::kMoveBegin));
  ASSERT_TRUE(run->Close(SystemNow(), true));

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_TRUE(res.Items[0].Conflict);
  EXPECT_EQ(ReadFile(res.Items[0].To), "swapped in");
  EXPECT_EQ(ReadFile(s.at("item")), "and again");
}

// A rename between devices fails; nothing is ever copied across.
TEST(Quarantine, NeverCrossesDevices) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  WriteFile(v.at("item"), "i");
  auto run = v.start();
  // The volume names a mount point on the state folder's device.
  const std::string wrongMount = v.state.path();
  v.host->MountOf = [&](const std::string&) -> Result<std::string> { return wrongMount; };
  auto r = Quarantine(v.e, *run, itemFor("0001", v.at("item")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EXDEV) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("quarantine " + v.at("item") + ": rename " + v.at("item") + " "));
  EXPECT_EQ(ReadFile(v.at("item")), "i");
  EXPECT_THAT(v.steps(run->ID()), ElementsAre(runlog::kMoveBegin, runlog::kMoveFailed));
}

// A volume that cannot rename exclusively (FAT, exFAT, NTFS, SMB) keeps
// its items: nothing is journaled or moved, and a capability that cannot be
// read refuses the move too. There is never a fallback to a plain rename.
TEST(Quarantine, AVolumeWithoutExclusiveRenameKeepsItsItems) {
  Sandbox s;
  WriteFile(s.at("Stick/photo.jpg"), "p");
  auto run = s.start();
  const plan::Item it = itemFor("0001", s.at("Stick/photo.jpg"));
  std::string asked;
  struct Answer {
    Result<bool> can;
    std::string message;
  };
  const std::string folder = *platform::RealPath(s.at("Stick"));
  const std::string mount = *s.host->MountOf(folder);
  for (const Answer& a : {
           Answer{false, "quarantine " + it.Path + ": the volume " + mount +
                             " cannot rename a file without the risk of replacing another (FAT, exFAT, NTFS and SMB "
                             "volumes cannot), so Kirv moves nothing there"},
           Answer{Fail(Error::New("volume of " + folder + ": operation not supported")),
                  "quarantine " + it.Path + ": volume of " + folder + ": operation not supported"},
       }) {
    s.host->RenamesExclusively = [&](const std::string& p) -> Result<bool> {
      asked = p;
      return a.can;
    };
    auto r = Quarantine(s.e, *run, it);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), a.message);
    EXPECT_EQ(asked, folder) << "the volume of the item's resolved folder is asked";
    EXPECT_EQ(ReadFile(it.Path), "p");
    EXPECT_TRUE(s.steps(run->ID()).empty());
    EXPECT_FALSE(Exists(s.runFolder(run->ID())));
  }
  // The file systems of the tests rename exclusively, and the move goes on.
  s.host->RenamesExclusively = env::SystemHost().RenamesExclusively;
  ASSERT_TRUE(Quarantine(s.e, *run, it));
  EXPECT_FALSE(Exists(it.Path));
}

// An item on a volume moves into that volume's own run folder.
TEST(Quarantine, VolumeItemMovesIntoTheVolumeRunFolder) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  WriteFile(v.at("Movies/big.mov"), "m");
  auto run = v.start();
  ASSERT_TRUE(Quarantine(v.e, *run, itemFor("0001", v.at("Movies/big.mov"))));
  EXPECT_EQ(ReadFile(v.vol.runFolder(run->ID()) + "/0001-big.mov"), "m");
  EXPECT_FALSE(Exists(path::Join({v.e.QuarantineDir(), run->ID()})));
}

// A link in place of the volume's quarantine folder stops the move before
// anything is renamed.
TEST(Quarantine, LinkedVolumeQuarantineRefusesTheMove) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  WriteFile(v.at("item"), "i");
  MakeDirs(v.vol.root + "/trap");
  ASSERT_EQ(::symlink((v.vol.root + "/trap").c_str(), (v.vol.root + "/.kirv-quarantine").c_str()), 0);
  auto run = v.start();
  auto r = Quarantine(v.e, *run, itemFor("0001", v.at("item")));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(v.at("item")), "i");
  EXPECT_TRUE(std::filesystem::is_empty(v.vol.root + "/trap"));
  EXPECT_TRUE(v.steps(run->ID()).empty());
}

// The real thing: /dev/shm is a mount point of its own.
TEST(Quarantine, RealVolumeRoundTrip) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs a writable /dev/shm on its own file system";
  std::string tmpl = "/dev/shm/kirv-home-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::string top = "/dev/shm/.kirv-quarantine";
  const bool topWasThere = Exists(top);
  // Whatever happens, /dev/shm is left as it was found.
  struct Cleanup {
    std::string home, top;
    bool topWasThere;
    std::string runDir = {};
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
      if (!runDir.empty()) std::filesystem::remove_all(runDir, ec);
      ::rmdir((top + "/" + std::to_string(platform::UserID())).c_str());
      if (!topWasThere) ::rmdir(top.c_str());
    }
  } cleanup{tmpl, top, topWasThere};
  testkit::TempDir state;
  env::Env e = env::New(tmpl);
  e.StateDir = state / "state";
  WriteFile(tmpl + "/file", "f");

  plan::Plan p;
  p.Kind = "clean";
  p.Home = tmpl;
  auto run = runlog::Start(e, p, SystemNow());
  ASSERT_TRUE(run);
  const std::string id = (*run)->ID();
  const std::string dir = top + "/" + std::to_string(platform::UserID()) + "/" + id;
  cleanup.runDir = dir;
  auto moved = Quarantine(e, **run, itemFor("0001", tmpl + "/file", 77));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(ReadFile(dir + "/0001-file"), "f");
  ASSERT_TRUE((*run)->Close(SystemNow(), true));

  auto sizes = QuarantineSize(e);
  ASSERT_TRUE(sizes);
  EXPECT_EQ((*sizes)[id], 77);
  RestoreResult res = Restore(e, id);
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(ReadFile(tmpl + "/file"), "f");
  EXPECT_FALSE(Exists(dir));
  auto freed = Empty(e, id);
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, 0);
}

}  // namespace
}  // namespace kirv::fsop
