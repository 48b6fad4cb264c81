// kirv large and kirv messages from the outside: a temporary home with
// files of chosen sizes and ages, fake lsof and ps, and the program run as a
// script would run it. Sizes are small and --min-size is lowered to match,
// so the fixtures stay cheap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "testkit/tmux.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;
// Decimal megabytes, as the program counts them: 3 * MB is shown as "3.0 MB".
constexpr int64_t MB = 1'000'000;

// A file of bytes real bytes, last modified mdays and accessed adays ago.
void put(const std::string& path, int64_t bytes, int mdays, int adays = -1) {
  testkit::WriteFile(path, std::string(static_cast<size_t>(bytes), 'x'));
  // Without an access age the file counts as last opened when it was last changed.
  if (adays < 0) adays = mdays;
  auto now = std::chrono::system_clock::now();
  auto ago = [&](int days) {
    auto t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * days));
    // Whole seconds are enough, since the ages compared are days.
    return timespec{t, 0};
  };
  // utimensat takes the access time first and the modification time second. It has to come after
  // the write, which sets both to now.
  timespec times[2] = {ago(adays), ago(mdays)};
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Fills a home with files that each test one rule of the search. With --min-size 1MB and the
// default age, only old.mov, a.bin and b.bin qualify; the others are too recent, protected or in a
// place the search passes over.
class Large : public ::testing::Test {
 protected:
  Large() {
    h.FakeIdleMac();
    const std::string& home = h.home();
    put(home + "/Movies/old.mov", 3 * MB, 100);
    // One day short of the default 90, so its age alone keeps it out.
    put(home + "/Movies/recent.mov", 3 * MB, 89);
    // Written before a.bin and of the same size, so a list in order of creation would put the two
    // the wrong way round.
    put(home + "/Documents/b.bin", 2 * MB, 100);
    put(home + "/Documents/a.bin", 2 * MB, 100);
    // Changed 200 days ago but opened 10 days ago: recent use keeps a file off the list however
    // old its contents are.
    put(home + "/Documents/opened.bin", 3 * MB, 200, 10);
    put(home + "/Documents/keep.bin", 2 * MB, 100);
    // Ten times the smallest size long, next to nothing on disk.
    std::string sparse = home + "/Documents/sparse.img";
    testkit::WriteFile(sparse, "");
    fs::resize_file(sparse, 10 * MB);
    // This file and the next four are as big and old as old.mov, so only their location can keep
    // them out: an app bundle, a photo library, a .git folder, Library and Kirv's own state.
    put(home + "/Apps/Big.app/Contents/blob", 3 * MB, 100);
    put(home + "/Pictures/Photos Library.photoslibrary/originals/x.heic", 3 * MB, 100);
    put(home + "/code/.git/objects/pack.bin", 3 * MB, 100);
    put(home + "/Library/big.bin", 3 * MB, 100);
    put(h.state() + "/big.bin", 3 * MB, 100);
    // EXPECT rather than ASSERT, because googletest's fatal checks return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(h.Run({"whitelist", "add", home + "/Documents/keep.bin"}).code, 0);
  }

  Result large(std::vector<std::string> args) {
    // The lowered size goes in front, so a test's own flags come later on the command line. That
    // lets a case pass a second --min-size and have its value judged.
    args.insert(args.begin(), {"large", "--min-size", "1MB"});
    return h.Run(args);
  }

  Home h;
};

