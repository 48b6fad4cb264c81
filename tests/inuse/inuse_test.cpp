#include "inuse/inuse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "inuse/detail.hpp"
#include "platform/platform.hpp"
#include "testkit/testkit.hpp"

namespace kirv::inuse {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The folder with its links resolved, the way lsof names what is inside it.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  std::free(r);
  return out;
}

TEST(ParseLsof, KeepsPathsWithTheirProcessAndCleansThem) {
  const char* out =
      "p101\n"
      "cSafari\n"
      "fcwd\n"
      "n/Users/me\n"
      "f12\n"
      "n/Users/me/Library//Caches/./com.apple.Safari/db/\n"
      "f13\n"
      "nlocalhost:49152->localhost:80\n"
      "f14\n"
      "n->0x1234abcd\n"
      "f15\n"
      "npipe\n"
      "f16\n"
      "n\n"
      "\n"
      "p202\n"  // a new process forgets the old command until its own comes
      "f3\n"
      "n/tmp/a\n"
      "pxyz\n"  // not a number
      "cWeird Name\n"
      "n/dev/ttys001\n";
  EXPECT_THAT(parseLsof(out), ElementsAre(OpenFile{"/Users/me", 101, "Safari"},
                                          OpenFile{"/Users/me/Library/Caches/com.apple.Safari/db", 101, "Safari"},
                                          OpenFile{"/tmp/a", 202, ""}, OpenFile{"/dev/ttys001", 0, "Weird Name"}));
  EXPECT_TRUE(parseLsof("").empty());
}

TEST(ParsePs, ReadsPidAndCommandWithItsBlanks) {
  const char* out =
      "    1 /sbin/launchd\n"
      "  412 /Applications/Google Chrome.app/Contents/MacOS/Google Chrome  \n"
      "\t77 \tmds \n"
      "PID COMM\n"  // a header is no process
      "lonely\n"
      "  \n"
      "9 x\n";
  EXPECT_THAT(parsePs(out), ElementsAre(Process{1, "/sbin/launchd"},
                                        Process{412, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
                                        Process{77, "mds"}, Process{9, "x"}));
}

// A stand-in for lsof and ps: canned results, and a record of how each was
// asked for. The two may be asked at once, from two threads.
struct FakeRun {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::optional<Context::Clock::time_point> deadline;
    size_t cap = 0;
  };
  FakeRun(Result<proc::Output> l, Result<proc::Output> p) : lsof(std::move(l)), ps(std::move(p)) {}

  Result<proc::Output> lsof;
  Result<proc::Output> ps;
  // ps lasts until its context ends (or, failing that, a few seconds), as a
  // slow ps would; it then says how its context ended.
  bool psWaitsForItsEnd = false;
  std::mutex mu;
  std::vector<Call> calls;
  std::optional<Error> psEnded;  // set when a waiting ps returns
  bool psReturned = false;

  // A host that runs lsof and ps as this fake.
  env::Host Install() {
    env::Host h = env::SystemHost();
    h.Run = [this](const Context& ctx, const proc::Cmd& cmd) -> Result<proc::Output> {
      {
        std::lock_guard lock(mu);
        calls.push_back({cmd.Program, cmd.Args, ctx.Deadline(), cmd.OutputCap});
      }
      if (cmd.Program == "lsof") return lsof;
      if (psWaitsForItsEnd) ctx.SleepFor(std::chrono::seconds(5));
      std::lock_guard lock(mu);
      psEnded = ctx.Err();
      psReturned = true;
      return ps;
    };
    return h;
  }

  const Call* call(std::string_view program) {
    std::lock_guard lock(mu);
    for (const Call& c : calls)
      if (c.program == program) return &c;
    return nullptr;
  }
};

proc::Output Wrote(std::string out, int code = 0) {
  proc::Output o;
  o.StdoutBytes = std::move(out);
  o.ExitCode = code;
  return o;
}

