// Running one official command.
//
// The command runs directly (never through a shell) in a process group of
// its own, so that stopping it also stops whatever it started. Its two
// output streams share one pipe, read into a tail that keeps only the end.
// It is stopped politely first (the terminate signal to the group) and for
// good 5 seconds later; a helper it left behind that keeps the pipe open
// does not keep us waiting longer than those 5 seconds either.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stop_token>
#include <utility>

#include "base/process.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"

namespace kirv::engine {

Duration commandTimeout = std::chrono::minutes(10);
Duration commandWaitDelay = std::chrono::seconds(5);

// --- the output tail ------------------------------------------------------------

void tail::Write(std::string_view b) {
  buf_.append(b);
  // Trimming only once the buffer holds twice what is kept keeps the
  // copying rare for a chatty command.
  if (buf_.size() > 2 * maxOutput) {
    buf_ = buf_.substr(buf_.size() - maxOutput);
    cut_ = true;
  }
}

std::string tail::String() const {
  std::string_view b = buf_;
  bool cut = cut_;
  if (b.size() > maxOutput) {
    b = b.substr(b.size() - maxOutput);
    cut = true;
  }
  // A character cut in half at the start, or any other invalid bytes, are
  // dropped rather than shown as garbage.
  std::string out;
  out.reserve(b.size() + 24);
  if (cut) out = "[earlier output cut]\n";
  while (!b.empty()) {
    size_t w = 0;
    char32_t r = text::DecodeRune(b, &w);
    if (!(r == U'\uFFFD' && w == 1)) out.append(b.substr(0, w));
    b.remove_prefix(w);
  }
  return out;
}

// --- durations ------------------------------------------------------------------

namespace {

// The digits of the last prec places of u, trailing zeros dropped, with a
// leading "." when any digit is left; u loses those places.
std::string fracPart(uint64_t& u, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(u % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    u /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string goDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f = fracPart(u, prec);
    out = std::to_string(u) + f + unit;
  } else {
    std::string f = fracPart(u, 9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// --- the environment ------------------------------------------------------------

std::vector<std::string> commandEnv(const env::Env& e) {
  // Variables that would load foreign code into the program (or into what it
  // starts), or point git at another repository than the one checked.
  auto dropped = [](std::string_view k) {
    return k == "LD_PRELOAD" || k.starts_with("DYLD_") || k == "GIT_DIR" || k == "GIT_WORK_TREE" ||
           k == "GIT_INDEX_FILE" || k == "HOME";
  };
  std::vector<std::string> env = proc::WithoutEnv(proc::ProcessEnv(), dropped);
  // A repository that came from elsewhere may name a program of its own as
  // its file-system monitor, which git would start; configuration given
  // through the environment wins over the repository's own.
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_COUNT", "1");
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_KEY_0", "core.fsmonitor");
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_VALUE_0", "false");
  env.push_back("HOME=" + e.Home);
  return env;
}

// --- the child ------------------------------------------------------------------

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Close-on-exec, and above 2, so that a dup2 onto 0, 1 or 2 in the child
// never meets the descriptor itself.
kirv::Result<Fd> prepare(int raw) {
  Fd fd(raw);
  if (fd.get() <= 2) {
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(Error::FromErrno(errno));
    return Fd(moved);
  }
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
  return fd;
}

struct Pipe {
  Fd read, write;
};

kirv::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno).Wrap("pipe"));
  auto r = prepare(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return Fail(r.error().Wrap("pipe"));
  }
  auto w = prepare(fds[1]);
  if (!w) return Fail(w.error().Wrap("pipe"));
  return Pipe{std::move(*r), std::move(*w)};
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Go's name of a signal ("killed", "terminated", ...).
std::string signalName(int sig) {
  if (const char* s = ::strsignal(sig)) {
    std::string t = s;
    if (auto colon = t.find(": "); colon != std::string::npos) t.resize(colon);
    if (!t.empty() && !t.starts_with("Unknown") && !t.starts_with("Real-time")) {
      if (t.size() >= 2 && std::isupper(static_cast<unsigned char>(t[0])) &&
          std::islower(static_cast<unsigned char>(t[1])))
        t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
  return "signal " + std::to_string(sig);
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& dir, int in, int out, pid_t* pid) {
  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.attr_ok = true;

  int rc = posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, out, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  if (!rc) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  if (rc) return rc;

  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(&s.attr, flags);
  if (!rc) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (!rc) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc) return rc;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  return posix_spawn(pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
}

using Clock = Context::Clock;

int millisUntil(Clock::time_point t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// How one child ended.
struct ended {
  std::optional<Error> runErr;  // it never started, or could not be watched
  bool stopped = false;           // we sent the terminate signal
  int status = 0;                 // the wait status, when reaped
  bool reaped = false;
};

// Runs the child to its end or until ctx ends; its output goes to out.
ended runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& dir, tail& out) {
  ended r;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    r.runErr = Error::Path("chdir", dir, errno);
    return r;
  }
  auto pipe = makePipe();
  if (!pipe) {
    r.runErr = pipe.error();
    return r;
  }
  auto wake = makePipe();
  if (!wake) {
    r.runErr = wake.error();
    return r;
  }
  auto devnull = prepare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) {
    r.runErr = devnull.error().Wrap("open /dev/null");
    return r;
  }
  pid_t pid = -1;
  if (int rc = spawn(program, args, env, dir, devnull->get(), pipe->write.get(), &pid)) {
    r.runErr = Error::Path("fork/exec", program, rc);
    return r;
  }
  pipe->write.Close();  // the child's copies keep it open; ours would hide its end
  devnull->Close();
  Fd& rd = pipe->read;
  setNonBlocking(rd.get());
  setNonBlocking(wake->read.get());
  setNonBlocking(wake->write.get());
  int wakeFd = wake->write.get();
  std::stop_callback onCancel(ctx.StopToken(), [wakeFd] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
  });

  // The child is reaped only at the very end (its exit is noticed without
  // reaping it, where the system allows that), so the group id signalled
  // below cannot pass to an unrelated process meanwhile.
  bool exited = false;
  bool lost = false;
  std::optional<Clock::time_point> giveUp;  // when we stop waiting for output
  auto deadline = ctx.Deadline();
  int backoff = 1;
  char chunk[65536];
  for (;;) {
    if (!r.stopped && !exited && ctx.Done()) {
      ::kill(-pid, SIGTERM);
      r.stopped = true;
      giveUp = Clock::now() + commandWaitDelay;
    }
    if (!exited) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid == pid) {
        exited = true;
      } else if (rc != 0 && errno != EINTR) {
        // No way to look without reaping: reap it now. No child at all
        // means someone else reaps our children and its status is lost.
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          exited = r.reaped = true;
          r.status = status;
        } else if (w < 0 && errno != EINTR) {
          exited = lost = true;
        }
      }
      if (exited && !r.stopped) giveUp = Clock::now() + commandWaitDelay;
    }
    if (exited && !rd.open()) break;
    if (giveUp && Clock::now() >= *giveUp) {
      // Still running 5 s after the terminate signal, or the output still
      // open 5 s after the end: stop it for good and stop listening.
      if (r.stopped) ::kill(-pid, SIGKILL);
      break;
    }

