// Emptying runs for good, expiry, held sizes and the program's own
// LaunchAgent file.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fsops.hpp"
#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::itemFor;
using testing::Sandbox;
using testing::StepHook;
using testing::VolumeSandbox;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

// Each comparison adds 0 or 1, so a type that is absent gives 0. The refusal test below uses that
// to show that no kEmpty line was written.
int countType(const std::vector<runlog::Event>& evs, runlog::EventType type) {
  int n = 0;
  for (const auto& ev : evs) n += ev.Type == type;
  return n;
}

// Freed is what the plan said, not what the disk counts now; a second
// emptying finds nothing and writes nothing.
TEST(Empty, FreesThePlannedSizesOnce) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b/c"), "grows later");
  auto run = s.start();
  // The files hold 1 and 11 bytes, far from the planned 1,000,000 and 2,000,000, so a total taken
  // from the disk could not pass for 3,000,000.
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"), 1'000'000)));
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0002", s.at("b"), 2'000'000)));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  // The folder b was moved whole to 0002-b, so it can still grow inside the quarantine. These
  // 100,000 bytes are deleted with it but must not show up in the freed total.
  WriteFile(s.runFolder(run->ID()) + "/0002-b/more", std::string(100000, 'x'));

  auto freed = Empty(s.e, run->ID());
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, 3'000'000);
  EXPECT_FALSE(Exists(s.runFolder(run->ID())));
  // The journal lies under RunsDir, apart from the run's quarantine folder, so it outlives the
  // emptying. The second Empty and the listing below depend on it.
  EXPECT_TRUE(Exists(s.e.RunsDir() + "/" + run->ID() + "/journal.jsonl"));
  auto evs = s.events(run->ID());
  ASSERT_EQ(countType(evs, runlog::kEmpty), 1);
  EXPECT_EQ(evs.back().Bytes, 3'000'000);

  auto again = Empty(s.e, run->ID());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  // An equal event count shows that the second call added no line of any type, not just no second
  // kEmpty.
  EXPECT_EQ(s.events(run->ID()).size(), evs.size());
  auto list = runlog::List(s.e);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "emptied");
}

