// kirv started with streams and signals the way a shell gives them: ctrl+c
// at the question, and a reader of its output that went away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// kirv running on the given descriptors, with default signal handling.
class Started {
 public:
  Started(const Home& h, const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<std::string> words = {KIRV_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars = h.Environment();
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* dir = h.home().c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGPIPE, &dfl, nullptr);
      ::sigaction(SIGINT, &dfl, nullptr);
      ::sigaction(SIGHUP, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Started() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The wait status, or nullopt when kirv is still running after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        status_ = st;
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads fd into text until it holds want or ends (want empty: until the
// end), giving up after limit.
void readUntil(int fd, std::string* text, std::string_view want, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (want.empty() || text->find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text->append(buf, static_cast<size_t>(n));
  }
}

bool exitedWith(const std::optional<int>& st, int code) { return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code; }

std::string describe(const std::optional<int>& st) {
  if (!st) return "still running";
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "exit " + std::to_string(WEXITSTATUS(*st));
}

TEST(Streams, CtrlCAtTheQuestionEndsItAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
  } cases[] = {
      {{"clean"}, "to quarantine? [y/N] "},
      {{"clean", "--permanent"}, "Type \"delete\" to go on: "},
  };
  for (const Case& c : cases) {
    CacheHome h;
    Pipe in, out, err;  // stdin stays open and silent: a person thinking
    Started kirv(h, c.args, in.read, out.write, err.write);
    out.CloseWrite();
    err.CloseWrite();
    std::string said;
    readUntil(err.read, &said, c.prompt, 60s);
    ASSERT_NE(said.find(c.prompt), std::string::npos) << said;

    ASSERT_EQ(::kill(kirv.pid(), SIGINT), 0);
    std::optional<int> st = kirv.Wait(10s);
    EXPECT_TRUE(exitedWith(st, 130)) << describe(st);
    readUntil(err.read, &said, "", 10s);
    EXPECT_TRUE(said.ends_with(c.prompt + "\nkirv: cancelled\n")) << said;
    EXPECT_TRUE(h.cachesInPlace());
    EXPECT_FALSE(fs::exists(h.state() + "/runs"));
  }
}

// The history of the one run a test made.
json::Value onlyRun(const Home& h) {
  Result r = h.Run({"history", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value runs = Parse(r)["data"]["runs"];
  EXPECT_EQ(runs.size(), 1u) << r.out;
  return runs.size() == 1 ? runs[0] : json::Value();
}

// The terminal closing during an apply (SIGHUP) stops it the way ctrl+c
// does: the slow step is ended, the journal closed, and undo puts back what
// had moved.
TEST(Streams, AClosedTerminalStopsAnApplyBetweenItems) {
  CacheHome h;
  testkit::WriteFile(h.home() + "/Library/Caches/go-build/00/a-d", "built");
  const std::string started = h.home() + "/go-started";
  // The official command of the Go cache, slow to end; anything else asked
  // of go answers at once.
  h.FakeProgram("go", "if [ \"$1 $2\" = \"clean -cache\" ]; then : > '" + started + "'; exec sleep 60; fi\nexit 0");
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  Pipe out, err;
  Started kirv(h, {"clean", "--yes", "--run-commands"}, devnull, out.write, err.write);
  ::close(devnull);
  out.CloseWrite();
  err.CloseWrite();
  for (int i = 0; i < 6000 && !fs::exists(started); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started)) << "the slow step never started";
  EXPECT_FALSE(fs::exists(h.zoom));

  ASSERT_EQ(::kill(kirv.pid(), SIGHUP), 0);
  std::optional<int> st = kirv.Wait(20s);
  EXPECT_TRUE(exitedWith(st, 130)) << describe(st);
  std::string said;
  readUntil(err.read, &said, "", 10s);
  EXPECT_TRUE(said.ends_with("kirv: cancelled\n")) << said;

  json::Value run = onlyRun(h);
  EXPECT_NE(run["status"], "interrupted") << run.dump();
  Result undo = h.Run({"undo", "--last"});
  EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
  EXPECT_TRUE(h.cachesInPlace());
}

TEST(Streams, AReaderThatWentAwayNeverCutsARun) {
  // stdout to `| head -1` that has already ended, and stderr with progress
  // events to a reader that has gone (`2>&1 >out | head -2`).
  struct Case {
    std::vector<std::string> args;
    bool brokenStdout;
    std::string lost;
  } cases[] = {
      {{"clean", "--yes"}, true, "kirv: write /dev/stdout: broken pipe\n"},
      {{"clean", "--yes", "--progress", "ndjson"}, false, ""},
  };
  for (const Case& c : cases) {
    CacheHome h;
    Pipe gone, kept;
    gone.CloseRead();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    int out = c.brokenStdout ? gone.write : kept.write;
    int err = c.brokenStdout ? kept.write : gone.write;
    Started kirv(h, c.args, devnull, out, err);
    ::close(devnull);
    gone.CloseWrite();
    kept.CloseWrite();
    std::string text;
    readUntil(kept.read, &text, "", 60s);
    std::optional<int> st = kirv.Wait(60s);

    EXPECT_TRUE(exitedWith(st, 1)) << describe(st) << "\n" << text;
    if (c.brokenStdout) {
      EXPECT_EQ(text, c.lost);
    } else {
      EXPECT_NE(text.find("Moved 2 items ("), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(h.zoom));
    EXPECT_FALSE(fs::exists(h.chrome));
    json::Value run = onlyRun(h);
    EXPECT_EQ(run["status"], "done") << run.dump();
    EXPECT_EQ(run["items"], 2);
  }
}

}  // namespace
}  // namespace kirv::e2e
