// Which paths the quarantine may touch, and the run folders it keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fsops.hpp"
#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::Sandbox;
using testing::VolumeSandbox;
using testkit::MakeDirs;
using testkit::WriteFile;

// Pairs a path with the answers of four predicates. The near misses matter most: /Users/mex/y
// begins with the text /Users/me but isn't inside it, so a bare prefix compare would fail here,
// and a folder is not within itself.
TEST(PathText, TestsOnText) {
  struct Case {
    const char* path;
    // Letter case counts in some places and not in others: .KIRV-Quarantine and FOO.APP match,
    // /applications does not. A quarantine folder must match as a whole path component, so
    // .kirv-quarantine2 is an ordinary folder, while .kirv-quarantine counts even as the last
    // component.
    bool within, onVolume, isApp, inQuarantine;
  };
  // within is asked of the folder /Users/me.
  const Case cases[] = {
      {"/Users/me", false, false, false, false},
      {"/Users/me/x", true, false, false, false},
      {"/Users/mex/y", false, false, false, false},
      {"/Users/me/.KIRV-Quarantine/x", true, false, false, true},
      {"/Users/me/a/.kirv-quarantine", true, false, false, true},
      {"/Users/me/.kirv-quarantine2/x", true, false, false, false},
      {"/Volumes/Backup", false, false, false, false},
      {"/Volumes/Backup/", false, false, false, false},
      {"/Volumes//x", false, false, false, false},
      {"/Volumes/Backup/x", false, true, false, false},
      {"/Volumes/Backup/.Kirv-Quarantine/501/r", false, true, false, true},
      {"/Applications/Foo.app", false, false, true, false},
      {"/Applications/Utilities/Foo.app", false, false, true, false},
      {"/Applications/FOO.APP", false, false, true, false},
      {"/Applications/Foo.app/Contents/Tool.app", false, false, false, false},
      {"/Applications/Foo.app/Tool.app", false, false, false, false},
      {"/Applications/Foo", false, false, false, false},
      {"/applications/Foo.app", false, false, false, false},
      {"/Applications/../Foo.app", false, false, false, false},
      {"/Applications//Foo.app", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(within(c.path, "/Users/me"), c.within);
    // A trailing slash on the folder must not change the answer.
    EXPECT_EQ(within(c.path, "/Users/me/"), c.within);
    EXPECT_EQ(onVolume(c.path), c.onVolume);
    EXPECT_EQ(isApp(c.path), c.isApp);
    EXPECT_EQ(inVolumeQuarantine(c.path), c.inQuarantine);
  }
}

// The policy on a real home folder: what it refuses, why, and what passes.
TEST(CheckPath, Table) {
  // The fixture holds real files and links, because checkPath has to tell a forbidden path from a
  // missing one and has to see where symlinked folders lead.
  Sandbox s;
  const std::string home = s.home();
  // The state folder is filled so that the cases below it name things that exist; a refusal there
  // can't be mistaken for a missing file.
  MakeDirs(s.e.StateDir + "/quarantine/20250101-101010-abcd");
  WriteFile(s.e.StateDir + "/quarantine/20250101-101010-abcd/0001-x", "x");
  MakeDirs(s.e.StateDir + "/runs");
  WriteFile(s.e.StateDir + "/whitelist.txt", "");
  WriteFile(home + "/docs/a.txt", "a");
  WriteFile(s.tmp / "outside/secret", "s");
  // Two links that text alone can't judge: out/secret reads as inside the home folder but lies
  // outside it, and alias/whitelist.txt doesn't mention the state folder but lies in it.
  ASSERT_EQ(::symlink((s.tmp / "outside").c_str(), (home + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(s.e.StateDir.c_str(), (home + "/alias").c_str()), 0);

  enum Want { kOk, kRefused, kGone };
  struct Case {
    // A std::string and not a C string, since one case ends in a NUL byte that must reach
    // checkPath with the rest of the path.
    std::string path;
    Want want;
    std::string reason;
  };
  // Where a path breaks several rules, the reason fixes which one is reported: docs/a.txt is
  // relative and also outside every permitted folder, and is expected to fail as not absolute and
  // clean. A missing item and a missing parent folder both count as gone.
  const Case cases[] = {
      {home, kRefused, "not inside the home folder, a volume or /Applications"},
      {"/Volumes/Backup", kRefused, "not inside the home folder, a volume or /Applications"},
      {"/Library/Caches/x", kRefused, "not inside the home folder, a volume or /Applications"},
      {home + "/docs/../docs/a.txt", kRefused, "not an absolute, clean path"},
      {home + "/docs/", kRefused, "not an absolute, clean path"},
      {"docs/a.txt", kRefused, "not an absolute, clean path"},
      // The system would read the text only up to the NUL: docs/a.txt.
      {home + "/docs/a.txt" + std::string("\0", 1), kRefused, "the path holds a NUL byte"},
      {home + "/.Kirv-Quarantine/x", kRefused, "inside a quarantine folder"},
      {"/Volumes/Backup/.KIRV-QUARANTINE/0/x", kRefused, "inside a quarantine folder"},
      {home + "/out/secret", kRefused, "a symlinked folder leads outside the home folder"},
      {home + "/.kirv", kRefused, "it is or contains Kirv's own folder"},
      {home + "/.kirv/runs", kRefused, "it is inside Kirv's own folder"},
      {home + "/.kirv/quarantine/20250101-101010-abcd/0001-x", kRefused, "it is inside Kirv's own folder"},
      {home + "/alias/whitelist.txt", kRefused, "it is inside Kirv's own folder"},
      {home + "/docs/missing", kGone, ""},
      {home + "/nofolder/x", kGone, ""},
      {home + "/docs/a.txt", kOk, ""},
      {home + "/out", kOk, ""},  // the link itself moves as a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = checkPath(s.e, c.path);
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(r) << r.error().Message();
        // Success yields the resolved parent folder, not the resolved item. For the link home/out
        // that is the real home folder, so the last component stays unfollowed.
        EXPECT_EQ(*r, *platform::RealPath(path::Dir(c.path)));
        break;
      case kRefused:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrRefused)) << r.error().Message();
        // The message must name the path directly before the reason; whatever stands in front of
        // the path is left open.
        EXPECT_THAT(r.error().Message(), HasSubstr(c.path + ": " + c.reason));
        break;
      case kGone:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrGone)) << r.error().Message();
        // Compared whole, because a vanished item has no reason to add after its path.
        EXPECT_EQ(r.error().Message(), std::string(ErrGone.Text) + ": " + c.path);
        break;
    }
  }
}

