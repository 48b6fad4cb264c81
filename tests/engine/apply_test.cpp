/*
 * Drives Apply with plans made from real files in a fixture home and checks what moved, what was
 * skipped or failed, and what the journal recorded. The helpers of Home write a file and take its
 * identity at that moment, so whatever a test changes on disk after building its items plays the
 * part of time passing between plan and run. The result holds pointers into the plan, so the plan
 * has to outlive it; ok, paths, skips and failures turn it into plain values that are easy to
 * compare. Fake hosts, the lsof answers and the progress callbacks bring about open files, swapped
 * folders and cancellation at a chosen point. Tests that expect each item's journal lines side by
 * side, or act between two items, first limit a batch to one item.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"
#include "engine/fixture.hpp"
#include "fsop/detail.hpp"
#include "fsop/fsop.hpp"
#include "runlog/runlog.hpp"
#include "testkit/testkit.hpp"

namespace kirv::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::Exists;
using testkit::ScopedEnv;

struct Home : fixture::HomeFixture {
  // A file in the home folder, and a candidate item for it.
  plan::Item file(std::string_view rel, std::string_view content = "data", std::string source = "test.rule") {
    // Written before item is called, which reads identity and size from disk.
    testkit::WriteFile(at(rel), content);
    return item(rel, std::move(source));
  }
  // A duplicate of keep at rel, with the same bytes, to be replaced by a
  // clone of keep.
  plan::Item duplicate(std::string_view rel, const plan::Item& keep) {
    // The content is read from disk now, so keep must still exist and be unedited when this is
    // called.
    plan::Item it = file(rel, testkit::ReadFile(keep.Path), "dupes");
    it.KeepCopy = plan::KeepCopy{keep.Path, keep.Identity};
    // Must equal the path of KeepCopy: Apply fails an item where the two do not agree, as
    // PlanEditedByHandFailsItemByItem shows.
    it.CloneFrom = keep.Path;
    return it;
  }
  // The file or folder at rel has to exist already. No ID is given here; tests read IDs from the
  // finished plan.
  plan::Item item(std::string_view rel, std::string source = "test.rule") {
    plan::Item it;
    it.Source = std::move(source);
    it.Path = at(rel);
    it.Risk = rules::kSafe;
    it.Action = rules::kQuarantine;
    auto id = plan::IdentityOf(it.Path);
    // Only reports the failure and goes on: the item then comes back without identity or size, and
    // the test is already marked as failed.
    EXPECT_TRUE(id) << id.error().Message();
    if (id) {
      it.Identity = *id;
      it.Bytes = id->Size;
    }
    return it;
  }

  // What the tests look at: the result when the run got as far as its
  // journal, and the error that stopped it.
  struct Got {
    // Empty when Apply refused the plan before a run began. A cancelled run has both a result and
    // an error, so a test must not take one as excluding the other.
    std::optional<ApplyResult> Result;
    std::optional<Error> Err;
  };
  Got apply(const plan::Plan& p, Options o = DefaultOptions(), const Context& ctx = Context::Background()) {
    // p is handed on as the caller's own object. A copy made here would end with this function and
    // leave the item pointers in the result dangling.
    kirv::Result<Applied> a = Apply(ctx, env, p, o);
    if (!a) return {std::nullopt, a.error()};
    return {std::move(a->Result), std::move(a->Err)};
  }

  // Turns each event into one line: the type, then the item, the reason in brackets and the exit
  // code where present. A skip reads "skip 0001 (changed: ...)", a finished command "command 0005
  // exit 2".
  std::vector<std::string> journal(const std::string& run) {
    auto evs = runlog::Events(env, run);
    EXPECT_TRUE(evs) << evs.error().Message();
    std::vector<std::string> out;
    if (evs)
      for (const auto& ev : *evs) {
        std::string line(ev.Type.Text());
        if (!ev.Item.empty()) line += " " + ev.Item;
        if (!ev.Reason.empty()) line += " (" + ev.Reason + ")";
        // Tests for presence, not for zero, so a command that succeeded still gets its "exit 0".
        if (ev.ExitCode) line += " exit " + std::to_string(*ev.ExitCode);
        out.push_back(line);
      }
    return out;
  }
};

// Clones are an APFS feature; a plain copy stands in for one on h.
void copyClones(env::Host& h) {
  // Replaces the function on the host in place, so it has to be called before the run that clones.
  h.CloneFile = [](const std::string& from, const std::string& to) -> Status {
    testkit::WriteFile(to, testkit::ReadFile(from), 0600);
    return Ok();
  };
}

// Keeps the order of the result, which lets tests check the order in which items moved.
std::vector<std::string> paths(const std::vector<const plan::Item*>& items) {
  std::vector<std::string> out;
  for (const plan::Item* it : items) out.push_back(it->Path);
  return out;
}

// Joins reason and detail with a space, as in "in_use open in Slack (pid 77)". The path is left
// out, so tests that care about it look at the skip itself.
std::vector<std::string> skips(const std::vector<plan::Skip>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(std::string(s.Reason.Text()) + " " + s.Detail);
  return out;
}

std::vector<std::string> failures(const std::vector<Failure>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Item->ID + " " + f.Err.Message());
  return out;
}

// Fails the test with the error of a run that should have gone well.
ApplyResult ok(const Home::Got& a) {
  // These checks do not return early, since a fatal assertion needs a function that returns void.
  // The error text is only evaluated when the first check fails, that is, when there is an error
  // to read.
  EXPECT_FALSE(a.Err) << a.Err->Message();
  EXPECT_TRUE(a.Result);
  // Returned by value because the Got passed in is usually a temporary that is gone after the
  // statement. The callers' const reference keeps this copy alive. Without a result an empty one
  // is returned, so the caller's checks fail instead of reading nothing.
  return a.Result ? *a.Result : ApplyResult{};
}

// A result points into the plan it was given: a plan that ends with the
// call must not compile, and one that lives on must.
template <typename P>
concept Applicable =
    requires(const Context& ctx, const env::Env& e, const Options& o, P&& p) { Apply(ctx, e, std::forward<P>(p), o); };
// P carries the value category along: Plan& collapses to an lvalue, whereas Plan and Plan&& both
// hand Apply an rvalue.
static_assert(Applicable<plan::Plan&> && Applicable<const plan::Plan&>);
static_assert(!Applicable<plan::Plan> && !Applicable<plan::Plan&&> && !Applicable<const plan::Plan&&>);

TEST(Apply, MovesIntoQuarantineWithTheJournal) {
  // The lines below follow each item on its own: one item per batch.
  Override<fsop::BatchLimits> oneByOne{fsop::Batching, {.Items = 1}};
  Home h;
  // A braced list is evaluated from left to right, so a/one has been written before the last entry
  // takes the identity of its folder a.
  plan::Plan p =
      h.plan({h.file("Library/Caches/a/one", "1111"), h.file("Library/Caches/b", "22"), h.item("Library/Caches/a")});
  // The folder covers its file, so two items remain.
  ASSERT_EQ(p.Items.size(), 2u);
  std::vector<std::pair<int, int>> progress;
  Options o = DefaultOptions();
  o.Progress = [&](int done, int total, const plan::Item&) { progress.emplace_back(done, total); };
  auto a = h.apply(p, o);
  const ApplyResult& r = ok(a);

  EXPECT_THAT(r.RunID, ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}-[0-9a-f]{4}"));
  // The plan is in path order, not in the order given: the folder a was listed last and still
  // moves first.
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{h.at("Library/Caches/a"), h.at("Library/Caches/b")}));
  EXPECT_EQ(r.Bytes, p.Items[0].Bytes + p.Items[1].Bytes);
  EXPECT_TRUE(r.Skipped.empty());
  EXPECT_TRUE(r.Failed.empty());
  EXPECT_FALSE(Exists(h.at("Library/Caches/a")));
  EXPECT_FALSE(Exists(h.at("Library/Caches/b")));
  // The count starts at 1 and the total is that of the remaining items, so the covered file is not
  // counted.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));

  EXPECT_EQ(h.journal(r.RunID), (std::vector<std::string>{"start", "move_begin 0001", "move_done 0001",
                                                          "move_begin 0002", "move_done 0002", "end"}));
  // The run keeps a copy of the plan it applied.
  std::string copy = testkit::ReadFile(h.env.RunsDir() + "/" + r.RunID + "/plan.json");
  auto back = plan::Read(copy);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Items.size(), 2u);

  // And undo can put them back.
  fsop::RestoreResult undo = fsop::Restore(h.env, r.RunID);
  EXPECT_FALSE(undo.Err);
  EXPECT_EQ(testkit::ReadFile(h.at("Library/Caches/a/one")), "1111");
  EXPECT_EQ(testkit::ReadFile(h.at("Library/Caches/b")), "22");
}

// Items move in batches: the announcements of all of them reach the
// journal before the first rename, the confirmations after the last; a
// skip decided before the move is recorded in plan order with the others.
TEST(Apply, ItemsMoveInBatches) {
  Home h;
  plan::Plan p = h.plan({h.file("Library/Caches/a", "1"), h.file("Library/Caches/b", "2"),
                         h.file("Library/Caches/c", "3"), h.file("Library/Caches/d", "4")});
  ASSERT_EQ(p.Items.size(), 4u);
  // Seven bytes where the plan recorded one, so the item no longer matches its identity.
  testkit::WriteFile(h.at("Library/Caches/c"), "changed");
  const ApplyResult r = ok(h.apply(p));
  EXPECT_EQ(r.Moved.size(), 3u);
  ASSERT_EQ(r.Skipped.size(), 1u);
  // Item 0003 gets no move_begin, because it was ruled out before the batch was announced. Its
  // skip line is expected after the confirmations of the whole batch, not between those of 0002
  // and 0004.
  EXPECT_EQ(h.journal(r.RunID),
            (std::vector<std::string>{"start", "move_begin 0001", "move_begin 0002", "move_begin 0004",
                                      "move_done 0001", "move_done 0002", "move_done 0004",
                                      "skip 0003 (changed: " + r.Skipped[0].Detail + ")", "end"}));
  for (const char* name : {"a", "b", "d"}) EXPECT_FALSE(Exists(h.at(std::string("Library/Caches/") + name)));
  EXPECT_EQ(testkit::ReadFile(h.at("Library/Caches/c")), "changed");
}

TEST(Apply, ChangedAndGoneItemsStayWhereTheyAre) {
  // The lines below follow each item on its own: one item per batch.
  Override<fsop::BatchLimits> oneByOne{fsop::Batching, {.Items = 1}};
  Home h;
  testkit::WriteFile(h.at("Caches/folder/old"), "x");
  // In path order the items become 0001 file, 0002 fine, 0003 folder and 0004 gone; the skips and
  // journal lines below follow these numbers.
  plan::Plan p =
      h.plan({h.item("Caches/folder"), h.file("Caches/file", "short"), h.file("Caches/gone"), h.file("Caches/fine")});
  // Made an hour ago, so that what is written now counts as later.
  p.CreatedAt = SystemNow() - std::chrono::hours(1);
  // Three kinds of change: a new file inside a planned folder, a planned file of another length,
  // and a planned file that is gone. The first is found by comparing times with CreatedAt, the
  // others on the item itself.
  testkit::WriteFile(h.at("Caches/folder/new"), "written after the plan");
  testkit::WriteFile(h.at("Caches/file"), "longer than it was");
  ASSERT_EQ(::unlink(h.at("Caches/gone").c_str()), 0);

  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{h.at("Caches/fine")}));
  ASSERT_EQ(r.Skipped.size(), 3u);
  EXPECT_EQ(r.Skipped[0].Path, h.at("Caches/file"));
  EXPECT_EQ(r.Skipped[0].Reason.Text(), "changed");
  EXPECT_THAT(r.Skipped[0].Detail, HasSubstr(h.at("Caches/file")));
  EXPECT_EQ(std::string(r.Skipped[1].Reason.Text()) + " " + r.Skipped[1].Detail,
            "changed something inside changed after the plan was made");
  EXPECT_EQ(r.Skipped[1].Path, h.at("Caches/folder"));
  EXPECT_EQ(r.Skipped[2].Reason.Text(), "gone");
  EXPECT_THAT(r.Skipped[2].Detail, HasSubstr(h.at("Caches/gone")));
  EXPECT_EQ(testkit::ReadFile(h.at("Caches/file")), "longer than it was");
  EXPECT_TRUE(Exists(h.at("Caches/folder/new")));

  EXPECT_EQ(h.journal(r.RunID),
            (std::vector<std::string>{"start", "skip 0001 (changed: " + r.Skipped[0].Detail + ")", "move_begin 0002",
                                      "move_done 0002",
                                      "skip 0003 (changed: something inside changed after the plan was made)",
                                      "skip 0004 (gone: " + r.Skipped[2].Detail + ")", "end"}));
}

TEST(Apply, GatesAreCheckedAgain) {
  Home h;
  plan::Plan p = h.plan({h.file("Caches/mine/x"), h.file("Caches/busy"), h.file("Caches/free")});
  // Between planning and applying, the user whitelisted one and opened another.
  ASSERT_TRUE(protect::AddWhitelist(h.env, "~/Caches/mine"));
  // This is lsof's field output: p starts a process with its pid, c gives its command and n a file
  // it has open. Here process 77, Slack, holds Caches/busy.
  h.sys.lsof = [&](int) { return "p77\ncSlack\nn" + h.at("Caches/busy") + "\n"; };
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{h.at("Caches/free")}));
  // Path order again, busy before mine. The whitelist names only the folder, yet it covers the
  // file x inside it.
  EXPECT_EQ(skips(r.Skipped),
            (std::vector<std::string>{"in_use open in Slack (pid 77)", "whitelisted whitelisted:~/Caches/mine"}));
}

// The gates match an item against its folder as it resolves when the run
// finds it: a linked folder retargeted at a protected one after planning
// blocks every item in it.
TEST(Apply, GatesSeeThroughALinkedFolderAsTheRunFindsIt) {
  Home h;
  testkit::MakeDirs(h.at("Stuff"));
  testkit::MakeDirs(h.at("Library/Keychains"));
  ASSERT_EQ(::symlink(h.at("Stuff").c_str(), h.at("Link").c_str()), 0);
  // Written through the link, so both files really lie in Stuff and the plan records them under
  // Link.
  plan::Plan p = h.plan({h.file("Link/a"), h.file("Link/b")});
  ASSERT_EQ(p.Items.size(), 2u);
  ASSERT_EQ(::unlink(h.at("Link").c_str()), 0);
  ASSERT_EQ(::symlink(h.at("Library/Keychains").c_str(), h.at("Link").c_str()), 0);
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_TRUE(r.Moved.empty());
  // The new target has no file a or b, but the reason is "protected" and not "gone": the gate
  // decides before a missing file can.
  EXPECT_EQ(skips(r.Skipped), (std::vector<std::string>{"protected protected:keys", "protected protected:keys"}));
}

// The items' folder swapped for a link to a folder outside between two
// items: nothing outside is touched, the items after the swap are left
// alone as changed, and the one whose checks found the folder before the
// swap moves from that folder and comes back with undo.
TEST(Apply, AFolderSwappedBetweenItemsLeavesTheRestAlone) {
  // With a larger batch the later items would be checked together with the first, before the swap,
  // and this test would no longer reach the check it is about.
  Override<fsop::BatchLimits> oneByOne{fsop::Batching, {.Items = 1}};
  Home h;
  const std::string outside = h.dir / "outside";
  // These have the same names as the planned files, so a move that simply followed the path
  // through the new link would take them.
  testkit::WriteFile(outside + "/f2", "not mine");
  testkit::WriteFile(outside + "/f3", "not mine either");
  plan::Plan p = h.plan({h.file("Junk/f1", "one"), h.file("Junk/f2", "two"), h.file("Junk/f3", "three")});
  Options o = DefaultOptions();
  // Called once the first item is checked, before it moves.
  o.Progress = [&](int done, int, const plan::Item&) {
    // Only the first call swaps the folder; a second rename would fail because the path is a link
    // by then.
    if (done != 1) return;
    ASSERT_EQ(::rename(h.at("Junk").c_str(), h.at("Junk.real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), h.at("Junk").c_str()), 0);
  };
  const ApplyResult& r = ok(h.apply(p, o));
  // By now Junk/f1 leads through the link to a folder without an f1. That it moved all the same
  // shows the rename worked on the folder found by the checks and not on the path looked up again.
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{h.at("Junk/f1")}));
  ASSERT_EQ(r.Skipped.size(), 2u);
  for (const plan::Skip& sk : r.Skipped) {
    EXPECT_EQ(sk.Reason.Text(), "changed");
    EXPECT_THAT(sk.Detail, HasSubstr("its folder changed after Kirv checked it"));
  }
  EXPECT_EQ(testkit::ReadFile(outside + "/f2"), "not mine");
  EXPECT_EQ(testkit::ReadFile(outside + "/f3"), "not mine either");
  EXPECT_EQ(testkit::ReadFile(h.at("Junk.real/f2")), "two");

  // The real folder has to be back under its old name before undo, which puts f1 back at its
  // planned path.
  ASSERT_EQ(::unlink(h.at("Junk").c_str()), 0);
  ASSERT_EQ(::rename(h.at("Junk.real").c_str(), h.at("Junk").c_str()), 0);
  fsop::RestoreResult undo = fsop::Restore(h.env, r.RunID);
  ASSERT_FALSE(undo.Err) << undo.Err->Message();
  EXPECT_EQ(testkit::ReadFile(h.at("Junk/f1")), "one");
}

TEST(Apply, OpenFilesSnapshotIsRefreshedDuringTheRun) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "refreshed before every item" : "never refreshed");
    Home h;
    plan::Plan p = h.plan({h.file("Caches/a"), h.file("Caches/b"), h.file("Caches/c")});
    // Counting restarts after the plan is made, so that call 1 below is the first snapshot of the
    // run.
    h.sys.lsofCalls = 0;
    // The first snapshot of the run sees nothing open; later ones see c.
    h.sys.lsof = [&](int call) { return call == 1 ? std::string() : "p9\ncTool\nn" + h.at("Caches/c") + "\n"; };
    // An age of zero makes every snapshot stale at once, while one hour outlasts the test. The two
    // passes thus take the two branches of the refresh.
    Override<Duration> age{snapshotMaxAge, fresh ? Duration::zero() : Duration(std::chrono::hours(1))};
    const ApplyResult& r = ok(h.apply(p));
    if (fresh) {
      // One snapshot at the start and one before each of the three items make 4.
      EXPECT_EQ(h.sys.lsofCalls, 4);
      EXPECT_EQ(skips(r.Skipped), (std::vector<std::string>{"in_use open in Tool (pid 9)"}));
      EXPECT_EQ(r.Moved.size(), 2u);
    } else {
      EXPECT_EQ(h.sys.lsofCalls, 1);
      // The only snapshot was taken before c was opened, so c moves as well.
      EXPECT_EQ(r.Moved.size(), 3u);
    }
  }
}

TEST(Apply, RequiredItemsMoveFirst) {
  Home h;
  // The dependent item sorts first in the plan, but must wait for the
  // item it requires.
  plan::Plan p = h.plan({h.file("A/dependent"), h.file("B/required")});
  ASSERT_EQ(p.Items.size(), 2u);
  // IDs exist only once the plan is made, which is why the link is set afterwards. Item 0001 now
  // waits for 0002.
  p.Items[0].Requires = p.Items[1].ID;
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{h.at("B/required"), h.at("A/dependent")}));
}

TEST(Apply, DependentOfAnItemThatDidNotMoveIsSkipped) {
  Home h;
  plan::Plan p = h.plan({h.file("A/dependent"), h.file("B/required")});
  p.Items[0].Requires = p.Items[1].ID;
  h.sys.lsof = [&](int) { return "p5\ncApp\nn" + h.at("B/required") + "\n"; };
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_TRUE(r.Moved.empty());
  // The required item is handled first, so its skip comes first although it is second in the plan.
  // The dependent one names the path it waited for, not its ID.
  EXPECT_EQ(skips(r.Skipped),
            (std::vector<std::string>{"in_use open in App (pid 5)",
                                      "requires not moved because " + h.at("B/required") + " was not moved"}));
  EXPECT_TRUE(Exists(h.at("A/dependent")));
}

TEST(Apply, PlanEditedByHandFailsItemByItem) {
  Home h;
  // Six plain items that become 0001 to 0006 in path order. Each edit below breaks one rule, and
  // one bad item must not stop the others from being judged.
  plan::Plan p = h.plan({h.file("a"), h.file("b"), h.file("c"), h.file("d"), h.file("e"), h.file("f")});
  ASSERT_EQ(p.Items.size(), 6u);
  p.Items[0].Action = rules::Action::Parse("zap");  // 0001
  p.Items[1].CloneFrom = h.at("f");                 // 0002: no kept copy
  p.Items[2].Requires = "0002";                     // 0003: 0002 itself is fine to require
  p.Items[3].Requires = "0003";                     // 0004: a chain
  p.Items[4].Requires = "9999";                     // 0005: no such item
  p.Items[5].Action = rules::kOfficialCommand;      // 0006: a command cannot be required
  p.Items[5].Command = {"true"};
  // Copied from an item whose action was already set to "zap", so the action is put back below.
  // The requirement is then the only thing wrong with 0007.
  plan::Item extra = p.Items[0];
  extra.ID = "0007";
  extra.Action = rules::kQuarantine;
  extra.Requires = "0006";
  p.Items.push_back(extra);
  const ApplyResult& r = ok(h.apply(p));
  // An item that itself requires another cannot be required, so 0004 fails although 0003 is in the
  // plan. The failures come in plan order, and each is about one item.
  EXPECT_EQ(failures(r.Failed),
            (std::vector<std::string>{
                "0001 unknown action \"zap\"",
                "0002 clone_from must be the path of keep_copy on an item to quarantine; was the plan edited by hand?",
                "0004 requires \"0003\", which is not an item of this plan to move; was the plan edited by hand?",
                "0005 requires \"9999\", which is not an item of this plan to move; was the plan edited by hand?",
                "0007 requires \"0006\", which is not an item of this plan to move; was the plan edited by hand?",
            }));
  // 0003 required 0002, which failed and did not move.
  EXPECT_EQ(skips(r.Skipped), (std::vector<std::string>{"requires not moved because " + h.at("b") + " was not moved"}));
  // Commands are not switched on in these options, so 0006 is only suggested. That is neither a
  // failure nor a skip.
  EXPECT_EQ(paths(r.Suggested), (std::vector<std::string>{h.at("f")}));
  EXPECT_TRUE(r.Moved.empty());
}

TEST(Apply, PermanentRunEmptiesItsQuarantine) {
  Home h;
  plan::Plan p = h.plan({h.file("Caches/a", "12345"), h.file("Caches/b", "123"), h.file("Caches/gone")});
  ASSERT_EQ(::unlink(h.at("Caches/gone").c_str()), 0);
  Options o = DefaultOptions();
  o.Permanent = true;
  const ApplyResult& r = ok(h.apply(p, o));
  EXPECT_EQ(r.Moved.size(), 2u);
  EXPECT_EQ(skips(r.Skipped).size(), 1u);  // a skip does not hold the emptying back
  // Five bytes of a and three of b. The missing file adds nothing.
  EXPECT_EQ(r.Freed, 8);
  auto held = fsop::QuarantineSize(h.env);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  auto runs = runlog::List(h.env);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // The run stays in the list after its files are deleted, with a status that says so.
  EXPECT_EQ((*runs)[0].Status, "emptied");
}

TEST(Apply, PermanentRunWithAFailureKeepsItsQuarantine) {
  Home h;
  plan::Plan p = h.plan({h.file("Caches/a", "12345"), h.file("Caches/b")});
  p.Items[1].Action = rules::Action::Parse("zap");
  Options o = DefaultOptions();
  o.Permanent = true;
  const ApplyResult& r = ok(h.apply(p, o));
  EXPECT_EQ(r.Moved.size(), 1u);
  EXPECT_EQ(r.Failed.size(), 1u);
  // One failed item holds back the emptying of the whole run, so nothing is freed and the item
  // that did move can still be restored.
  EXPECT_EQ(r.Freed, 0);
  auto held = fsop::QuarantineSize(h.env);
  ASSERT_TRUE(held);
  // The sizes are kept by run ID; the five bytes are the content of Caches/a.
  EXPECT_EQ(held->at(r.RunID), 5);
}

TEST(Apply, DuplicateReplacedByAClone) {
  Home h;
  copyClones(*h.host);
  plan::Item keep = h.file("Photos/keep.jpg", "same bytes");
  plan::Item dupe = h.duplicate("Downloads/copy.jpg", keep);
  // Has a kept copy but no CloneFrom, so it would only be moved. It is there to show that the kept
  // copy is checked in that case too.
  plan::Item edited = h.file("Downloads/other.jpg", "other bytes", "dupes");
  plan::Item keep2 = h.file("Photos/keep2.jpg", "other bytes");
  // The identity of keep2 is taken before the edit below, so the run finds a kept copy that no
  // longer matches.
  edited.KeepCopy = plan::KeepCopy{keep2.Path, keep2.Identity};
  plan::Plan p = h.plan({dupe, edited});
  testkit::WriteFile(keep2.Path, "the kept copy was edited");

  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{dupe.Path}));
  // The same item is in both lists: its original went to quarantine, and the clone then took the
  // free place. That is why the path can still be read below.
  EXPECT_EQ(paths(r.Cloned), (std::vector<std::string>{dupe.Path}));
  EXPECT_EQ(testkit::ReadFile(dupe.Path), "same bytes");
  EXPECT_EQ(skips(r.Skipped),
            (std::vector<std::string>{"changed the copy that stays (" + keep2.Path + ") is gone or changed"}));
  EXPECT_EQ(testkit::ReadFile(edited.Path), "other bytes");
}

// An extra edited in place keeps its inode; with its length and time put
// back it keeps the whole identity the plan recorded, but it holds bytes of
// its own and must not go to a quarantine that expires. A look-alike photo
// has a kept copy too and moves with bytes unlike it.
TEST(Apply, ADuplicateEditedInPlaceIsSkippedAsChanged) {
  Home h;
  plan::Item keep = h.file("Photos/keep.jpg", "same bytes");
  // Sets a kept copy without CloneFrom, so the items are moved and nothing takes their place.
  auto extra = [&](std::string_view rel, std::string_view content, std::string source) {
    plan::Item it = h.file(rel, content, std::move(source));
    it.KeepCopy = plan::KeepCopy{keep.Path, keep.Identity};
    return it;
  };
  plan::Item same = extra("Downloads/copy.jpg", "same bytes", "dupes");
  plan::Item edited = extra("Downloads/edited.jpg", "same bytes", "dupes");
  // The same length as the kept copy but other bytes. With the source "similar" that is expected
  // and must not cause a skip; with "dupes" it would.
  plan::Item lookalike = extra("Downloads/lookalike.jpg", "like bytes", "similar");
  plan::Plan p = h.plan({same, edited, lookalike});
  // An item that is not selected is passed over without a skip entry, which would make the checks
  // below miss it.
  for (plan::Item& it : p.Items) it.Selected = true;

  // Opened without truncation, so the inode and the length stay as they were.
  int fd = ::open(edited.Path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Overwrites "same" with "SAME": 4 of the 10 bytes change and the length stays 10.
  ASSERT_EQ(::pwrite(fd, "SAME", 4, 0), 4);
  // The access time is left alone and the modification time is split into seconds and the rest:
  // 1,500,000,000 ns would become 1 s and 500,000,000 ns.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(edited.Identity.MtimeNs / 1'000'000'000),
                                     static_cast<long>(edited.Identity.MtimeNs % 1'000'000'000)}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  // Makes sure the edit is invisible to the identity. Otherwise the item could be skipped for that
  // reason, and the comparison of contents would go untested.
  ASSERT_EQ(*plan::IdentityOf(edited.Path), edited.Identity);

  const ApplyResult& r = ok(h.apply(p));
  EXPECT_THAT(paths(r.Moved), ::testing::UnorderedElementsAre(same.Path, lookalike.Path));
  EXPECT_TRUE(r.Failed.empty()) << failures(r.Failed)[0];
  ASSERT_EQ(r.Skipped.size(), 1u);
  EXPECT_EQ(r.Skipped[0].Reason.Text(), "changed");
  EXPECT_THAT(r.Skipped[0].Detail,
              HasSubstr(edited.Path + ": its content differs from the copy that stays (" + keep.Path + ")"));
  EXPECT_EQ(testkit::ReadFile(edited.Path), "SAME bytes");
}

TEST(Apply, CloneNotPlacedIsMovedAndFailed) {
  Home h;
  copyClones(*h.host);
  plan::Item keep = h.file("Photos/keep.jpg", "same bytes");
  plan::Item dupe = h.duplicate("Downloads/copy.jpg", keep);
  plan::Plan p = h.plan({dupe});
  // Something takes the emptied place before the clone can.
  bool placed = false;
  // The hook runs after the steps of a file operation. While the original is in place it does
  // nothing; the first call that finds the path empty puts a foreign file there, and the flag
  // keeps it from doing so again.
  Override<std::function<Status()>> step{fsop::afterStep, [&]() -> Status {
                                           if (!placed && !Exists(dupe.Path)) {
                                             placed = true;
                                             testkit::WriteFile(dupe.Path, "someone else");
                                           }
                                           return Ok();
                                         }};
  Options o = DefaultOptions();
  o.Permanent = true;
  const ApplyResult& r = ok(h.apply(p, o));
  // The item is both moved and failed: the original did reach quarantine, but no clone replaced
  // it. A reader of the result must not take the two lists as separate sets.
  EXPECT_EQ(paths(r.Moved), (std::vector<std::string>{dupe.Path}));
  EXPECT_TRUE(r.Cloned.empty());
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_THAT(r.Failed[0].Err.Message(), StartsWith(std::string(fsop::ErrNotCloned.Text)));
  // Not emptied: the moved original is the only copy of what stood there.
  EXPECT_EQ(r.Freed, 0);
  auto held = fsop::QuarantineSize(h.env);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);
}

TEST(Apply, PlanChecks) {
  Home h;
  // Each case edits its own copy, so one broken field cannot leak into the next case.
  plan::Plan good = h.plan({h.file("x")});
  struct Case {
    std::string name;
    std::function<void(plan::Plan&, Options&)> edit;
    std::string want;
  };
  // Two minutes ahead is refused, while the 30 seconds further down are accepted, so the tolerance
  // for clocks that differ lies between them.
  Time future = SystemNow() + std::chrono::minutes(2);
  std::vector<Case> cases = {
      {"schema", [](plan::Plan& p, Options&) { p.SchemaVersion = 2; },
       "plan schema_version 2 is not supported (want 1)"},
      {"home", [](plan::Plan& p, Options&) { p.Home = "/Users/someone"; },
       "plan was made for home /Users/someone, not " + h.home},
      {"no clock", [](plan::Plan&, Options& o) { o.Now = nullptr; },
       "engine options need Now and a positive MaxAge and MaxBytes; start from DefaultOptions"},
      {"no age", [](plan::Plan&, Options& o) { o.MaxAge = Duration::zero(); },
       "engine options need Now and a positive MaxAge and MaxBytes; start from DefaultOptions"},
      {"no size", [](plan::Plan&, Options& o) { o.MaxBytes = -1; },
       "engine options need Now and a positive MaxAge and MaxBytes; start from DefaultOptions"},
      {"future", [&](plan::Plan& p, Options&) { p.CreatedAt = future; },
       "plan says it was made at " + timefmt::RFC3339(future) + ", which is in the future; make a new plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::Plan p = good;
    Options o = DefaultOptions();
    c.edit(p, o);
    auto a = h.apply(p, o);
    // No result at all, as opposed to an empty one: the refusal comes before there is a run to
    // report on.
    EXPECT_FALSE(a.Result);
    ASSERT_TRUE(a.Err);
    EXPECT_EQ(a.Err->Message(), c.want);
  }
  // Nothing was touched, not even the state folder.
  EXPECT_TRUE(Exists(h.at("x")));
  EXPECT_FALSE(Exists(h.env.StateDir));

  // A clock a little ahead of this one is fine.
  plan::Plan soon = good;
  soon.CreatedAt = SystemNow() + std::chrono::seconds(30);
  EXPECT_EQ(ok(h.apply(soon)).Moved.size(), 1u);

  // Cancelled before the call, so Apply has to notice it without help from a callback.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto a = h.apply(good, DefaultOptions(), done);
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Err->Is(ErrCanceled));
}

TEST(Apply, NothingSelectedStillExpires) {
  Home h;
  // An old run, applied ten days ago.
  plan::Plan old = h.plan({h.file("Caches/old", "123456")});
  Options then = DefaultOptions();
  // The run is dated by this clock, so to the second call, which uses the real time, it is ten
  // days old and past the default age.
  then.Now = [] { return SystemNow() - std::chrono::hours(24 * 10); };
  const ApplyResult& first = ok(h.apply(old, then));
  ASSERT_EQ(first.Moved.size(), 1u);

  plan::Plan p = h.plan({h.file("Caches/new")});
  p.Items[0].Selected = false;
  const ApplyResult& r = ok(h.apply(p));
  // Nothing is selected, so no run is started and there is no ID. Expiring old runs still happens
  // and shows up only in Freed.
  EXPECT_EQ(r.RunID, "");
  EXPECT_TRUE(r.Moved.empty());
  EXPECT_TRUE(r.Skipped.empty());
  EXPECT_TRUE(r.Failed.empty());
  // The six bytes "123456" of the old run.
  EXPECT_EQ(r.Freed, 6);
  EXPECT_TRUE(Exists(h.at("Caches/new")));
  auto runs = runlog::List(h.env);
  ASSERT_TRUE(runs);
  // Still one run, the old one: the second call has left no entry of its own.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "emptied");
}

TEST(Apply, NothingToDoTakesNoLock) {
  Home h;
  plan::Plan p = h.plan({h.file("Caches/new")});
  p.Items[0].Selected = false;
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(r.RunID, "");
  // Neither the lock file nor the state folder was made.
  EXPECT_FALSE(Exists(h.env.StateDir));

  Options skip = DefaultOptions();
  // Even when expiring is switched off, an empty selection has to come back as a success with
  // nothing freed.
  skip.SkipExpire = true;
  EXPECT_EQ(ok(h.apply(p, skip)).Freed, 0);
}

TEST(Apply, CommandsAreOnlySuggestedUnlessAllowed) {
  Home h;
  plan::Item cmd = h.file("Library/Caches/Homebrew", "x", "packages");
  cmd.Action = rules::kOfficialCommand;
  cmd.Command = {"brew", "cleanup", "--prune=all", "-s"};
  plan::Plan p = h.plan({cmd});
  const ApplyResult& r = ok(h.apply(p));
  EXPECT_EQ(paths(r.Suggested), (std::vector<std::string>{cmd.Path}));
  // A suggestion is not work: without a move or a command to run no journal is opened, and the
  // state folder is not created.
  EXPECT_EQ(r.RunID, "");
  EXPECT_TRUE(r.Commands.empty());
  EXPECT_FALSE(Exists(h.env.StateDir));
}

TEST(Apply, RunsAllowedCommandsAndJournalsThem) {
  Home h;
  std::string bin = h.dir / "bin";
  std::string mark = h.dir / "brew-ran";
  testkit::WriteFile(bin + "/brew", "#!/bin/sh\necho \"$@\" > " + mark + "\necho cleaned\n", 0755);
  testkit::WriteFile(bin + "/go", "#!/bin/sh\necho nope >&2\nexit 2\n", 0755);
  // Puts the fakes first and limits the search to them and the system folders, so a pod installed
  // elsewhere on the machine is not found and its item counts as gone.
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  // Writes a real file for the item as well, since the identity is read from disk, and then turns
  // the item into one that runs the given command line.
  auto command = [&](std::string rel, std::string source, std::vector<std::string> line) {
    plan::Item it = h.file(rel, "x", std::move(source));
    it.Action = rules::kOfficialCommand;
    it.Command = std::move(line);
    return it;
  };
  plan::Item moved = h.file("Caches/moves");
  plan::Plan p = h.plan({
      command("Library/Caches/Homebrew", "packages", {"brew", "cleanup", "--prune=all", "-s"}),
      command("Library/Caches/go-build", "go.build-cache", {"go", "clean", "-cache"}),
      command("Library/Caches/evil", "packages", {"rm", "-rf", h.home}),
      command("Library/Caches/CocoaPods", "packages", {"pod", "cache", "clean", "--all"}),
      command("Library/Caches/needs", "packages", {"brew", "cleanup", "--prune=all", "-s"}),
      moved,
  });
  ASSERT_EQ(p.Items.size(), 6u);
  // In path order: 0001 the move, 0002 CocoaPods, 0003 Homebrew, 0004 evil,
  // 0005 go-build, 0006 needs, which must follow the move.
  p.Items[5].Requires = "0001";
  // Holds the only item to move open. It is skipped, and 0006, which requires it, must then not
  // run although its command is allowed.
  h.sys.lsof = [&](int) { return "p3\ncX\nn" + h.at("Caches/moves") + "\n"; };
  std::vector<std::string> announced;
  Options o = DefaultOptions();
  o.RunCommands = true;
  o.Shapes = fixture::Shapes();
  o.Command = [&](const plan::Item& it) { announced.push_back(it.ID); };
  const ApplyResult& r = ok(h.apply(p, o));

  EXPECT_EQ(testkit::ReadFile(mark), "cleanup --prune=all -s\n");
  // Only commands that were started are listed, so the refused rm and the missing pod are absent.
  ASSERT_EQ(r.Commands.size(), 2u);
  EXPECT_EQ(r.Commands[0].Item->ID, "0003");
  EXPECT_EQ(r.Commands[0].ExitCode, 0);
  EXPECT_EQ(r.Commands[0].Output, "cleaned\n");
  EXPECT_EQ(r.Commands[1].Item->ID, "0005");
  // A nonzero exit is reported twice, here with its output and in Failed with the code.
  EXPECT_EQ(r.Commands[1].ExitCode, 2);
  // The script wrote this to stderr, so both streams end up in Output.
  EXPECT_EQ(r.Commands[1].Output, "nope\n");
  // The callback is called only for commands that really start, which matches the command_begin
  // lines in the journal.
  EXPECT_EQ(announced, (std::vector<std::string>{"0003", "0005"}));
  EXPECT_EQ(failures(r.Failed), (std::vector<std::string>{"0004 refused: Kirv never runs rm", "0005 exit code 2"}));
  EXPECT_EQ(skips(r.Skipped), (std::vector<std::string>{
                                  "in_use open in X (pid 3)",
                                  "gone pod is not installed (not found on PATH)",
                                  "requires not run because " + h.at("Caches/moves") + " was not moved",
                              }));
  // A refused command has a "command" line with a reason but no command_begin, because nothing was
  // started. The order is that of the plan, with skips and commands mixed.
  EXPECT_EQ(h.journal(r.RunID), (std::vector<std::string>{
                                    "start",
                                    "skip 0001 (in_use: open in X (pid 3))",
                                    "skip 0002 (gone: pod is not installed (not found on PATH))",
                                    "command_begin 0003",
                                    "command 0003 exit 0",
                                    "command 0004 (refused: Kirv never runs rm)",
                                    "command_begin 0005",
                                    "command 0005 exit 2",
                                    "skip 0006 (requires: not run because " + h.at("Caches/moves") + " was not moved)",
                                    "end",
                                }));
  EXPECT_TRUE(Exists(h.home));
}

// A developer-tool stub that the search path finds (git on a Mac without the
// command line tools, which opens an install dialog instead of running)
// counts as not installed unless xcode-select -p succeeds: the item is
// skipped as gone and the stub is never started.
TEST(Apply, ADeveloperToolStubRunsOnlyWithTheCommandLineTools) {
  for (bool tools : {false, true}) {
    SCOPED_TRACE(tools ? "with the tools" : "without the tools");
    Home h;
    std::string stub = h.dir / "bin/git";
    std::string mark = h.dir / "git-ran";
    testkit::WriteFile(stub, "#!/bin/sh\n: > " + mark + "\n", 0755);
    std::string repo = h.at("Projects/app");
    testkit::MakeDirs(repo + "/.git");
    testkit::WriteFile(h.at("Projects/app-wt/file"), "x");
    plan::Item wt = h.item("Projects/app-wt", "purge:git-worktree");
    wt.Action = rules::kOfficialCommand;
    wt.Command = {"git", "-C", repo, "worktree", "remove", wt.Path};

    std::vector<std::string> asked;
    h.host->ToolStubs = {stub};
    // Only these two names are found. The stub itself is found in both passes, so being on the
    // search path cannot be what decides.
    h.host->LookPath = [&](std::string_view name) -> kirv::Result<std::string> {
      if (name == "git") return stub;
      if (name == "xcode-select") return std::string("/fake/xcode-select");
      return Fail(Error::Of(proc::ErrNotFound, name));
    };
    // Taken before Run is replaced, so the lsof and ps answers of the fixture still work inside
    // the new function.
    auto listings = h.sys.fn();
    h.host->Run = [&](const Context& ctx, const proc::Cmd& c) -> kirv::Result<proc::Output> {
      if (c.Program == "lsof" || c.Program == "ps") return listings(ctx, c);
      if (c.Program != "/fake/xcode-select") return proc::Run(ctx, c);  // the command itself
      asked.push_back(c.Program);
      if (!tools) return Fail(Error::New("exit status 2"));
      return proc::Output{};
    };
    plan::Plan p = h.plan({wt});
    Options o = DefaultOptions();
    o.RunCommands = true;
    o.Shapes = fixture::Shapes();
    const ApplyResult& r = ok(h.apply(p, o));

    // Asked exactly once, and in both passes: the answer is needed to know whether the stub may
    // run.
    EXPECT_EQ(asked, std::vector<std::string>{"/fake/xcode-select"});
    EXPECT_EQ(testkit::Exists(mark), tools);
    if (tools) {
      ASSERT_EQ(r.Commands.size(), 1u);
      EXPECT_TRUE(r.Skipped.empty());
    } else {
      EXPECT_TRUE(r.Commands.empty());
      // The text is the same as for a program that is really missing, although LookPath did find
      // the stub.
      EXPECT_EQ(skips(r.Skipped), std::vector<std::string>{"gone git is not installed (not found on PATH)"});
    }
  }
}

TEST(Apply, CancellingWhileACommandRuns) {
  Home h;
  std::string bin = h.dir / "bin";
  // Sleeps far longer than the test should take, so it can only finish soon if cancelling really
  // stops the running command.
  testkit::WriteFile(bin + "/brew", "#!/bin/sh\nsleep 30\n", 0755);
  testkit::WriteFile(bin + "/go", "#!/bin/sh\nexit 0\n", 0755);
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  plan::Item brew = h.file("Library/Caches/Homebrew", "x", "packages");
  brew.Action = rules::kOfficialCommand;
  brew.Command = {"brew", "cleanup", "--prune=all", "-s"};
  plan::Item go = h.file("Library/Caches/go-build", "x", "packages");
  go.Action = rules::kOfficialCommand;
  go.Command = {"go", "clean", "-cache"};
  plan::Plan p = h.plan({brew, go});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller;
  Options o = DefaultOptions();
  o.RunCommands = true;
  o.Shapes = fixture::Shapes();
  // Called just before the command starts. The cancel is delayed by 200 ms on its own thread so
  // that it arrives while the script sleeps; cancelling right here would stop the run before the
  // command. The thread has its own copy of ctx, and cancelling that copy reaches the one given to
  // Apply.
  o.Command = [&](const plan::Item&) {
    canceller = std::thread([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
  };
  auto a = h.apply(p, o, ctx);
  // Joined before the assertions: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Err->Is(ErrCanceled));
  ASSERT_TRUE(a.Result);
  // The second command was never begun, so it has no entry here.
  ASSERT_EQ(a.Result->Commands.size(), 1u);
  ASSERT_TRUE(a.Result->Commands[0].Err);
  EXPECT_EQ(a.Result->Commands[0].Err->Message(), "stopped: cancelled");
  // A stopped command has no exit code of its own, and -1 stands in for it. The journal writes the
  // same number.
  EXPECT_EQ(a.Result->Commands[0].ExitCode, -1);
  EXPECT_EQ(failures(a.Result->Failed), (std::vector<std::string>{"0001 stopped: cancelled"}));
  // Even a cancelled run closes its command and ends its journal, so a later reader does not find
  // it half written.
  EXPECT_EQ(h.journal(a.Result->RunID), (std::vector<std::string>{"start", "command_begin 0001",
                                                                  "command 0001 (stopped: cancelled) exit -1", "end"}));
}

TEST(Apply, CancellingStopsAfterTheCurrentItem) {
  Home h;
  std::vector<plan::Item> items;
  for (int i = 0; i < 6; i++) items.push_back(h.file("Caches/f" + std::to_string(i)));
  plan::Plan p = h.plan(items);
  Context ctx = Context::Background().WithCancel();
  std::vector<int> seen;
  Options o = DefaultOptions();
  o.Progress = [&](int done, int total, const plan::Item&) {
    seen.push_back(done);
    EXPECT_EQ(total, 6);
    // Cancels while item 2 is being handled. That item is still completed, so two have moved and
    // the callback is not called a third time.
    if (done == 2) ctx.Cancel();
  };
  auto a = h.apply(p, o, ctx);
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Err->Is(ErrCanceled));
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.Result->Moved.size(), 2u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Exists(h.at("Caches/f2")));
  std::vector<std::string> j = h.journal(a.Result->RunID);
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back(), "end");
}

TEST(Apply, ResultAsJSON) {
  ApplyResult r;
  r.RunID = "20260101-101010-abcd";
  // Both the failure and the command result point to this item, so it has to live until the JSON
  // is made.
  plan::Item it;
  it.ID = "0001";
  r.Failed.push_back(Failure{&it, Error::New("boom")});
  CommandResult c;
  c.Item = &it;
  c.ExitCode = 0;
  c.Output = "ok";
  c.Duration = std::chrono::milliseconds(5);
  r.Commands.push_back(c);
  r.Bytes = 10;
  json::Value v = ToJSON(r);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "moved", "skipped", "failed", "suggested", "commands", "bytes",
                                            "freed"}));
  EXPECT_EQ(v["failed"][0]["error"], "boom");
  std::vector<std::string> ckeys;
  for (auto& [k, _] : v["commands"][0].items()) ckeys.push_back(k);
  // There is no "error" key, because Err is not set. The key appears only once there is an error,
  // as the last check shows.
  EXPECT_EQ(ckeys, (std::vector<std::string>{"item", "exit_code", "output", "duration_ns"}));
  // The duration is given in nanoseconds: 5 ms are 5,000,000.
  EXPECT_EQ(v["commands"][0]["duration_ns"], 5'000'000);
  c.Err = Error::New("stopped: cancelled");
  EXPECT_EQ(ToJSON(c)["error"], "stopped: cancelled");
}

}  // namespace
}  // namespace kirv::engine
