// The duplicate search over small trees: what is a candidate, how the funnel
// parts files, which copy stays, the order of groups and extras, roots that
// are refused, files that change, and cancellation.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/seam.hpp"
#include "dupes/detail.hpp"
#include "dupes/dupes.hpp"
#include "finders/helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::dupes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;
using Groups = std::vector<std::vector<std::string>>;

// A home folder with roots in it; paths in expectations are relative to it.
class Tree {
 public:
  Tree() : e(env::New(tmp / "home")) { MakeDirs(e.Home); }

  std::string at(std::string_view rel) const { return path::Join({e.Home, rel}); }
  void put(std::string_view rel, std::string_view content) const { WriteFile(at(rel), content); }
  void link(std::string_view from, std::string_view to) const {
    ASSERT_EQ(::link(at(from).c_str(), at(to).c_str()), 0) << to;
  }

  Result<Found> find(const std::vector<std::string>& rels, Options opts = {}) const {
    std::vector<std::string> roots;
    for (const std::string& r : rels) roots.push_back(r.starts_with("/") ? r : at(r));
    return Find(Context::Background(), e, roots, opts);
  }

  // Each group as its kept copy then its extras, relative to the home folder.
  Groups groups(const Found& f) const {
    Groups out;
    for (const Group& g : f.Groups) {
      std::vector<std::string> names{rel(g.Keep.Path)};
      for (const File& x : g.Extras) names.push_back(rel(x.Path));
      out.push_back(names);
    }
    return out;
  }
  std::string rel(const std::string& p) const {
    std::string r;
    return path::Rel(e.Home, p, &r) ? r : p;
  }

  TempDir tmp;
  env::Env e;
};

Options byPath(int64_t minSize = 1) {
  Options o;
  o.MinSize = minSize;
  o.Keep = std::string(ShortestPath);
  return o;
}

// n bytes of a pattern that differs from one seed to the next.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + (i * 131) % 251);
  return s;
}