// The state folder's parents are refused, and the state folder reached by
// another path is recognised by device and inode, not by its text.
TEST(CheckPath, StateFolderElsewhereAndThroughAnotherPath) {
  Sandbox s;
  const std::string real = s.at("Library/kirv-state");
  MakeDirs(real + "/quarantine");
  WriteFile(real + "/runs/x", "x");
  const std::string link = s.tmp / "state-link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // From here the configured state folder and its real location share no leading text, so a
  // comparison of strings would miss both refusals below.
  s.e.StateDir = link;

  // Moving Library would carry the state folder inside it along.
  auto lib = checkPath(s.e, s.at("Library"));
  ASSERT_FALSE(lib);
  EXPECT_THAT(lib.error().Message(), HasSubstr("it is or contains Kirv's own folder"));
  auto inside = checkPath(s.e, real + "/runs/x");
  ASSERT_FALSE(inside);
  EXPECT_THAT(inside.error().Message(), HasSubstr("it is inside Kirv's own folder"));
  // A sibling of the state folder passes, which shows that the refusal of Library doesn't spread
  // to its other contents.
  WriteFile(s.at("Library/other"), "o");
  EXPECT_TRUE(checkPath(s.e, s.at("Library/other")));

  // A home or state folder that is no absolute path refuses everything.
  env::Env bad = s.e;
  // With "/" as the home folder, every other absolute path would count as inside it, /etc/passwd
  // included.
  bad.Home = "/";
  auto r = checkPath(bad, "/etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("home or state folder is not an absolute path"));
  // Start again from the good settings, so that only the state folder is wrong this time.
  bad = s.e;
  bad.StateDir = "state";
  // The same path passed above, so this refusal can only come from the relative state folder.
  r = checkPath(bad, s.at("Library/other"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("home or state folder is not an absolute path"));
}

// Follows a run folder through its steps: runDir picks the path, makeRunDir creates it,
// checkRunDir judges its text and checkRealRunDir judges what is on disk.
TEST(RunFolders, StateRunFolderIsMadeAndChecked) {
  Sandbox s;
  const std::string run = "20250101-101010-abcd";
  // The device decides where the run folder goes, since a rename can't cross file systems. An item
  // on the home folder's device gets the one under the state folder.
  auto dir = runDir(s.e, run, platform::Lstat(s.home())->Dev, s.home());
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, s.runFolder(run));
  ASSERT_TRUE(makeRunDir(s.e, run, *dir));
  EXPECT_EQ(ModeOf(*dir), 0700u);
  EXPECT_TRUE(checkRealRunDir(s.e, run, *dir));

  // By text: only the run's own folders.
  MakeDirs(s.tmp / "x/20250101-101010-abcd");
  // The last two spell the right folder with a trailing slash and with "..". They are refused as
  // well: the text has to match exactly, not merely lead to the same place.
  for (const std::string& other : {s.runFolder("20250101-101010-ffff"), s.tmp / "x/20250101-101010-abcd",
                                   s.runFolder(run) + "/", s.e.QuarantineDir() + "/../quarantine/" + run}) {
    auto c = checkRunDir(s.e, run, other);
    ASSERT_FALSE(c) << other;
    EXPECT_TRUE(c.error().Is(ErrRefused));
    EXPECT_THAT(c.error().Message(), HasSubstr("is not a quarantine folder of run " + run));
  }

  // Writable by others, or owned by someone else: refused.
  ASSERT_EQ(::chmod(dir->c_str(), 0770), 0);
  // Group write alone is enough for a refusal; mode 0770 gives users outside the group nothing.
  auto w = checkRealRunDir(s.e, run, *dir);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr(*dir + " is writable by other users"));
  // Put the mode back, so that the owner is the only thing wrong in the next check.
  ASSERT_EQ(::chmod(dir->c_str(), 0700), 0);
  if (::getuid() != 0) return;  // giving a folder away takes root
  ASSERT_EQ(::chown(dir->c_str(), 4242, 4242), 0);
  auto o = checkRealRunDir(s.e, run, *dir);
  ASSERT_FALSE(o);
  EXPECT_THAT(o.error().Message(), HasSubstr(*dir + " is not a real folder (a symlink?) owned by this user"));
}

