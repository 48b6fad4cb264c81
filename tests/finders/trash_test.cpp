/*
 * Tests the search for things already in the Trash, in the home folder and on mounted volumes,
 * with both built inside a temporary folder. A test lays out files, links and owners, runs the
 * search once or twice, and compares the offered items and the warnings as whole lists, so order
 * matters. Three outcomes are kept apart: a missing Trash is silent, one that is a link, no folder
 * or someone else's gives a warning and no items, and an unreadable home Trash or a cancelled
 * search is an error. Two tests carry on through the testkit helpers, as another user or with
 * another file system mounted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

namespace fs = std::filesystem;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

const std::string explain =
    "You already put this in the Trash. Kirv moves it to quarantine, so undo can bring it back for 7 days.";

// The initialisers build on each other in declaration order: home needs tmp, volumes needs home,
// and e needs both. Nothing here creates the home folder; it comes into being when a test writes
// below it.
struct Fixture {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string volumes = home + "/Volumes";
  std::string uid = std::to_string(::getuid());
  env::Env e = WithVolumes(env::New(home), volumes);

  // The user's Trash folder on a volume.
  std::string OnVolume(const std::string& volume) const { return volumes + "/" + volume + "/.Trashes/" + uid; }
};

std::vector<std::string> pathsOf(const std::vector<plan::Item>& items) {
  std::vector<std::string> out;
  for (const plan::Item& it : items) out.push_back(it.Path);
  return out;
}

TEST(Trash, EveryEntryOfTheHomeTrashHiddenOnesToo) {
  Fixture f;
  const std::string trash = f.home + "/.Trash";
  WriteFile(trash + "/.DS_Store", std::string(100, 'd'));
  WriteFile(trash + "/old project/a", std::string(20000, 'a'));
  WriteFile(trash + "/old project/sub/b", std::string(30000, 'b'));
  WriteFile(f.home + "/Documents/big", std::string(500000, 'B'));
  // The target has 500,000 bytes and lies outside the Trash, so following this link would push the
  // item's size far above the 100,000 checked below.
  fs::create_symlink(f.home + "/Documents/big", trash + "/link to big");
  auto r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Warnings.empty());
  // This has to be an ASSERT, since the lines below index into the list. The names are in byte
  // order: "." comes before "l", and "l" before "o".
  ASSERT_EQ(pathsOf(r->Items),
            (std::vector<std::string>{trash + "/.DS_Store", trash + "/link to big", trash + "/old project"}));
  const plan::Item& link = r->Items[1];
  const plan::Item& folder = r->Items[2];
  // The bounds are loose because the space a file takes up on disk depends on the file system.
  EXPECT_LT(link.Bytes, 100000);  // the link itself, not its target
  EXPECT_TRUE(S_ISLNK(link.Identity.Mode));
  EXPECT_GE(folder.Bytes, 50000);  // everything below it
  for (const plan::Item& it : r->Items) {
    EXPECT_EQ(it.Source, "trash");
    EXPECT_EQ(it.Risk.Text(), "moderate");
    EXPECT_FALSE(it.Regenerates);
    EXPECT_FALSE(it.Selected);
    EXPECT_EQ(it.Action.Text(), "quarantine");
    EXPECT_EQ(it.Explain, explain);
  }
}

// Each entry is measured with everything below it, which takes long in a
// full Trash: a cancelled context ends the search with the cancellation.
TEST(Trash, ACancelledSearchEndsWithTheContext) {
  Fixture f;
  WriteFile(f.home + "/.Trash/old project/a", "a");
  WriteFile(f.OnVolume("Disk") + "/b", "b");
  // Cancelled before the search starts, so the outcome does not depend on timing.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Trash(ctx, f.e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

TEST(Trash, NoTrashAndNoVolumesGiveNothing) {
  Fixture f;
  // The first run has a home folder but neither a Trash nor a Volumes folder; the second has both,
  // but with nothing in them for this user.
  MakeDirs(f.home);
  auto r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Items.empty());
  EXPECT_TRUE(r->Warnings.empty());

  MakeDirs(f.home + "/.Trash");
  MakeDirs(f.volumes + "/Empty/.Trashes");  // a volume without the user's folder
  r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Items.empty());
  EXPECT_TRUE(r->Warnings.empty());
}

TEST(Trash, VolumesInNameOrderAfterTheHomeTrash) {
  Fixture f;
  WriteFile(f.home + "/.Trash/h", "x");
  // B is made before A and a2 before a1, so the expected order can only come from sorting, not
  // from creation.
  WriteFile(f.OnVolume("B") + "/b", "x");
  WriteFile(f.OnVolume("A") + "/a2", "x");
  WriteFile(f.OnVolume("A") + "/a1", "x");
  // A volume listed as a link is never looked into (macOS links the
  // start-up disk there), and says nothing.
  fs::create_symlink(f.volumes + "/A", f.volumes + "/Alias");
  WriteFile(f.volumes + "/file", "not a volume");
  auto r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), (std::vector<std::string>{f.home + "/.Trash/h", f.OnVolume("A") + "/a1",
                                                         f.OnVolume("A") + "/a2", f.OnVolume("B") + "/b"}));
  EXPECT_TRUE(r->Warnings.empty());
}

TEST(Trash, ATrashFolderReachedThroughALinkOffersNothing) {
  Fixture f;
  const std::string docs = f.home + "/Documents";
  WriteFile(docs + "/thesis.pdf", "precious");
  // Documents holds a folder named after the user id, so on Stick1 the path .Trashes/<uid> ends in
  // a real folder with a file in it. Checking the last part alone would accept it; the link one
  // level higher has to be noticed.
  WriteFile(docs + "/" + f.uid + "/thesis.pdf", "precious");
  // A stick whose .Trashes leads into the home folder, one whose user
  // folder does, and one whose user folder is a file.
  MakeDirs(f.volumes + "/Stick1");
  fs::create_symlink(docs, f.volumes + "/Stick1/.Trashes");
  MakeDirs(f.volumes + "/Stick2/.Trashes");
  fs::create_symlink(docs, f.OnVolume("Stick2"));
  WriteFile(f.OnVolume("Stick3"), "a file");
  // A sound volume next to the bad ones: its entry must still be offered.
  WriteFile(f.OnVolume("Good") + "/junk", "x");
  auto r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pathsOf(r->Items), std::vector<std::string>{f.OnVolume("Good") + "/junk"});
  // Each warning names the Trash folder first and then the part that ruled it out. For Stick1 that
  // is .Trashes, for Stick2 and Stick3 the user's folder itself.
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                             "Kirv leaves the Trash folder ~/Volumes/Stick1/.Trashes/" + f.uid +
                                 " alone: ~/Volumes/Stick1/.Trashes is a symbolic link",
                             "Kirv leaves the Trash folder ~/Volumes/Stick2/.Trashes/" + f.uid +
                                 " alone: ~/Volumes/Stick2/.Trashes/" + f.uid + " is a symbolic link",
                             "Kirv leaves the Trash folder ~/Volumes/Stick3/.Trashes/" + f.uid +
                                 " alone: ~/Volumes/Stick3/.Trashes/" + f.uid + " is not a folder",
                         }));
  EXPECT_TRUE(testkit::Exists(docs + "/thesis.pdf"));
}

TEST(Trash, ALinkedHomeTrashOffersNothing) {
  Fixture f;
  WriteFile(f.home + "/Documents/thesis.pdf", "precious");
  fs::create_symlink(f.home + "/Documents", f.home + "/.Trash");
  auto r = Trash(Context::Background(), f.e);
  // A linked Trash is a warning and the search still succeeds, unlike an unreadable home Trash,
  // which fails it.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Items.empty());
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"Kirv leaves the Trash folder ~/.Trash alone: ~/.Trash is a "
                                                  "symbolic link"});
}

TEST(Trash, AVolumeTrashOfAnotherUserOffersNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs the superuser";
  Fixture f;
  WriteFile(f.OnVolume("Shared") + "/theirs", "x");
  // The folder keeps the name of the running user's id but now belongs to id 65534, so the name
  // matches and only the owner differs. The return value is checked because without the change the
  // test would prove nothing.
  ASSERT_EQ(::chown(f.OnVolume("Shared").c_str(), 65534, 65534), 0);
  auto r = Trash(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Items.empty());
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"Kirv leaves the Trash folder ~/Volumes/Shared/.Trashes/" + f.uid +
                                                  " alone: it belongs to another user"});
}

void expectRefusedTrash(const std::string& home) {
  auto r = Trash(Context::Background(), WithVolumes(env::New(home), home + "/Volumes"));
  ASSERT_FALSE(r);
  const AccessError* a = r.error().As<AccessError>();
  ASSERT_NE(a, nullptr) << r.error().Message();
  // The error names the home Trash with a tilde, although the search was given the full path.
  EXPECT_EQ(a->Path, "~/.Trash");
}

TEST(Trash, ARefusedHomeTrashIsTheAccessError) {
  if (const char* home = childHome()) return expectRefusedTrash(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  // The entry has to be written before the mode is taken away below, because the folder then
  // admits no ordinary user.
  WriteFile(home + "/.Trash/x", "x");
  ::chmod((home + "/.Trash").c_str(), 0);
  AsUnprivileged(tmp, home, expectRefusedTrash);
}

// --- an entry on another device ------------------------------------------------

// The volume ~/Volumes/mnt is a folder of another file system, bound there
// in a private mount namespace.
TEST(Trash, AnEntryOnAnotherDeviceKeepsItsDevice) {
  // Used on both sides of the test: as the place to write the photo on the mounted file system,
  // and as the path to expect from the search.
  const std::string photo = ".Trashes/" + std::to_string(::getuid()) + "/photo.jpg";
  if (const char* root = testkit::MountedChildRoot()) {
    // The child gets the Volumes folder as its root, so the home folder is one level up.
    const std::string home = fs::path(root).parent_path().string();
    const std::string mnt = std::string(root) + "/mnt";
    auto r = Trash(Context::Background(), WithVolumes(env::New(home), root));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Items.size(), 2u);
    const plan::Item& local = r->Items[0];
    const plan::Item& away = r->Items[1];
    EXPECT_EQ(local.Path, home + "/.Trash/note");
    EXPECT_EQ(away.Path, mnt + "/" + photo);
    // Comparing with the mount point's own device shows that the item carries the device it really
    // lives on; the next check shows that this is not the home folder's device.
    EXPECT_EQ(away.Identity.Dev, platform::Lstat(mnt)->Dev);
    EXPECT_NE(away.Identity.Dev, local.Identity.Dev);
    return;
  }
  TempDir tmp;
  const std::string home = tmp / "home";
  WriteFile(home + "/.Trash/note", "x");
  // A mount needs an existing folder to sit on. The note above gives the search an item on the
  // home folder's own device to compare with.
  MakeDirs(home + "/Volumes/mnt");
  testkit::WithMountBelow(tmp, home + "/Volumes",
                          [&photo](const std::string& shm) { WriteFile(shm + "/" + photo, std::string(3000, 'p')); });
}

}  // namespace
}  // namespace kirv::finders