std::string with(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

// The paths read whole during a search, relative to the home folder.
class FullReads {
 public:
  explicit FullReads(const Tree& t)
      : hook_(detail::beforeFullRead, [this, &t](const std::string& p) {
          std::lock_guard lock(mu_);
          paths_.insert(t.rel(p));
        }) {}
  std::set<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
  Override<std::function<void(const std::string&)>> hook_;
};

TEST(Find, TheFunnelPartsFilesAtTheRightStep) {
  const std::string mb = bytes(1'000'000, 'm');
  const std::string kib = bytes(100 * 1024, 'k');
  struct Case {
    const char* name;
    std::function<void(const Tree&)> make;
    int64_t minSize;
    Groups want;
    std::set<std::string> readWhole;
  };
  const Case cases[] = {
      {"hard links are one candidate; a real copy groups with the first path met",
       [](const Tree& t) {
         t.put("D/a", "same content");
         t.link("D/a", "D/b");
         t.put("D/c", "same content");
       },
       1,
       {{"D/a", "D/c"}},
       {"D/a", "D/c"}},
      {"hard links alone are no group",
       [](const Tree& t) {
         t.put("D/a", "content");
         t.link("D/a", "D/b");
       },
       1,
       {},
       {}},
      {"empty files never, even with a minimum of 0",
       [](const Tree& t) {
         t.put("D/a", "");
         t.put("D/b", "");
       },
       0,
       {},
       {}},
      {"files below the minimum size are not looked at",
       [](const Tree& t) {
         t.put("D/a", "tiny");
         t.put("D/b", "tiny");
       },
       5,
       {},
       {}},
      {"different lengths are never opened",
       [](const Tree& t) {
         t.put("D/a", "abc");
         t.put("D/b", "abcd");
       },
       1,
       {},
       {}},
      {"1,000,000 bytes differing at byte 500,000: the full digest parts them",
       [&](const Tree& t) {
         t.put("D/a", mb);
         t.put("D/b", with(mb, 500'000, 'X'));
         t.put("D/c", mb);
       },
       1,
       {{"D/a", "D/c"}},
       {"D/a", "D/b", "D/c"}},
      {"100 KiB differing at byte 70,000: the edge digest parts them, nothing is read whole",
       [&](const Tree& t) {
         t.put("D/a", kib);
         t.put("D/b", with(kib, 70'000, 'X'));
       },
       1,
       {},
       {}},
      {"a file of 64 KiB or less enters the edge digest whole",
       [](const Tree& t) {
         t.put("D/a", with(std::string(40'000, 'q'), 20'000, 'A'));
         t.put("D/b", with(std::string(40'000, 'q'), 20'000, 'B'));
       },
       1,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.make(t);
    FullReads reads(t);
    auto f = t.find({"D"}, byPath(c.minSize));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(t.groups(*f), c.want);
    EXPECT_EQ(reads.paths(), c.readWhole);
  }
}

TEST(Find, GroupsCarryWhatThePlanNeeds) {
  Tree t;
  const std::string content = bytes(10'000, 'g');
  t.put("D/a", content);
  t.put("D/bb", content);
  auto f = t.find({"D"}, byPath());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Groups.size(), 1u);
  const Group& g = f->Groups[0];
  EXPECT_EQ(g.Keep.Path, t.at("D/a"));
  EXPECT_EQ(g.Keep.Identity, *plan::IdentityOf(t.at("D/a")));
  ASSERT_EQ(g.Extras.size(), 1u);
  struct stat st;
  ASSERT_EQ(::lstat(t.at("D/bb").c_str(), &st), 0);
  EXPECT_EQ(g.Extras[0].Bytes, st.st_blocks * 512);
  EXPECT_EQ(g.Extras[0].Identity, *plan::IdentityOf(t.at("D/bb")));
}

TEST(SortCopies, KeepRulesAndTheirTies) {
  struct Case {
    const char* keep;
    std::vector<File> files;
    std::vector<std::string> want;
  };
  auto f = [](std::string p, int64_t born) { return File{std::move(p), 0, {}, born}; };
  const Case cases[] = {
      {"oldest", {f("/a/zz", 5), f("/a/yyyy", 3), f("/a/x", 9)}, {"/a/yyyy", "/a/zz", "/a/x"}},
      {"oldest", {f("/a/bbb", 3), f("/a/cc", 3), f("/a/ab", 3)}, {"/a/ab", "/a/cc", "/a/bbb"}},
      {"newest", {f("/a/zz", 5), f("/a/yyyy", 3), f("/a/x", 9)}, {"/a/x", "/a/zz", "/a/yyyy"}},
      {"newest", {f("/a/bbb", 7), f("/a/cc", 7)}, {"/a/cc", "/a/bbb"}},
      {"shortest-path", {f("/a/ccc", 1), f("/a/bb", 9), f("/a/ab", 5)}, {"/a/ab", "/a/bb", "/a/ccc"}},
      // Any other text keeps the oldest.
      {"Oldest", {f("/a/b", 5), f("/a/c", 3)}, {"/a/c", "/a/b"}},
      {"", {f("/a/b", 5), f("/a/c", 3)}, {"/a/c", "/a/b"}},
  };
  for (const Case& c : cases) {
    std::vector<File> files = c.files;
    sortCopies(files, c.keep);
    std::vector<std::string> got;
    for (const File& x : files) got.push_back(x.Path);
    EXPECT_EQ(got, c.want) << c.keep;
  }
}

// Birth times come from the file system: the copy made first is the oldest,
// whatever its name. Extras come shortest path first whatever the rule.
TEST(Find, KeepRulesUseBirthTimes) {
  Tree t;
  const std::vector<std::string> made = {"D/made-first-with-a-long-name", "D/bb", "D/c"};
  int64_t last = 0;
  for (const std::string& n : made) {
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::unlink(t.at(n).c_str());
      t.put(n, "same");
      auto fi = platform::Lstat(t.at(n));
      ASSERT_TRUE(fi);
      if (fi->BtimeNs == 0) GTEST_SKIP() << "this file system keeps no birth times";
    } while (platform::Lstat(t.at(n))->BtimeNs == last);
    last = platform::Lstat(t.at(n))->BtimeNs;
  }
  for (auto [keep, want] :
       {std::pair{Oldest, Groups{{made[0], "D/c", "D/bb"}}}, std::pair{Newest, Groups{{"D/c", "D/bb", made[0]}}},
        std::pair{ShortestPath, Groups{{"D/c", "D/bb", made[0]}}}}) {
    Options o;
    o.Keep = std::string(keep);
    auto f = t.find({"D"}, o);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(t.groups(*f), want) << keep;
  }
}

TEST(Find, OrderOfGroupsAndExtras) {
  Tree t;
  // Extras of 16 KiB (two copies of 8 KiB) before extras of 12 KiB (one
  // copy of a longer file), though the second group's file is longer.
  const std::string eight = bytes(8192, 'e');
  t.put("D/zz/eight", eight);
  t.put("D/eight-copy-with-long-name", eight);
  t.put("D/e8", eight);
  const std::string twelve = bytes(12288, 't');
  t.put("D/t1", twelve);
  t.put("D/t2", twelve);
  // Two groups whose extras take the same space: by the kept path.
  t.put("D/m/y", bytes(4096, 'y'));
  t.put("D/m/y2", bytes(4096, 'y'));
  t.put("D/m/x", bytes(4096, 'x'));
  t.put("D/m/x2", bytes(4096, 'x'));
  auto f = t.find({"D"}, byPath());
  ASSERT_TRUE(f) << f.error().Message();
  Groups g = t.groups(*f);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], (std::vector<std::string>{"D/e8", "D/zz/eight", "D/eight-copy-with-long-name"}));
  EXPECT_EQ(g[1], (std::vector<std::string>{"D/t1", "D/t2"}));
  EXPECT_EQ(g[2], (std::vector<std::string>{"D/m/x", "D/m/x2"}));
  EXPECT_EQ(g[3], (std::vector<std::string>{"D/m/y", "D/m/y2"}));
}

// The same answer whatever the number of threads.
TEST(Find, ThreadsChangeNothing) {
  Tree t;
  for (int i = 0; i < 60; i++) {
    const std::string content = bytes(static_cast<size_t>(3000 + (i % 3) * 100), static_cast<char>('a' + i % 5));
    t.put(fmt::format("D/{}/f{}", i % 5, i), content);
  }
  Groups one, many;
  {
    Override<int> w(detail::workers, 1);
    auto f = t.find({"D"});
    ASSERT_TRUE(f) << f.error().Message();
    one = t.groups(*f);
  }
  {
    Override<int> w(detail::workers, 8);
    auto f = t.find({"D"});
    ASSERT_TRUE(f) << f.error().Message();
    many = t.groups(*f);
  }
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, many);
}

TEST(Find, AFileThatChangesIsLeftOut) {
  struct Case {
    const char* name;
    bool whileRead;  // else between the walk and the read
  };
  for (const Case& c : {Case{"changed after the walk", false}, Case{"changed while read", true}}) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string content = bytes(5000, 'c');
    for (const char* n : {"D/a", "D/b", "D/c"}) t.put(n, content);
    auto touch = [&] {
      const struct timespec ts[2] = {{1'000'000, 0}, {1'000'000, 0}};
      ::utimensat(AT_FDCWD, t.at("D/b").c_str(), ts, 0);
    };
    Options o = byPath();
    std::optional<Override<std::function<void(const std::string&)>>> hook;
    if (c.whileRead) {
      hook.emplace(detail::beforeFullRead, [&](const std::string& p) {
        if (p == t.at("D/b")) touch();
      });
    } else {
      // The last scan report comes after the walk, before any file is read.
      o.Scan = [&](const walk::Event& ev) {
        if (ev.Path == t.at("D/c")) touch();
      };
    }
    auto f = t.find({"D"}, o);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(t.groups(*f), (Groups{{"D/a", "D/c"}}));
  }
}

// What stands at a candidate's path when it is read may no longer be a
// file: a named pipe must not hold the search up, a link is not followed.
TEST(Find, APipeOrALinkInAFilesPlaceIsLeftOut) {
  Tree t;
  const std::string content = bytes(3000, 'p');
  for (const char* n : {"D/a", "D/b", "D/c", "D/d"}) t.put(n, content);
  t.put("elsewhere", content);
  Options o = byPath();
  o.Scan = [&](const walk::Event& ev) {
    if (ev.Path != t.at("D/d")) return;
    ::unlink(t.at("D/b").c_str());
    ::mkfifo(t.at("D/b").c_str(), 0644);
    ::unlink(t.at("D/c").c_str());
    ::symlink(t.at("elsewhere").c_str(), t.at("D/c").c_str());
  };
  auto f = t.find({"D"}, o);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(t.groups(*f), (Groups{{"D/a", "D/d"}}));
}

TEST(Find, FoldersNoSearchEnters) {
  Tree t;
  const std::string x = "the same bytes";
  t.put("Documents/a", x);
  for (const char* p : {"Library/b", "Music/Music/c", "Music/iTunes/d", ".kirv/e", "Documents/node_modules/f",
                        "Documents/NODE_MODULES/f", ".git/g", "Documents/Tool.app/h", "Documents/Tool.APP/h",
                        "Pictures/P.photoslibrary/i", "Music/M.musiclibrary/j", "Documents/repo/k",
                        "Documents/repo/deeper/l", "Documents/gitfile/m"})
    t.put(p, x);
  MakeDirs(t.at("Documents/repo/.git"));
  t.put("Documents/gitfile/.git", "gitdir: elsewhere");
  auto f = t.find({""}, Options{});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_THAT(f->Groups, IsEmpty());

  // One copy where the search goes makes a group of two.
  t.put("Desktop/z", x);
  f = t.find({""}, byPath());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(t.groups(*f), (Groups{{"Desktop/z", "Documents/a"}}));
}

// A repository of settings files in the home folder does not hide the
// user's files when the home folder itself is searched.
TEST(Find, TheHomeFolderIsNoRepository) {
  Tree t;
  MakeDirs(t.at(".git"));
  t.put("Documents/a", "x");
  t.put("Desktop/b", "x");
  auto f = t.find({""}, byPath());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(t.groups(*f), (Groups{{"Desktop/b", "Documents/a"}}));
}

TEST(Find, RootsThatAreRefused) {
  Tree t;
  t.put("file", "x");
  MakeDirs(t.at("Documents/real"));
  ASSERT_EQ(::symlink(t.at("Documents/real").c_str(), t.at("linked").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("Library").c_str(), t.at("lib").c_str()), 0);
  for (const char* d : {"Library/Caches", "Music/Music/Media", ".kirv/runs", "Documents/node_modules/x",
                        "Documents/Foo.APP/Contents", "Code/app/src", "Code/app/.git"})
    MakeDirs(t.at(d));
  const std::string keptOut = "is never searched: it is, or is inside, a folder Kirv keeps out of duplicate searches";
  const std::string repo = " is never searched: it is, or is inside, the git repository " + t.at("Code/app") +
                           "; copies in code projects are usually tracked files";
  struct Case {
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {"file", t.at("file") + " is not a folder"},
      {"linked", t.at("linked") + " is not a folder"},
      {"missing", "lstat " + t.at("missing") + ": no such file or directory"},
      {"Library", t.at("Library") + " " + keptOut},
      {"Library/Caches", t.at("Library/Caches") + " " + keptOut},
      {"lib/Caches", t.at("lib/Caches") + " " + keptOut},
      {"Music/Music/Media", t.at("Music/Music/Media") + " " + keptOut},
      {".kirv/runs", t.at(".kirv/runs") + " " + keptOut},
      {"Documents/node_modules/x", t.at("Documents/node_modules/x") + " " + keptOut},
      {"Documents/Foo.APP/Contents", t.at("Documents/Foo.APP/Contents") + " " + keptOut},
      {"Code/app/src", t.at("Code/app/src") + repo},
      {"Code/app", t.at("Code/app") + repo},
  };
  for (const Case& c : cases) {
    auto f = t.find({"Documents", c.root});
    ASSERT_FALSE(f) << c.root;
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

TEST(Find, ARepositoryOutsideTheHomeFolderIsNotSearched) {
  Tree t;
  const std::string outside = t.tmp / "outside";
  WriteFile(outside + "/a", "x");
  WriteFile(outside + "/b", "x");
  MakeDirs(outside + "/.git");
  auto f = t.find({outside});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_THAT(f->Groups, IsEmpty());
  // Without the .git folder it is searched as any other folder.
  std::filesystem::remove_all(outside + "/.git");
  f = t.find({outside});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Groups.size(), 1u);
}

TEST(Find, RootsAreSearchedInOrderAndAFileOnlyOnce) {
  Tree t;
  t.put("A/x", "content");
  MakeDirs(t.at("B"));
  t.link("A/x", "B/y");
  t.put("B/z", "content");
  // B is met first: its name for the shared file wins.
  auto f = t.find({"B", "A", "B"}, byPath());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(t.groups(*f), (Groups{{"B/y", "B/z"}}));
}

TEST(Find, CancellingGivesNoGroups) {
  Tree t;
  for (int i = 0; i < 20; i++) t.put(fmt::format("D/f{:02}", i), bytes(2000, 'c'));
  // Reports come whenever they are asked for.
  std::atomic<int64_t> ticks{0};
  Override<std::function<std::chrono::steady_clock::time_point()>> clock(
      detail::clock, [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks.fetch_add(1))); });
  struct Case {
    const char* name;
    bool inScan;
  };
  for (const Case& c : {Case{"during the walk", true}, Case{"during the comparison", false}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background().WithCancel();
    Options o;
    if (c.inScan)
      o.Scan = [&](const walk::Event&) { ctx.Cancel(); };
    else
      o.Status = [&](const std::string&) { ctx.Cancel(); };
    auto f = Find(ctx, t.e, {t.at("D")}, o);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrCanceled));
  }
}

TEST(Find, ReportsComeSpacedAndNeverTwoAtOnce) {
  Tree t;
  for (int i = 0; i < 40; i++) t.put(fmt::format("D/f{:02}", i), bytes(3000, static_cast<char>('a' + i % 4)));
  t.put("D/other", "other length");

  // A clock that jumps a second at every look: every report is due.
  std::atomic<int64_t> ticks{0};
  Override<std::function<std::chrono::steady_clock::time_point()>> clock(
      detail::clock, [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks.fetch_add(1))); });
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<walk::Event> scans;
  Options o;
  o.Scan = [&](const walk::Event& ev) {
    std::lock_guard lock(mu);
    scans.push_back(ev);
  };
  o.Status = [&](const std::string& s) {
    if (inside.exchange(true)) overlaps++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mu);
      lines.push_back(s);
    }
    inside = false;
  };
  auto f = t.find({"D"}, o);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans.back().Files, 41);
  EXPECT_EQ(scans.back().Bytes, 40 * 3000 + 12);
  EXPECT_EQ(scans.back().Path, t.at("D/other"));
  ASSERT_FALSE(lines.empty());
  long long last = 0;
  for (const std::string& l : lines) {
    if (l.starts_with("Reading ")) {
      EXPECT_THAT(l, ::testing::MatchesRegex("Reading f[0-9]+\u2026"));
      continue;
    }
    long long done = 0, total = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "Comparing the start and end of files\u2026 %lld of %lld", &done, &total), 2) << l;
    EXPECT_EQ(total, 40);
    EXPECT_GE(done, last);
    last = done;
  }

  // A clock that stands still: after the first report only the last scan
  // report goes out.
  ticks = 0;
  Override<std::function<std::chrono::steady_clock::time_point()>> still(
      detail::clock, [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(5)); });
  lines.clear();
  scans.clear();
  f = t.find({"D"}, o);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(scans.size(), 2u);
  EXPECT_THAT(lines, IsEmpty());
}