// Folders made read-only inside an item are deleted all the same. As root
// permissions are not enforced, so the same runs again as another user.
TEST(Empty, ReadOnlyFoldersAreDeleted) {
  // Returns an empty string on success and otherwise says what went wrong. It makes no gtest
  // assertions because it also runs in a forked child, where a failure would be recorded only in
  // the child's memory and never fail the parent's test.
  auto scenario = [](const std::string& base) -> std::string {
    env::Env e = env::New(base + "/home");
    // With the modes set below, y (0555) and x (0500) have no write bit, so an ordinary user
    // cannot unlink anything in them, and proj (0300) cannot be listed. Deleting the tree takes a
    // change of modes on the way down. proj keeps its write bit, which Linux asks for when a
    // folder is renamed into another parent.
    WriteFile(base + "/home/proj/x/y/file", "f", 0444);
    ::chmod((base + "/home/proj/x/y").c_str(), 0555);
    ::chmod((base + "/home/proj/x").c_str(), 0500);
    ::chmod((base + "/home/proj").c_str(), 0300);
    plan::Plan p;
    p.Kind = "clean";
    p.Home = e.Home;
    auto run = runlog::Start(e, p, SystemNow());
    if (!run) return run.error().Message();
    plan::Item it;
    it.ID = "0001";
    it.Path = base + "/home/proj";
    it.Bytes = 5;
    // Taken after the chmod calls, because an identity includes the mode: an earlier one would no
    // longer match the folder that is moved.
    it.Identity = *plan::IdentityOf(it.Path);
    if (Status st = Quarantine(e, **run, it); !st) return st.error().Message();
    (void)(*run)->Close(SystemNow(), true);
    auto freed = Empty(e, (*run)->ID());
    if (!freed) return freed.error().Message();
    if (*freed != 5) return "freed " + std::to_string(*freed);
    if (Exists(path::Join({e.QuarantineDir(), (*run)->ID()}))) return "run folder still there";
    return "";
  };
  {
    testkit::TempDir tmp;
    EXPECT_EQ(scenario(tmp.path()), "");
  }
  if (::getuid() != 0) return;
  // An unprivileged user, where modes count.
  testkit::TempDir tmp;
  const uid_t nobody = 65534;
  // Done while still root: the child creates its home folder in here only after it has given up
  // its privileges.
  ASSERT_EQ(::chown(tmp.path().c_str(), nobody, nobody), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Giving up root with setuid cannot be undone in a process, so a child does it and the tests
  // that follow keep their privileges. The pipe brings back the scenario's message.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    // The order matters: once setuid has succeeded, the process may no longer change its groups.
    // Clearing the supplementary groups keeps root's memberships from granting access that the
    // modes deny.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      msg = "setuid failed";
    } else {
      msg = scenario(tmp.path());
    }
    // The negation is there because GCC still warns about an ignored result under a plain void
    // cast. The child then leaves by _exit, so it neither runs destructors for objects it shares
    // with the parent nor goes on to the remaining tests.
    if (!msg.empty()) (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(msg, "");
  // A child killed by a signal before it wrote would also leave msg empty, so the way it ended is
  // checked too.
  EXPECT_TRUE(WIFEXITED(status));
}

// A run folder replaced by a link: nothing is deleted, here or where it
// points.
TEST(Empty, ALinkedRunFolderRefusesBeforeDeletingAnything) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  const std::string dir = s.runFolder(run->ID());
  // The real folder is moved aside and linked from its old name, so the path still leads to the
  // genuine content. Only a look at the link itself can tell the difference.
  ASSERT_EQ(::rename(dir.c_str(), (s.tmp / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((s.tmp / "moved").c_str(), dir.c_str()), 0);
  auto freed = Empty(s.e, run->ID());
  ASSERT_FALSE(freed);
  EXPECT_TRUE(freed.error().Is(ErrRefused)) << freed.error().Message();
  EXPECT_EQ(ReadFile(s.tmp / "moved/0001-a"), "a");
  EXPECT_EQ(countType(s.events(run->ID()), runlog::kEmpty), 0);
}

// One volume of the run is not connected: nothing is deleted anywhere.
TEST(Empty, AnUnmountedVolumeRefusesEverything) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  WriteFile(v.at("remote"), "r");
  // The copy keeps the same state folders but has its home on their file system. The one run
  // therefore holds items in two places: 0001 on the volume and 0002 in the ordinary quarantine
  // folder.
  env::Env other = v.e;
  other.Home = v.state.path() + "/h";
  WriteFile(other.Home + "/local", "l");
  auto run = v.start();
  ASSERT_TRUE(Quarantine(v.e, *run, itemFor("0001", v.at("remote"))));
  ASSERT_TRUE(Quarantine(other, *run, itemFor("0002", other.Home + "/local")));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  // Only the flag changes. The volume's files stay on disk, which is why the check for 0001-remote
  // below can still see them.
  v.vol.mounted = false;
  auto freed = Empty(v.e, run->ID());
  ASSERT_FALSE(freed);
  EXPECT_TRUE(freed.error().Is(ErrUnavailable));
  // This item's file system is connected and could have been emptied. That it survives shows that
  // every place is checked before the first deletion.
  EXPECT_TRUE(Exists(path::Join({v.e.QuarantineDir(), run->ID(), "0002-local"})));
  EXPECT_TRUE(Exists(v.vol.runFolder(run->ID()) + "/0001-remote"));

  // The refusal leaves the run as it was, so the same call succeeds once the volume is back.
  v.vol.mounted = true;
  auto now = Empty(v.e, run->ID());
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_FALSE(Exists(v.vol.runFolder(run->ID())));
}

// The removal never follows a link inside a run folder and never enters
// another device.
TEST(RemoveTree, StaysInsideTheFolder) {
  testkit::TempDir tmp;
  WriteFile(tmp / "outside/keep", "k");
  WriteFile(tmp / "tree/a/b", "b");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree/a/link").c_str()), 0);
  auto fi = platform::Lstat(tmp / "tree");
  ASSERT_TRUE(fi);

  // The caller passes the device and inode of the folder it means. A different inode stands for
  // another folder having taken the path, and nothing in it may be deleted.
  auto wrong = platform::RemoveTree(tmp / "tree", fi->Dev, fi->Ino + 1);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Exists(tmp / "tree/a/b"));
  auto otherDevice = platform::RemoveTree(tmp / "tree", fi->Dev + 1, fi->Ino);
  ASSERT_FALSE(otherDevice);
  EXPECT_THAT(otherDevice.error().Message(), HasSubstr("another file system is mounted there"));
  EXPECT_TRUE(Exists(tmp / "tree/a/b"));

  ASSERT_TRUE(platform::RemoveTree(tmp / "tree", fi->Dev, fi->Ino));
  EXPECT_FALSE(Exists(tmp / "tree"));
  EXPECT_EQ(ReadFile(tmp / "outside/keep"), "k");
  // A tree that is already missing counts as success, so a removal can be repeated.
  EXPECT_TRUE(platform::RemoveTree(tmp / "tree", fi->Dev, fi->Ino)) << "gone already";

  // A link in place of the folder itself is not followed.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree").c_str()), 0);
  // The numbers passed are those of the link's target. A check that followed the link would find a
  // match and delete the outside folder.
  auto out = platform::Lstat(tmp / "outside");
  EXPECT_FALSE(platform::RemoveTree(tmp / "tree", out->Dev, out->Ino));
  EXPECT_EQ(ReadFile(tmp / "outside/keep"), "k");
}

