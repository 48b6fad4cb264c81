/*
 * Drives Write and Open against real files, links, pipes and folders, with a temporary folder for
 * each fixture. Both take a root and a path below it, and the tests separate two kinds of failure:
 * refusals, which carry ErrRefused, and plain errors from opening. The refusal table builds a
 * fixture, calls Write, compares the whole message and then reads a bystander file, so an error
 * that comes only after damage fails too. The later tests use the handle from Open, through
 * writing, syncing, closing and reading back.
 */
#include "safefile/safefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::safefile {
namespace {

using testkit::Exists;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Rebuilds the full message, sentinel text, colon and detail, so the tests compare whole strings
// and not fragments.
std::string refusal(const std::string& detail) { return std::string(ErrRefused.Text) + ": " + detail; }

TEST(SafeWrite, ReplacesTheWholeContent) {
  TempDir tmp;
  std::string f = tmp / "whitelist.txt";
  // The old content is longer than the new one, so a write that did not truncate would leave a
  // visible tail.
  WriteFile(f, "a much longer old content\nwith two lines\n", 0644);
  ASSERT_TRUE(Write(tmp.path(), f, "new\n", 0600));
  EXPECT_EQ(ReadFile(f), "new\n");
  EXPECT_EQ(ModeOf(f), 0644u) << "an existing file keeps its mode";

  // Empty content is a real write that empties the file, not a request to do nothing.
  ASSERT_TRUE(Write(tmp.path(), f, "", 0600));
  EXPECT_EQ(ReadFile(f), "");
}

TEST(SafeWrite, CreatesANewFileWithTheMode) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "rules");
  std::string f = tmp / "rules/active";
  // 0600 has no group or other bits, so a usual umask such as 022 or 077 leaves it alone and the
  // mode can be compared exactly.
  ASSERT_TRUE(Write(tmp.path(), f, "builtin\n", 0600));
  EXPECT_EQ(ReadFile(f), "builtin\n");
  EXPECT_EQ(ModeOf(f), 0600u);
}

// Links are refused only below the root. The root itself may be one, and the files must then turn
// up in the folder it leads to.
TEST(SafeWrite, RootMayBeASymlink) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "real/runs");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "state").c_str()), 0);
  ASSERT_TRUE(Write(tmp / "state", tmp / "state/whitelist.txt", "a\n", 0600));
  ASSERT_TRUE(Write(tmp / "state", tmp / "state/runs/x.json", "{}\n", 0600));
  EXPECT_EQ(ReadFile(tmp / "real/whitelist.txt"), "a\n");
  EXPECT_EQ(ReadFile(tmp / "real/runs/x.json"), "{}\n");
}

// Each case builds its fixture under root and names the file to write, the
// expected message and a file whose content must survive.
struct Refusal {
  const char* what;
  // An ASSERT in here leaves only the lambda, so the loop has to ask for a fatal failure after
  // calling it.
  std::function<void(const TempDir&)> setup;
  std::string path;    // relative to the temporary folder
  std::string detail;  // after the sentinel's text; "$T" is the temporary folder
  // Left empty when the fixture has no such file, which skips the check.
  std::string kept;    // a file that keeps the content "old"
  bool needsRoot = false;
};

// Replaces each "$T" in turn, searching from the start again: with the folder /tmp/a, "$T is not
// inside $T/root" becomes "/tmp/a is not inside /tmp/a/root". The folder's own path must not
// contain "$T", or the loop would not end.
std::string expand(std::string s, const TempDir& tmp) {
  for (size_t i; (i = s.find("$T")) != std::string::npos;) s.replace(i, 2, tmp.path());
  return s;
}

