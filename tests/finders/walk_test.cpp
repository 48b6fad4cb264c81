/*
 * Tests the folder walk beneath the finders and the rules that keep folders out of it. Most tests
 * build a small tree, walk it with a recorder as the visitor, and compare the recorded paths
 * exactly, which fixes both the choice and the order: depth first, by name in byte order. Later
 * tests cover the hooks around folders, unreadable folders, mounted file systems, and the wording
 * of errors. The last ones ask skip rules directly about single folders. Refusals and mounts need
 * a special process, so those tests either prepare the tree and pass it to a helper, or find
 * themselves in the child and check the result.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

namespace fs = std::filesystem;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// The paths a walk visits, in order.
struct Visits {
  std::vector<std::string> paths;
  // The returned function points back at this object, so the object must outlive the walk. Each
  // use also checks that nothing but regular files is handed over.
  VisitFn Fn() {
    return [this](const std::string& p, const platform::FileInfo& info) -> Status {
      EXPECT_TRUE(info.IsRegular()) << p;
      paths.push_back(p);
      return Ok();
    };
  }
};

// Looks at the last part of the path alone, so a folder is not skipped for the name of one above
// it.
SkipRule bySkipFolder() {
  return [](const std::string& folder) { return skipFolder(path::Base(folder)); };
}

// Absence is an ordinary result: the walk succeeds, with no visits and no refusals counted.
TEST(WalkFiles, MissingRootGivesNothing) {
  TempDir tmp;
  Visits v;
  auto r = walkFiles(Context::Background(), tmp.path(), tmp / "nothing", {}, v.Fn());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 0);
  EXPECT_TRUE(v.paths.empty());
}

TEST(WalkFiles, ALinkAsRootIsNotFollowed) {
  TempDir tmp;
  WriteFile(tmp / "real/big", std::string(5000, 'x'));
  // Both links lead to something the walk would visit if it followed them, so an empty list shows
  // that it did not.
  fs::create_symlink(tmp / "real", tmp / "to-folder");
  fs::create_symlink(tmp / "real/big", tmp / "to-file");
  for (const char* root : {"to-folder", "to-file"}) {
    Visits v;
    auto r = walkFiles(Context::Background(), tmp.path(), tmp / root, {}, v.Fn());
    ASSERT_TRUE(r) << root << ": " << r.error().Message();
    EXPECT_TRUE(v.paths.empty()) << root;
  }
}

// Such a root is visited under the path that was passed in.
TEST(WalkFiles, AFileAsRootIsVisitedItself) {
  TempDir tmp;
  WriteFile(tmp / "one.mov", "x");
  Visits v;
  ASSERT_TRUE(walkFiles(Context::Background(), tmp.path(), tmp / "one.mov", {}, v.Fn()));
  EXPECT_EQ(v.paths, std::vector<std::string>{tmp / "one.mov"});
}

TEST(WalkFiles, RegularFilesDepthFirstInNameOrderPastSkippedFolders) {
  TempDir tmp;
  const std::string root = tmp / "root";
  WriteFile(root + "/b/2", "x");
  WriteFile(root + "/b/1", "x");
  WriteFile(root + "/a", "x");
  WriteFile(root + "/Z", "x");  // upper case sorts first, by bytes
  WriteFile(root + "/c/d/e", "x");
  WriteFile(root + "/Photos Library.photoslibrary/originals/img.heic", "x");
  WriteFile(root + "/Tool.APP/Contents/binary", "x");
  WriteFile(root + "/code/.git/objects/pack", "x");
  WriteFile(root + "/code/main.c", "x");
  // This file lies outside the root and could only be reached through the two links made next.
  WriteFile(tmp / "elsewhere/huge", std::string(100000, 'h'));
  fs::create_symlink(tmp / "elsewhere/huge", root + "/link-to-huge");
  fs::create_symlink(tmp / "elsewhere", root + "/link-to-folder");
  // Opening a pipe for reading normally waits for a writer, so a walk that opened this one would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

  std::vector<std::string> asked;
  // Notes each question before answering it, so the test can check which folders the rule is asked
  // about as well as which files come out.
  SkipRule skip = [&](const std::string& folder) {
    asked.push_back(folder);
    return skipFolder(path::Base(folder));
  };
  Visits v;
  auto r = walkFiles(Context::Background(), tmp.path(), root, skip, v.Fn());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(v.paths, (std::vector<std::string>{root + "/Z", root + "/a", root + "/b/1", root + "/b/2", root + "/c/d/e",
                                               root + "/code/main.c"}));
  // Every folder below the root is asked about by its full path, the root
  // never; links to folders are not folders.
  EXPECT_EQ(asked, (std::vector<std::string>{root + "/Photos Library.photoslibrary", root + "/Tool.APP", root + "/b",
                                             root + "/c", root + "/c/d", root + "/code", root + "/code/.git"}));
}

TEST(WalkFiles, TheRootIsNeverSkipped) {
  TempDir tmp;
  WriteFile(tmp / "Some.app/Contents/x", "x");
  Visits v;
  // The rule would say yes to Some.app, but a folder chosen as the root is walked anyway: the rule
  // is not asked about it.
  ASSERT_TRUE(walkFiles(Context::Background(), tmp.path(), tmp / "Some.app", bySkipFolder(), v.Fn()));
  EXPECT_EQ(v.paths, std::vector<std::string>{tmp / "Some.app/Contents/x"});
}

TEST(WalkFiles, AVisitErrorEndsTheWalk) {
  TempDir tmp;
  WriteFile(tmp / "r/a", "x");
  WriteFile(tmp / "r/b", "x");
  // There are two files but a single expected call, which shows that the walk stops at the error
  // and does not go on to the next file.
  int calls = 0;
  auto r = walkFiles(Context::Background(), tmp.path(), tmp / "r", {},
                     [&](const std::string&, const platform::FileInfo&) -> Status {
                       calls++;
                       return Fail(Error::New("disk on fire"));
                     });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk on fire");
  EXPECT_EQ(calls, 1);

  // A path that does not exist any more ends it quietly.
  calls = 0;
  r = walkFiles(Context::Background(), tmp.path(), tmp / "r", {},
                [&](const std::string& p, const platform::FileInfo&) -> Status {
                  calls++;
                  return Fail(Error::Path("lstat", p, ENOENT));
                });
  // ENOENT is turned into success, yet it still ends the walk: the visit of "a" fails and "b" is
  // not tried.
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 1);
}

TEST(WalkFiles, ACancelledContextEndsTheWalk) {
  TempDir tmp;
  WriteFile(tmp / "r/a", "x");
  WriteFile(tmp / "r/b", "x");
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  // The visit itself returns Ok, so the error can only come from the walk looking at the context
  // between two files.
  auto r = walkFiles(ctx, tmp.path(), tmp / "r", {}, [&](const std::string&, const platform::FileInfo&) -> Status {
    calls++;
    ctx.Cancel();
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(calls, 1);

  // Cancelled before it starts, even a missing root is the cancellation.
  r = walkFiles(ctx, tmp.path(), tmp / "nothing", {}, Visits().Fn());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(WalkFiles, AFolderThatVanishesIsNoRefusal) {
  TempDir tmp;
  WriteFile(tmp / "r/gone/x", "x");
  WriteFile(tmp / "r/kept", "x");
  // The rule is asked after the parent has been listed and before the folder is opened, which
  // makes it a way to delete the folder at just that moment. Answering false sends the walk on to
  // open what is gone.
  SkipRule skip = [&](const std::string& folder) {
    fs::remove_all(folder);  // between the listing and the opening
    return false;
  };
  Visits v;
  auto r = walkFiles(Context::Background(), tmp.path(), tmp / "r", skip, v.Fn());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 0);
  // A count of zero gives an empty warning, so a caller can tell that there is nothing to report.
  EXPECT_EQ(r->Warning(), "");
  EXPECT_EQ(v.paths, std::vector<std::string>{tmp / "r/kept"});
}

// The tree is 150 folders deep, with a file at every tenth level (i = 0, 10, up to 140), so 15
// files. The last one, "z" next to the first "d", is reached only if the walk finds its way back
// up from the bottom and goes on in the root.
TEST(WalkFiles, ATreeDeeperThanTheHeldFoldersIsWalkedWhole) {
  TempDir tmp;
  std::string deep = tmp / "r";
  std::vector<std::string> want;
  for (int i = 0; i < 150; i++) {
    deep += "/d";
    if (i % 10 == 0) {
      WriteFile(deep + "/a", "x");  // before the deeper "d" by name
      want.push_back(deep + "/a");
    }
  }
  WriteFile(tmp / "r/z", "x");
  want.push_back(tmp / "r/z");
  Visits v;
  ASSERT_TRUE(walkFiles(Context::Background(), tmp.path(), tmp / "r", {}, v.Fn()));
  EXPECT_EQ(v.paths, want);
}

// All hooks write to one list, so their order relative to each other is tested too. A folder is
// left only after everything in it has been dealt with, and an empty one is still entered and
// left.
TEST(WalkTree, HooksSeeFoldersEnteredAndLeftAndEverythingPassedBy) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirs(root + "/a");
  WriteFile(root + "/b/f", "x");
  // The target does not exist, so the link must be reported from the entry itself, without looking
  // at where it leads.
  fs::create_symlink(tmp / "nowhere", root + "/b/l");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  WriteFile(root + "/skip.app/inside", "x");
  std::vector<std::string> events;
  WalkHooks hooks;
  hooks.Skip = bySkipFolder();
  hooks.Visit = [&](const std::string& p, const platform::FileInfo&) -> Status {
    events.push_back("file " + p);
    return Ok();
  };
  hooks.Entered = [&](const std::string& p) -> Status {
    events.push_back("enter " + p);
    return Ok();
  };
  hooks.Left = [&](const std::string& p) -> Status {
    events.push_back("leave " + p);
    return Ok();
  };
  hooks.PassedBy = [&](const std::string& p, Passed what) -> Status {
    // Indexed by the value of Passed, so the words must stay in the order of that enumeration; a
    // new value there needs a word here, or the lookup runs past the array.
    const char* names[] = {"link ", "other ", "kept ", "unread "};
    events.push_back(names[static_cast<int>(what)] + p);
    return Ok();
  };
  // The root is passed with a trailing slash, but the events below show paths without a doubled
  // one.
  auto r = walkTree(Context::Background(), tmp.path(), root + "/", hooks);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "enter " + root,
                        "enter " + root + "/a",
                        "leave " + root + "/a",
                        "enter " + root + "/b",
                        "file " + root + "/b/f",
                        "link " + root + "/b/l",
                        "leave " + root + "/b",
                        "other " + root + "/pipe",
                        "kept " + root + "/skip.app",
                        "leave " + root,
                    }));

  // An error from a hook ends the walk with it.
  hooks.Left = [&](const std::string& p) -> Status { return Fail(Error::Newf("stop at {}", p)); };
  r = walkTree(Context::Background(), tmp.path(), root, hooks);
  // Folder "a" is the first to be left, so the message names it and not the root.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stop at " + root + "/a");
}

// --- refusals: permissions do not stop the superuser, so run as nobody -------

void expectRefusedSubFolders(const std::string& home) {
  Visits v;
  auto r = walkFiles(Context::Background(), home, home, {}, v.Fn());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(v.paths, (std::vector<std::string>{home + "/Music/song", home + "/notes"}));
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->First, "~/Desktop");  // the first in name order
  EXPECT_EQ(r->Warning(),
            "macOS did not let Kirv read ~/Desktop. Your terminal app probably needs Full Disk Access; `kirv doctor` "
            "shows how to turn it on (2 folders could not be read)");
}

TEST(WalkFiles, RefusedSubFoldersAreLeftOutAndCounted) {
  if (const char* home = childHome()) return expectRefusedSubFolders(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  // Documents is made and locked before Desktop, yet Desktop is expected as the first refusal, so
  // the order must come from the walk.
  WriteFile(home + "/Documents/secret", "x");
  WriteFile(home + "/Desktop/todo", "x");
  WriteFile(home + "/Music/song", "x");
  WriteFile(home + "/notes", "x");
  ::chmod((home + "/Documents").c_str(), 0);
  ::chmod((home + "/Desktop").c_str(), 0);
  AsUnprivileged(tmp, home, expectRefusedSubFolders);
}

void expectRefusedRoot(const std::string& home) {
  const std::string root = home + "/Library/Messages";
  // The temporary recorder lives until the end of this full expression, which covers the whole
  // walk, so the function it handed out stays valid.
  auto r = walkFiles(Context::Background(), home, root, {}, Visits().Fn());
  ASSERT_FALSE(r);
  const AccessError* a = r.error().As<AccessError>();
  // Stops here on a null pointer, because the next line reads through it.
  ASSERT_NE(a, nullptr) << r.error().Message();
  EXPECT_EQ(a->Path, "~/Library/Messages");
  // Unlike the warning for folders further down, this text ends without a count, as the root is
  // the one thing that was refused.
  EXPECT_EQ(r.error().Message(),
            "macOS did not let Kirv read ~/Library/Messages. Your terminal app probably needs Full Disk Access; `kirv "
            "doctor` shows how to turn it on");
  // The friendlier error must still be recognised as a permission problem by callers that test for
  // one.
  EXPECT_TRUE(IsPermission(r.error()));
}

TEST(WalkFiles, ARefusedRootIsTheAccessErrorWithTilde) {
  if (const char* home = childHome()) return expectRefusedRoot(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  WriteFile(home + "/Library/Messages/a", "x");
  ::chmod((home + "/Library/Messages").c_str(), 0);
  AsUnprivileged(tmp, home, expectRefusedRoot);
}

// A file system mounted below the root: entered by default, left out with
// Devices::kRootOnly, folder and all.
TEST(WalkFiles, StayingOnTheRootsDevice) {
  if (const char* root = testkit::MountedChildRoot()) {
    // Two recorders for the same tree: one walk crosses into the mounted file system, the other
    // stays on the root's device.
    Visits all, own;
    ASSERT_TRUE(walkFiles(Context::Background(), root, root, {}, all.Fn()));
    ASSERT_TRUE(walkFiles(Context::Background(), root, root, {}, own.Fn(), Devices::kRootOnly));
    EXPECT_EQ(all.paths, (std::vector<std::string>{std::string(root) + "/a", std::string(root) + "/mnt/deep/b",
                                                   std::string(root) + "/z"}));
    EXPECT_EQ(own.paths, (std::vector<std::string>{std::string(root) + "/a", std::string(root) + "/z"}));
    // Hooks see the mount point as a folder kept out, not one that failed.
    WalkHooks hooks;
    // Just this and PassedBy are set, so the walk also has to cope with hooks left empty.
    hooks.OnDevices = Devices::kRootOnly;
    std::vector<std::string> passed;
    hooks.PassedBy = [&](const std::string& p, Passed what) -> Status {
      // Other kinds of passed entries are ignored here; a mount point reported as unread would
      // leave the list empty and fail the test.
      if (what == Passed::kKeptOut) passed.push_back(p);
      return Ok();
    };
    ASSERT_TRUE(walkTree(Context::Background(), root, root, hooks));
    EXPECT_EQ(passed, (std::vector<std::string>{std::string(root) + "/mnt"}));
    return;
  }
  TempDir tmp;
  const std::string root = tmp / "t";
  WriteFile(root + "/a", "x");
  WriteFile(root + "/z", "x");
  // By name the mount point falls between "a" and "z", so finding "z" shows that the walk carries
  // on after leaving it out.
  MakeDirs(root + "/mnt");
  testkit::WithMountBelow(tmp, root, [](const std::string& shm) { WriteFile(shm + "/deep/b", "x"); });
}

// --- the errors and the rules ------------------------------------------------

TEST(ReadError, WritesThePathWithTilde) {
  // The error speaks of /x while the table passes other paths: the path in the result comes from
  // the argument, not from the error.
  const Error refused = Error::Path("open", "/x", EACCES);
  struct {
    std::string path, want;
  } cases[] = {
      {"/Users/a", "~"},
      {"/Users/a/Library/file", "~/Library/file"},
      {"/Users/ab", "/Users/ab"},
      {"/elsewhere", "/elsewhere"},
  };
  // The home folder is matched by whole path parts: /Users/ab begins with the same letters as
  // /Users/a but is a different folder and keeps its full path.
  for (const auto& c : cases) {
    Error e = readError("/Users/a", c.path, refused);
    const AccessError* a = e.As<AccessError>();
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->Path, c.want);
  }
  // EPERM counts as a refusal just like EACCES.
  EXPECT_NE(readError("/Users/a", "/Users/a", Error::Path("open", "/x", EPERM)).As<AccessError>(), nullptr);
  // Anything but a refusal passes unchanged.
  Error other = readError("/Users/a", "/Users/a", Error::Path("open", "/x", EIO));
  EXPECT_EQ(other.As<AccessError>(), nullptr);
  EXPECT_EQ(other.Message(), "open /x: input/output error");
  // Also when the refusal is wrapped.
  EXPECT_NE(readError("/Users/a", "/Users/a", refused.Wrap("walk")).As<AccessError>(), nullptr);
}

// The counts add up, 0 + 1 + 3 = 4, while the path stays that of the first addition that had one;
// the empty addition before it does not take the place.
TEST(Refusals, AddKeepsTheFirst) {
  Refusals r;
  r.Add({});
  r.Add({1, "~/Documents"});
  r.Add({3, "~/Desktop"});
  EXPECT_EQ(r.Count, 4);
  EXPECT_EQ(r.First, "~/Documents");
  EXPECT_TRUE(r.Warning().ends_with("turn it on (4 folders could not be read)")) << r.Warning();
  // The wording changes with the count: one "folder", several "folders".
  EXPECT_TRUE((Refusals{1, "~/x"}.Warning().ends_with("turn it on (1 folder could not be read)")));
}

// Upper and lower case are treated alike. The bundle endings must come last in the name, so
// "Safari.app.bak" is searched, and ".git" must be the whole name, so ".github" is too.
TEST(SkipFolder, BundlesLibrariesAndGit) {
  for (const char* yes :
       {"Safari.app", "X.APP", ".app", "Photos Library.photoslibrary", "P.PhotosLibrary", ".git", ".GIT"})
    EXPECT_TRUE(skipFolder(yes)) << yes;
  for (const char* no : {"app", "Safari.app.bak", ".github", "git", "Library", "node_modules", "x.musiclibrary"})
    EXPECT_FALSE(skipFolder(no)) << no;
}

// A special folder is recognised by two things together: it must be the same folder on disk and
// have the same name apart from case. Each of the refused paths below fails one of the two or is a
// folder further down.
TEST(SkipRule, SpecialFoldersBySameFolderAndName) {
  TempDir tmp;
  const std::string home = tmp / "home";
  MakeDirs(home + "/Library/Caches");
  MakeDirs(home + "/Documents/Library");
  MakeDirs(home + "/.kirv");
  // On a disk that ignores case, LIBRARY already is the Library folder.
  if (!testkit::Exists(home + "/LIBRARY")) fs::create_symlink(home + "/Library", home + "/LIBRARY");
  // Leads to the real Library folder under a name that differs by more than case, so identity
  // alone would wrongly match it.
  fs::create_symlink(home + "/Library", home + "/lib");
  env::Env e = env::New(home);
  SkipRule skip = skipper(e);
  EXPECT_TRUE(skip(home + "/Library"));
  EXPECT_TRUE(skip(home + "/LIBRARY"));             // the same folder under its name in another case
  EXPECT_FALSE(skip(home + "/lib"));                // another name is not the Library folder
  EXPECT_FALSE(skip(home + "/Documents/Library"));  // a Library folder elsewhere is searched
  EXPECT_TRUE(skip(home + "/.kirv"));
  EXPECT_TRUE(skip(home + "/Documents/X.app"));
  // The rule answers for the one folder it is asked about and not for its parents. A walk needs no
  // more, since it does not enter a skipped folder.
  EXPECT_FALSE(skip(home + "/Library/Caches"));

  // For a path not reached by walking, the folders above have to be asked as well; the answer is
  // the one that keeps the path out, here Library for Library/Caches.
  EXPECT_EQ(detail::keptOutBy(skip, home + "/Library/Caches"), home + "/Library");
  EXPECT_EQ(detail::keptOutBy(skip, home + "/Documents/Library/x"), std::nullopt);
  EXPECT_EQ(detail::keptOutBy(skip, home + "/Documents/A.app/Contents/"), home + "/Documents/A.app");
  // The root of the file system has no parent, so the climb has to end there without a match.
  EXPECT_EQ(detail::keptOutBy(skip, "/"), std::nullopt);
}

TEST(SkipRule, RepositoriesBelowAFolder) {
  TempDir tmp;
  const std::string home = tmp / "home";
  // Makes the home folder look like a repository itself, so the test can show that this does not
  // keep out everything in it.
  MakeDirs(home + "/.git");
  MakeDirs(home + "/code/app/.git");
  WriteFile(home + "/code/worktree/.git", "gitdir: elsewhere");
  MakeDirs(home + "/code/plain/node_modules");
  KeepOut list;
  // Spelled in another case than the folder on disk, since names in the list are compared without
  // regard to case.
  list.Names = {"Node_Modules"};
  list.ReposBelow = home;
  SkipRule skip = MakeSkipRule(list);
  EXPECT_TRUE(skip(home + "/code/app"));
  EXPECT_TRUE(skip(home + "/code/worktree"));  // a .git file counts too
  // The parent of a kept-out folder is still entered: the name rule applies to node_modules
  // itself, as the next line shows.
  EXPECT_FALSE(skip(home + "/code/plain"));
  EXPECT_TRUE(skip(home + "/code/plain/node_modules"));
  EXPECT_FALSE(skip(home));  // the folder itself is never a repository here
  // This folder lies above the one named in ReposBelow, so the repository rule does not reach it.
  EXPECT_FALSE(skip(tmp.path()));
}

}  // namespace
}  // namespace kirv::finders
