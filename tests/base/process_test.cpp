#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::proc {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::ScopedEnv;
using testkit::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  // A fake program: a shell script the code under test execs with an argv.
  std::string Script(const std::string& name, const std::string& body, int mode = 0755) {
    std::string p = tmp_ / name;
    testkit::WriteFile(p, "#!/bin/sh\n" + body + "\n", mode);
    return p;
  }
  Result<Output> RunScript(const std::string& body, std::vector<std::string> args = {}) {
    Cmd c;
    c.Program = Script("prog", body);
    c.Args = std::move(args);
    return proc::Run(Context::Background(), c);
  }

  TempDir tmp_;
};

TEST_F(ProcessTest, CapturesBothStreamsOnSuccess) {
  auto r = RunScript("echo out; echo err >&2; printf '%s|' \"$@\"", {"a b", "", "$HOME"});
  ASSERT_TRUE(r) << r.error().Message();
  // Arguments arrive as given: no shell splits or expands them on the way.
  EXPECT_EQ(r->StdoutBytes, "out\na b||$HOME|");
  EXPECT_EQ(r->StderrBytes, "err\n");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Signal, 0);
  EXPECT_FALSE(r->StdoutTruncated);
  EXPECT_FALSE(r->StderrTruncated);
  EXPECT_GT(r->Wall.count(), 0);
}

TEST_F(ProcessTest, NonZeroExitIsAnErrorThatCarriesTheOutput) {
  auto r = RunScript("echo partial; echo why >&2; exit 3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  const Output* out = OutputOf(r.error().Wrap("list open files"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->StdoutBytes, "partial\n");
  EXPECT_EQ(out->StderrBytes, "why\n");
  EXPECT_EQ(out->ExitCode, 3);
  EXPECT_EQ(out->Signal, 0);
}

TEST_F(ProcessTest, DeathBySignalReadsLikeGo) {
  struct Case {
    const char* name;
    int sig;
    const char* text;
  };
  for (const Case& c : {Case{"TERM", SIGTERM, "signal: terminated"}, Case{"KILL", SIGKILL, "signal: killed"},
                        Case{"HUP", SIGHUP, "signal: hangup"}, Case{"INT", SIGINT, "signal: interrupt"}}) {
    auto r = RunScript("kill -$1 $$; sleep 5", {c.name});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.text);
    const Output* out = OutputOf(r.error());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ExitCode, -1);
    EXPECT_EQ(out->Signal, c.sig);
    EXPECT_FALSE(r.error().Is(ErrCanceled));
  }
}

TEST_F(ProcessTest, ChildGetsTheDefaultSigpipeBack) {
  // kirv ignores SIGPIPE for itself; a child that inherited that would run
  // on writing into a pipe nobody reads (`yes | head -1` never ending).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = RunScript("kill -PIPE $$; echo survived");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r);
  const Output* out = OutputOf(r.error());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Signal, SIGPIPE);
  EXPECT_EQ(out->StdoutBytes, "");
}

TEST_F(ProcessTest, OutputBeyondTheCapIsReadAndDropped) {
  Cmd c;
  // 200 KB on stdout (more than a pipe holds, so a child left unread would
  // block), a short line on stderr after it.
  c.Program = Script("prog", "i=0; while [ $i -lt 2000 ]; do printf '%0100d' $i; i=$((i+1)); done; echo tail >&2");
  c.OutputCap = 1000;
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes.size(), 1000u);
  EXPECT_EQ(r->StdoutBytes.substr(0, 200), std::string(199, '0') + "1");
  EXPECT_TRUE(r->StdoutTruncated);
  EXPECT_EQ(r->StderrBytes, "tail\n");
  EXPECT_FALSE(r->StderrTruncated);

  // Exactly the cap is not a truncation.
  c.Program = Script("exact", "printf 12345");
  c.OutputCap = 5;
  r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutBytes, "12345");
  EXPECT_FALSE(r->StdoutTruncated);
}

