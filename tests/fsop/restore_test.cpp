// Undoing a run from its journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.hpp"

namespace kirv::fsop {
namespace {

using testing::cloneItemFor;
using testing::copyClone;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::itemFor;
using testing::ModeOf;
using testing::Sandbox;
using testing::StepHook;
using testing::swapForLink;
using testing::VolumeSandbox;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

std::vector<std::string> restoredSteps(const std::vector<runlog::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs)
    if (ev.Type.Text().starts_with("restore") || ev.Type.Text().starts_with("unclone"))
      out.push_back(std::string(ev.Type.Text()) + " " + ev.Item);
  return out;
}

TEST(Restore, PutsEverythingBackNewestFirst) {
  // The lines below follow each item on its own: one item per batch.
  Override<BatchLimits> oneByOne{Batching, {.Items = 1}};
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b/inner"), "b");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0002", s.at("b"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  const std::string dir = s.runFolder(run->ID());

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 2u);
  EXPECT_EQ(res.Items[0].From, dir + "/0002-b");
  EXPECT_EQ(res.Items[0].To, s.at("b"));
  EXPECT_FALSE(res.Items[0].Conflict);
  EXPECT_EQ(res.Items[1].To, s.at("a"));
  EXPECT_EQ(ReadFile(s.at("a")), "a");
  EXPECT_EQ(ReadFile(s.at("b/inner")), "b");
  EXPECT_FALSE(Exists(dir));  // the empty quarantine folder goes
  EXPECT_THAT(restoredSteps(s.events(run->ID())),
              ElementsAre("restore_begin 0002", "restore_done 0002", "restore_begin 0001", "restore_done 0001"));
  auto list = runlog::List(s.e);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, "undone");
  EXPECT_EQ(json::Encode(ToJSON(res.Items[1])),
            fmt::format(R"({{"from":"{}","to":"{}","conflict":false}})", dir + "/0001-a", s.at("a")));

  // Again: nothing is left, and that is no error.
  RestoreResult again = Restore(s.e, run->ID());
  EXPECT_FALSE(again.Err);
  EXPECT_TRUE(again.Items.empty());
}

// The old place is taken: the item comes back beside it; when that name is
// taken too, the others still come back and the failure is reported.
TEST(Restore, ConflictNamesAndPartialRestores) {
  Sandbox s;
  WriteFile(s.at("report.pdf"), "old");
  WriteFile(s.at("notes.txt"), "notes");
  WriteFile(s.at("other"), "other");
  auto run = s.start();
  for (auto [id, name] : {std::pair{"0001", "report.pdf"}, {"0002", "notes.txt"}, {"0003", "other"}})
    ASSERT_TRUE(Quarantine(s.e, *run, itemFor(id, s.at(name))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  const std::string conflict = s.at("report.pdf") + " (kirv " + run->ID() + ")";
  WriteFile(s.at("report.pdf"), "new");
  WriteFile(s.at("notes.txt"), "new notes");
  WriteFile(s.at("notes.txt") + " (kirv " + run->ID() + ")", "taken too");

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_THAT(res.Err->Message(), HasSubstr("restore " + s.at("notes.txt") + ": rename "));
  ASSERT_EQ(res.Items.size(), 2u);
  EXPECT_EQ(res.Items[0].To, s.at("other"));
  EXPECT_EQ(res.Items[1].To, conflict);
  EXPECT_TRUE(res.Items[1].Conflict);
  EXPECT_EQ(ReadFile(conflict), "old");
  EXPECT_EQ(ReadFile(s.at("report.pdf")), "new");
  EXPECT_TRUE(Exists(s.runFolder(run->ID()) + "/0002-notes.txt"));

  // A second undo tries only what is left.
  ASSERT_EQ(::unlink((s.at("notes.txt") + " (kirv " + run->ID() + ")").c_str()), 0);
  RestoreResult again = Restore(s.e, run->ID());
  ASSERT_FALSE(again.Err) << again.Err->Message();
  ASSERT_EQ(again.Items.size(), 1u);
  EXPECT_EQ(ReadFile(again.Items[0].To), "notes");
}

TEST(Restore, MakesMissingParentFolders) {
  Sandbox s;
  WriteFile(s.at("Projects/app/node_modules/x/index.js"), "js");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("Projects/app/node_modules"))));
  std::filesystem::remove_all(s.at("Projects"));
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(ReadFile(s.at("Projects/app/node_modules/x/index.js")), "js");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(s.at("Projects/app")), 0755u & ~mask);
}