TEST(RunFolders, LinkedQuarantineFolderIsRefusedLinkedStateFolderIsNot) {
  Sandbox s;
  const std::string run = "20250101-101010-abcd";
  // The state folder itself may be a link.
  const std::string real = s.tmp / "real-state";
  MakeDirs(real);
  s.e.StateDir = s.tmp / "state-link";
  ASSERT_EQ(::symlink(real.c_str(), s.e.StateDir.c_str()), 0);
  // The device is read from the real folder because Lstat would describe the link itself.
  auto dir = runDir(s.e, run, platform::Lstat(real)->Dev, s.home());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(makeRunDir(s.e, run, *dir));
  EXPECT_TRUE(checkRealRunDir(s.e, run, *dir));

  // Its quarantine folder may not.
  const std::string elsewhere = s.tmp / "elsewhere";
  // The decoy already holds a folder with the run's id, so *dir still leads to an existing folder
  // after the swap and only the link can be the cause of the refusal.
  MakeDirs(elsewhere + "/" + run);
  ASSERT_EQ(::rename((real + "/quarantine").c_str(), (s.tmp / "old-quarantine").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (real + "/quarantine").c_str()), 0);
  auto c = checkRealRunDir(s.e, run, *dir);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("is not a real folder (a symlink?) owned by this user"));
  // Making the folder has to refuse too, and not settle for the one found through the link.
  EXPECT_FALSE(makeRunDir(s.e, run, *dir));
}