// The 15/10/8 GB example: age first, then size, oldest first; a run on an
// unplugged volume is passed over and still counts.
TEST(Expire, AgeThenSizeOldestFirst) {
  for (bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "first run's volume unplugged" : "all connected");
    VolumeSandbox v;
    if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    const Time now = SystemNow();
    using std::chrono::hours;
    env::Env local = v.e;
    local.Home = v.state.path() + "/h";
    // One run of the example. Its file holds a single byte, so the gigabytes come from the plan
    // alone.
    struct Aged {
      Duration age;
      int64_t bytes;
      bool onVolume;
    };
    const Aged runs[] = {{hours(24 * 10), 15'000'000'000, true},
                         {hours(24 * 3), 10'000'000'000, false},
                         {hours(24), 8'000'000'000, false}};
    std::vector<std::string> ids;
    int n = 0;
    for (const Aged& sp : runs) {
      // The home an item lies in decides where it is quarantined: on the volume or beside the
      // state.
      const env::Env& e = sp.onVolume ? v.e : local;
      std::string p = path::Join({e.Home, "item" + std::to_string(++n)});
      WriteFile(p, "x");
      // Start and end are both set back by the run's age, so the run looks old without any
      // waiting.
      auto run = v.start(now - sp.age);
      ASSERT_TRUE(Quarantine(e, *run, itemFor("0001", p, sp.bytes)));
      ASSERT_TRUE(run->Close(now - sp.age, true));
      ids.push_back(run->ID());
    }
    // Set only after all runs are made, since the first one needs the volume to take its item.
    v.vol.mounted = !unplugged;

    ExpireResult r = Expire(v.e, now, DefaultMaxAge, DefaultMaxBytes);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    auto sizes = QuarantineSize(v.e);
    ASSERT_TRUE(sizes);
    if (!unplugged) {
      // Age removes the 15 GB run; the remaining 10 + 8 = 18 GB fit the size limit, so nothing
      // more goes.
      EXPECT_EQ(r.Freed, 15'000'000'000);
      EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{ids[1], 10'000'000'000}, {ids[2], 8'000'000'000}}));
    } else {
      // The 15 GB cannot be deleted but still count, so the total starts at 33 GB. Removing the 10
      // GB run leaves 23, still too much, so the 8 GB run goes as well: 10 + 8 = 18 freed.
      EXPECT_EQ(r.Freed, 18'000'000'000);
      EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{ids[0], 15'000'000'000}}));
    }
  }
}

TEST(Expire, NothingToDo) {
  Sandbox s;
  ExpireResult r = Expire(s.e, SystemNow(), DefaultMaxAge, DefaultMaxBytes);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Freed, 0);
  EXPECT_FALSE(Exists(s.e.StateDir)) << "no runs: not even the lock is taken";
}

// Runs whose items were all restored, or all failed, hold nothing.
TEST(QuarantineSize, OnlyHeldItemsCount) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b"), "b");
  auto restored = s.start();
  ASSERT_TRUE(Quarantine(s.e, *restored, itemFor("0001", s.at("a"), 100)));
  ASSERT_TRUE(restored->Close(SystemNow(), true));
  ASSERT_FALSE(Restore(s.e, restored->ID()).Err);
  WriteFile(s.at("c"), "c");
  auto failed = s.start();
  {
    StepHook hook;  // something else takes c's place just before the rename
    // Action 1 runs after move_begin is written and before the rename, so this run's journal
    // announces a move of 100 bytes that never took hold. The block limits the hook to this one
    // move.
    hook.actions[1] = [&] {
      // Renamed rather than deleted: while the original exists its inode cannot be reused, so the
      // new file is sure to have another identity.
      EXPECT_EQ(::rename(s.at("c").c_str(), s.at("c-aside").c_str()), 0);
      WriteFile(s.at("c"), "other");
      return Ok();
    };
    ASSERT_FALSE(Quarantine(s.e, *failed, itemFor("0001", s.at("c"), 100)));
  }
  ASSERT_TRUE(failed->Close(SystemNow(), true));
  auto holds = s.start();
  ASSERT_TRUE(Quarantine(s.e, *holds, itemFor("0001", s.at("b"), 300)));
  ASSERT_TRUE(holds->Close(SystemNow(), true));

  auto sizes = QuarantineSize(s.e);
  ASSERT_TRUE(sizes) << sizes.error().Message();
  // The whole map is compared, so the restored and failed runs must be absent, not listed with 0.
  EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{holds->ID(), 300}}));
}

