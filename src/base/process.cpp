#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"

extern char** environ;

namespace kirv::proc {

const Kind ErrNotFound{"executable file not found in $PATH"};

namespace {

// --- descriptors -----------------------------------------------------------

// Owns one descriptor.
class HeldFd {
 public:
  HeldFd() = default;
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() { close(); }
  HeldFd(HeldFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HeldFd& operator=(HeldFd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Marks fd close-on-exec and moves it above 2, so that a dup2 onto 0, 1 or 2
// in the child never meets the descriptor itself (a dup2 onto itself would
// keep the close-on-exec flag and the child would lose that stream).
Result<HeldFd> prepare(int raw) {
  HeldFd fd(raw);
  if (fd.get() <= 2) {
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(Error::FromErrno(errno));
    fd = HeldFd(moved);
  } else if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  return fd;
}

struct pipeEnds {
  HeldFd read, write;
};

// pipe(2) cannot set close-on-exec atomically everywhere; where a child
// could inherit what slips in between, callers hold g_spawn_mu.
Result<pipeEnds> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno).Wrap("pipe"));
  auto r = prepare(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return Fail(r.error().Wrap("pipe"));
  }
  auto w = prepare(fds[1]);
  if (!w) return Fail(w.error().Wrap("pipe"));
  return pipeEnds{std::move(*r), std::move(*w)};
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Whether a new child closes every descriptor above 2 itself, whatever its
// close-on-exec flag says.
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
constexpr bool kSpawnClosesStrays = true;
#else
constexpr bool kSpawnClosesStrays = false;
#endif

// Without that, serialises descriptor creation and spawning among our own
// children, so a pipe meant for one child is never inherited by another
// started by a concurrent Run before its close-on-exec flag is set. With it
// no lock is taken: concurrent Runs (lsof beside ps) then start their
// children at once instead of one waiting for the other's exec.
std::mutex g_spawn_mu;

// --- status texts ----------------------------------------------------------

// Go's ProcessState.String() of a wait status that is not a success.
std::string statusText(int status) {
  std::string t;
  if (WIFSIGNALED(status)) {
    t = "signal: " + SignalName(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) t += " (core dumped)";
#endif
  } else {
    t = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return t;
}

// --- SIGPIPE ---------------------------------------------------------------

// Writes to a child's input. A child that exits without reading would make
// the write raise SIGPIPE, whose default action ends our whole program; the
// signal is blocked in this thread for the write and a pending one is taken
// back before unblocking. (Linux sends it to the writing thread; where the
// system offers it, the descriptor is also marked to raise none at all.)
ssize_t writeInput(int fd, const char* p, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      int sig;
      sigwait(&pipe_only, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// --- spawning --------------------------------------------------------------

// Frees the spawn attribute objects however the start goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Starts path with the child's ends of its three streams; returns its pid or
// an errno.
int spawnChild(const std::string& path, const Cmd& cmd, int in, int out, int err, pid_t* pid) {
  // A NUL byte would cut a text short on its way to the new program, which
  // would then run with another program, folder or argument than the one
  // checked.
  auto cut = [](const std::string& t) { return !path::CStr(t); };
  if (cut(path) || cut(cmd.Dir) || cut(cmd.Program) || std::any_of(cmd.Args.begin(), cmd.Args.end(), cut) ||
      (cmd.Env && std::any_of(cmd.Env->begin(), cmd.Env->end(), cut)))
    return EINVAL;
  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.attr_ok = true;

  int rc = 0;
  if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, err, 2);
    // Descriptors that others in this program opened without close-on-exec
    // must not reach the child either.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  if (!rc && !cmd.Dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.Dir.c_str());
  if (rc) return rc;

  // A new process group (so the group can be killed as one), default
  // handling of every signal and nothing blocked, whatever this program set
  // up for itself (an ignored SIGPIPE would otherwise be inherited).
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (!rc) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (!rc) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (!rc) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc) return rc;

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (cmd.Env) {
    envp.reserve(cmd.Env->size() + 1);
    for (const auto& e : *cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  return posix_spawn(pid, path.c_str(), &s.actions, &s.attr, argv.data(), env);
}

// Milliseconds until t for poll, rounded up so a wake never comes early.
int millisUntil(Context::Clock::time_point t) {
  auto left = t - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Whether the child has ended. peek looks without reaping it, where the
// system allows that: until it is reaped its pid stays taken, so the group
// id signalled later cannot have passed to an unrelated process. Otherwise
// (or where peeking fails) a child that ended is reaped into *status. No
// child at all means someone else reaps our children (SIGCHLD ignored): its
// status is lost and *wait_errno says why.
enum class ChildEnd { kRunning, kEnded, kReaped, kLost };
ChildEnd lookForEnd(pid_t pid, bool peek, int* status, int* wait_errno) {
  if (peek) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // macOS also reports a child that was only stopped (SIGTTIN when it reads
    // a terminal from its own group), though WEXITED asks for ends alone;
    // taken for an end, it would be waited for without limit.
    bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (rc == 0) return info.si_pid == pid && ended ? ChildEnd::kEnded : ChildEnd::kRunning;
    if (errno == EINTR) return ChildEnd::kRunning;
  }
  pid_t r = ::waitpid(pid, status, WNOHANG);
  if (r == pid) return ChildEnd::kReaped;
  if (r < 0 && errno != EINTR) {
    *wait_errno = errno;
    return ChildEnd::kLost;
  }
  return ChildEnd::kRunning;
}

// One captured output stream.
struct Capture {
  HeldFd fd;
  std::string* buf;
  bool* truncated;
  size_t cap;
  Cmd::Kept keep;

  // Reads what is there; closes the descriptor at its end.
  void drain() {
    char chunk[65536];
    while (fd.open()) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd.close();
        return;
      }
      add(std::string_view(chunk, static_cast<size_t>(n)));
    }
  }

  void add(std::string_view b) {
    if (keep == Cmd::Kept::kHead) {
      size_t room = buf->size() < cap ? cap - buf->size() : 0;
      size_t kept = std::min(room, b.size());
      buf->append(b.substr(0, kept));
      if (kept < b.size()) *truncated = true;
      return;
    }
    buf->append(b);
    // Trimming only once the buffer holds twice what is kept keeps the
    // copying rare for a chatty child.
    if (buf->size() > 2 * cap) trim();
  }

  // At the end: a kept tail cut to the cap.
  void finish() {
    if (keep == Cmd::Kept::kTail && buf->size() > cap) trim();
  }

  void trim() {
    buf->erase(0, buf->size() - cap);
    *truncated = true;
  }
};

}  // namespace

const Output* OutputOf(const Error& e) { return e.As<Output>(); }

// The C library's text with the first letter lowered and any ": N" suffix
// dropped, which is how Go's tables were generated.
std::string SignalName(int sig) {
  if (sig >= 1 && sig <= 31) {
    if (const char* s = ::strsignal(sig)) {
      std::string t = s;
      if (auto colon = t.find(": "); colon != std::string::npos) t.resize(colon);
      bool unknown = t.starts_with("Unknown") || t.starts_with("Real-time");
      if (!unknown && !t.empty()) {
        if (t.size() >= 2 && std::isupper(static_cast<unsigned char>(t[0])) &&
            std::islower(static_cast<unsigned char>(t[1])))
          t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
        return t;
      }
    }
  }
  return "signal " + std::to_string(sig);
}

Result<Output> Run(const Context& ctx, const Cmd& cmd) {
  using SteadyClock = Context::Clock;
  if (auto done = ctx.Err()) return Fail(*done);

  std::string path = cmd.Program;
  if (cmd.Program.find('/') == std::string::npos) path = KIRV_TRY(LookPath(cmd.Program));
  // Checked here, as Go does, so that a missing folder is named in the error
  // instead of showing up as a failure to start the program.
  if (!cmd.Dir.empty()) {
    const char* dir = KIRV_TRY(path::CStr(cmd.Dir, "chdir"));
    struct stat st;
    if (::stat(dir, &st) != 0) return Fail(Error::Path("chdir", cmd.Dir, errno));
  }

  Output out;
  Capture outs{HeldFd(), &out.StdoutBytes, &out.StdoutTruncated, cmd.OutputCap, cmd.Keep};
  Capture errs{HeldFd(), &out.StderrBytes, &out.StderrTruncated, cmd.OutputCap, cmd.Keep};
  HeldFd in_write;
  pipeEnds wake;  // written to when ctx is cancelled, to end a wait in poll
  pid_t pid = -1;
  auto start = SteadyClock::now();
  {
    std::unique_lock lock(g_spawn_mu, std::defer_lock);
    if (!kSpawnClosesStrays) lock.lock();
    pipeEnds o = KIRV_TRY(makePipe());
    pipeEnds e;
    if (!cmd.MergeOutput) e = KIRV_TRY(makePipe());
    wake = KIRV_TRY(makePipe());
    HeldFd in_read;
    if (cmd.Input) {
      pipeEnds i = KIRV_TRY(makePipe());
      in_read = std::move(i.read);
      in_write = std::move(i.write);
    } else {
      int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (raw < 0) return Fail(Error::Path("open", "/dev/null", errno));
      in_read = KIRV_TRY(prepare(raw));
    }
    int err_write = cmd.MergeOutput ? o.write.get() : e.write.get();
    start = SteadyClock::now();
    if (int rc = spawnChild(path, cmd, in_read.get(), o.write.get(), err_write, &pid))
      return Fail(Error::Path("fork/exec", path, rc));
    outs.fd = std::move(o.read);
    errs.fd = std::move(e.read);
    // Our copies of the child's ends close here, so its exit gives us EOF.
  }
  for (Capture* c : {&outs, &errs})
    if (c->fd.open()) setNonBlocking(c->fd.get());
  setNonBlocking(wake.read.get());
  setNonBlocking(wake.write.get());
  if (in_write.open()) {
    setNonBlocking(in_write.get());
#ifdef F_SETNOSIGPIPE
    ::fcntl(in_write.get(), F_SETNOSIGPIPE, 1);
#endif
  }

  // Wakes the poll below when ctx is cancelled; a deadline is the poll's own
  // timeout. The callback only writes to a non-blocking pipe.
  int wake_fd = wake.write.get();
  auto on_cancel = ctx.OnDone([wake_fd] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &b, 1);
  });

