// kirv trash in-process: the Trash of the home folder and of the volumes
// under a Volumes folder inside the test home, moved and put back.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/finders_fixture.hpp"

namespace kirv::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Outcome;

class TrashCmd : public testing::FinderHome {
 protected:
  std::string trash = at(".Trash");
  std::string uid = std::to_string(::getuid());
};

TEST_F(TrashCmd, MovesEveryEntryAndUndoPutsTheTreeBack) {
  file(".Trash/.DS_Store", "finder");
  file(".Trash/old project/a.txt", "a");
  file(".Trash/old project/sub/b.txt", std::string(20000, 'b'));
  std::string target = file("Documents/report.txt", "keep me");
  fs::create_symlink(target, trash + "/report alias");
  file(".Trash/keep.txt", "whitelisted");
  ASSERT_EQ(run({"whitelist", "add", "~/.Trash/keep.txt"}).code, 0);
  const auto before = testing::treeOf(trash);

  Outcome shown = run({"trash"}, "n\n");
  EXPECT_EQ(shown.code, 2) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("trash · 3 items"));
  EXPECT_THAT(shown.out, HasSubstr("Not touched\n  1 whitelisted"));
  EXPECT_THAT(shown.out, HasSubstr("    ~/.Trash/keep.txt"));
  EXPECT_EQ(testing::treeOf(trash), before);

  Outcome moved = run({"trash", "--json", "--yes"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  json::Value data = moved.doc()["data"];
  std::vector<std::string> paths;
  for (const json::Value& it : data["result"]["moved"]) paths.push_back(it["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{trash + "/.DS_Store", trash + "/old project", trash + "/report alias"}));
  EXPECT_EQ(data["summary"]["skipped"], 1);
  // The link moved as a link; what it led to stays where it was.
  EXPECT_EQ(testkit::ReadFile(target), "keep me");
  EXPECT_EQ(testing::treeOf(trash).size(), 1u);
  EXPECT_TRUE(fs::exists(trash + "/keep.txt"));

  Outcome undo = run({"undo", "--last"});
  ASSERT_EQ(undo.code, 0) << undo.err;
  EXPECT_EQ(testing::treeOf(trash), before);
}

TEST_F(TrashCmd, AnEmptyTrashHasNothingToMove) {
  testkit::MakeDirs(trash);
  Outcome r = run({"trash"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing found that Kirv can move.\n\nNothing to move.\n");
  EXPECT_FALSE(fs::exists(e.RunsDir()));
  Outcome noTrash = run({"trash", "--json", "--yes"});
  EXPECT_EQ(noTrash.code, 0) << noTrash.err;
  EXPECT_EQ(noTrash.doc()["data"]["summary"]["selected_items"], 0);
  EXPECT_EQ(run({"trash", "--json"}).code, 2);
  EXPECT_EQ(run({"trash", "extra"}).code, 2);
}

// A volume is something anyone may have prepared: a Trash folder reached
// through a link is not the user's Trash, wherever the link leads.
TEST_F(TrashCmd, LinkedTrashFoldersOfferNothing) {
  std::string doc = file("Documents/thesis.txt", "years of work");
  file("elsewhere/" + uid + "/notes.txt", "notes");
  testkit::MakeDirs(volumes + "/Stick/.Trashes");
  fs::create_symlink(at("Documents"), volumes + "/Stick/.Trashes/" + uid);
  testkit::MakeDirs(volumes + "/USB");
  fs::create_symlink(at("elsewhere"), volumes + "/USB/.Trashes");
  testkit::MakeDirs(at("real"));
  fs::create_symlink(at("real"), trash);
  file("real/photo.jpg", "photo");

  Outcome r = run({"trash", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing found that Kirv can move.\n\nNothing to move.\n");
  EXPECT_EQ(r.err,
            "kirv: warning: Kirv leaves the Trash folder ~/.Trash alone: ~/.Trash is a symbolic link\n"
            "kirv: warning: Kirv leaves the Trash folder ~/Volumes/Stick/.Trashes/" +
                uid + " alone: ~/Volumes/Stick/.Trashes/" + uid +
                " is a symbolic link\n"
                "kirv: warning: Kirv leaves the Trash folder ~/Volumes/USB/.Trashes/" +
                uid + " alone: ~/Volumes/USB/.Trashes is a symbolic link\n");
  EXPECT_EQ(testkit::ReadFile(doc), "years of work");
  EXPECT_TRUE(fs::exists(at("elsewhere/" + uid + "/notes.txt")));
  EXPECT_TRUE(fs::exists(at("real/photo.jpg")));
}

TEST_F(TrashCmd, TheToolPlansTheTrash) {
  file(".Trash/.hidden", "h");
  std::optional<Tool> t = toolByID(cmd(), "trash");
  ASSERT_TRUE(t && t->plan);
  auto p = t->plan(e, {}, "")(Context::Background(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Kind, "trash");
  ASSERT_EQ(p->Items.size(), 1u);
  EXPECT_EQ(p->Items[0].Path, trash + "/.hidden");
  EXPECT_TRUE(p->Items[0].Selected);
}

// --- an entry on another device ------------------------------------------------

// In a private mount namespace, a folder of another file system is the
// volume ~/Volumes/mnt: its Trash entry moves into the quarantine on that
// volume and comes back. The child works on the parent's home folder, which
// holds the mount.
TEST_F(TrashCmd, AnEntryOnAnotherDeviceGoesToThatDevicesQuarantine) {
  const std::string photo = ".Trashes/" + uid + "/photo.jpg";
  if (const char* root = testkit::MountedChildRoot()) {
    e = env::New(fs::path(root).parent_path().string());
    auto mounted = std::make_shared<env::Host>(env::SystemHost());
    mounted->VolumesDir = root;
    e.Host = mounted;
    const std::string mnt = std::string(root) + "/mnt";
    const std::string away = mnt + "/" + photo;
    file(".Trash/note.txt", "here");

    Outcome moved = run({"trash", "--json", "--yes"});
    ASSERT_EQ(moved.code, 0) << moved.err << moved.out;
    const std::string id = moved.doc()["data"]["result"]["run_id"].get<std::string>();
    EXPECT_EQ(moved.doc()["data"]["result"]["moved"].size(), 2u);
    EXPECT_FALSE(fs::exists(away));
    EXPECT_TRUE(fs::exists(mnt + "/.kirv-quarantine/" + uid + "/" + id)) << moved.out;

    Outcome undo = run({"undo", "--last"});
    ASSERT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(testkit::ReadFile(away), std::string(3000, 'p'));
    EXPECT_EQ(testkit::ReadFile(at(".Trash/note.txt")), "here");
    return;
  }
  testkit::MakeDirs(volumes + "/mnt");
  testkit::WithMountBelow(tmp_, volumes, [&photo](const std::string& shm) {
    testkit::WriteFile(shm + "/" + photo, std::string(3000, 'p'));
  });
}

}  // namespace
}  // namespace kirv::cli
