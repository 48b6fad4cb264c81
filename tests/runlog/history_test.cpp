/*
 * Checks how List turns the run folders on disk into summaries, and how a Summary is encoded.
 * Several tests write plan and journal text with makeRun, then compare what List derives from it:
 * status, item and byte totals, start time and order. The last test goes through Start, Log, Close
 * and Open instead, so the same states are seen from a journal the library wrote itself. A list is
 * a snapshot: it has to be taken again after the journal has grown.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/seam.hpp"
#include "fixture.hpp"

namespace kirv::runlog::fixture {
namespace {

using ::testing::StartsWith;

using HistoryTest = RunsTest;

// The result points into list, so it is valid only while that vector lives unchanged. Null means
// that no run has this id; callers assert on that before they read a field.
const Summary* find(const std::vector<Summary>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.ID == id) return &s;
  return nullptr;
}

std::vector<std::string> ids(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST_F(HistoryTest, NoRunsFolderIsAnEmptyHistory) {
  auto list = List(e);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

// Status, items and bytes of a run from its journal alone. Quarantine paths
// are /q/a, /q/b; restored(p) is a restore_done whose from is p.
TEST_F(HistoryTest, StatusItemsAndBytes) {
  const Event start = startAt("2026-03-04T05:06:07Z");
  const Event end = ev(kEnd);
  // These events carry no item id, so only the path can tie a begin to its done or failed, and a
  // restored(p) to the move it reverses.
  auto begin = [](std::string to, int64_t n) { return ev(kMoveBegin, std::move(to), n); };
  auto done = [](std::string to, int64_t n) { return ev(kMoveDone, std::move(to), n); };
  auto failed = [](std::string to) { return ev(kMoveFailed, std::move(to)); };
  struct Case {
    std::string name;
    std::vector<Event> journal;
    std::string status;
    // Items and bytes cover moves that hold something in quarantine, may hold it, or once did. In
    // "begun again after a failure" the failure cancels the begin of 10, the next begin of 12
    // stands without a done, and the result is 1 item and 12 bytes.
    int64_t items, bytes;
  } cases[] = {
      {"ended", {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), done("/q/b", 5), end}, "done", 2, 15},
      {"ended with nothing moved", {start, end}, "done", 0, 0},
      {"confirmed move, no end", {start, begin("/q/a", 10), done("/q/a", 10)}, "interrupted", 1, 10},
      {"all restored",
       {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), done("/q/b", 5), end, restored("/q/b"),
        restored("/q/a")},
       "undone",
       2,
       15},
      {"partly restored",
       {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), done("/q/b", 5), end, restored("/q/a")},
       "done",
       2,
       15},
      {"emptied whatever else",
       {start, begin("/q/a", 10), done("/q/a", 10), end, restored("/q/a"), ev(kEmpty, "", 10)},
       "emptied",
       1,
       10},
      {"emptied without end", {start, begin("/q/a", 10), done("/q/a", 10), ev(kEmpty, "", 10)}, "emptied", 1, 10},
      {"failed moves hold nothing",
       {start, begin("/q/a", 10), failed("/q/a"), begin("/q/b", 5), done("/q/b", 5), end, restored("/q/b")},
       "undone",
       1,
       5},
      {"every move failed", {start, begin("/q/a", 10), failed("/q/a"), end}, "done", 0, 0},
      {"move_done counted once", {start, begin("/q/a", 10), done("/q/a", 10), done("/q/a", 10), end}, "done", 1, 10},
      {"move_done without move_begin", {start, done("/q/a", 0), end}, "done", 1, 0},
      // Cut off between the rename and move_done: the item may be in
      // quarantine, so the run is neither empty nor undone until it is back.
      {"only move_begin", {start, begin("/q/a", 7)}, "interrupted", 1, 7},
      {"only move_begin, the other restored",
       {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), restored("/q/a")},
       "interrupted",
       2,
       15},
      {"only move_begin, ended, the other restored",
       {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), end, restored("/q/a")},
       "done",
       2,
       15},
      {"only move_begin, both restored",
       {start, begin("/q/a", 10), done("/q/a", 10), begin("/q/b", 5), restored("/q/a"), restored("/q/b")},
       "undone",
       2,
       15},
      {"begun again after a failure",
       {start, begin("/q/a", 10), failed("/q/a"), begin("/q/a", 12), end},
       "done",
       1,
       12},
      {"other steps change nothing",
       {start, ev(kSkip), ev(kCommandBegin), ev(kCommand), ev(kRestoreBegin, "/q/a"), ev(kCloneBegin, "/q/a"), end},
       "done",
       0,
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter fills the four hex digits that a run id needs. Runs of earlier cases stay in the
    // same home, so the list grows and the summary is looked up by id.
    std::string id = fmt::format("20260304-070607-{:04x}", n++);
    makeRun(id, lines(c.journal));
    auto list = List(e);
    ASSERT_TRUE(list) << list.error().Message();
    const Summary* s = find(*list, id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status, c.status);
    EXPECT_EQ(s->Items, c.items);
    EXPECT_EQ(s->Bytes, c.bytes);
    EXPECT_EQ(s->Kind, "clean");
    EXPECT_EQ(s->Problem, "");
  }
}

TEST_F(HistoryTest, MissingJournalOrPlanCopy) {
  makeRun("20260304-070607-0001", std::nullopt);
  makeRun("20260304-070607-0002", lines({startAt("2026-03-04T05:06:07Z"), ev(kEnd)}), std::nullopt);
  auto list = List(e);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const Summary* noJournal = find(*list, "20260304-070607-0001");
  ASSERT_NE(noJournal, nullptr);
  EXPECT_EQ(noJournal->Status, "interrupted");
  EXPECT_EQ(noJournal->Items, 0);
  EXPECT_EQ(noJournal->Kind, "clean");
  // There is no start line to date the run, so the time comes from the id: 07:06:07 in the +02:00
  // zone is 05:06:07Z.
  EXPECT_EQ(noJournal->Started, at("2026-03-04T05:06:07Z")) << "dated by its id, read in the local zone";
  const Summary* noPlan = find(*list, "20260304-070607-0002");
  ASSERT_NE(noPlan, nullptr);
  EXPECT_EQ(noPlan->Status, "done");
  EXPECT_EQ(noPlan->Kind, "");
}

// One unreadable run must not hide the others: it lists as "broken" with
// the reason.
TEST_F(HistoryTest, UnreadableRunsListAsBroken) {
  // badDate has the right form but month 13. It passes the name filter and fails only when the id
  // is needed as a date, which its journal without a start line brings about.
  const std::string good = "20260304-090000-0001", badLine = "20260304-080000-0002", badPlan = "20260304-070000-0003",
                    badDate = "20261304-070000-0004";
  makeRun(good,
          lines({startAt("2026-03-04T07:00:00Z"), ev(kMoveBegin, "/q/a", 9), ev(kMoveDone, "/q/a", 9), ev(kEnd)}));
  makeRun(badLine, lines({startAt("2026-03-04T05:59:00Z"), ev(kMoveBegin, "/q/a", 9)}) + "not json\n" +
                       lines({ev(kMoveDone, "/q/a", 9), ev(kEnd)}));
  std::string plan = planText(samplePlan());
  std::string badPlanDir = makeRun(badPlan, lines({startAt("2026-03-04T05:00:00Z"), ev(kEnd)}), plan.substr(0, 40));
  makeRun(badDate, lines({ev(kEnd)}));

  auto list = List(e);
  ASSERT_TRUE(list) << list.error().Message();
  // Newest first: 07:00, 05:59, 05:00, and last the run that could not be dated, whose start is
  // the zero Time.
  ASSERT_EQ(ids(*list), (std::vector<std::string>{good, badLine, badPlan, badDate}));

  const Summary& g = (*list)[0];
  EXPECT_EQ(g.Status, "done");
  EXPECT_EQ(g.Items, 1);

  const Summary& l = (*list)[1];
  EXPECT_EQ(l.Status, "broken");
  EXPECT_EQ(l.Kind, "clean") << "the plan copy was readable";
  EXPECT_EQ(l.Items, 0);
  EXPECT_EQ(l.Bytes, 0);
  EXPECT_EQ(l.Started, at("2026-03-04T05:59:00Z")) << "dated by the start line read before the bad one";
  auto evs = Events(e, badLine);
  ASSERT_FALSE(evs);
  EXPECT_EQ(l.Problem, evs.error().Message());
  EXPECT_THAT(l.Problem, StartsWith("run " + badLine + ": journal line 3: "));

  const Summary& p = (*list)[2];
  EXPECT_EQ(p.Status, "broken");
  EXPECT_EQ(p.Kind, "");
  EXPECT_THAT(p.Problem, StartsWith(badPlanDir + ": read plan: "));

  const Summary& d = (*list)[3];
  EXPECT_EQ(d.Status, "broken");
  EXPECT_EQ(d.Started, Time{});
  EXPECT_EQ(d.Problem, "parsing time \"20261304-070000\": month out of range");
}

TEST_F(HistoryTest, NewestFirstLargerIdFirstOnEqualStarts) {
  // The start line dates a run, not its id; the last start line wins.
  makeRun("20260301-000000-0001", lines({startAt("2026-03-04T05:00:00Z"), ev(kEnd)}));
  makeRun("20260302-000000-0002", lines({startAt("2026-03-04T06:00:00Z"), ev(kEnd)}));
  makeRun("20260303-000000-0003", lines({startAt("2026-03-04T06:00:00Z"), ev(kEnd)}));
  makeRun("20260304-000000-0004", lines({startAt("2026-03-04T09:00:00Z"), startAt("2026-03-04T04:00:00Z"), ev(kEnd)}));
  makeRun("20260305-000000-0005", lines({startAt("2026-03-04T05:00:00.5Z"), ev(kEnd)}));
  auto list = List(e);
  ASSERT_TRUE(list) << list.error().Message();
  // 0003 and 0002 both start at 06:00, so the larger id goes first. 0005 follows at 05:00:00.5,
  // half a second ahead of 0001. 0004 is last because its second start line, 04:00, replaces the
  // 09:00 of its first.
  EXPECT_EQ(ids(*list),
            (std::vector<std::string>{"20260303-000000-0003", "20260302-000000-0002", "20260305-000000-0005",
                                      "20260301-000000-0001", "20260304-000000-0004"}));
  EXPECT_EQ((*list)[4].Started, at("2026-03-04T04:00:00Z"));
}

TEST_F(HistoryTest, OnlyRealFoldersWithRunNamesAreListed) {
  const std::string real = "20260304-070607-0001";
  std::string dir = makeRun(real, lines({startAt("2026-03-04T05:06:07Z"), ev(kEnd)}));
  testkit::WriteFile(e.RunsDir() + "/20260304-070607-0002", "a file named like a run\n");
  // This link leads to a real run folder, so following it would list that run a second time under
  // another id. The next one leads nowhere.
  ASSERT_EQ(::symlink(dir.c_str(), (e.RunsDir() + "/20260304-070607-0003").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (e.RunsDir() + "/20260304-070607-0004").c_str()), 0);
  makeRun("20260304-070607-ABCD", lines({startAt("2026-03-04T05:06:07Z")}));
  makeRun("20260304-070607-00011", lines({startAt("2026-03-04T05:06:07Z")}));
  makeRun("notes", std::nullopt);

  auto list = List(e);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(ids(*list), std::vector<std::string>{real});
}

TEST_F(HistoryTest, RunsFolderThatIsAFileFails) {
  testkit::WriteFile(e.RunsDir(), "not a folder\n");
  auto list = List(e);
  // A missing runs folder is an empty history, but one that cannot be opened as a folder has to be
  // reported, or its runs would seem never to have existed.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "open " + e.RunsDir() + ": " + ErrnoText(ENOTDIR));
}

TEST_F(HistoryTest, SummaryJSON) {
  Summary s;
  s.ID = "20260304-070607-abcd";
  s.Kind = "clean";
  s.Status = "done";
  // Encoded in the local zone this becomes 07:06:07.25+02:00, with the fraction kept. Problem is
  // still empty in the first encoding, so its key is left out.
  s.Started = at("2026-03-04T05:06:07.25Z");
  s.Items = 3;
  s.Bytes = 4096;
  EXPECT_EQ(json::Encode(ToJSON(s)),
            "{\"id\":\"20260304-070607-abcd\",\"kind\":\"clean\",\"status\":\"done\","
            "\"started\":\"2026-03-04T07:06:07.25+02:00\",\"items\":3,\"bytes\":4096}");
  s.Status = "broken";
  s.Problem = "run x: journal line 2: <bad>";
  EXPECT_EQ(json::Encode(ToJSON(s)),
            "{\"id\":\"20260304-070607-abcd\",\"kind\":\"clean\",\"status\":\"broken\","
            "\"started\":\"2026-03-04T07:06:07.25+02:00\",\"items\":3,\"bytes\":4096,"
            "\"problem\":\"run x: journal line 2: \\u003cbad\\u003e\"}");
}

// A whole life through the public calls: applied, then put back.
TEST_F(HistoryTest, StartedRunThenRestored) {
  auto run = Start(e, samplePlan("large"), at("2026-03-04T05:06:07Z"));
  ASSERT_TRUE(run) << run.error().Message();
  const std::string id = (*run)->ID();
  Event b = ev(kMoveBegin, "/q/0001-a", 100);
  ASSERT_TRUE((*run)->Log(b));
  // The run is still open here, so the line must have reached the file by the time Log returned.
  auto list = List(e);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, "interrupted");
  EXPECT_EQ((*list)[0].Items, 1) << "a move cut off here may hold its item";

  Event d = b;
  d.Type = kMoveDone;
  ASSERT_TRUE((*run)->Log(d));
  // The true asks for the end line, which turns the status from interrupted to done.
  ASSERT_TRUE((*run)->Close(at("2026-03-04T05:06:09Z"), true));
  list = List(e);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "done");
  EXPECT_EQ((*list)[0].Kind, "large");
  EXPECT_EQ((*list)[0].Started, at("2026-03-04T05:06:07Z"));
  EXPECT_EQ((*list)[0].Items, 1);
  EXPECT_EQ((*list)[0].Bytes, 100);

  auto again = Open(e, id);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->Log(restored("/q/0001-a")));
  // The false closes without a second end line. One restore_done is enough for "undone", because
  // the run moved only this one item.
  ASSERT_TRUE((*again)->Close(at("2026-03-04T05:07:00Z"), false));
  list = List(e);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "undone");
  EXPECT_EQ((*list)[0].Items, 1) << "items count what moved, also when it came back";
}

}  // namespace
}  // namespace kirv::runlog::fixture