TEST_F(Large, ListsBigOldFilesOnly) {
  Result r = large({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value data = Parse(r)["data"];
  std::vector<std::string> paths;
  for (const json::Value& it : data["items"]) paths.push_back(it["path"]);
  // Largest first, equal sizes in path order.
  EXPECT_EQ(paths, (std::vector<std::string>{h.home() + "/Movies/old.mov", h.home() + "/Documents/a.bin",
                                             h.home() + "/Documents/b.bin"}));
  ASSERT_EQ(data["items"].size(), 3u);
  json::Value first = data["items"][0];
  EXPECT_EQ(first["number"], 1);
  // A lower bound, since the space a file takes on disk can be rounded up to whole blocks.
  EXPECT_GE(first["bytes"].get<int64_t>(), 3 * MB);
  EXPECT_EQ(first["type"], "mov");
  EXPECT_NE(first["explain"].get<std::string>().find("Only you can tell whether you still need it."),
            std::string::npos);
  // Only the whitelisted file is reported as skipped. Files left out for their age or location are
  // not mentioned at all.
  ASSERT_EQ(data["skipped"].size(), 1u);
  EXPECT_EQ(data["skipped"][0]["path"], h.home() + "/Documents/keep.bin");
  EXPECT_EQ(data["skipped"][0]["reason"], "whitelisted");

  Result human = large({});
  EXPECT_EQ(human.code, 0) << human.err;
  EXPECT_NE(human.out.find("1  3.0 MB"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("~/Movies/old.mov\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\n3 files, "), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\nNot shown\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Nothing was changed. Pick with --pick 1,3, or mark them in kirv analyze.\n"),
            std::string::npos);
}

// Number 2 in the list is a.bin, after the larger old.mov. Only that file may move, and undo must
// return it with its contents intact.
TEST_F(Large, PickedFileMovesAloneAndComesBack) {
  std::string a = h.home() + "/Documents/a.bin";
  Result r = large({"--pick", "2", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(h.home() + "/Movies/old.mov"));
  EXPECT_TRUE(fs::exists(h.home() + "/Documents/b.bin"));
  Result undo = h.Run({"undo", "--last"});
  ASSERT_EQ(undo.code, 0) << undo.err;
  EXPECT_EQ(testkit::ReadFile(a), std::string(2 * MB, 'x'));
}

// kirv large in a real terminal: the screen is titled for its search, as
// the menu's tool is, and where a narrow terminal leaves out the path column
// its rows name the files rather than the finder.
TEST_F(Large, InATerminalTheScreenNamesItsSearchAndItsFiles) {
  h.env["KIRV_NO_TUI"] = "";  // the fixture's runs take the plain path; these must not
  h.env["TERM"] = "screen";
  // The script waits for a line once kirv has ended, so that the screen is
  // read from a live pane.
  h.FakeProgram("large-session",
                "\"" + std::string(KIRV_BINARY) + "\" large --min-size 1MB\necho \"exit $?\"\nread line");
  // env -i starts from an empty environment and takes the variables as arguments, so nothing from
  // the tmux server's own environment reaches kirv.
  std::vector<std::string> argv = {"env", "-i"};
  for (const std::string& v : h.Environment()) argv.push_back(v);
  // The program comes after the NAME=value arguments, as env requires.
  argv.push_back(h.bin() + "/large-session");

  struct Case {
    int width;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {100, {"[ ] large", "~/Movies/old.mov", "~/Documents/a.bin", "~/Documents/b.bin"}},
      {40, {"[ ] old.mov", "[ ] a.bin", "[ ] b.bin"}},
  };
  // The wide pane shows whole paths. At 40 columns the path column is gone, so each row has to
  // carry the file's own name to be told apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    testkit::Tmux t("large");
    if (!t.Run({"-V"})) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(t.Start(c.width, 24, argv));
    EXPECT_TRUE(t.WaitFor("kirv / large old files")) << t.Screen();
    ASSERT_TRUE(t.WaitFor("3 found")) << t.Screen();
    ASSERT_TRUE(t.Keys({"l"}));  // the risky group arrives closed
    for (const std::string& row : c.rows) EXPECT_TRUE(t.WaitFor(row)) << row << "\n" << t.Screen();
    ASSERT_TRUE(t.Keys({"q"}));
    ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
    // The script prints "exit" and the code right after kirv ends, so this also shows that the
    // closing message was the last thing printed.
    EXPECT_NE(t.Screen().find("Nothing was changed.\nexit 0"), std::string::npos) << t.Screen();
  }
}

TEST_F(Large, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Each case gives the whole of stderr. Bad flags and bad arguments end with code 2, while a real
  // folder that Kirv will not search ends with 1.
  std::vector<Case> cases = {
      {{"--pick", "5", "--yes"}, 2, "kirv: --pick 5: the list has 3 items\n"},
      {{"--type", "pictures"}, 2, "kirv: --type must be video, archive, disk-image or any, not \"pictures\"\n"},
      {{"--min-size", "nan"},
       2,
       "kirv: --min-size: invalid size \"nan\": use a number with an optional K, M, G or T, like 500MB\n"},
      {{"--older-than", "300y"}, 2, "kirv: --older-than: invalid age \"300y\"\n"},
      {{"--plan", "p.json"}, 2, "kirv: --plan needs --pick: choose the items first\n"},
      {{h.home() + "/Documents/a.bin"}, 2, "kirv: " + h.home() + "/Documents/a.bin is not a folder\n"},
      {{h.home() + "/Library/Caches"}, 1, "kirv: kirv large does not look inside " + h.home() + "/Library\n"},
  };
  // The folder has to exist, so that the last case is refused for where it lies and not for being
  // missing.
  testkit::MakeDirs(h.home() + "/Library/Caches", 0755);
  for (const Case& tc : cases) {
    Result r = large(tc.args);
    EXPECT_EQ(r.code, tc.code) << tc.args[0] << r.err;
    EXPECT_EQ(r.err, tc.err);
    // The same a.bin serves all the cases, and no refused command may have touched it.
    EXPECT_TRUE(fs::exists(h.home() + "/Documents/a.bin"));
  }
}

TEST_F(Large, AnArchiveTypeAndAnEmptyList) {
  put(h.home() + "/Documents/backup.tar.gz", 2 * MB, 100);
  Result r = large({"--type", "archive", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value items = Parse(r)["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], h.home() + "/Documents/backup.tar.gz");

  // Without the lowered --min-size the default of 500 MB applies. The fixture's files are a few MB
  // each, so the list is empty: an empty array in JSON and a sentence in plain output.
  Result none = h.Run({"large", "--json"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(Parse(none)["data"]["items"], json::Value::array());
  Result text = h.Run({"large"});
  EXPECT_EQ(text.out, "No file of at least 500.0 MB that you have not used for 90d.\n");
}

class Messages : public ::testing::Test {
 protected:
  Messages() {
    h.FakeIdleMac();
    // Sizes climb by 4096 bytes from 8192 for IMG_0000 to 249856 for IMG_0059, so the order by
    // size is the exact reverse of the numbers. All are two days old and pass --older-than 1d.
    for (int i = 0; i < 60; ++i)
      put(fmt::format("{}/Library/Messages/Attachments/{:02x}/IMG_{:04d}.HEIC", h.home(), i, i), 8192 + i * 4096, 2);
  }
  Home h;
};

TEST_F(Messages, FiftyRowsThenTheRestCounted) {
  Result r = h.Run({"messages", "--min-size", "1KB", "--older-than", "1d"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("IMG_0059.HEIC"), std::string::npos) << "largest first";
  // The fifty largest are numbers 59 down to 10, which makes 9 the first one left out.
  EXPECT_EQ(r.out.find("IMG_0009.HEIC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2026 and 10 more; -v lists them all\n\n60 attachments, "), std::string::npos) << r.out;

  Result all = h.Run({"messages", "--min-size", "1KB", "--older-than", "1d", "-v"});
  EXPECT_NE(all.out.find("IMG_0000.HEIC"), std::string::npos);
  EXPECT_EQ(all.out.find("more; -v lists them all"), std::string::npos);

  Result js = h.Run({"messages", "--min-size", "1KB", "--older-than", "1d", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json::Value data = Parse(js)["data"];
  ASSERT_EQ(data["items"].size(), 60u);
  int64_t total = 0;
  // The total covers all 60 items; JSON output is not cut at fifty rows.
  for (const json::Value& it : data["items"]) total += it["bytes"].get<int64_t>();
  EXPECT_EQ(data["total_bytes"], total);
  EXPECT_EQ(data["items"][0]["type"], "heic");
}

// A big old file at the bottom of a tree so deep that its path is longer
// than the system takes: built, and at the end removed, through descriptors,
// since no call given its whole path reaches it.
class DeepTree {
 public:
  // Goes down one folder at a time with mkdirat and openat, so each call gets only a short name.
  // At a depth of 1200, "/folder" repeated comes to 8400 characters, more than macOS accepts in
  // one path.
  DeepTree(const std::string& parent, int depth) {
    top_ = parent + "/folder";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << parent;
    for (int i = 0; i < depth && fd >= 0; i++) {
      EXPECT_EQ(::mkdirat(fd, "folder", 0755), 0);
      // The child is opened before its parent is closed, so at most two directories are open at
      // once. If a step fails, fd turns negative, the loop ends and the check below reports it.
      int next = ::openat(fd, "folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    EXPECT_GE(fd, 0);
    int file = ::openat(fd, "big.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    std::string bytes(static_cast<size_t>(2 * MB), 'x');
    EXPECT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24 * 200));
    timespec times[2] = {{ago, 0}, {ago, 0}};
    // Set through the open descriptor, since the full path is too long for utimensat, and after
    // the write, which would reset the modification time.
    EXPECT_EQ(::futimens(file, times), 0);
    ::close(file);
    ::close(fd);
  }
  // top_ itself is short enough for lstat. The device and inode found there are handed to
  // RemoveTree to identify the tree; if the folder was never made, there is nothing to remove.
  ~DeepTree() {
    auto fi = platform::Lstat(top_);
    if (!fi) return;
    Status st = platform::RemoveTree(top_, fi->Dev, fi->Ino);
    EXPECT_TRUE(st) << st.error().Message();
  }

 private:
  std::string top_;
};

// One file that cannot be measured must not cost the whole list: it is
// passed over, said once on stderr, and the search goes on around it.
TEST(LargeDeep, AFileThatCannotBeMeasuredIsPassedOver) {
  Home h;
  h.FakeIdleMac();
  put(h.home() + "/Movies/old.mov", 3 * MB, 100);
  testkit::MakeDirs(h.home() + "/Documents");
  // Declared after h, so it is destroyed first and takes the deep tree down while the home still
  // exists.
  DeepTree deep(h.home() + "/Documents", 1200);
  // Stands in a different folder from the deep tree, so its place in the list shows that the
  // failure did not end the search.
  put(h.home() + "/Pictures/zzz.bin", 2 * MB, 100);

  Result r = h.Run({"large", "--min-size", "1MB", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.substr(0, 300);
  const json::Value doc = Parse(r);
  std::vector<std::string> paths;
  for (const json::Value& it : doc["data"]["items"]) paths.push_back(it["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{h.home() + "/Movies/old.mov", h.home() + "/Pictures/zzz.bin"}));
  // The path in the warning repeats "folder" 1200 times, so only its start and end are compared,
  // and failure messages are cut to 300 characters.
  EXPECT_EQ(r.err.rfind("kirv: warning: 1 file could not be measured and was left out (lstat " + h.home() +
                            "/Documents/folder/folder/",
                        0),
            0u)
      << r.err.substr(0, 300);
  EXPECT_TRUE(r.err.ends_with("/big.bin: file name too long)\n")) << r.err.substr(0, 300);

  Result human = h.Run({"large", "--min-size", "1MB"});
  ASSERT_EQ(human.code, 0) << human.err.substr(0, 300);
  EXPECT_NE(human.out.find("\n2 files, "), std::string::npos) << human.out;
}

// "5 mb" is accepted with its space and small letters, and is repeated as typed instead of being
// reformatted. The age was not given, so the default of 1y is named.
TEST(MessagesNone, TheFlagsAsTypedAndTheAdvice) {
  Home h;
  h.FakeIdleMac();
  Result r = h.Run({"messages", "--min-size", "5 mb"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("No Messages attachment of at least 5 mb and older than 1y.\n\nKirv does not remove these\n", 0), 0u)
      << r.out;
  EXPECT_NE(
      r.out.find("  System Settings \u203a General \u203a Storage \u203a Messages \u203a review large attachments\n"),
      std::string::npos);
  Result js = h.Run({"messages", "--json"});
  ASSERT_EQ(js.code, 0);
  EXPECT_EQ(Parse(js)["data"], json::Parse(R"({"items":[],"total_bytes":0})").value());
}

}  // namespace
}  // namespace kirv::e2e