TEST_F(ProcessTest, TailKeepsTheLastBytesOfTheMergedStreams) {
  // 20,000 bytes through stdout, then stderr's last word: merged, the two
  // keep their order, and a tail keeps the end of both.
  Cmd c;
  c.Program = Script("prog",
                     "i=0; while [ $i -lt 2000 ]; do printf '%09d\n' $i; i=$((i+1)); done; "
                     "echo err >&2; printf END");
  c.MergeOutput = true;
  c.Keep = Cmd::Kept::kTail;
  c.OutputCap = 1000;
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->StdoutBytes.size(), 1000u);
  EXPECT_TRUE(r->StdoutBytes.ends_with("000001999\nerr\nEND"));
  EXPECT_TRUE(r->StdoutTruncated);
  EXPECT_EQ(r->StderrBytes, "");
  EXPECT_FALSE(r->StderrTruncated);

  // Up to the cap a tail is all of it.
  c.Program = Script("short", "echo out; echo err >&2");
  r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutBytes, "out\nerr\n");
  EXPECT_FALSE(r->StdoutTruncated);
}

TEST_F(ProcessTest, GraceLetsTheGroupEndOnTheTerminateSignal) {
  // The child says goodbye on SIGTERM and exits 0; having been stopped, it
  // still reports no exit status of its own.
  Cmd c;
  c.Program = Script("prog", "trap 'echo bye; exit 0' TERM; echo started; sleep 30 & wait");
  c.StopGrace = std::chrono::seconds(5);
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(Context::Background().WithTimeout(milliseconds(300)), c);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  const Output* out = OutputOf(r.error());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->StdoutBytes, "started\nbye\n");
  EXPECT_EQ(out->ExitCode, -1);
  EXPECT_EQ(out->Signal, 0);
  EXPECT_LT(took, std::chrono::seconds(4));

  // One that ignores it is killed once the grace is over.
  c.Program = Script("stubborn", "trap '' TERM; echo started; sleep 30");
  c.StopGrace = milliseconds(300);
  t0 = std::chrono::steady_clock::now();
  r = proc::Run(Context::Background().WithTimeout(milliseconds(200)), c);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "signal: killed");
  ASSERT_NE(OutputOf(r.error()), nullptr);
  EXPECT_EQ(OutputOf(r.error())->StdoutBytes, "started\n");
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ProcessTest, WaitDelayBoundsAHelperThatHoldsTheOutput) {
  // The child exits at once, leaving a helper that holds its output open.
  std::string pid_file = tmp_ / "helper.pid";
  Cmd c;
  c.Program = Script("prog", "sleep 30 & echo $! > \"$1\"; echo done");
  c.Args = {pid_file};
  c.WaitDelay = milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(Context::Background(), c);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->StdoutBytes, "done\n");
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  if (int pid = std::atoi(testkit::ReadFile(pid_file).c_str()); pid > 0) ::kill(pid, SIGKILL);
}

TEST_F(ProcessTest, InputReachesTheChildWhileItsOutputIsRead) {
  // cat echoes its input as it reads it: a runner that wrote all the input
  // before reading any output would deadlock on the two full pipes.
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  Cmd c;
  c.Program = Script("prog", "cat; echo done >&2");
  c.Input = input;
  c.OutputCap = 4 * 1024 * 1024;
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes.size(), input.size());
  EXPECT_TRUE(r->StdoutBytes == input);
  EXPECT_EQ(r->StderrBytes, "done\n");
}

TEST_F(ProcessTest, InputTheChildNeverReadsIsNoFailure) {
  // The child exits at once; writing the rest of the input then meets a
  // closed pipe, which must neither raise SIGPIPE in this process nor fail.
  Cmd c;
  c.Program = Script("prog", "echo bye");
  c.Input = std::string(1024 * 1024, 'x');
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "bye\n");
}

TEST_F(ProcessTest, EmptyInputIsAnImmediateEndOfFile) {
  Cmd c;
  c.Program = Script("prog", "cat; echo eof");
  c.Input = "";
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "eof\n");
}