// A crash right after the rename, before move_done: the move still counts,
// for restore and for the held size.
TEST(Restore, AMoveWithOnlyItsBeginIsHeldAndComesBack) {
  Sandbox s;
  WriteFile(s.at("item"), "i");
  auto run = s.start();
  {
    StepHook hook;
    hook.actions[2] = [] { return Fail(Error::New("crash")); };  // right after the rename
    auto r = Quarantine(s.e, *run, itemFor("0001", s.at("item"), 4096));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "crash");
  }
  EXPECT_THAT(s.steps(run->ID()), ElementsAre(runlog::kMoveBegin));
  EXPECT_FALSE(Exists(s.at("item")));
  auto sizes = QuarantineSize(s.e);
  ASSERT_TRUE(sizes);
  EXPECT_EQ((*sizes)[run->ID()], 4096);

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(ReadFile(s.at("item")), "i");
  sizes = QuarantineSize(s.e);
  ASSERT_TRUE(sizes);
  EXPECT_FALSE(sizes->contains(run->ID()));
}

// Moves that failed, and moves already restored, are never touched.
TEST(Restore, FailedMovesAreLeftAlone) {
  Sandbox s;
  WriteFile(s.at("item"), "i");
  auto run = s.start();
  {
    StepHook hook;
    hook.actions[1] = [&] {
      EXPECT_EQ(::rename(s.at("item").c_str(), s.at("aside").c_str()), 0);
      WriteFile(s.at("item"), "x");
      return Ok();
    };
    ASSERT_FALSE(Quarantine(s.e, *run, itemFor("0001", s.at("item"))));
  }
  // Something sits where the failed move pointed; it is not the item's.
  WriteFile(s.runFolder(run->ID()) + "/0001-item", "planted");
  RestoreResult res = Restore(s.e, run->ID());
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(res.Items.empty());
  EXPECT_EQ(ReadFile(s.at("item")), "x");
}

class CloneRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    s.host->CloneFile = copyClone;
    WriteFile(s.at("keep.jpg"), "pixels", 0644);
    WriteFile(s.at("dupe.jpg"), "pixels", 0644);
    run = s.start();
    ASSERT_TRUE(QuarantineAndClone(s.e, *run, cloneItemFor("0001", s.at("dupe.jpg"), s.at("keep.jpg"))));
    ASSERT_TRUE(run->Close(SystemNow(), true));
    original = s.runFolder(run->ID()) + "/0001-dupe.jpg";
  }
  Sandbox s;
  std::unique_ptr<runlog::Run> run;
  std::string original;
};

// The placed clone, unchanged, is deleted and the original comes back.
TEST_F(CloneRestore, AnUnchangedCloneMakesWayForTheOriginal) {
  auto originalID = *plan::IdentityOf(original);
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_FALSE(res.Items[0].Conflict);
  EXPECT_EQ(*plan::IdentityOf(s.at("dupe.jpg")), originalID);
  EXPECT_THAT(restoredSteps(s.events(run->ID())),
              ElementsAre("unclone_begin 0001", "unclone_done 0001", "restore_begin 0001", "restore_done 0001"));
}

// A clone the user edited since is theirs now: it stays, and the original
// comes back under the conflict name.
TEST_F(CloneRestore, AnEditedCloneIsKept) {
  WriteFile(s.at("dupe.jpg"), "edited by the user", 0644);
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_TRUE(res.Items[0].Conflict);
  EXPECT_EQ(ReadFile(s.at("dupe.jpg")), "edited by the user");
  EXPECT_EQ(ReadFile(res.Items[0].To), "pixels");
  EXPECT_THAT(restoredSteps(s.events(run->ID())), ElementsAre("restore_begin 0001", "restore_done 0001"));
}