  const std::string_view input = cmd.Input ? std::string_view(*cmd.Input) : std::string_view();
  size_t fed = 0;
  if (in_write.open() && input.empty()) in_write.close();

  // The child is reaped only at the very end (see lookForEnd), so the group
  // id we signal cannot have passed to an unrelated process.
  bool stopped = false;  // signalled by us: ctx ended, or there was no way to watch it
  bool exited = false;   // the child has ended; it may not be reaped yet
  bool reaped = false;
  int status = 0;
  int wait_errno = 0;
  std::optional<SteadyClock::time_point> give_up;  // when we stop waiting for the child and its output
  auto deadline = ctx.Deadline();
  // The pause before the next look for the child's end. Output that closed
  // nearly always means the child is on its way out, an end the system
  // shows a moment later, so the first looks come within a fraction of a
  // millisecond.
  constexpr std::chrono::microseconds first_pause{50}, longest_pause{50000};
  std::chrono::microseconds pause = first_pause;
  for (;;) {
    if (!stopped && !exited && ctx.Done()) {
      stopped = true;
      if (cmd.StopGrace <= Duration::zero()) {
        ::kill(-pid, SIGKILL);
        break;
      }
      ::kill(-pid, SIGTERM);
      in_write.close();
      give_up = SteadyClock::now() + cmd.StopGrace;
    }
    bool streams_done = !outs.fd.open() && !errs.fd.open();
    // With both outputs closed the child is exiting, or it closed them and
    // runs on; with a wait delay its end matters while they are still open.
    // Either way no descriptor tells of it: it is looked for after a short,
    // growing pause.
    bool look = !exited && (streams_done || cmd.WaitDelay);
    if (look) {
      ChildEnd end = lookForEnd(pid, !streams_done, &status, &wait_errno);
      if (end != ChildEnd::kRunning) {
        exited = true;
        reaped = end == ChildEnd::kReaped;
        if (!stopped && cmd.WaitDelay) give_up = SteadyClock::now() + *cmd.WaitDelay;
      }
    }
    if (exited && streams_done) break;
    if (give_up && SteadyClock::now() >= *give_up) {
      // Still running when the grace after SIGTERM is over, or the output
      // still open when the wait delay is over: stop listening, and stop the
      // group for good when it was being stopped.
      if (stopped) ::kill(-pid, SIGKILL);
      break;
    }

    struct pollfd pfds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (outs.fd.open()) pfds[i_out = n++] = {outs.fd.get(), POLLIN, 0};
    if (errs.fd.open()) pfds[i_err = n++] = {errs.fd.get(), POLLIN, 0};
    if (in_write.open()) pfds[i_in = n++] = {in_write.get(), POLLOUT, 0};
    int i_wake = n;
    pfds[n++] = {wake.read.get(), POLLIN, 0};

    int timeout = !stopped && !exited && deadline ? millisUntil(*deadline) : -1;
    // A pause shorter than poll's millisecond is slept after a poll that
    // does not wait; cancellation is then seen at most that much later.
    std::optional<std::chrono::microseconds> nap;
    if (look && !exited) {
      if (streams_done && pause < std::chrono::milliseconds(1)) {
        nap = pause;
        timeout = 0;
      } else {
        int ms = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      pause = std::min(pause * 2, longest_pause);
    }
    if (give_up) timeout = timeout < 0 ? millisUntil(*give_up) : std::min(timeout, millisUntil(*give_up));

    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (rc == 0 && nap) std::this_thread::sleep_for(*nap);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // poll itself failing leaves no way to watch the child: stop it.
      ::kill(-pid, SIGKILL);
      stopped = true;
      break;
    }
    if (pfds[i_wake].revents) {
      // The cancellation's wake-up byte; once seen it must not wake us again.
      char b[64];
      while (::read(wake.read.get(), b, sizeof b) > 0) {
      }
    }
    if (i_out >= 0 && pfds[i_out].revents) {
      outs.drain();
      pause = first_pause;
    }
    if (i_err >= 0 && pfds[i_err].revents) {
      errs.drain();
      pause = first_pause;
    }
    if (i_in >= 0 && pfds[i_in].revents) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        in_write.close();  // the child closed its input: the rest is not wanted
      } else {
        ssize_t w = writeInput(in_write.get(), input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || fed == input.size())
          in_write.close();
      }
    }
  }

  in_write.close();
  while (!reaped && !wait_errno) {
    if (::waitpid(pid, &status, 0) >= 0) {
      reaped = true;
    } else if (errno != EINTR) {
      wait_errno = errno;
    }
  }
  // Keep what was written before the end, without waiting for more: a
  // process that left the group may still hold the pipes open.
  for (Capture* c : {&outs, &errs}) {
    c->drain();
    c->finish();
  }
  out.Wall = std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
  std::optional<Error> ended = stopped ? ctx.Err() : std::nullopt;
  if (wait_errno) {
    std::vector<Error> causes{Error::FromErrno(wait_errno)};
    if (ended) causes.push_back(*ended);
    std::string text = causes.front().Wrap("wait").Message();
    return Fail(Error::WithPayload(std::move(text), std::move(out), Error::Chain::kOpen, std::move(causes)));
  }

  // A child that we stopped has no exit status of its own to report, even
  // when it caught the signal and exited.
  if (WIFEXITED(status) && !ended) {
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::vector<Error> causes;
  if (ended) causes.push_back(*ended);
  if (success && !ended) return out;
  std::string text = success ? ended->Message() : statusText(status);
  return Fail(Error::WithPayload(std::move(text), std::move(out), Error::Chain::kOpen, std::move(causes)));
}