TEST_F(ProcessTest, StdinIsTheNullDeviceByDefault) {
  // Our own stdin is a pipe that never ends: a child that inherited it would
  // hang in cat.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  auto r = RunScript("cat; if [ /dev/stdin -ef /dev/null ]; then echo null; else echo other; fi");
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "null\n");
}

TEST_F(ProcessTest, ChildInheritsOnlyItsThreeStreams) {
  // A descriptor opened elsewhere without close-on-exec stays out as well.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::fcntl(leaked, F_DUPFD, 20);
  ::close(leaked);
  ASSERT_GE(high, 20);
  // ls lists /dev/fd through a descriptor of its own (the lowest free one):
  // anything besides 0, 1, 2 and that one was inherited.
  auto r = RunScript("exec ls /dev/fd/");
  ::close(high);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, ConcurrentChildrenInheritNoneOfEachOthersPipes) {
  // Runs on several threads start their children at the same time; each
  // child still holds only its own three streams, never a pipe another Run
  // made for its child a moment before.
  std::string prog = Script("prog", "exec ls /dev/fd/");
  constexpr int threads = 8, rounds = 10;
  std::vector<std::string> seen(threads * rounds);
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; t++) {
    runners.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        Cmd c;
        c.Program = prog;
        auto r = proc::Run(Context::Background(), c);
        seen[static_cast<size_t>(t * rounds + i)] = r ? r->StdoutBytes : r.error().Message();
      }
    });
  }
  for (std::thread& r : runners) r.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, CancelKillsTheWholeGroupAndReturnsPromptly) {
  // The child starts a grandchild that keeps writing a heartbeat and holds
  // the output pipe open; both must die.
  std::string beat = tmp_ / "beat";
  std::string ready = tmp_ / "ready";
  Cmd c;
  c.Program = Script("prog",
                     "(while :; do echo x >> \"$1\"; sleep 0.02; done) &\n"
                     "while [ ! -s \"$1\" ]; do sleep 0.01; done\n"
                     "echo started; touch \"$2\"; sleep 30");
  c.Args = {beat, ready};
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    struct stat st;
    while (::stat(ready.c_str(), &st) != 0) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(50));
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, c);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_FALSE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "signal: killed");
  const Output* out = OutputOf(r.error());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->StdoutBytes, "started\n");
  EXPECT_EQ(out->Signal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(5));

  // The heartbeat stops: the grandchild died with the group.
  std::this_thread::sleep_for(milliseconds(100));
  auto size_then = testkit::ReadFile(beat).size();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_GT(size_then, 0u);
  EXPECT_EQ(testkit::ReadFile(beat).size(), size_then);
}

TEST_F(ProcessTest, DeadlineEndsTheChild) {
  Cmd c;
  c.Program = Script("prog", "echo started; sleep 30");
  Context ctx = Context::Background().WithTimeout(milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, c);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "signal: killed");
  ASSERT_NE(OutputOf(r.error()), nullptr);
  EXPECT_EQ(OutputOf(r.error())->StdoutBytes, "started\n");
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ProcessTest, ChildThatClosesItsOutputIsStillWaitedForAndCancellable) {
  // With both output pipes closed there is nothing left to read, but the
  // child runs on: the wait must neither end early nor ignore the deadline.
  Cmd c;
  c.Program = Script("prog", "exec >&- 2>&-; sleep 30");
  auto r = proc::Run(Context::Background().WithTimeout(milliseconds(200)), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));

  c.Program = Script("prog2", "exec >&- 2>&-; sleep 0.2; exit 4");
  r = proc::Run(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 4");
}

TEST_F(ProcessTest, LostExitStatusIsNoSuccess) {
  // With SIGCHLD ignored the system reaps children itself and the status is
  // gone; that must not read as a clean exit.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  auto r = RunScript("echo out; exit 0");
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wait: no child processes");
  ASSERT_NE(OutputOf(r.error()), nullptr);
  EXPECT_EQ(OutputOf(r.error())->StdoutBytes, "out\n");
}

