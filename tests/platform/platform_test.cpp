#include "platform/platform.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/fsops.hpp"
#include "testkit/testkit.hpp"

namespace kirv::platform {
namespace {

// An open descriptor, closed at the end of the scope.
struct FdGuard {
  int fd = -1;
  FdGuard() = default;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(FdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FdGuard& operator=(FdGuard&&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The two ends of a fresh pseudo-terminal.
struct Pty {
  FdGuard master, slave;
};

std::optional<Pty> OpenPty() {
  Pty p;
  p.master.fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master.fd < 0 || ::grantpt(p.master.fd) != 0 || ::unlockpt(p.master.fd) != 0) return std::nullopt;
  const char* name = ::ptsname(p.master.fd);
  if (!name) return std::nullopt;
  p.slave.fd = ::open(name, O_RDWR | O_NOCTTY);
  if (p.slave.fd < 0) return std::nullopt;
  return p;
}

TEST(Terminal, TellsTerminalsFromOtherCharacterDevices) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", "x");
  FdGuard null{::open("/dev/null", O_RDWR)};
  FdGuard file{::open((tmp / "f").c_str(), O_RDONLY)};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdGuard pipe_r{fds[0]}, pipe_w{fds[1]};
  ASSERT_GE(null.fd, 0);
  ASSERT_GE(file.fd, 0);

  struct Case {
    const char* what;
    int fd;
    bool terminal, char_device;
  };
  const Case cases[] = {
      {"null device", null.fd, false, true},
      {"regular file", file.fd, false, false},
      {"pipe", pipe_r.fd, false, false},
      {"closed descriptor", 1000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTerminal(c.fd), c.terminal) << c.what;
    EXPECT_EQ(IsCharDevice(c.fd), c.char_device) << c.what;
    EXPECT_FALSE(TerminalSize(c.fd)) << c.what;
  }

  auto pty = OpenPty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_TRUE(IsTerminal(pty->slave.fd));
  EXPECT_TRUE(IsCharDevice(pty->slave.fd));
}

TEST(Terminal, SizeIsWhatTheKernelHolds) {
  auto pty = OpenPty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal here";
  struct winsize ws {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty->master.fd, TIOCSWINSZ, &ws), 0);
  auto size = TerminalSize(pty->slave.fd);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 132);
  EXPECT_EQ(size->rows, 43);
}

// Sets or unsets HOME for one scope, restoring what was there.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeGuard() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HomeDir, IsTheHomeVariable) {
  {
    HomeGuard h("/Users/ann");
    EXPECT_EQ(HomeDir().value_or("?"), "/Users/ann");
  }
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeGuard h(value);
    auto r = HomeDir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "$HOME is not defined");
  }
}

TEST(OSProductVersion, IsAVersionOrNotMacOS) {
  auto r = OSProductVersion();
  if (r) {
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->find_first_not_of("0123456789."), std::string::npos) << *r;
  } else {
    EXPECT_TRUE(r.error().Is(ErrNotMacOS));
    EXPECT_EQ(r.error().Message(), "not macOS");
  }
}

TEST(DiskSpace, OfAFolderAndOfNothing) {
  testkit::TempDir tmp;
  auto r = DiskSpace(tmp.path());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GT(r->total, 0u);
  EXPECT_LE(r->available, r->total);
  // The C++ library counts the same blocks; free space may move a little
  // between the two calls while other tests write.
  auto space = std::filesystem::space(tmp.path());
  EXPECT_EQ(r->total, space.capacity);
  uint64_t diff = r->available > space.available ? r->available - space.available : space.available - r->available;
  EXPECT_LT(diff, uint64_t{256} << 20);

  auto missing = DiskSpace(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(UserID, IsTheRealUser) { EXPECT_EQ(UserID(), static_cast<uint32_t>(::getuid())); }

}  // namespace
}  // namespace kirv::platform

namespace kirv::platform {
namespace {

TEST(FileInfoTest, LstatDoesNotFollowLinks) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "hello", 0640);
  ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
  auto f = Lstat(dir / "f");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->mode & 07777, 0640u);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->nlink, 1u);
  auto l = Lstat(dir / "l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_NE(l->ino, f->ino);
  auto s = Stat(dir / "l");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ino, f->ino);
  auto missing = Lstat(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ReadFileTest, WholeFileOrTheFailureNamingThePath) {
  testkit::TempDir dir;
  std::string big(200000, 'x');  // more than one read's worth
  testkit::WriteFile(dir / "f", big);
  ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
  testkit::MakeDirs(dir / "d");
  EXPECT_EQ(ReadFile(dir / "f").value(), big);
  EXPECT_EQ(ReadFile(dir / "l").value(), big);

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto folder = ReadFile(dir / "d");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + (dir / "d") + ": is a directory");

  // A named pipe without a writer would block an ordinary open for good;
  // without blocking it reads as empty.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = ReadFile(dir / "pipe", {.nonBlocking = true});
  ASSERT_TRUE(pipe) << pipe.error().Message();
  EXPECT_EQ(*pipe, "");
}

TEST(SyncFileTest, FlushesAnOpenFileAndNamesABadDescriptor) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "data");
  FdGuard fd{::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(fd.fd, 0);
  EXPECT_TRUE(SyncFile(fd.fd));
  auto bad = SyncFile(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad file descriptor");
}

TEST(MakeDirAllTest, ParentsMadeAndWhatIsThereKept) {
  testkit::TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir / "a/b/c", 0700));
  auto made = Stat(dir / "a/b/c");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsDir());
  EXPECT_EQ(made->mode & 0777, 0700u);
  // Already there, also through a link: nothing to do.
  ASSERT_EQ(::symlink("a", (dir / "l").c_str()), 0);
  EXPECT_TRUE(MakeDirAll(dir / "a/b", 0700));
  EXPECT_TRUE(MakeDirAll(dir / "l/b/c", 0700));

  testkit::WriteFile(dir / "file", "x");
  for (const std::string& p : {dir / "file", dir / "file/sub"}) {
    auto st = MakeDirAll(p, 0700);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": not a directory");
  }
}

}  // namespace
}  // namespace kirv::platform