// A run whose journal cannot be read must not stop expiry (and with it
// every later apply): it is left alone, and the other runs still expire.
// What it holds is counted as it lies on disk.
TEST(Expire, ABrokenRunDoesNotStopTheOthers) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b"), "b");
  auto broken = s.start();
  ASSERT_TRUE(Quarantine(s.e, *broken, itemFor("0001", s.at("a"), 100)));
  ASSERT_TRUE(broken->Close(SystemNow(), true));
  std::string journal = s.e.RunsDir() + "/" + broken->ID() + "/journal.jsonl";
  std::string text = ReadFile(journal);
  // The bad line goes in front of lines that still parse, while the item itself stays untouched in
  // quarantine.
  WriteFile(journal, "not json\n" + text, 0600);
  auto old = s.start();
  ASSERT_TRUE(Quarantine(s.e, *old, itemFor("0001", s.at("b"), 300)));
  ASSERT_TRUE(old->Close(SystemNow(), true));

  auto sizes = QuarantineSize(s.e);
  ASSERT_TRUE(sizes) << sizes.error().Message();
  EXPECT_EQ(sizes->size(), 2u);
  EXPECT_EQ(sizes->at(old->ID()), 300);
  // No exact figure is expected, because the size comes from the disk here and not from the
  // planned 100.
  EXPECT_GT(sizes->at(broken->ID()), 0);
  // Thirty days on, both runs are past the 7 days, and a limit of 1 byte makes either too large.
  // Both rules would pick the broken run if it were not left alone, so 300 freed means only the
  // other one went.
  ExpireResult ex = Expire(s.e, SystemNow() + std::chrono::hours(24 * 30), std::chrono::hours(24 * 7), 1);
  EXPECT_FALSE(ex.Err) << ex.Err->Message();
  EXPECT_EQ(ex.Freed, 300);
  // The broken run's item is still in its quarantine folder.
  EXPECT_TRUE(Exists(s.runFolder(broken->ID())));
}

TEST(RemoveOwnLaunchAgent, OnlyItsOwnRegularFile) {
  Sandbox s;
  const std::string dir = s.at("Library/LaunchAgents");
  MakeDirs(dir);
  EXPECT_TRUE(RemoveOwnLaunchAgent(s.e, "dev.kirv.agent")) << "no file: nothing to do";

  WriteFile(dir + "/dev.kirv.agent.plist", "<plist/>");
  ASSERT_TRUE(RemoveOwnLaunchAgent(s.e, "dev.kirv.agent"));
  EXPECT_FALSE(Exists(dir + "/dev.kirv.agent.plist"));

  // In turn: the bare prefix, another prefix, path steps that would lead out of the folder, and an
  // embedded zero byte. The length 12 keeps that byte and the b after it; without it the string
  // would end after 10 characters as dev.kirv.a.
  for (const std::string& label : std::vector<std::string>{"dev.kirv.", "com.other.agent", "dev.kirv.x/../../y",
                                                           std::string("dev.kirv.a\0b", 12)}) {
    auto r = RemoveOwnLaunchAgent(s.e, label);
    ASSERT_FALSE(r) << label;
    EXPECT_TRUE(r.error().Is(ErrRefused));
    EXPECT_THAT(r.error().Message(), HasSubstr("is not a Kirv agent label"));
  }

  // The link has the right name and leads to a regular file of the same user, so a check that
  // followed it would accept it.
  WriteFile(s.tmp / "elsewhere.plist", "keep");
  ASSERT_EQ(::symlink((s.tmp / "elsewhere.plist").c_str(), (dir + "/dev.kirv.agent.plist").c_str()), 0);
  auto link = RemoveOwnLaunchAgent(s.e, "dev.kirv.agent");
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message(), HasSubstr("is not a regular file owned by you"));
  EXPECT_EQ(ReadFile(s.tmp / "elsewhere.plist"), "keep");

  ASSERT_EQ(::unlink((dir + "/dev.kirv.agent.plist").c_str()), 0);
  if (::getuid() != 0) return;  // giving a file away takes root
  WriteFile(dir + "/dev.kirv.agent.plist", "x");
  // Root could delete this file whatever its owner, so the refusal has to come from the ownership
  // check and not from the system's permissions.
  ASSERT_EQ(::chown((dir + "/dev.kirv.agent.plist").c_str(), 4242, 4242), 0);
  EXPECT_FALSE(RemoveOwnLaunchAgent(s.e, "dev.kirv.agent"));
  EXPECT_TRUE(Exists(dir + "/dev.kirv.agent.plist"));
}

}  // namespace
}  // namespace kirv::fsop