// What proc::Run gives for a child that ran and failed.
std::unexpected<Error> Failed(std::string text, proc::Output out, std::vector<Error> causes = {}) {
  return Fail(Error::WithPayload(std::move(text), std::move(out), Error::Chain::kOpen, std::move(causes)));
}

proc::Output Killed(std::string partial) {
  proc::Output o = Wrote(std::move(partial), -1);
  o.Signal = 9;
  return o;
}

TEST(Snapshot, RunsLsofAndPsUnderOneLimitAndSortsTheFiles) {
  FakeRun fake{Wrote("p7\ncmdworker\nf4\nn/b/x\nf5\nn/a/y\n"), Wrote("  7 /usr/libexec/mdworker\n")};
  auto installed = fake.Install();
  auto before = Context::Clock::now();
  Result<Open> o = Snapshot(Context::Background(), installed);
  auto after = Context::Clock::now();
  ASSERT_TRUE(o) << o.error().Message();

  ASSERT_EQ(fake.calls.size(), 2u);
  const FakeRun::Call* lsof = fake.call("lsof");
  const FakeRun::Call* ps = fake.call("ps");
  ASSERT_TRUE(lsof && ps);
  EXPECT_THAT(lsof->args, ElementsAre("-n", "-P", "-w", "-F", "pcfn", "-u", std::to_string(platform::UserID())));
  EXPECT_THAT(ps->args, ElementsAre("-axo", "pid=,comm="));
  // One limit for both programs, not one each.
  ASSERT_TRUE(lsof->deadline.has_value());
  EXPECT_EQ(lsof->deadline, ps->deadline);
  EXPECT_GE(*lsof->deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*lsof->deadline, after + std::chrono::seconds(30));
  // A long listing must not be cut at the default cap and read as complete.
  EXPECT_GT(lsof->cap, proc::DefaultOutputCap);

  EXPECT_THAT(o->files(), ElementsAre(OpenFile{"/a/y", 7, "mdworker"}, OpenFile{"/b/x", 7, "mdworker"}));
  EXPECT_THAT(o->procs(), ElementsAre(Process{7, "/usr/libexec/mdworker"}));
}

TEST(Snapshot, KeepsTheCallersEarlierDeadline) {
  FakeRun fake{Wrote(""), Wrote("")};
  auto installed = fake.Install();
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  ASSERT_TRUE(Snapshot(ctx, installed));
  EXPECT_EQ(fake.call("lsof")->deadline, ctx.Deadline());
  EXPECT_EQ(fake.call("ps")->deadline, ctx.Deadline());
}

