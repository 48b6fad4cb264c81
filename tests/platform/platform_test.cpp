#include "platform/platform.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/process.hpp"
#include "platform/devtools.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/mount.hpp"
#include "platform/xattr.hpp"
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
  EXPECT_EQ(size->Cols, 132);
  EXPECT_EQ(size->Rows, 43);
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
  EXPECT_GT(r->Total, 0u);
  EXPECT_LE(r->Available, r->Total);
  // The C++ library counts the same blocks; free space may move a little
  // between the two calls while other tests write.
  auto space = std::filesystem::space(tmp.path());
  EXPECT_EQ(r->Total, space.capacity);
  uint64_t diff = r->Available > space.available ? r->Available - space.available : space.available - r->Available;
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
  EXPECT_EQ(f->Mode & 07777, 0640u);
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->Nlink, 1u);
  auto l = Lstat(dir / "l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_NE(l->Ino, f->Ino);
  auto s = Stat(dir / "l");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Ino, f->Ino);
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
  EXPECT_EQ(ReadFile(dir / "f", big.size()).value(), big);
  EXPECT_EQ(ReadFile(dir / "l", big.size()).value(), big);

  auto missing = ReadFile(dir / "nope", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto folder = ReadFile(dir / "d", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + (dir / "d") + ": is a directory");
}

// Whatever is planted where a file was expected: an ordinary open of a named
// pipe waits for a writer for good, and a device never ends. Each is refused
// before a byte is read, through a link too.
TEST(ReadFileTest, AnythingButARegularFileIsRefusedAtOnce) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (dir / "to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string name : {"pipe", "to-pipe", "zero", "sock"}) {
    const std::string p = dir / name;
    auto read = ReadFile(p, 1 << 20);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().Is(ErrNotRegular)) << name;
    EXPECT_EQ(read.error().Message(), "open " + p + ": not a regular file");
    auto opened = OpenFile(p);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(opened.error().Is(ErrNotRegular)) << name;
  }
  ::close(sock);
}

// Each reader names the most its format may hold: a file one byte larger is
// refused, a sparse one without being read, and one exactly at the bound is
// read whole.
TEST(ReadFileTest, AFileLargerThanTheBoundIsRefused) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "ten", "0123456789");
  std::string sparse = dir / "sparse";
  testkit::WriteFile(sparse, "");
  std::filesystem::resize_file(sparse, (size_t{8} << 30) + 1);
  EXPECT_EQ(ReadFile(dir / "ten", 10).value(), "0123456789");
  struct Case {
    std::string path;
    size_t max;
  } cases[] = {{dir / "ten", 9}, {dir / "ten", 0}, {sparse, size_t{8} << 30}};
  for (const Case& c : cases) {
    auto read = ReadFile(c.path, c.max);
    ASSERT_FALSE(read) << c.path << " " << c.max;
    EXPECT_TRUE(read.error().Is(ErrTooLarge));
    EXPECT_EQ(read.error().Message(),
              "read " + c.path + ": file too large (more than " + std::to_string(c.max) + " bytes)");
  }
}

TEST(RenameSwapTest, ExchangesAFolderAndALinkInOneStep) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "d/f", "x");
  ASSERT_EQ(::symlink("elsewhere", (dir / "l").c_str()), 0);
  auto swapped = RenameSwap(dir / "d", dir / "l");
  if (!swapped &&
      (swapped.error().Errno() == ENOSYS || swapped.error().Errno() == EINVAL || swapped.error().Errno() == ENOTSUP))
    GTEST_SKIP() << "this file system cannot exchange entries: " << swapped.error().Message();
  ASSERT_TRUE(swapped) << swapped.error().Message();
  auto d = Lstat(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsSymlink());
  EXPECT_EQ(std::filesystem::read_symlink(dir / "d"), "elsewhere");
  EXPECT_EQ(testkit::ReadFile(dir / "l/f"), "x");

  // Both names must be there: nothing is moved into a free name.
  auto missing = RenameSwap(dir / "d", dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
  EXPECT_TRUE(Lstat(dir / "d"));
  EXPECT_FALSE(Lstat(dir / "nope"));
}