TEST_F(ProcessTest, DoneContextStartsNothing) {
  std::string marker = tmp_ / "ran";
  Cmd c;
  c.Program = Script("prog", "touch \"$1\"");
  c.Args = {marker};
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = proc::Run(ctx, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(OutputOf(r.error()), nullptr);
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST_F(ProcessTest, StartFailuresReadLikeGo) {
  ScopedEnv path("PATH", tmp_.path().c_str());
  Script("noexec", "echo hi", 0644);
  testkit::MakeDirs(tmp_ / "folder");
  struct Case {
    std::string program;
    std::string dir;
    std::string text;
  };
  const Case cases[] = {
      {"lsof", "", "exec: \"lsof\": executable file not found in $PATH"},
      {tmp_ / "x/y", "", "fork/exec " + (tmp_ / "x/y") + ": no such file or directory"},
      {tmp_ / "noexec", "", "fork/exec " + (tmp_ / "noexec") + ": permission denied"},
      {tmp_ / "folder", "", "fork/exec " + (tmp_ / "folder") + ": permission denied"},
      {"/bin/sh", tmp_ / "nowhere", "chdir " + (tmp_ / "nowhere") + ": no such file or directory"},
  };
  for (const Case& k : cases) {
    Cmd c;
    c.Program = k.program;
    c.Dir = k.dir;
    auto r = proc::Run(Context::Background(), c);
    ASSERT_FALSE(r) << k.program;
    EXPECT_EQ(r.error().Message(), k.text);
    EXPECT_EQ(OutputOf(r.error()), nullptr) << k.program;
  }
  Cmd c;
  c.Program = "lsof";
  EXPECT_TRUE(proc::Run(Context::Background(), c).error().Is(ErrNotFound));
}

// A NUL byte would cut a text short on its way to the new program, which
// would then run with another argument, variable or folder than the one
// checked: nothing is started.
TEST_F(ProcessTest, NULInAnyTextStartsNothing) {
  const std::string marker = tmp_ / "marker";
  const std::string prog = Script("touch", "touch \"$1\"");
  const std::string nul("\0", 1);
  struct Case {
    std::string what;
    Cmd cmd;
    std::string text;
  };
  std::vector<Case> cases(4);
  for (Case& c : cases) {
    c.cmd.Program = prog;
    c.cmd.Args = {marker};
    c.text = "fork/exec " + prog + ": invalid argument";
  }
  cases[0].what = "argument";
  cases[0].cmd.Args = {marker + nul + ".other"};
  cases[1].what = "variable";
  cases[1].cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin" + nul + "x"};
  cases[2].what = "folder";
  cases[2].cmd.Dir = tmp_.path() + nul + "/elsewhere";
  cases[2].text = "chdir " + cases[2].cmd.Dir + ": invalid argument";
  cases[3].what = "program";
  cases[3].cmd.Program = prog + nul + ".other";
  cases[3].text = "fork/exec " + cases[3].cmd.Program + ": invalid argument";
  for (const Case& c : cases) {
    auto r = proc::Run(Context::Background(), c.cmd);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.text) << c.what;
    EXPECT_FALSE(testkit::Exists(marker)) << c.what;
  }
}

TEST_F(ProcessTest, EnvironmentAndFolderAreApplied) {
  std::string work = tmp_ / "work";
  testkit::MakeDirs(work);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(work.c_str(), real), nullptr);
  std::string body = "echo \"${KIRV_T_A-unset} ${KIRV_T_B-unset}\"; pwd -P";

  ScopedEnv a("KIRV_T_A", "inherited");
  ScopedEnv b("KIRV_T_B", "dropped");
  Cmd c;
  c.Program = Script("prog", body);
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->StdoutBytes, HasSubstr("inherited dropped\n"));

  c.Env = WithoutEnv(WithEnv(ProcessEnv(), "KIRV_T_A", "set"), [](std::string_view k) { return k == "KIRV_T_B"; });
  c.Dir = work;
  r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "set unset\n" + std::string(real) + "\n");

  // A relative program path counts from the child's folder.
  Script("work/local", "echo local");
  c.Program = "./local";
  r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutBytes, "local\n");
}

