#include "fsop/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "fsop/errors.hpp"
#include "testkit/testkit.hpp"

namespace kirv::fsop {
namespace {

using namespace std::chrono_literals;
using testkit::Exists;
using testkit::TempDir;

env::Env envAt(const std::string& state) {
  env::Env e = env::New("/home/nobody");
  e.StateDir = state;
  return e;
}

// Whether another open file description can take the file lock now. flock
// locks belong to the open file description, so a second open in this very
// process conflicts like another process would.
bool lockedElsewhere(const std::string& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << lockFile;
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  EXPECT_TRUE(!locked || errno == EWOULDBLOCK);
  ::close(fd);  // lets go of it when it was taken here
  return locked;
}

// A child process that holds the file lock until it is killed, or for hold
// when that is given. The constructor returns once the child holds the lock.
class Holder {
 public:
  explicit Holder(const std::string& lockFile, std::chrono::milliseconds hold = 0ms) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exit.
      ::close(p[0]);
      int fd = ::open(lockFile.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(p[1], &c, 1) != 1) ::_exit(1);
      if (hold > 0ms) {
        struct timespec ts = {0, static_cast<long>(hold.count()) * 1'000'000};
        ::nanosleep(&ts, nullptr);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c;
    ready_ = pid_ > 0 && ::read(p[0], &c, 1) == 1;
    ::close(p[0]);
  }
  ~Holder() { Kill(); }
  bool ready() const { return ready_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(StateLock, MakesTheStateFolderAndAnEmptyLockFile) {
  TempDir tmp;
  const std::string state = tmp / "a/b/state";
  {
    auto unlock = Lock(envAt(state));
    ASSERT_TRUE(unlock) << unlock.error().Message();
    EXPECT_TRUE(lockedElsewhere(state + "/lock"));
  }
  struct stat st;
  for (const std::string& dir : {tmp / "a", tmp / "a/b", state}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::lstat((state + "/lock").c_str(), &st), 0) << "the lock file stays";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(lockedElsewhere(state + "/lock")) << "released when the taker went away";
}

TEST(StateLock, RefusesAStateFolderThatIsNotAbsolute) {
  TempDir tmp;
  // Run in the temporary folder so that anything made by mistake shows.
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  struct Case {
    std::string state, want;
  };
  const Case cases[] = {
      {"state", R"(lock: state folder "state" is not an absolute path)"},
      {"~/.kirv", R"(lock: state folder "~/.kirv" is not an absolute path)"},
      {"", R"(lock: state folder "" is not an absolute path)"},
      {"a\tb", R"(lock: state folder "a\tb" is not an absolute path)"},
  };
  for (const Case& c : cases) {
    auto unlock = Lock(envAt(c.state));
    ASSERT_FALSE(unlock) << c.state;
    EXPECT_EQ(unlock.error().Message(), c.want);
  }
  EXPECT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
  EXPECT_FALSE(Exists(tmp / "state"));
  EXPECT_FALSE(Exists(tmp / "~"));
  EXPECT_FALSE(Exists(tmp / "lock"));
}

TEST(StateLock, StateFolderMayBeASymlink) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "real", 0700);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "state").c_str()), 0);
  auto unlock = Lock(envAt(tmp / "state"));
  ASSERT_TRUE(unlock) << unlock.error().Message();
  EXPECT_TRUE(lockedElsewhere(tmp / "real/lock"));
}

TEST(StateLock, DoesNotFollowASymlinkedLockFile) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "state", 0700);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "state/lock").c_str()), 0);
  auto unlock = Lock(envAt(tmp / "state"));
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().Message(), "open " + tmp / "state/lock" + ": too many levels of symbolic links");
  EXPECT_FALSE(Exists(tmp / "target"));
}

TEST(StateLock, TakersInOneProcessShareTheLock) {
  TempDir tmp;
  const std::string lockFile = tmp / "lock";
  // With no wait at all, a second taker that went to the file would fail.
  Override wait(lockWait, Duration(0));

  auto first = Lock(envAt(tmp.path()));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(lockedElsewhere(lockFile));
  auto second = Lock(envAt(tmp.path() + "/"));  // the same lock file, however the folder is written
  ASSERT_TRUE(second) << second.error().Message();

  (*first)();
  EXPECT_TRUE(lockedElsewhere(lockFile)) << "the second taker still holds it";
  (*first)();
  EXPECT_TRUE(lockedElsewhere(lockFile)) << "a second call of the same unlock counts for nothing";
  Unlock moved = std::move(*second);
  (*second)();
  EXPECT_TRUE(lockedElsewhere(lockFile)) << "a moved-from unlock holds nothing";
  moved();
  EXPECT_FALSE(lockedElsewhere(lockFile)) << "the last taker let go";

  auto again = Lock(envAt(tmp.path()));
  ASSERT_TRUE(again) << "the table entry is gone, the file is locked anew";
  EXPECT_TRUE(lockedElsewhere(lockFile));
}

TEST(StateLock, FailsWhileAnotherProcessHoldsIt) {
  TempDir tmp;
  testkit::WriteFile(tmp / "lock", "", 0600);
  Holder holder(tmp / "lock");
  ASSERT_TRUE(holder.ready());
  Override wait(lockWait, Duration(200ms));

  auto start = std::chrono::steady_clock::now();
  auto unlock = Lock(envAt(tmp.path()));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Is(ErrLocked));
  EXPECT_EQ(unlock.error().Message(), std::string(ErrLocked.Text) + " (" + tmp.path() + ")");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1500ms);

  // Nothing is held after the failure; a holder killed outright frees it.
  holder.Kill();
  auto after = Lock(envAt(tmp.path()));
  ASSERT_TRUE(after) << after.error().Message();
}

TEST(StateLock, WaitsForAnotherProcessToLetGo) {
  TempDir tmp;
  testkit::WriteFile(tmp / "lock", "", 0600);
  Holder holder(tmp / "lock", 300ms);
  ASSERT_TRUE(holder.ready());
  auto start = std::chrono::steady_clock::now();
  auto unlock = Lock(envAt(tmp.path()));  // the default wait of 2 s
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(unlock) << unlock.error().Message();
  EXPECT_GE(waited, 100ms) << "it did wait for the other process";
}

}  // namespace
}  // namespace kirv::fsop