// --- PATH search -----------------------------------------------------------

namespace {

// Go's findExecutable, plus the demand for a regular file.
Status checkExecutable(const std::string& file) {
  const char* c = KIRV_TRY(path::CStr(file, "stat"));
  struct stat st;
  if (::stat(c, &st) != 0) return Fail(Error::Path("stat", file, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(EACCES));
  if (::faccessat(AT_FDCWD, c, X_OK, AT_EACCESS) == 0) return Ok();
  int e = errno;
  // ENOSYS: no such call here; EPERM: some sandboxes refuse the call itself.
  // Both fall back to the permission bits.
  if (e != ENOSYS && e != EPERM) return Fail(Error::FromErrno(e));
  if (st.st_mode & 0111) return Ok();
  return Fail(Error::FromErrno(EACCES));
}

Error execError(std::string_view name, const Error& cause) {
  return Error::WithCauses("exec: " + text::Quote(name) + ": " + cause.Message(), {cause});
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto st = checkExecutable(file); !st) return Fail(execError(name, st.error()));
    return file;
  }
  const char* env_path = std::getenv("PATH");
  std::string_view list = env_path ? env_path : "";
  while (true) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    // An empty entry means the current folder to a shell, and a relative one
    // depends on it too; a program found there could be anything the user
    // happened to download, so neither is searched.
    if (!dir.empty() && dir.front() == '/' && !file.empty()) {
      std::string candidate = path::Join({dir, file});
      if (checkExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return Fail(execError(name, Error(ErrNotFound)));
}

// --- environment -----------------------------------------------------------

namespace {
std::string_view keyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view key, std::string_view value) {
  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);
  bool placed = false;
  std::vector<std::string> result;
  result.reserve(env.size() + 1);
  for (auto& e : env) {
    if (keyOf(e) != key) {
      result.push_back(std::move(e));
    } else if (!placed) {
      result.push_back(entry);
      placed = true;
    }
  }
  env = std::move(result);
  if (!placed) env.push_back(std::move(entry));
  return env;
}

std::vector<std::string> WithoutEnv(std::vector<std::string> env,
                                    const std::function<bool(std::string_view key)>& drop) {
  std::erase_if(env, [&](const std::string& e) { return drop(keyOf(e)); });
  return env;
}

}  // namespace kirv::proc