TEST(ProcessEnv, WithEnvSetsOnceAndWithoutEnvDrops) {
  std::vector<std::string> env = {"A=1", "HOME=/old", "B=2", "HOME=/dup", "HOMEX=3", "NOEQUALS"};
  EXPECT_THAT(WithEnv(env, "HOME", "/new"), ElementsAre("A=1", "HOME=/new", "B=2", "HOMEX=3", "NOEQUALS"));
  EXPECT_THAT(WithEnv(env, "C", "x=y"),
              ElementsAre("A=1", "HOME=/old", "B=2", "HOME=/dup", "HOMEX=3", "NOEQUALS", "C=x=y"));
  EXPECT_THAT(WithoutEnv(env, [](std::string_view k) { return k == "HOME" || k == "NOEQUALS"; }),
              ElementsAre("A=1", "B=2", "HOMEX=3"));

  ScopedEnv v("KIRV_T_PROCESS_ENV", "a=b");
  auto all = ProcessEnv();
  EXPECT_NE(std::find(all.begin(), all.end(), "KIRV_T_PROCESS_ENV=a=b"), all.end());
}

class LookPathTest : public ProcessTest {};

TEST_F(LookPathTest, SkipsEmptyAndRelativeEntries) {
  // A program of that name sits in the current folder and in a relative
  // PATH entry below it; neither may be found.
  Script("tool", "echo cwd");
  Script("rel/tool", "echo rel");
  char old_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  struct Back {
    const char* dir;
    ~Back() { [[maybe_unused]] int rc = ::chdir(dir); }
  } back{old_cwd};

  {
    ScopedEnv path("PATH", "rel::.:rel/");
    auto r = LookPath("tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "exec: \"tool\": executable file not found in $PATH");
    EXPECT_TRUE(r.error().Is(ErrNotFound));
    Cmd c;
    c.Program = "tool";
    EXPECT_FALSE(proc::Run(Context::Background(), c));
  }
  {
    std::string abs = tmp_ / "abs";
    Script("abs/tool", "echo abs");
    // The entry is cleaned before the name is put after it, as Go joins them.
    ScopedEnv path("PATH", ("rel:" + abs + "//./").c_str());
    auto r = LookPath("tool");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, abs + "/tool");
    Cmd c;
    c.Program = "tool";
    auto out = proc::Run(Context::Background(), c);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->StdoutBytes, "abs\n");
  }
}

TEST_F(LookPathTest, TakesTheFirstRegularExecutable) {
  // Earlier entries hold a file we may not execute and a folder of the same
  // name; both are passed over.
  Script("a/tool", "", 0644);
  testkit::MakeDirs(tmp_ / "b/tool");
  Script("c/tool", "");
  Script("d/tool", "");
  std::string path = (tmp_ / "a") + ":" + (tmp_ / "b") + ":" + (tmp_ / "c") + ":" + (tmp_ / "d");
  ScopedEnv env("PATH", path.c_str());
  auto r = LookPath("tool");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, tmp_ / "c/tool");
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsItIs) {
  std::string exe = Script("bin/tool", "");
  Script("bin/plain", "", 0644);
  testkit::MakeDirs(tmp_ / "bin/dir");
  ScopedEnv env("PATH", "/nonexistent");
  EXPECT_EQ(LookPath(exe).value_or(""), exe);
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {tmp_ / "bin/none",
       "exec: \"" + (tmp_ / "bin/none") + "\": stat " + (tmp_ / "bin/none") + ": no such file or directory"},
      {tmp_ / "bin/plain", "exec: \"" + (tmp_ / "bin/plain") + "\": permission denied"},
      {tmp_ / "bin/dir", "exec: \"" + (tmp_ / "bin/dir") + "\": is a directory"},
  };
  for (const Case& k : cases) {
    auto r = LookPath(k.name);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Message(), k.text);
    EXPECT_FALSE(r.error().Is(ErrNotFound));
  }
  EXPECT_TRUE(IsNotExist(LookPath(tmp_ / "bin/none").error()));
}

}  // namespace
}  // namespace kirv::proc
