#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "finders/helpers.hpp"
#include "testkit/testkit.hpp"
#include "tidy/detail.hpp"
#include "tidy/tidy.hpp"

namespace kirv::tidy {
namespace {

namespace fs = std::filesystem;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// A finding as "kind path", with the home folder as "~".
std::vector<std::string> brief(const std::string& home, const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    std::string p = e.Path.starts_with(home + "/") ? "~" + e.Path.substr(home.size()) : e.Path;
    out.push_back(e.Kind + " " + p);
  }
  return out;
}

struct Fixture {
  TempDir tmp;
  std::string home = tmp / "home";
  env::Env e = env::New(home);

  Result<Found> Search(const std::vector<std::string>& roots) { return Find(Context::Background(), roots, e); }
  std::vector<std::string> Brief(const std::vector<std::string>& roots) {
    auto r = Search(roots);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? brief(home, r->Entries) : std::vector<std::string>{};
  }
};

TEST(Tidy, DefaultRootsAreRealFoldersOnly) {
  Fixture f;
  MakeDirs(f.home + "/Documents");
  MakeDirs(f.home + "/Downloads");
  MakeDirs(f.tmp / "elsewhere");
  fs::create_symlink(f.tmp / "elsewhere", f.home + "/Desktop");
  EXPECT_EQ(DefaultRoots(f.e), (std::vector<std::string>{f.home + "/Downloads", f.home + "/Documents"}));
}

TEST(Tidy, TheFindingsOfATree) {
  Fixture f;
  const std::string dl = f.home + "/Downloads";
  const std::string docs = f.home + "/Documents";
  // Only the topmost empty folder; Finder's .DS_Store does not count.
  WriteFile(dl + "/a/.DS_Store", "finder");
  MakeDirs(dl + "/a/b/c");
  WriteFile(dl + "/a/b/.DS_Store", "finder");
  // A .DS_Store that is not a file does.
  WriteFile(docs + "/keep.txt", "x");
  MakeDirs(dl + "/d");
  fs::create_symlink(docs + "/keep.txt", dl + "/d/.DS_Store");
  // A hidden file makes a folder not empty and is no empty file.
  WriteFile(docs + "/loc/.localized", "");
  // Broken links, also one through a file; a working one is no finding.
  fs::create_symlink(f.home + "/gone.txt", docs + "/broken");
  fs::create_symlink(docs + "/keep.txt/inside", docs + "/through file");
  fs::create_symlink(docs + "/keep.txt", docs + "/works");
  fs::create_symlink("loop", docs + "/loop");  // a loop is not said to be gone
  // Empty files, and the ones empty on purpose.
  WriteFile(docs + "/notes.txt", "");
  WriteFile(docs + "/.hidden", "");
  WriteFile(docs + "/Icon\r", "");
  WriteFile(docs + "/app.lock", "");
  WriteFile(docs + "/RUN.PID", "");
  // Never entered, and not empty for it: a repository, node_modules, a
  // bundle; their contents are no findings.
  MakeDirs(docs + "/project/.git");
  MakeDirs(docs + "/project/empty");
  WriteFile(docs + "/project/blank", "");
  MakeDirs(docs + "/node_modules/left-pad");
  MakeDirs(docs + "/Tool.app/Contents");
  // A folder holding only folders that are never entered is not empty.
  MakeDirs(docs + "/only-mods/node_modules");
  // The Desktop is empty itself: a root is never a finding.
  MakeDirs(f.home + "/Desktop/x");

  auto r = f.Search(DefaultRoots(f.e));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(brief(f.home, r->Entries), (std::vector<std::string>{
                                           "empty-folder ~/Desktop/x",
                                           "empty-folder ~/Downloads/a",
                                           "broken-link ~/Documents/broken",
                                           "broken-link ~/Documents/through file",
                                           "empty-file ~/Documents/notes.txt",
                                       }));
  EXPECT_EQ(r->Refused.Count, 0);
  EXPECT_EQ(r->Entries[2].Target, f.home + "/gone.txt");
  EXPECT_EQ(r->Entries[0].Target, "");

  std::vector<plan::Item> items = Items(r->Entries);
  ASSERT_EQ(items.size(), 5u);
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(items[i].Path, r->Entries[i].Path);
    EXPECT_EQ(items[i].Source, "tidy");
    EXPECT_EQ(items[i].Bytes, 0);
    EXPECT_EQ(items[i].Risk.Text(), "risky");
    EXPECT_FALSE(items[i].Regenerates);
    EXPECT_FALSE(items[i].Selected);
    EXPECT_EQ(items[i].Action.Text(), "quarantine");
    EXPECT_EQ(items[i].ID, "");
    EXPECT_EQ(items[i].Identity, r->Entries[i].Identity);
  }
  EXPECT_TRUE(S_ISDIR(items[0].Identity.Mode));
  EXPECT_TRUE(S_ISLNK(items[2].Identity.Mode));
  EXPECT_EQ(items[0].Explain,
            "An empty folder (only Finder's .DS_Store files). Some apps expect their folders; undo puts it back.");
  EXPECT_EQ(items[2].Explain, "A link to " + f.home +
                                  "/gone.txt, which does not exist any more. Only the link moves; undo puts it back.");
  EXPECT_EQ(items[4].Explain, "A file with nothing in it. An app may use it as a marker; undo puts it back.");
}