TEST(Find, FilesOnAnotherFileSystemBelowARootAreLeftOut) {
  if (const char* root = testkit::MountedChildRoot()) {
    env::Env e = env::New(path::Dir(root));
    auto f = Find(Context::Background(), e, {root}, byPath());
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_EQ(f->Groups.size(), 1u);
    EXPECT_EQ(f->Groups[0].Keep.Path, std::string(root) + "/a");
    ASSERT_EQ(f->Groups[0].Extras.size(), 1u);
    EXPECT_EQ(f->Groups[0].Extras[0].Path, std::string(root) + "/b");
    return;
  }
  TempDir tmp;
  const std::string root = tmp / "home/t";
  WriteFile(root + "/a", "same content");
  WriteFile(root + "/b", "same content");
  MakeDirs(root + "/mnt");
  testkit::WithMountBelow(tmp, root, [](const std::string& shm) { WriteFile(shm + "/c", "same content"); });
}

// The walk reads folders on several workers. What it keeps, and in which
// order, must be what one walk through each folder's entries in name order
// keeps (the finders' walk, with the rules the search had when it walked
// that way): a generated tree with names that sort around "/", hard links
// within and across roots, a root inside another, folders no search enters
// and repositories (a .git folder or file; a .GIT that is none here).
TEST(Find, TheWalkKeepsWhatOneWalkInNameOrderKeeps) {
  Tree t;
  std::mt19937 rng(20240601);
  const std::vector<std::string> pieces = {"a",        "A", "a-b",     "a b",          "a.b",   "a!",     "a0",
                                           "\xc3\xa4", "z", ".hidden", "node_modules", "x.App", "Library"};
  // The first four are never repositories: the roots must be searchable.
  std::vector<std::string> dirs = {"r1", "r2", "Library", "r1/nested"};
  for (const std::string& d : dirs) MakeDirs(t.at(d));
  // A name is a piece, or a piece and a digit: "a", "a-b", "a.b0" and "a b"
  // side by side sort one way as names and another as whole paths.
  auto name = [&] {
    std::string n = pieces[rng() % pieces.size()];
    if (rng() % 2 == 0) n += std::to_string(rng() % 3);
    return n;
  };
  for (int i = 0; i < 400; i++) {
    std::string d = dirs[rng() % dirs.size()] + "/" + name();
    if (std::filesystem::exists(t.at(d))) continue;
    MakeDirs(t.at(d));
    dirs.push_back(d);
  }
  for (size_t i = 0; i < 12; i++) {
    const std::string& d = dirs[4 + rng() % (dirs.size() - 4)];
    if (i % 3 == 0)
      WriteFile(t.at(d + "/.git"), "gitdir: elsewhere");
    else if (i % 3 == 1)
      MakeDirs(t.at(d + "/.git"));
    else
      WriteFile(t.at(d + "/.GIT"), "not a repository where names keep their case");
  }
  std::vector<std::string> files;
  for (int i = 0; i < 2000; i++) {
    std::string f = dirs[rng() % dirs.size()] + "/" + name();
    if (std::filesystem::exists(t.at(f))) continue;
    t.put(f, std::string(rng() % 6, static_cast<char>('a' + rng() % 3)));
    files.push_back(f);
  }
  for (int i = 0; i < 150; i++) {
    std::string to = dirs[rng() % dirs.size()] + "/link" + std::to_string(i);
    if (i % 5 == 0)
      ASSERT_EQ(::symlink(t.at(files[rng() % files.size()]).c_str(), t.at(to).c_str()), 0);
    else
      t.link(files[rng() % files.size()], to);
  }
  const std::vector<std::string> roots = {t.at("r2"), t.at("r1/nested"), t.at("r1"), t.at("r2")};

  // The walk of old: one thread, in name order, the first name of a file
  // wins.
  finders::KeepOut keep;
  keep.Folders = {t.at("Library"), t.at("Music/Music"), t.at("Music/iTunes"), t.e.StateDir};
  keep.Names = {".git", "node_modules"};
  keep.Endings = {".app", ".photoslibrary", ".musiclibrary"};
  const finders::SkipRule excluded = finders::MakeSkipRule(keep);
  auto repo = [&](const std::string& folder) { return folder != t.e.Home && finders::isRepo(folder); };
  std::vector<std::string> want;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (const std::string& root : roots) {
    const uint64_t dev = platform::Lstat(root)->Dev;
    auto walked = finders::walkFiles(
        Context::Background(), t.e.Home, root, [&](const std::string& f) { return excluded(f) || repo(f); },
        [&](const std::string& p, const platform::FileInfo& fi) -> Status {
          if (fi.Dev == dev && fi.Size >= 1 && seen.insert({fi.Dev, fi.Ino}).second) want.push_back(p);
          return Ok();
        },
        finders::Devices::kRootOnly);
    ASSERT_TRUE(walked);
  }
  ASSERT_GT(want.size(), 500u);

  for (int round = 0; round < 3; round++) {
    auto got = detail::walkPaths(Context::Background(), t.e, roots, byPath());
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(*got, want);
  }
}