// An undo cut off after the clone was taken aside: the next one deletes it
// when it is still the clone and finishes the job.
TEST_F(CloneRestore, AnInterruptedUncloneIsFinished) {
  {
    StepHook hook;
    hook.actions[2] = [] { return Fail(Error::New("crash")); };  // after the rename to the hold path
    RestoreResult res = Restore(s.e, run->ID());
    ASSERT_TRUE(res.Err);
    EXPECT_TRUE(res.Items.empty());
  }
  EXPECT_TRUE(Exists(s.runFolder(run->ID()) + "/0001.clone"));
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_FALSE(res.Items[0].Conflict);
  EXPECT_EQ(ReadFile(s.at("dupe.jpg")), "pixels");
  EXPECT_THAT(restoredSteps(s.events(run->ID())),
              ElementsAre("unclone_begin 0001", "unclone_done 0001", "restore_begin 0001", "restore_done 0001"));
}

// A failing step hook (as a journal that cannot be written) stops the
// restore after what was already put back.
TEST(Restore, AFailingStepStopsWithWhatWasPutBack) {
  // The steps below count each item on its own: one item per batch.
  Override<BatchLimits> oneByOne{Batching, {.Items = 1}};
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b"), "b");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0002", s.at("b"))));
  StepHook hook;
  hook.actions[4] = [] { return Fail(Error::New("journal is gone")); };  // restore_begin of the second
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "journal is gone");
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(res.Items[0].To, s.at("b"));
  EXPECT_FALSE(Exists(s.at("a")));
}

TEST(Restore, AnEmptiedRunIsRefused) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  ASSERT_TRUE(Empty(s.e, run->ID()));
  auto before = s.events(run->ID()).size();
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "run " + run->ID() + ": its quarantine was emptied, nothing is left to restore");
  EXPECT_EQ(s.events(run->ID()).size(), before);

  RestoreResult bad = Restore(s.e, "../x");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Message(), "invalid run id \"../x\"");
}

// A volume that holds items of the run is not connected: nothing at all is
// put back, not even what lies on the home volume.
TEST(Restore, AnUnavailableVolumeIsRefusedFirst) {
  VolumeSandbox v;
  if (!v.ok()) GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  // One item on the state folder's device (an app folder below a link
  // leading there from the home folder would do; a second home is simpler).
  const std::string local = v.state.path() + "/h/item";
  WriteFile(v.at("remote"), "r");
  auto run = v.start();
  ASSERT_TRUE(Quarantine(v.e, *run, itemFor("0001", v.at("remote"))));
  env::Env other = v.e;
  other.Home = v.state.path() + "/h";
  WriteFile(local, "l");
  ASSERT_TRUE(Quarantine(other, *run, itemFor("0002", local)));
  ASSERT_TRUE(run->Close(SystemNow(), true));

  v.vol.mounted = false;
  RestoreResult res = Restore(other, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrUnavailable)) << res.Err->Message();
  EXPECT_EQ(res.Err->Message(), fmt::format("{}: {} holds items of run {}; connect it and try again",
                                            ErrUnavailable.Text, v.vol.root, run->ID()));
  // The volume travels with the error, for the text people read.
  const Unavailable* away = res.Err->As<Unavailable>();
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->Volume, v.vol.root);
  EXPECT_FALSE(Exists(local));
  EXPECT_TRUE(res.Items.empty());
}

// The root of everything is a mount point: a run whose quarantine lies on
// "/" is not taken for one on an unplugged volume.
TEST(Restore, RunsOnTheRootVolumeAreAvailable) {
  Sandbox s;
  auto run = s.start();
  const std::string dir = volumeRunDir("/", run->ID());
  EXPECT_EQ(dir, "/.kirv-quarantine/" + std::to_string(platform::UserID()) + "/" + run->ID());
  runlog::Event ev;
  ev.Time = SystemNow();
  ev.Type = runlog::kMoveBegin;
  ev.Item = "0001";
  ev.From = "/Applications/Gone.app";
  ev.To = dir + "/0001-Gone.app";
  ev.Bytes = 10;
  ASSERT_TRUE(run->Log(ev));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  std::vector<Move> moves = movesOf(s.events(run->ID())).moves;
  EXPECT_TRUE(checkAvailable(s.e, run->ID(), moves));

  RestoreResult res = Restore(s.e, run->ID());
  EXPECT_FALSE(res.Err) << res.Err->Message();
  auto freed = Empty(s.e, run->ID());
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, 0);
}