TEST(SafeWrite, Refusals) {
  const Refusal cases[] = {
      {"the file is a symlink",
       [](const TempDir& t) {
         WriteFile(t / "root/target", "old");
         // The target is relative and stays inside the root, so the refusal is about the link
         // itself, not about where it leads.
         ASSERT_EQ(::symlink("target", (t / "root/f").c_str()), 0);
       },
       "root/f", "$T/root/f is a symlink", "root/target"},
      {"a dangling symlink is not followed to create its target",
       [](const TempDir& t) {
         testkit::MakeDirs(t / "root");
         ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "root/f").c_str()), 0);
       },
       "root/f", "$T/root/f is a symlink", ""},
      {"a second hard link",
       [](const TempDir& t) {
         WriteFile(t / "root/f", "old");
         // Both names share one inode, so writing through f would change g; that is why g is the
         // file checked afterwards.
         ASSERT_EQ(::link((t / "root/f").c_str(), (t / "root/g").c_str()), 0);
       },
       "root/f", "$T/root/f has other names (hard links)", "root/g"},
      {"a named pipe without a reader",
       [](const TempDir& t) {
         testkit::MakeDirs(t / "root");
         // Opening a pipe for writing without a reader blocks, or fails with ENXIO when
         // non-blocking. Neither may replace the expected message.
         ASSERT_EQ(::mkfifo((t / "root/f").c_str(), 0600), 0);
       },
       "root/f", "$T/root/f is not a regular file", ""},
      {"a file of another user",
       [](const TempDir& t) {
         WriteFile(t / "root/f", "old");
         // The test runs as root here and could write the file whatever its mode, so permission
         // bits cannot produce this refusal.
         ASSERT_EQ(::chown((t / "root/f").c_str(), 65534, 65534), 0);
       },
       "root/f", "$T/root/f belongs to another user", "root/f", true},
      {"a folder outside the root",
       [](const TempDir& t) {
         // The message names the file's folder, not the file. In the next case the folder of root
         // is $T itself, which lies above the root.
         testkit::MakeDirs(t / "other");
         testkit::MakeDirs(t / "root");
       },
       "other/f", "$T/other is not inside $T/root", ""},
      {"the root itself", [](const TempDir& t) { testkit::MakeDirs(t / "root"); }, "root", "$T is not inside $T/root",
       ""},
      {"a symlinked folder between root and file, even one leading inside the root",
       [](const TempDir& t) {
         WriteFile(t / "root/real/f", "old");
         ASSERT_EQ(::symlink("real", (t / "root/link").c_str()), 0);
       },
       "root/link/f", "$T/root/link is not a real folder", "root/real/f"},
      {"a symlinked folder deeper down",
       [](const TempDir& t) {
         WriteFile(t / "outside/f", "old");
         testkit::MakeDirs(t / "root/a");
         // The first folder, a, is real and only b is a link, so checking just the first step
         // below the root would miss it.
         ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "root/a/b").c_str()), 0);
       },
       "root/a/b/f", "$T/root/a/b is not a real folder", "outside/f"},
      {"a file in place of a folder", [](const TempDir& t) { WriteFile(t / "root/a", "old"); }, "root/a/f",
       "$T/root/a is not a real folder", "root/a"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir tmp;
    c.setup(tmp);
    if (::testing::Test::HasFatalFailure()) return;
    Status s = Write(tmp / "root", tmp / c.path, "new", 0600);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrRefused));
    EXPECT_EQ(s.error().Message(), refusal(expand(c.detail, tmp)));
    if (!c.kept.empty()) {
      EXPECT_EQ(ReadFile(tmp / c.kept), "old");
    }
    EXPECT_FALSE(Exists(tmp / "elsewhere"));
  }

  TempDir tmp;
  // A relative path is not joined to the root; its folder is compared as it stands.
  Status s = Write(tmp.path(), "relative/f", "new", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), refusal("relative is not inside " + tmp.path()));
}

