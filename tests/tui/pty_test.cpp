// Every way out of a loop puts the terminal back. Each case runs the loop in
// a child process on a pseudo-terminal of its own and checks, from outside,
// the terminal's modes while the loop runs and after it, and the sequences
// the child wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {
namespace {

using namespace std::chrono_literals;

// Exit codes of the child, one per way its loop ended.
enum : int { kReturned = 10, kThrew = 11, kInterrupted = 12, kKilled = 13, kOtherError = 14 };

// The child's screen: its size, and keys that end it in each way.
class Screen : public Model {
 public:
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    if (const WindowSize* s = m.As<WindowSize>()) size_ = fmt::format("{}x{}", s->Width, s->Height);
    const Key* k = m.As<Key>();
    if (!k) return {};
    if (k->Name == "q") return Cmd::Quit();
    if (k->Name == "t") throw std::runtime_error("screen failed");
    if (k->Name == "a") std::abort();
    return {};
  }
  std::vector<std::string> View() override { return {"ready " + size_}; }

 private:
  std::string size_ = "unknown";
};

void put(const std::string& s) { [[maybe_unused]] ssize_t n = ::write(1, s.data(), s.size()); }

// Runs one loop and maps how it ended to an exit code.
int runOnce(const Context& ctx) {
  Screen s;
  try {
    auto st = tui::Run(ctx, s);
    if (st) return kReturned;
    if (st.error().Is(ErrInterrupted)) return kInterrupted;
    if (st.error().Is(ErrKilled)) return kKilled;
    return kOtherError;
  } catch (const std::runtime_error&) {
    return kThrew;
  }
}