TEST(Snapshot, HowLsofEnds) {
  Error deadline = ErrDeadlineExceeded;
  struct Case {
    const char* name;
    Result<proc::Output> lsof;
    const char* want_err;  // nullptr: the listing is used
  };
  Case cases[] = {
      {"status 1 with output", Failed("exit status 1", Wrote("p1\nca\nn/x\n", 1)), nullptr},
      {"status 1 without output", Failed("exit status 1", Wrote("", 1)), "lsof: exit status 1"},
      {"another status", Failed("exit status 2", Wrote("p1\nca\nn/x\n", 2)), "lsof: exit status 2"},
      {"not installed", Fail(Error::New("exec: \"lsof\": executable file not found in $PATH")),
       "lsof: exec: \"lsof\": executable file not found in $PATH"},
      {"killed at the limit", Failed("signal: killed", Killed("p1\nca\nn/x\n"), {deadline}), "lsof: signal: killed"},
      {"truncated", Wrote("p1\n"), "lsof: listing longer than 268435456 bytes"},
  };
  cases[5].lsof->StdoutTruncated = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When lsof fails, ps (which runs beside it) fails too, slowly: the
    // snapshot must still end at once with lsof's error, having stopped ps
    // and waited for it.
    Result<proc::Output> ps = Wrote("1 launchd\n");
    if (c.want_err) ps = Failed("exit status 1", Wrote("", 1));
    FakeRun fake{c.lsof, ps};
    fake.psWaitsForItsEnd = c.want_err != nullptr;
    auto installed = fake.Install();
    auto start = Context::Clock::now();
    Result<Open> o = Snapshot(Context::Background(), installed);
    if (c.want_err == nullptr) {
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_THAT(o->files(), ElementsAre(OpenFile{"/x", 1, "a"}));
      continue;
    }
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.want_err);
    std::lock_guard lock(fake.mu);
    if (!fake.psReturned) {
      EXPECT_EQ(fake.calls.size(), 1u) << "ps still running after the snapshot returned";
      continue;
    }
    ASSERT_TRUE(fake.psEnded.has_value()) << "ps was not stopped";
    EXPECT_TRUE(fake.psEnded->Is(ErrCanceled)) << fake.psEnded->Message();
    EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(Snapshot, PsFailureIsItsOwn) {
  struct Case {
    const char* name;
    Result<proc::Output> ps;
    const char* want_err;
  };
  Case cases[] = {
      // ps has no status that still means a good listing.
      {"status 1 with output", Failed("exit status 1", Wrote("1 launchd\n", 1)), "ps: exit status 1"},
      {"not installed", Fail(Error::New("exec: \"ps\": executable file not found in $PATH")),
       "ps: exec: \"ps\": executable file not found in $PATH"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun fake{Wrote("p1\nca\nn/x\n"), c.ps};
    auto installed = fake.Install();
    Result<Open> o = Snapshot(Context::Background(), installed);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.want_err);
  }
}

// A host whose programs are the scripts in tmp.
env::Host runningFrom(const testkit::TempDir& tmp) {
  env::Host host = env::SystemHost();
  host.Run = [&tmp](const Context& ctx, const proc::Cmd& cmd) {
    proc::Cmd c = cmd;
    c.Program = tmp / cmd.Program;
    return proc::Run(ctx, c);
  };
  return host;
}

// A script that writes its process id to pidFile, then runs for half a
// minute.
std::string slowRecordingItsPid(const std::string& pidFile) {
  return "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" + pidFile + ".tmp' '" + pidFile + "'\nexec sleep 30\n";
}

// The process pidFile names is gone, not even a zombie waiting to be reaped.
void expectGone(const std::string& pidFile) {
  int pid = std::stoi(testkit::ReadFile(pidFile));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// Real children: a ps that would run for half a minute is stopped and reaped
// when lsof fails beside it, and the snapshot does not wait for it, taken at
// once or under way.
TEST(Snapshot, AFailingLsofLeavesNoPsBehind) {
  const std::pair<std::string, std::function<Result<Open>(const env::Host&)>> takers[] = {
      {"Snapshot", [](const env::Host& h) { return Snapshot(Context::Background(), h); }},
      {"Pending", [](const env::Host& h) { return Pending(Context::Background(), h).Wait(); }},
  };
  for (const auto& [name, take] : takers) {
    SCOPED_TRACE(name);
    testkit::TempDir tmp;
    std::string pidFile = tmp / "ps.pid";
    // lsof fails once ps has started (or after two seconds).
    testkit::WriteFile(
        tmp / "lsof",
        "#!/bin/sh\nfor i in $(seq 200); do [ -s '" + pidFile + "' ] && break; sleep 0.01; done\nexit 2\n", 0755);
    testkit::WriteFile(tmp / "ps", slowRecordingItsPid(pidFile), 0755);
    env::Host host = runningFrom(tmp);
    auto start = Context::Clock::now();
    Result<Open> o = take(host);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "lsof: exit status 2");
    EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(testkit::Exists(pidFile)) << "ps never started beside lsof";
    expectGone(pidFile);
  }
}