// A refused root ends the search with the Full Disk Access hint naming
// it; a refused folder below a root is counted, and the search goes on.
TEST(Find, RefusedReads) {
  auto check = [](const std::string& home) {
    env::Env e = env::New(home);
    auto f = Find(Context::Background(), e, {home + "/Documents"}, byPath());
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Groups.size(), 1u);
    EXPECT_EQ(f->Refused.Count, 1);
    EXPECT_EQ(f->Refused.First, "~/Documents/locked");

    f = Find(Context::Background(), e, {home + "/Documents", home + "/Private"}, byPath());
    ASSERT_FALSE(f);
    const auto* a = f.error().As<finders::AccessError>();
    ASSERT_NE(a, nullptr) << f.error().Message();
    EXPECT_EQ(a->Path, "~/Private");
  };
  if (const char* home = finders::childHome()) return check(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  WriteFile(home + "/Documents/a", "x");
  WriteFile(home + "/Documents/b", "x");
  WriteFile(home + "/Documents/locked/c", "x");
  WriteFile(home + "/Private/d", "x");
  ::chmod((home + "/Documents/locked").c_str(), 0);
  ::chmod((home + "/Private").c_str(), 0);
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/Documents").c_str(), 0755);
  finders::AsUnprivileged(tmp, home, check);
  ::chmod((home + "/Documents/locked").c_str(), 0755);
  ::chmod((home + "/Private").c_str(), 0755);
}

TEST(DefaultRoots, RealFoldersInTheirOrder) {
  Tree t;
  for (const char* d : {"Pictures", "Documents", "Desktop", "Downloads", "Elsewhere"}) MakeDirs(t.at(d));
  ASSERT_EQ(::symlink(t.at("Elsewhere").c_str(), t.at("Music").c_str()), 0);
  EXPECT_THAT(DefaultRoots(t.e), ElementsAre(t.at("Downloads"), t.at("Desktop"), t.at("Documents"), t.at("Pictures")));
  Tree empty;
  EXPECT_THAT(DefaultRoots(empty.e), IsEmpty());
}

}  // namespace
}  // namespace kirv::dupes