    struct pollfd pfds[2];
    int n = 0;
    int iOut = -1;
    if (rd.open()) pfds[iOut = n++] = {rd.get(), POLLIN, 0};
    pfds[n++] = {wake->read.get(), POLLIN, 0};
    int timeout = -1;
    if (!exited || !rd.open()) {
      // No descriptor tells of the child's end: look again soon.
      timeout = backoff;
      backoff = std::min(backoff * 2, 50);
    }
    if (giveUp) timeout = timeout < 0 ? millisUntil(*giveUp) : std::min(timeout, millisUntil(*giveUp));
    if (!r.stopped && !exited && deadline)
      timeout = timeout < 0 ? millisUntil(*deadline) : std::min(timeout, millisUntil(*deadline));
    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (rc < 0 && errno != EINTR) {
      // Without poll there is no way to watch the child: stop it.
      r.runErr = Error::FromErrno(errno).Wrap("poll");
      ::kill(-pid, SIGKILL);
      break;
    }
    if (rc > 0 && pfds[n - 1].revents) {
      // The cancellation's wake-up byte; once seen it must not wake us again.
      while (::read(wake->read.get(), chunk, sizeof chunk) > 0) {
      }
    }
    if (rc > 0 && iOut >= 0 && pfds[iOut].revents) {
      backoff = 1;
      for (;;) {
        ssize_t got = ::read(rd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) rd.Close();  // the pipe is broken: stop reading
          break;  // nothing more for now
        }
        if (got == 0) {
          rd.Close();
          break;
        }
        out.Write(std::string_view(chunk, static_cast<size_t>(got)));
      }
    }
  }
  while (!r.reaped && !lost) {
    int status = 0;
    if (::waitpid(pid, &status, 0) >= 0) {
      r.status = status;
      r.reaped = true;
      break;
    }
    if (errno != EINTR) break;
  }
  return r;
}

}  // namespace

CommandResult runOne(const Context& ctx, const env::Env& e, const std::string& program, const plan::Item& it) {
  CommandResult res;
  res.Item = it;
  res.ExitCode = -1;
  Context limited = ctx.WithTimeout(commandTimeout);
  std::vector<std::string> args;
  if (it.Command.size() > 1) args.assign(it.Command.begin() + 1, it.Command.end());
  tail out;
  auto start = Clock::now();
  ended r;
  if (ctx.Done()) r.stopped = true;
  else r = runChild(limited, program, args, commandEnv(e), e.Home, out);
  res.Duration = std::chrono::duration_cast<Duration>(Clock::now() - start);

  if (r.reaped && !r.stopped && WIFEXITED(r.status)) res.ExitCode = WEXITSTATUS(r.status);
  if (r.stopped && ctx.Done()) {
    res.Error = "stopped: cancelled";
  } else if (r.stopped) {
    res.Error = "stopped: still running after " + goDuration(commandTimeout);
  } else if (r.runErr) {
    res.Error = r.runErr->Message();
  } else if (res.ExitCode == -1) {
    if (r.reaped && WIFSIGNALED(r.status)) res.Error = "signal: " + signalName(WTERMSIG(r.status));
    else res.Error = "wait: " + ErrnoText(ECHILD);
  }
  res.Output = out.String();
  return res;
}

}  // namespace kirv::engine