TEST(SafeOpen, FailuresThatAreNotRefusals) {
  TempDir tmp;
  testkit::MakeDirs(tmp / "root/dir");
  WriteFile(tmp / "root/f", "old");
  // With O_CREAT and O_EXCL the system reports an existing file for any symlink, dangling or not,
  // so this link gives a plain error where Write gives a refusal.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "root/dangling").c_str()), 0);
  struct Case {
    const char* what;
    std::string root, path;
    int flag;
    std::string want;
  };
  const std::string r = tmp / "root";
  const Case cases[] = {
      {"a missing folder on the way", r, r + "/missing/deeper/f", O_WRONLY | O_CREAT,
       "open " + r + "/missing: no such file or directory"},
      {"a missing root", tmp / "gone", tmp / "gone/f", O_WRONLY | O_CREAT,
       "open " + tmp / "gone" + ": no such file or directory"},
      {"a folder opened for writing", r, r + "/dir", O_WRONLY, "open " + r + "/dir: is a directory"},
      {"exclusive creation over a file", r, r + "/f", O_WRONLY | O_CREAT | O_EXCL, "open " + r + "/f: file exists"},
      {"exclusive creation over a dangling symlink", r, r + "/dangling", O_WRONLY | O_CREAT | O_EXCL,
       "open " + r + "/dangling: file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Open(c.root, c.path, c.flag, 0600);
    ASSERT_FALSE(f);
    EXPECT_FALSE(f.error().Is(ErrRefused));
    EXPECT_EQ(f.error().Message(), c.want);
  }
  // O_CREAT makes the file only, never the folders on the way to it.
  EXPECT_FALSE(Exists(tmp / "root/missing"));
  EXPECT_FALSE(Exists(tmp / "nowhere"));
  EXPECT_EQ(ReadFile(tmp / "root/f"), "old");
}

TEST(SafeOpen, RefusesWhatIsNotARegularFileWhenReading) {
  TempDir tmp;
  // A folder opens without error for reading, so only a look at its type can refuse it. Opened for
  // writing, it already fails in the system call, as in the test above.
  testkit::MakeDirs(tmp / "root/dir");
  ASSERT_EQ(::mkfifo((tmp / "root/fifo").c_str(), 0600), 0);
  // Without the non-blocking open, reading a pipe that nobody writes would
  // wait here for ever.
  for (const char* name : {"fifo", "dir"}) {
    SCOPED_TRACE(name);
    auto f = Open(tmp / "root", tmp / (std::string("root/") + name), O_RDONLY, 0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), refusal(tmp / "root/" + name + " is not a regular file"));
  }
}

TEST(SafeOpen, GivesABlockingCloseOnExecFile) {
  TempDir tmp;
  std::string j = tmp / "runs/r1/journal.jsonl";
  testkit::MakeDirs(tmp / "runs/r1");
  {
    auto f = Open(tmp.path(), j, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    // Opening without blocking is needed for pipes, but the flag must be gone from the handle that
    // callers get.
    EXPECT_EQ(::fcntl(f->Fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(f->Name(), j);
    ASSERT_TRUE(f->Write("one\n"));
    ASSERT_TRUE(f->Sync());
    ASSERT_TRUE(f->Close());
    // A second Close must report an error and not reach the system, where the descriptor number
    // may already belong to another file.
    Status again = f->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "close " + j + ": file already closed");
  }
  EXPECT_EQ(ModeOf(j), 0600u);
  {
    auto f = Open(tmp.path(), j, O_WRONLY | O_APPEND, 0);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("two\n"));
    // Closed by the destructor.
  }
  auto f = Open(tmp.path(), j, O_RDONLY, 0);
  ASSERT_TRUE(f) << f.error().Message();
  char buf[64];
  // Read does not promise a terminating zero, so the string is built from the returned count, here
  // 8 bytes.
  auto n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "one\ntwo\n");
}

TEST(SafeOpen, PermIsMaskedToThePermissionBits) {
  TempDir tmp;
  // With the mask cleared, the mode on disk shows what Open passed on: 04755 & 0777 = 0755. The
  // mask belongs to the whole process, so it is put back before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto f = Open(tmp.path(), tmp / "f", O_WRONLY | O_CREAT | O_EXCL, 04755);
  ::umask(old);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ModeOf(tmp / "f"), 0755u);
}

}  // namespace
}  // namespace kirv::safefile