// The child: on the pseudo-terminal as its controlling terminal, with the
// program's own handling of SIGINT and SIGTERM (they cancel the context).
[[noreturn]] void child(const std::string& slave, const std::string& scenario) {
  ::setsid();
  int fd = ::open(slave.c_str(), O_RDWR);
  if (fd < 0) ::_exit(90);
  ::ioctl(fd, TIOCSCTTY, 0);
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  if (fd > 1) ::close(fd);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  if (scenario == "closed") ::signal(SIGHUP, SIG_IGN);

  Context ctx = Context::Background().WithCancel();
  SignalWatch watch(ctx);
  int code = runOnce(ctx);
  if (scenario == "twice" && code == kReturned) {
    put("between the loops\r\n");
    code = runOnce(ctx);
  }
  if (scenario == "next" && code == kReturned) {
    // The next question reads the terminal: the key typed after the loop
    // must reach it, not a reader the loop left behind.
    char buf[64];
    ssize_t n = ::read(0, buf, sizeof buf);
    put("got:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ::_exit(code);
}

class PtyTest : public ::testing::Test {
 protected:
  void Start(const std::string& scenario) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    std::string name = ::ptsname(master_);
    // Our own descriptor on the terminal, to read its modes from outside.
    slave_ = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    before_.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before_.c_iflag |= ICRNL | IXON;
    before_.c_oflag |= OPOST;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before_), 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);

    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(master_);
      ::close(slave_);
      child(name, scenario);
    }
  }

  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // Reads what the child writes until the output holds what (from the
  // position from on), or 10 s pass.
  bool ReadUntil(std::string_view what, size_t from = 0) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (out_.find(what, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void Type(std::string_view s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Waits for the child (10 s at most) and returns its wait status.
  int Reap() {
    auto limit = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the child did not end";
        return -1;
      }
      // Keep the terminal's output flowing so the child never blocks on it.
      if (master_ >= 0) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char buf[4096];
          ssize_t n = ::read(master_, buf, sizeof buf);
          if (n > 0) out_.append(buf, static_cast<size_t>(n));
        }
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    reaped_ = true;
    if (master_ >= 0) {
      // Whatever the child wrote last.
      pollfd p{master_, POLLIN, 0};
      char buf[4096];
      ssize_t n;
      while (::poll(&p, 1, 50) > 0 && (n = ::read(master_, buf, sizeof buf)) > 0)
        out_.append(buf, static_cast<size_t>(n));
    }
    return status;
  }

  // The child ends by itself with this exit code.
  void ExpectExit(int code) {
    int status = Reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
  }

  termios Now() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }

  // The loop runs: raw mode with signals off, the alternate screen shown.
  void ExpectRaw() {
    ASSERT_TRUE(ReadUntil("ready 80x24")) << out_;
    termios t = Now();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(out_.rfind(detail::enterSeq, 0), 0u) << "nothing before the alternate screen";
  }

  // The terminal is as it was, and the loop said goodbye once per loop.
  void ExpectRestored(size_t loops = 1) {
    termios t = Now();
    EXPECT_EQ(t.c_lflag, before_.c_lflag);
    EXPECT_EQ(t.c_iflag, before_.c_iflag);
    EXPECT_EQ(t.c_oflag, before_.c_oflag);
    EXPECT_EQ(t.c_cflag, before_.c_cflag);
    EXPECT_EQ(t.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(t.c_cc[VTIME], before_.c_cc[VTIME]);
    size_t leaves = 0, last = std::string::npos;
    for (size_t i = 0; (i = out_.find(detail::leaveSeq, i)) != std::string::npos; i++) leaves++, last = i;
    EXPECT_EQ(leaves, loops) << out_;
    EXPECT_GT(last, out_.rfind("ready")) << "the screen is left after its last frame";
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  termios before_{};
  std::string out_;
};

TEST_F(PtyTest, QuitReturnsAndTheNextReadGetsTheNextKey) {
  Start("next");
  ExpectRaw();
  Type("q");
  ASSERT_TRUE(ReadUntil(detail::leaveSeq));
  // The terminal is cooked again: a line goes to the program's next read.
  Type("yes\n");
  ExpectExit(kReturned);
  ExpectRestored();
  EXPECT_NE(out_.find("got:yes"), std::string::npos) << out_;
}

TEST_F(PtyTest, ExceptionRestoresBeforeItPassesOn) {
  Start("throw");
  ExpectRaw();
  Type("t");
  ExpectExit(kThrew);
  ExpectRestored();
}

TEST_F(PtyTest, SigtermEndsTheLoopAsInterrupted) {
  Start("sigterm");
  ExpectRaw();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ExpectExit(kInterrupted);
  ExpectRestored();
}

TEST_F(PtyTest, CtrlCIsAKeyNotASignal) {
  Start("ctrl-c");
  ExpectRaw();
  Type("\x03");
  // Still running: the key went to the screen. Then it quits normally.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
  Type("q");
  ExpectExit(kReturned);
  ExpectRestored();
}

TEST_F(PtyTest, FatalSignalRestoresFromItsHandler) {
  Start("abort");
  ExpectRaw();
  Type("a");
  int status = Reap();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ExpectRestored();
}

TEST_F(PtyTest, ClosedTerminalEndsAsKilledWithoutSpinning) {
  Start("closed");
  ExpectRaw();
  ::close(master_);
  master_ = -1;
  ExpectExit(kKilled);
}

TEST_F(PtyTest, LoopAfterLoopAndNewSizes) {
  Start("twice");
  ExpectRaw();
  // A new size reaches the screen through SIGWINCH.
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(ReadUntil("ready 100x30")) << out_;
  Type("q");
  ASSERT_TRUE(ReadUntil("between the loops"));
  size_t between = out_.find("between the loops");
  // The second loop enters the alternate screen again and knows the size.
  ASSERT_TRUE(ReadUntil("ready 100x30", between)) << out_;
  EXPECT_NE(out_.find(detail::enterSeq, between), std::string::npos);
  termios t = Now();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  Type("q");
  ExpectExit(kReturned);
  ExpectRestored(2);
}

}  // namespace
}  // namespace kirv::tui
