// The terminal taken over for a loop, and given back on every way out.
//
// The modes to restore live in plain globals, so that a handler of a fatal
// signal can put the terminal back with async-signal-safe calls alone
// (write, tcsetattr, sigaction, raise) before the signal takes its course.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "base/io.hpp"
#include "tui/detail.hpp"

namespace kirv::tui::detail {
namespace {

// Signals that end the process by default. Each gets the restoring handler
// only while nobody else handles it: the program's own SIGINT, SIGTERM and SIGHUP
// handling cancels the context instead, and the loop then ends by itself.
constexpr int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Faults: the handler restores the terminal and hands the signal to
// whatever handled it before (the default: the process dies).
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

std::atomic<bool> g_active{false};  // the terminal still needs restoring
int g_in = -1;
int g_out = -1;
bool g_have_mode = false;
termios g_mode;
std::atomic<int> g_resize_fd{-1};

struct HandledSignal {
  int sig;
  bool set = false;
  struct sigaction old {};
};
HandledSignal g_handled[std::size(ending) + std::size(faults)];
struct sigaction g_old_winch {};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers need lock-free atomics");

// Puts the terminal back, once, from any thread or handler.
void restore() {
  if (!g_active.exchange(false)) return;
  const char* p = leaveSeq.data();
  size_t left = leaveSeq.size();
  while (left > 0) {
    ssize_t n = ::write(g_out, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (g_have_mode) {
    while (::tcsetattr(g_in, TCSANOW, &g_mode) != 0 && errno == EINTR) {
    }
  }
}

extern "C" void onFatal(int sig) {
  int saved = errno;
  restore();
  // The former action; the default should the signal come while the
  // handlers are being set up, before that action was recorded.
  struct sigaction former {};
  former.sa_handler = SIG_DFL;
  for (const HandledSignal& h : g_handled) {
    if (h.sig == sig && h.set) former = h.old;
  }
  ::sigaction(sig, &former, nullptr);
  // Blocked while this handler runs, the signal arrives again as soon as it
  // returns, now under the former action.
  ::raise(sig);
  errno = saved;
}

extern "C" void onResize(int) {
  int saved = errno;
  int fd = g_resize_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void installHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onFatal;
  size_t k = 0;
  for (int sig : ending) {
    HandledSignal& h = g_handled[k++];
    h = HandledSignal{sig};
    if (::sigaction(sig, nullptr, &h.old) == 0 && h.old.sa_handler == SIG_DFL && !(h.old.sa_flags & SA_SIGINFO))
      h.set = ::sigaction(sig, &sa, nullptr) == 0;
  }
  for (int sig : faults) {
    HandledSignal& h = g_handled[k++];
    h = HandledSignal{sig};
    h.set = ::sigaction(sig, &sa, &h.old) == 0;
  }
  struct sigaction winch {};
  sigemptyset(&winch.sa_mask);
  winch.sa_handler = onResize;
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_old_winch);
}

void removeHandlers() {
  for (HandledSignal& h : g_handled) {
    if (h.set) ::sigaction(h.sig, &h.old, nullptr);
    h.set = false;
  }
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
}

}  // namespace

termios rawMode(const termios& from) {
  termios t = from;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

Status RawTerminal::enter(int in, int out, int resize_fd) {
  leave();
  termios mode;
  g_have_mode = ::tcgetattr(in, &mode) == 0;
  if (g_have_mode) g_mode = mode;
  g_in = in;
  g_out = out;
  g_resize_fd.store(resize_fd);
  // Handlers first: from here on a crash finds the terminal restorable.
  g_active.store(true);
  entered_ = true;
  installHandlers();
  if (g_have_mode) {
    termios raw = rawMode(mode);
    int rc;
    while ((rc = ::tcsetattr(in, TCSANOW, &raw)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      Error err = Error::FromErrno(errno).Wrap("set raw mode");
      // Nothing was changed, so there is nothing to put back.
      g_active.store(false);
      leave();
      return Fail(err);
    }
  }
  if (auto st = WriteFd(out, FdName(out), enterSeq); !st) {
    leave();
    return Fail(st.error());
  }
  return Ok();
}

void RawTerminal::leave() {
  if (!entered_) return;
  entered_ = false;
  // Restore before the handlers go: a crash in between finds nothing left
  // to do instead of a raw terminal.
  restore();
  removeHandlers();
  g_resize_fd.store(-1);
}

}  // namespace kirv::tui::detail