// On a volume, .kirv-quarantine, the user-id folder and the run folder are
// made without following links, owned by the user, writable by nobody else.
TEST(RunFolders, VolumeRunFolderChain) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  const std::string run = "20250101-101010-abcd";
  WriteFile(v.at("item"), "i");
  auto folder = checkPath(v.e, v.at("item"));
  ASSERT_TRUE(folder) << folder.error().Message();
  // The item's device differs from the state folder's, so the run folder is placed on the item's
  // own volume. The resolved folder from checkPath is passed along with it.
  auto dir = runDir(v.e, run, platform::Lstat(v.at("item"))->Dev, *folder);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, v.vol.runFolder(run));

  // A .kirv-quarantine left writable by everybody is closed before use.
  const std::string top = v.vol.root + "/.kirv-quarantine";
  MakeDirs(top, 0777);
  ASSERT_TRUE(makeRunDir(v.e, run, *dir));
  // 0777 loses write for group and others and becomes 0755, so other users can still pass through
  // to their own user-id folders. The two levels below are private, at 0700.
  EXPECT_EQ(ModeOf(top), 0755u);
  EXPECT_EQ(ModeOf(path::Dir(*dir)), 0700u);
  EXPECT_EQ(ModeOf(*dir), 0700u);
  EXPECT_TRUE(checkRealRunDir(v.e, run, *dir));
  // makeRunDir repairs a loose mode but checkRealRunDir only reports it. The run folder itself is
  // still 0700 here, so the check must look at the folders above it as well.
  ASSERT_EQ(::chmod(top.c_str(), 0777), 0);
  auto w = checkRealRunDir(v.e, run, *dir);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr(top + " is writable by other users"));
}

TEST(RunFolders, VolumeChainThroughALinkOrAnotherUserIsRefused) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  const std::string run = "20250101-101010-abcd";
  const std::string dir = v.vol.runFolder(run);
  const std::string top = v.vol.root + "/.kirv-quarantine";

  // A link in place of .kirv-quarantine: nothing is made where it points.
  const std::string elsewhere = v.vol.root + "/elsewhere";
  // The link's target is a writable folder under the same volume root, so following it would
  // succeed and leave a trace.
  MakeDirs(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), top.c_str()), 0);
  auto m = makeRunDir(v.e, run, dir);
  ASSERT_FALSE(m);
  // The user-id folder is the next level down, so it would be the first thing to appear if the
  // link were followed.
  EXPECT_FALSE(Exists(elsewhere + "/" + std::to_string(platform::UserID())));
  ASSERT_EQ(::unlink(top.c_str()), 0);

  // A user-id folder of someone else.
  if (::getuid() != 0) return;  // giving a folder away takes root
  // Stops at the user-id folder, which leaves the run folder for makeRunDir to create.
  MakeDirs(path::Dir(dir), 0700);
  ASSERT_EQ(::chown(path::Dir(dir).c_str(), 4242, 4242), 0);
  // Root could write into the folder whoever owns it, so this failure has to come from the
  // ownership check and not from the system's permissions.
  m = makeRunDir(v.e, run, dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrRefused));
  EXPECT_THAT(m.error().Message(), HasSubstr("is not a real folder (a symlink?) owned by this user"));
}

}  // namespace
}  // namespace kirv::fsop