TEST(Tidy, AnEntirelyEmptyRootGivesNothing) {
  Fixture f;
  MakeDirs(f.home + "/Downloads");
  WriteFile(f.home + "/Downloads/.DS_Store", "");
  EXPECT_TRUE(f.Brief({f.home + "/Downloads"}).empty());
}

TEST(Tidy, RootsItNeverSearches) {
  Fixture f;
  MakeDirs(f.home + "/Library/Caches/x");
  MakeDirs(f.home + "/.kirv/runs");
  MakeDirs(f.home + "/Documents/project/.git");
  MakeDirs(f.home + "/Documents/project/src/empty");
  MakeDirs(f.home + "/Documents/web/node_modules/pkg");
  fs::create_symlink(f.home + "/Library", f.home + "/lib");
  WriteFile(f.home + "/file", "x");
  fs::create_symlink(f.home + "/Documents", f.home + "/docs");
  const std::string kept = " is never searched: it is, or is inside, a folder Kirv keeps out of tidy searches";
  const std::string repo =
      " is never searched: it is, or is inside, the git repository " + f.home + "/Documents/project";
  struct {
    std::string root, want;
  } cases[] = {
      {f.home + "/Library/Caches", f.home + "/Library/Caches" + kept},
      {f.home + "/Library", f.home + "/Library" + kept},
      {f.home + "/lib/Caches", f.home + "/lib/Caches" + kept},  // a link on the way leads into Library
      {f.home + "/.kirv/runs", f.home + "/.kirv/runs" + kept},
      {f.home + "/Documents/web/node_modules/pkg", f.home + "/Documents/web/node_modules/pkg" + kept},
      {f.home + "/Documents/project", f.home + "/Documents/project" + repo},
      {f.home + "/Documents/project/src", f.home + "/Documents/project/src" + repo},
      {f.home + "/file", f.home + "/file is not a folder"},
      {f.home + "/docs", f.home + "/docs is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = f.Search({c.root});
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The first root that fails ends the search.
  MakeDirs(f.home + "/Downloads/empty");
  auto r = f.Search({f.home + "/Downloads", f.home + "/Library/Caches"});
  ASSERT_FALSE(r);
  // A missing root is the error of its metadata.
  r = f.Search({f.home + "/nothing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lstat " + f.home + "/nothing: no such file or directory");
}

TEST(Tidy, ARepositoryOutsideTheHomeFolderIsSearchedWhenGiven) {
  Fixture f;
  MakeDirs(f.home);
  const std::string proj = f.tmp / "src/project";
  MakeDirs(proj + "/.git/refs");
  MakeDirs(proj + "/empty");
  MakeDirs(proj + "/inner/.git");
  MakeDirs(proj + "/inner/empty");
  auto got = f.Brief({proj});
  // Its own .git is never entered, and a repository inside it neither.
  EXPECT_EQ(got, std::vector<std::string>{"empty-folder " + proj + "/empty"});
}

TEST(Tidy, OverlappingRootsGiveEachFindingOnce) {
  Fixture f;
  const std::string docs = f.home + "/Documents";
  WriteFile(docs + "/note", "x");
  MakeDirs(docs + "/sub/empty");
  WriteFile(docs + "/sub/blank.txt", "");
  fs::create_symlink(docs + "/gone", docs + "/sub/dead");
  const std::vector<std::string> want = {
      "empty-folder ~/Documents/sub/empty",
      "broken-link ~/Documents/sub/dead",
      "empty-file ~/Documents/sub/blank.txt",
  };
  EXPECT_EQ(f.Brief({docs, docs + "/sub"}), want);
  EXPECT_EQ(f.Brief({docs + "/sub", docs}), want);
  EXPECT_EQ(f.Brief({docs, docs + "/", docs}), want);
}

TEST(Tidy, ACancelledSearchEndsWithTheContext) {
  Fixture f;
  MakeDirs(f.home + "/Downloads/a");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Find(ctx, {f.home + "/Downloads"}, f.e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

TEST(Tidy, ExcludedFolders) {
  Fixture f;
  MakeDirs(f.home + "/Library");
  MakeDirs(f.home + "/Documents/Library");
  env::Env e = f.e;
  e.StateDir = f.tmp / "state";
  MakeDirs(e.StateDir);
  detail::Walker w(Context::Background(), e);
  for (const std::string& yes : {f.home + "/Library", e.StateDir, f.home + "/x/Some.APP", f.home + "/x/.git",
                                 f.home + "/x/Node_Modules", f.home + "/P.photoslibrary"})
    EXPECT_TRUE(w.excluded(yes)) << yes;
  for (const std::string& no :
       {f.home + "/Documents/Library", f.home + "/.kirv", f.home + "/x/app", f.home + "/.github"})
    EXPECT_FALSE(w.excluded(no)) << no;
  MakeDirs(f.home + "/r/.git");
  WriteFile(f.home + "/w/.git", "gitdir: elsewhere");
  MakeDirs(f.home + "/n");
  EXPECT_TRUE(finders::isRepo(f.home + "/r"));
  EXPECT_TRUE(finders::isRepo(f.home + "/w"));
  EXPECT_FALSE(finders::isRepo(f.home + "/n"));
}

// --- refused reads: permissions do not stop the superuser, so run as nobody --

void expectRefusals(const std::string& home) {
  env::Env e = env::New(home);
  // A root it may not read is the error that points to Full Disk Access,
  // not an empty list.
  auto r = Find(Context::Background(), {home + "/Desktop"}, e);
  ASSERT_FALSE(r);
  const finders::AccessError* a = r.error().As<finders::AccessError>();
  ASSERT_NE(a, nullptr) << r.error().Message();
  EXPECT_EQ(a->Path, "~/Desktop");
  // A folder inside that it may not read is not empty, and is counted.
  r = Find(Context::Background(), {home + "/Downloads"}, e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(brief(home, r->Entries), std::vector<std::string>{"empty-folder ~/Downloads/free"});
  EXPECT_EQ(r->Refused.Count, 1);
  EXPECT_EQ(r->Refused.First, "~/Downloads/holder/locked");
}

TEST(Tidy, RefusedFolders) {
  if (const char* home = finders::childHome()) return expectRefusals(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  MakeDirs(home + "/Desktop/empty");
  MakeDirs(home + "/Downloads/holder/locked");
  MakeDirs(home + "/Downloads/free");
  ::chmod((home + "/Desktop").c_str(), 0);
  ::chmod((home + "/Downloads/holder/locked").c_str(), 0);
  finders::AsUnprivileged(tmp, home, expectRefusals);
}

}  // namespace
}  // namespace kirv::tidy