// The run folder becomes a link to a folder outside that holds a file of
// the entry's name right after the restore is announced: the run's own item
// comes back, and the file outside stays where it is.
TEST(Restore, ARunFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  Sandbox s;
  WriteFile(s.at("f"), "mine");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("f"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  WriteFile(s.tmp / "outside/0001-f", "not mine");
  const std::string dir = s.runFolder(run->ID());
  StepHook hook;
  hook.actions[1] = [&] {  // after restore_begin
    swapForLink(dir, dir + ".real", s.tmp / "outside");
    return Ok();
  };
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_EQ(res.Items.size(), 1u) << (res.Err ? res.Err->Message() : "");
  EXPECT_EQ(ReadFile(s.at("f")), "mine");
  EXPECT_EQ(ReadFile(s.tmp / "outside/0001-f"), "not mine");
  // The run folder, now a link, is not removed either.
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrRefused)) << res.Err->Message();
  EXPECT_TRUE(Exists(s.tmp / "outside/0001-f"));
}

// A journal edited by hand cannot make restore put anything where the
// quarantine could not have taken it from.
TEST(Restore, AnEditedJournalCannotLeadOutside) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("b"), "b");
  WriteFile(s.at("c"), "c");
  WriteFile(s.tmp / "outside/keep", "k");
  ASSERT_EQ(::symlink((s.tmp / "outside").c_str(), s.at("out").c_str()), 0);
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0002", s.at("b"))));
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0003", s.at("c"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));

  // Rewrite where each item came from.
  const std::string journal = s.e.RunsDir() + "/" + run->ID() + "/journal.jsonl";
  std::string text = ReadFile(journal);
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find("\"from\":\"" + from + "\"")) != std::string::npos;)
      text.replace(at, from.size() + 9, "\"from\":\"" + to + "\"");
  };
  replace(s.at("a"), s.tmp / "outside/new");     // outside the home folder
  replace(s.at("b"), s.at("out/deeper/new"));    // through a link leading outside
  replace(s.at("c"), s.e.StateDir + "/runs/x");  // into the state folder
  WriteFile(journal, text, 0600);

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrRefused));
  EXPECT_THAT(res.Err->Message(), HasSubstr("not inside the home folder, a volume or /Applications"));
  EXPECT_THAT(res.Err->Message(), HasSubstr("a symlinked folder leads outside the home folder"));
  EXPECT_THAT(res.Err->Message(), HasSubstr("it is inside Kirv's own folder"));
  EXPECT_TRUE(res.Items.empty());
  EXPECT_FALSE(Exists(s.tmp / "outside/new"));
  EXPECT_FALSE(Exists(s.tmp / "outside/deeper"));
  EXPECT_FALSE(Exists(s.e.StateDir + "/runs/x"));
  for (const char* entry : {"/0001-a", "/0002-b", "/0003-c"})
    EXPECT_TRUE(Exists(s.runFolder(run->ID()) + entry)) << entry;
}

// A quarantine path that is not in a run folder of this run, or leads out
// of it, is refused.
TEST(Restore, AnEditedQuarantinePathIsRefused) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  WriteFile(s.at("victim"), "v");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  const std::string journal = s.e.RunsDir() + "/" + run->ID() + "/journal.jsonl";
  std::string text = ReadFile(journal);
  const std::string to = s.runFolder(run->ID()) + "/0001-a";
  for (size_t at; (at = text.find(to)) != std::string::npos;) text.replace(at, to.size(), s.at("victim"));
  WriteFile(journal, text, 0600);

  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrRefused)) << res.Err->Message();
  EXPECT_EQ(ReadFile(s.at("victim")), "v");
}

}  // namespace
}  // namespace kirv::fsop