TEST(RenamesExclusivelyTest, TheTestsFileSystemDoesAndAMissingPathIsAnError) {
  testkit::TempDir dir;
  auto can = RenamesExclusively(dir.path());
  ASSERT_TRUE(can) << can.error().Message();
  EXPECT_TRUE(*can);
  auto missing = RenamesExclusively(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
}

// A path put together from a rule is recorded as the folder stores it. A
// disk that ignores case and normalisation reaches "Caf\u00e9" and
// "com.apple.appstore" through the names it stores; the listing gives those.
// One RealPaths over many paths answers as realpath answers each: folders
// reached through links, chains of links, a link at the end, a dangling one,
// a loop, what is missing, and paths that are not clean; asked in an order
// where children come before their parents and after them.
TEST(RealPathsTest, AnswersAsRealpathDoes) {
  testkit::TempDir tmp;
  const std::string t = tmp.path();
  testkit::MakeDirs(t + "/a/b/c");
  testkit::WriteFile(t + "/a/b/c/f", "x");
  ASSERT_EQ(::symlink("a/b", (t + "/lb").c_str()), 0);
  ASSERT_EQ(::symlink("../lb", (t + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink("lb", (t + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (t + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (t + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("c/f", (t + "/a/b/lf").c_str()), 0);
  const std::vector<std::string> paths = {t + "/lb/c/f",     t + "/a/b/c/f",
                                          t + "/a/up/c",     t + "/chain/c",
                                          t + "/chain",      t + "/a/b/lf",
                                          t + "/dangling",   t + "/dangling/x",
                                          t + "/loop/x",     t + "/missing",
                                          t + "/missing/x",  t + "/a/./b",
                                          t + "/a/b/../b/c", "/",
                                          t + "/a",          t + "/lb/c"};
  RealPaths cached;
  for (int round = 0; round < 2; round++) {
    for (const std::string& p : paths) {
      SCOPED_TRACE(p);
      auto want = RealPath(p);
      EXPECT_EQ(cached.Of(p), want ? std::optional<std::string>(*want) : std::nullopt);
    }
  }
}

TEST(StoredNameTest, TheListedSpellingWinsAndTheExactNameFirst) {
  testkit::TempDir dir;
  testkit::MakeDirs(dir / "Cafe\u0301/com.apple.AppStore");
  testkit::WriteFile(dir / "both", "");
  testkit::WriteFile(dir / "Both", "");
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\u00e9", "Cafe\u0301"},   // composed asked, decomposed stored
      {"CAFE\u0301", "Cafe\u0301"},  // letter case
      {"Both", "Both"},              // an exact entry wins over one of the same key
      {"both", "both"},
      {"nothing", "nothing"},  // nothing like it: unchanged
  };
  for (const auto& [asked, stored] : cases) EXPECT_EQ(StoredName(dir.path(), asked), stored) << asked;
  EXPECT_EQ(StoredName(dir / "missing", "x"), "x");

  EXPECT_EQ(StoredPath(dir.path(), dir / "caf\u00e9/com.apple.appstore"), dir / "Cafe\u0301/com.apple.AppStore");
  EXPECT_EQ(StoredPath(dir / "Cafe\u0301", dir / "Cafe\u0301/COM.APPLE.APPSTORE"),
            dir / "Cafe\u0301/com.apple.AppStore");
  EXPECT_EQ(StoredPath(dir.path(), dir.path()), dir.path()) << "the base stays as it is";
  EXPECT_EQ(StoredPath(dir / "a", "/elsewhere/x"), "/elsewhere/x");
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
  EXPECT_EQ(made->Mode & 0777, 0700u);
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

// A path with a NUL byte would reach the system cut at the NUL and name
// another file. Every call refuses it, and what the cut path names stays as
// it was.
TEST(NULInPaths, EveryCallRefusesAndChangesNothing) {
  testkit::TempDir dir;
  const std::string nul("\0", 1);
  const std::string file = dir / "keep.txt", folder = dir / "folder";
  testkit::WriteFile(file, "mine", 0644);
  testkit::MakeDirs(folder + "/inside");
  const FileInfo before = Lstat(file).value();
  const FileInfo folderInfo = Lstat(folder).value();
  FdGuard dirFd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dirFd.fd, 0);

  auto text = [](const auto& r) { return r ? std::string("succeeded") : r.error().Message(); };
  const std::string cutFile = file + nul + ".other", cutFolder = folder + nul;
  const std::string cutName = "keep.txt" + nul + ".other";
  const std::string invalid = "invalid argument";
  const std::pair<std::string, std::string> cases[] = {
      {text(Lstat(cutFile)), "lstat " + cutFile + ": " + invalid},
      {text(Stat(cutFile)), "stat " + cutFile + ": " + invalid},
      {text(ReadFile(cutFile, 100)), "open " + cutFile + ": " + invalid},
      {text(RealPath(cutFile)), invalid},
      {text(OpenDir(cutFolder)), "open " + cutFolder + ": " + invalid},
      {text(OpenDirNoLinks(cutFolder)), invalid},
      {text(MakeDirAll(dir / "new" + nul + "/x", 0700)), "mkdir " + (dir / "new") + nul + "/x: " + invalid},
      {text(MakeDirAt(dirFd.fd, "new" + nul + "x", 0700)), invalid},
      {text(ChmodNoFollowAt(dirFd.fd, cutName, 0600)), invalid},
      {text(SetTimesNoFollowAt(dirFd.fd, cutName, 0, 0)), invalid},
      {text(RenameExclAt(dirFd.fd, cutName, dirFd.fd, "moved")), invalid},
      {text(RenameExclAt(dirFd.fd, "keep.txt", dirFd.fd, "moved" + nul + "x")), invalid},
      {text(RenameSwap(cutFile, folder)), invalid},
      {text(RenameSwap(folder, cutFile)), invalid},
      {text(RemoveTree(cutFolder, folderInfo.Dev, folderInfo.Ino)), "open " + cutFolder + ": " + invalid},
      {text(DiskSpace(cutFile)), invalid},
      {text(MountPoint(cutFile)), invalid},
      {text(CloneFile(cutFile, dir / "clone")), invalid},
      {text(RenamesExclusively(cutFile)), invalid},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;

  EXPECT_EQ(testkit::ReadFile(file), "mine");
  const FileInfo after = Lstat(file).value();
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.MtimeNs, before.MtimeNs);
  EXPECT_TRUE(testkit::Exists(folder + "/inside"));
  for (const char* made : {"new", "moved", "clone"}) EXPECT_FALSE(testkit::Exists(dir / made)) << made;
}

// A developer-tool stub counts as found only when xcode-select -p succeeds;
// the stub itself is never run, and other programs are passed through.
TEST(DeveloperToolStubs, CountOnlyWithTheCommandLineTools) {
  std::vector<std::string> ran;
  bool selectWorks = false;
  LookFunc look = [](std::string_view name) -> Result<std::string> {
    if (name == "missing") return Fail(Error::New("exec: \"missing\": executable file not found in $PATH"));
    return "/usr/bin/" + std::string(name);
  };
  RunFunc run = [&](const Context&, const proc::Cmd& c) -> Result<proc::Output> {
    ran.push_back(c.Program + " " + c.Args.at(0));
    if (!selectWorks) return Fail(Error::New("exit status 2"));
    return proc::Output{};
  };
  LookFunc find = WithoutToolStubs(look, run, {"/usr/bin/python3", "/usr/bin/xcrun"});

  auto stub = find("python3");
  ASSERT_FALSE(stub);
  EXPECT_EQ(stub.error().Message(), "python3: the Xcode command line tools are not installed");
  EXPECT_TRUE(stub.error().Is(ErrNoDeveloperTools));
  EXPECT_EQ(ran, std::vector<std::string>{"/usr/bin/xcode-select -p"});

  ran.clear();
  EXPECT_EQ(find("brew").value(), "/usr/bin/brew");
  EXPECT_FALSE(find("missing"));
  EXPECT_TRUE(ran.empty()) << "only a stub asks xcode-select";

  selectWorks = true;
  EXPECT_EQ(find("xcrun").value(), "/usr/bin/xcrun");
}

// Sets or clears a file flag with chattr (immutable "i", append-only "a");
// false where the program, the file system or the rights are missing.
bool chattr(const std::string& change, const std::string& p) {
  proc::Cmd cmd;
  cmd.Program = "chattr";
  cmd.Args = {change, p};
  return static_cast<bool>(proc::Run(Context::Background(), cmd));
}

// Emptying the quarantine must not stop for good at a file that the user
// locked (chattr +i and +a here; uchg and uappnd on a Mac): the user's own
// locks are cleared and everything goes.
TEST(RemoveTreeTest, TheUsersLockedFilesAndFoldersAreUnlockedAndRemoved) {
  testkit::TempDir dir;
  testkit::MakeDirs(dir / "q/folder/inner");
  testkit::WriteFile(dir / "q/folder/locked", "x");
  testkit::WriteFile(dir / "q/folder/inner/kept", "y");
  testkit::WriteFile(dir / "q/appending", "z");
  if (!chattr("+i", dir / "q/folder/locked")) GTEST_SKIP() << "chattr +i is not possible here";
  ASSERT_TRUE(chattr("+a", dir / "q/appending"));
  ASSERT_TRUE(chattr("+i", dir / "q/folder/inner"));
  ASSERT_TRUE(chattr("+a", dir / "q/folder"));
  ASSERT_EQ(::unlink((dir / "q/folder/locked").c_str()), -1) << "the lock holds";

  const FileInfo top = Lstat(dir / "q").value();
  Status s = RemoveTree(dir / "q", top.Dev, top.Ino);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(testkit::Exists(dir / "q"));
}

// A lock on a file of another user is not the user's to clear: the removal
// stops and names that file.
TEST(RemoveTreeTest, AnotherUsersLockedFileIsNamed) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a file to another user takes the superuser";
  testkit::TempDir dir;
  testkit::MakeDirs(dir / "q");
  testkit::WriteFile(dir / "q/theirs", "x");
  ASSERT_EQ(::chown((dir / "q/theirs").c_str(), 65534, 65534), 0);
  if (!chattr("+i", dir / "q/theirs")) GTEST_SKIP() << "chattr +i is not possible here";
  const FileInfo top = Lstat(dir / "q").value();
  Status s = RemoveTree(dir / "q", top.Dev, top.Ino);
  EXPECT_TRUE(chattr("-i", dir / "q/theirs"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unlinkat " + dir / "q/theirs" + ": operation not permitted");
}

// A tree is removed level by level without the call stack, so one deeper
// than a recursion could go on the stack at hand is still removed whole.
TEST(RemoveTreeTest, DeepTreeOnASmallStack) {
  constexpr int depth = 800;
  // Each level below holds its folder open while it is emptied.
  struct rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < depth + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < depth + 100) GTEST_SKIP() << "too few descriptors allowed: " << files.rlim_cur;
  }
  testkit::TempDir dir;
  std::string deepest = dir / "tree";
  for (int i = 0; i < depth; i++) deepest += "/d";
  testkit::WriteFile(deepest + "/leaf", "x");
  testkit::WriteFile(dir / "tree/d/side", "y");
  const FileInfo tree = Lstat(dir / "tree").value();
  testkit::OnSmallStack(64 * 1024, [&] {
    Status st = RemoveTree(dir / "tree", tree.Dev, tree.Ino);
    EXPECT_TRUE(st) << st.error().Message();
  });
  EXPECT_FALSE(testkit::Exists(dir / "tree"));
}

}  // namespace
}  // namespace kirv::platform

namespace kirv::platform {
namespace {

// Every way of reading metadata gives what stat(2) gives, and a birth time
// no later than the file's first change where the system keeps one.
TEST(FileInfoTest, AllReadsAgreeWithStat) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "hello", 0640);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
  int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(dirfd, 0);
  ASSERT_GE(fd, 0);
  const std::pair<const char*, Result<FileInfo>> reads[] = {
      {"Lstat", Lstat(dir / "f")}, {"Stat", Stat(dir / "f")}, {"Fstat", Fstat(fd)}, {"LstatAt", LstatAt(dirfd, "f")}};
  ::close(fd);
  ::close(dirfd);
  for (const auto& [name, fi] : reads) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fi) << fi.error().Message();
    EXPECT_EQ(fi->Dev, static_cast<uint64_t>(static_cast<int64_t>(st.st_dev)));
    EXPECT_EQ(fi->Ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(fi->Mode, static_cast<uint32_t>(st.st_mode));
    EXPECT_EQ(fi->Nlink, static_cast<uint64_t>(st.st_nlink));
    EXPECT_EQ(fi->Size, 5);
    EXPECT_EQ(fi->Blocks, static_cast<int64_t>(st.st_blocks));
    EXPECT_EQ(fi->Uid, static_cast<uint32_t>(st.st_uid));
    EXPECT_EQ(fi->Gid, static_cast<uint32_t>(st.st_gid));
    EXPECT_EQ(fi->MtimeNs / 1'000'000'000, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(fi->CtimeNs / 1'000'000'000, static_cast<int64_t>(st.st_ctime));
    EXPECT_EQ(fi->AtimeNs / 1'000'000'000, static_cast<int64_t>(st.st_atime));
    if (fi->BtimeNs != 0) {
      EXPECT_LE(fi->BtimeNs, fi->CtimeNs);
    }
  }
}

// The attributes set are exactly those asked for: others are removed.
TEST(OwnAttrsTest, SetMakesThemExactlySo) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "x", 0600);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const OwnAttrs first{{{"user.b", "2"}, {"user.a", std::string("1\0one", 5)}}, ""};
  Status s = SetOwnAttrs(fd, first);
  if (!s && s.error().Message().find("not supported") != std::string::npos) {
    ::close(fd);
    GTEST_SKIP() << "no extended attributes here";
  }
  ASSERT_TRUE(s) << s.error().Message();
  auto got = ReadOwnAttrs(fd);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Xattrs,
            (std::vector<std::pair<std::string, std::string>>{{"user.a", std::string("1\0one", 5)}, {"user.b", "2"}}));
  ASSERT_TRUE(SetOwnAttrs(fd, OwnAttrs{{{"user.c", "3"}}, ""}));
  got = ReadOwnAttrs(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (OwnAttrs{{{"user.c", "3"}}, ""}));
  ASSERT_TRUE(SetOwnAttrs(fd, OwnAttrs{}));
  got = ReadOwnAttrs(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, OwnAttrs{});
  ::close(fd);
}

}  // namespace
}  // namespace kirv::platform