// A snapshot under way while its caller searches: waited for, it is what
// Snapshot gives; dropped unwaited, its slow lsof is stopped and reaped
// rather than left running or waited out.
TEST(Pending, GivesTheSnapshotOrStopsItsProgramsWhenDropped) {
  testkit::TempDir tmp;
  std::string pidFile = tmp / "lsof.pid";
  testkit::WriteFile(tmp / "ps", "#!/bin/sh\necho '  7 /usr/bin/editor'\n", 0755);
  env::Host host = runningFrom(tmp);

  testkit::WriteFile(tmp / "lsof", "#!/bin/sh\nprintf 'p7\\nceditor\\nn/tmp/held\\n'\n", 0755);
  {
    Pending pending(Context::Background(), host);
    Result<Open> o = pending.Wait();
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_TRUE(o->Check("/tmp/held").busy);
    EXPECT_TRUE(o->processRunning("editor"));
  }

  testkit::WriteFile(tmp / "lsof", slowRecordingItsPid(pidFile), 0755);
  auto start = Context::Clock::now();
  {
    Pending pending(Context::Background(), host);
    for (int i = 0; i < 500 && !testkit::Exists(pidFile); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(testkit::Exists(pidFile)) << "lsof never started";
  expectGone(pidFile);
}

// The real programs, where they exist: the arguments must be ones they take.
TEST(Snapshot, SeesAFileThisProcessHoldsOpen) {
  if (!proc::LookPath("lsof") || !proc::LookPath("ps")) GTEST_SKIP() << "lsof or ps not installed";
  testkit::TempDir tmp;
  std::string file = realPath(tmp.path()) + "/held";
  testkit::WriteFile(file, "x");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<Open> o = Snapshot(Context::Background(), env::SystemHost());
  ::close(fd);
  ASSERT_TRUE(o) << o.error().Message();
  Verdict v = o->Check(file);
  EXPECT_TRUE(v.busy);
  EXPECT_THAT(v.reason, HasSubstr(fmt::format("(pid {})", ::getpid())));
  EXPECT_TRUE(o->Check(realPath(tmp.path())).busy);
  bool self = false;
  for (const Process& p : o->procs()) self = self || p.pid == ::getpid();
  EXPECT_TRUE(self);
}

// Open files at paths that do not exist, so nothing resolves and the paths
// are checked as written.
const std::string lib = "/kirv-no-such-root/Users/me/Library";

Open Sample() {
  return Open(
      {
          {lib + "/Caches/com.app/z.db", 30, "App"},
          {lib + "/Caches/com.app/\xc3\xa9t\xc3\xa9", 31, "App"},  // "été", composed
          {lib + "/Caches/com.app/Z", 32, "Zed"},
          {lib + "/Caches-old/x", 40, "Old"},  // "-" sorts before "/"
          {lib + "/Logs", 50, "logd"},
          {lib + "/Logs", 51, "logd2"},
      },
      {});
}

TEST(Check, KeyOrderAndBoundaries) {
  Open o = Sample();
  struct Case {
    std::string path;
    const char* want;  // nullptr: not busy
  };
  const Case cases[] = {
      // The first open file below the item in the order of the name keys:
      // "été" (decomposed, "e" first) before "Z" and "z.db".
      {lib + "/Caches", "open in App (pid 31)"},
      {lib + "/Caches/", "open in App (pid 31)"},
      {lib + "/Caches/com.app", "open in App (pid 31)"},
      {lib + "/Caches/./com.app//", "open in App (pid 31)"},
      {lib + "/Caches/com.app/z.db", "open in App (pid 30)"},
      {lib + "/Caches/com.ap", nullptr},
      // One name on a volume that ignores case and normalisation: lsof's
      // spelling and the item's compare equal.
      {lib + "/Caches/com.app/z", "open in Zed (pid 32)"},
      {lib + "/CACHES/COM.APP/Z.DB", "open in App (pid 30)"},
      {lib + "/Caches/com.app/e\u0301te\u0301", "open in App (pid 31)"},
      {lib + "/Caches/com.app/\u00c9T\u00c9", "open in App (pid 31)"},
      {lib + "/Caches/com.app/ete", nullptr},
      // A name that is a prefix of a busy folder's name is another folder.
      {lib + "/Cache", nullptr},
      {lib + "/Caches-old", "open in Old (pid 40)"},
      {lib + "/Caches-ol", nullptr},
      // The same file open twice: the first listed.
      {lib + "/Logs", "open in logd (pid 50)"},
      {lib + "/Logs/today", nullptr},
      {lib, "open in Old (pid 40)"},
      {"/", "open in Old (pid 40)"},
      {"/kirv-no-such-root/Users/you", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Verdict v = o.Check(c.path);
    EXPECT_EQ(v.busy, c.want != nullptr);
    EXPECT_EQ(v.reason, c.want ? c.want : "");
  }
}

TEST(Check, FirstAtLeastSearchesTheSortedKeys) {
  Open o = Sample();
  ASSERT_EQ(o.files().size(), 6u);
  EXPECT_EQ(o.files()[0].path, lib + "/Caches-old/x");
  EXPECT_EQ(o.files()[1].path, lib + "/Caches/com.app/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(o.files()[2].path, lib + "/Caches/com.app/Z");
  EXPECT_EQ(o.files()[3].path, lib + "/Caches/com.app/z.db");
  EXPECT_EQ(o.firstAtLeast(""), 0u);
  EXPECT_EQ(o.firstAtLeast(lib + "/Caches/com.app/z"), 2u);
  EXPECT_EQ(o.firstAtLeast(lib + "/Caches/com.app/["), 1u);
  EXPECT_EQ(o.firstAtLeast(lib + "/Logs"), 4u);
  EXPECT_EQ(o.firstAtLeast(lib + "/Logs/"), 6u);
  EXPECT_FALSE(Open().Check("/").busy);
}

// Links on disk: the folders leading to an item are resolved, the item
// itself is not.
class CheckLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = realPath(tmp_.path());
    testkit::MakeDirs(root_ + "/data/Caches/app");
    testkit::WriteFile(root_ + "/data/Caches/app/held.db", "x");
    open_ = Open({{root_ + "/data/Caches/app/held.db", 77, "App"}}, {});
  }
  void Link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

  testkit::TempDir tmp_;
  std::string root_;
  Open open_;
};

TEST_F(CheckLinks, AnItemReachedThroughALinkedFolderIsCheckedWhereItIs) {
  Link(root_ + "/data", root_ + "/Library");
  Verdict v = open_.Check(root_ + "/Library/Caches/app");
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(v.reason, "open in App (pid 77)");
  EXPECT_TRUE(open_.Check(root_ + "/Library/Caches/app/held.db").busy);
  EXPECT_TRUE(open_.Check(root_ + "/Library/Caches").busy);
}

TEST_F(CheckLinks, AnItemThatIsALinkIsTheLinkNotItsTarget) {
  Link(root_ + "/data/Caches/app", root_ + "/shortcut");
  Link("/", root_ + "/to-root");
  Link(root_ + "/data/Caches/app/held.db", root_ + "/file-link");
  EXPECT_FALSE(open_.Check(root_ + "/shortcut").busy);
  EXPECT_FALSE(open_.Check(root_ + "/to-root").busy);
  EXPECT_FALSE(open_.Check(root_ + "/file-link").busy);
  // Through a link in the middle, the target's insides are still checked.
  EXPECT_TRUE(open_.Check(root_ + "/shortcut/held.db").busy);
}

TEST_F(CheckLinks, AGoneOrLoopingFolderIsCheckedAsWritten) {
  Link(root_ + "/loop", root_ + "/loop");
  EXPECT_FALSE(open_.Check(root_ + "/loop/x").busy);
  EXPECT_FALSE(open_.Check(root_ + "/gone/x").busy);
  Open written({{root_ + "/gone/x/y", 5, "w"}}, {});
  EXPECT_TRUE(written.Check(root_ + "/gone/x").busy);
}

}  // namespace
}  // namespace kirv::inuse
