// Runs that hold items although their journal cannot tell all of it: a
// journal damaged in the middle, a volume that is away, a run put back
// while another command waited, and a run that never got going.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/context.hpp"
#include "base/text.hpp"
#include "sandbox.hpp"
#include "walk/walk.hpp"

namespace kirv::fsop {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::itemFor;
using testing::Sandbox;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

std::string journalOf(const Sandbox& s, const std::string& run) {
  return path::Join({s.e.RunsDir(), run, "journal.jsonl"});
}

// Replaces the journal line of the given type and item with text that is
// not an event, as a bad sector or a stray edit would leave it.
void damageLine(const Sandbox& s, const std::string& run, runlog::EventType type, std::string_view item) {
  std::string out;
  bool found = false;
  for (std::string_view l : text::Split(ReadFile(journalOf(s, run)), "\n")) {
    if (l.empty()) continue;
    bool hit = !found && l.find(fmt::format("\"type\":\"{}\"", type)) != std::string_view::npos &&
               l.find(fmt::format("\"item\":\"{}\"", item)) != std::string_view::npos;
    found = found || hit;
    out += hit ? std::string("\x01garbage") : std::string(l);
    out += "\n";
  }
  ASSERT_TRUE(found) << type << " " << item;
  WriteFile(journalOf(s, run), out, 0600);
}

// Three items moved by one run, the journal line that announced the second
// one damaged: its entry is in quarantine, but no readable line names it.
struct DamagedRun {
  explicit DamagedRun(Sandbox& s, Time started = SystemNow()) {
    WriteFile(s.at("a"), std::string(5000, 'a'));
    WriteFile(s.at("b/one"), std::string(20000, 'b'));
    WriteFile(s.at("b/two"), "two");
    WriteFile(s.at("c"), "c");
    auto run = s.start(started);
    EXPECT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"), 1)));
    EXPECT_TRUE(Quarantine(s.e, *run, itemFor("0002", s.at("b"), 1)));
    EXPECT_TRUE(Quarantine(s.e, *run, itemFor("0003", s.at("c"), 1)));
    EXPECT_TRUE(run->Close(SystemNow(), true));
    id = run->ID();
    folder = s.runFolder(id);
    damageLine(s, id, runlog::kMoveBegin, "0002");
  }
  std::string id, folder;
};

int64_t onDisk(const std::string& p) { return walk::Size(Context::Background(), p).Bytes; }

// The run is listed as broken with what its folder takes on disk; a link in
// it counts as the link, never as what it points to.
TEST(HeldRuns, ADamagedJournalIsMeasuredOnDisk) {
  Sandbox s;
  DamagedRun d(s);
  WriteFile(s.tmp / "big", std::string(1 << 20, 'x'));
  ASSERT_EQ(::symlink((s.tmp / "big").c_str(), (d.folder + "/link").c_str()), 0);

  auto runs = HeldRuns(s.e);
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 1u);
  const HeldRun& h = (*runs)[0];
  EXPECT_EQ(h.Run.ID, d.id);
  EXPECT_TRUE(h.Broken());
  EXPECT_THAT(h.Run.Problem, HasSubstr("journal line"));
  EXPECT_EQ(h.Bytes, onDisk(d.folder));
  EXPECT_GT(h.Bytes, 20000) << "the planned sizes (1 byte each) do not count";
  EXPECT_LT(h.Bytes, 1 << 20) << "the link was followed";
  EXPECT_EQ(*QuarantineSize(s.e), (std::map<std::string, int64_t>{{d.id, h.Bytes}}));

  // Once nothing is left in its folder it holds nothing.
  ASSERT_EQ(::unlink((d.folder + "/link").c_str()), 0);
  ASSERT_EQ(Restore(s.e, d.id).Items.size(), 2u);
  ASSERT_EQ(::rename((d.folder + "/0002-b").c_str(), s.at("b").c_str()), 0);
  runs = HeldRuns(s.e);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
}

// Undo puts back every move whose lines can be read, then names the lines
// it could not read and what they left in quarantine.
TEST(Restore, ADamagedJournalGivesBackWhatItsLinesName) {
  Sandbox s;
  DamagedRun d(s);
  RestoreResult res = Restore(s.e, d.id);
  ASSERT_EQ(res.Items.size(), 2u);
  EXPECT_EQ(res.Items[0].To, s.at("c"));
  EXPECT_EQ(res.Items[1].To, s.at("a"));
  EXPECT_EQ(ReadFile(s.at("a")), std::string(5000, 'a'));
  ASSERT_TRUE(res.Err);
  std::vector<std::string> lines = text::Split(res.Err->Message(), "\n");
  ASSERT_EQ(lines.size(), 2u) << res.Err->Message();
  EXPECT_THAT(lines[0], ::testing::StartsWith("run " + d.id + ": journal line 4: "));
  EXPECT_EQ(lines[1],
            d.folder + "/0002-b stays in quarantine: the journal line that says where it goes cannot be read");
  EXPECT_TRUE(Exists(d.folder + "/0002-b/one"));

  // A second undo finds the same: nothing more comes back, and nothing is
  // said twice about what did.
  RestoreResult again = Restore(s.e, d.id);
  EXPECT_TRUE(again.Items.empty());
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(text::Split(again.Err->Message(), "\n").size(), 2u) << again.Err->Message();
}

// Damage that recorded nothing still held (here a line after the end) does
// not make an undo fail.
TEST(Restore, HarmlessDamageIsNoError) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  WriteFile(journalOf(s, run->ID()), ReadFile(journalOf(s, run->ID())) + "not json\n", 0600);

  RestoreResult res = Restore(s.e, run->ID());
  EXPECT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(ReadFile(s.at("a")), "a");
}

// Emptying a damaged run deletes its whole folder, what no line names
// included, and reports what that took on disk.
TEST(Empty, ADamagedRunIsDeletedWhole) {
  Sandbox s;
  DamagedRun d(s);
  const int64_t size = onDisk(d.folder);
  auto freed = Empty(s.e, d.id);
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, size);
  EXPECT_FALSE(Exists(d.folder));
  EXPECT_EQ(ReadFile(journalOf(s, d.id)).find("\"type\":\"empty\"") != std::string::npos, true);
  auto runs = HeldRuns(s.e);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(Restore(s.e, d.id).Err->Message(),
            "run " + d.id + ": its quarantine was emptied, nothing is left to restore");
}

// A run that was put back while an emptying waited for the lock holds
// nothing: nothing is deleted and no "empty" step marks it emptied.
TEST(Empty, ARunPutBackMeanwhileIsLeftAsItIs) {
  Sandbox s;
  WriteFile(s.at("a"), "a");
  auto run = s.start();
  ASSERT_TRUE(Quarantine(s.e, *run, itemFor("0001", s.at("a"))));
  ASSERT_TRUE(run->Close(SystemNow(), true));
  ASSERT_FALSE(Restore(s.e, run->ID()).Err);
  const size_t steps = s.events(run->ID()).size();

  auto freed = Empty(s.e, run->ID());
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, 0);
  EXPECT_EQ(s.events(run->ID()).size(), steps);
  auto list = runlog::List(s.e);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "undone");
  EXPECT_EQ(ReadFile(s.at("a")), "a");
}

// Expiry never empties a broken run, however old, but what it holds counts
// towards the size limit, so a newer run goes in its place.
TEST(Expire, ABrokenRunStaysAndCounts) {
  Sandbox s;
  const Time now = SystemNow();
  DamagedRun d(s, now - std::chrono::hours(24 * 30));
  WriteFile(s.at("new"), "new");
  auto fresh = s.start(now);
  ASSERT_TRUE(Quarantine(s.e, *fresh, itemFor("0001", s.at("new"), 100)));
  ASSERT_TRUE(fresh->Close(now, true));
  const int64_t broken = onDisk(d.folder);

  ExpireResult r = Expire(s.e, now, DefaultMaxAge, broken + 50);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Freed, 100);
  EXPECT_TRUE(Exists(d.folder + "/0002-b/one"));
  EXPECT_FALSE(Exists(s.runFolder(fresh->ID())));
  EXPECT_EQ(*QuarantineSize(s.e), (std::map<std::string, int64_t>{{d.id, broken}}));
}

// A run whose items lie on a volume that is not connected is still held, at
// the sizes its journal records; expiry passes it over while it is away,
// and it still counts, so a newer run goes in its place.
TEST(Expire, AVolumeThatIsAwayKeepsItsRunListedAndCounted) {
  Sandbox s;
  const Time now = SystemNow();
  const Time old = now - std::chrono::hours(24 * 30);
  const std::string mount = s.tmp / "Backup";  // not there: unplugged
  auto away = s.start(old);
  const std::string to = path::Join({volumeRunDir(mount, away->ID()), "0001-photos"});
  for (runlog::EventType type : {runlog::kMoveBegin, runlog::kMoveDone}) {
    runlog::Event ev = event(type, "0001", mount + "/photos", to);
    ev.Time = old;
    ev.Bytes = 7000;
    ASSERT_TRUE(away->Log(ev));
  }
  ASSERT_TRUE(away->Close(old, true));
  WriteFile(s.at("a"), "a");
  auto local = s.start(now);
  ASSERT_TRUE(Quarantine(s.e, *local, itemFor("0001", s.at("a"), 100)));
  ASSERT_TRUE(local->Close(now, true));

  auto runs = HeldRuns(s.e);
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 2u);
  const HeldRun& h = (*runs)[1];
  EXPECT_EQ(h.Run.ID, away->ID());
  EXPECT_EQ(h.Bytes, 7000);
  EXPECT_EQ(h.Away, std::vector<std::string>{mount});
  EXPECT_FALSE(h.Broken());

  ExpireResult r = Expire(s.e, now, DefaultMaxAge, 7050);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Freed, 100);
  EXPECT_EQ(*QuarantineSize(s.e), (std::map<std::string, int64_t>{{away->ID(), 7000}}));
  EXPECT_TRUE(Restore(s.e, away->ID()).Err->Is(ErrUnavailable));
}

// A run folder whose plan copy was cut off before anything moved is removed
// by expiry, as long as its quarantine folder holds nothing; one whose
// quarantine folder holds something is listed as broken and kept.
TEST(Expire, ARunThatNeverGotGoingIsRemoved) {
  Sandbox s;
  struct Case {
    const char* what;
    bool quarantineFolder, holds;
  } cases[] = {
      {"no quarantine folder", false, false},
      {"an empty quarantine folder", true, false},
      {"a quarantine folder that holds a file", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("20260101-10101{}-dead", ++n);
    const std::string dir = path::Join({s.e.RunsDir(), id});
    MakeDirs(dir, 0700);
    WriteFile(dir + "/plan.json", "{\"schema_version\":1,\"ki", 0600);
    if (c.quarantineFolder) MakeDirs(s.runFolder(id), 0700);
    if (c.holds) WriteFile(s.runFolder(id) + "/0001-a", "a");

    ExpireResult r = Expire(s.e, SystemNow(), DefaultMaxAge, DefaultMaxBytes);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Freed, 0);
    EXPECT_EQ(Exists(dir), c.holds);
    EXPECT_EQ(Exists(s.runFolder(id)), c.holds);
    auto runs = HeldRuns(s.e);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), c.holds ? 1u : 0u);
    if (c.holds) {
      EXPECT_TRUE((*runs)[0].Broken());
    }
  }
}

// The newest run to undo is the newest that still holds something: a newer
// run put back in full hides nothing. Each run expires after its own start
// plus the age it is asked about.
TEST(HeldRuns, NewestHoldingRunAndExpiry) {
  Sandbox s;
  ASSERT_EQ(*LastUndoable(s.e), std::nullopt);
  Time t0 = SystemNow() - std::chrono::hours(2);
  WriteFile(s.at("old"), "old");
  WriteFile(s.at("new"), "new");
  auto older = s.start(t0);
  ASSERT_TRUE(Quarantine(s.e, *older, itemFor("0001", s.at("old"), 3)));
  ASSERT_TRUE(older->Close(t0, true));
  auto newer = s.start(t0 + std::chrono::hours(1));
  ASSERT_TRUE(Quarantine(s.e, *newer, itemFor("0001", s.at("new"), 3)));
  ASSERT_TRUE(newer->Close(t0 + std::chrono::hours(1), true));

  EXPECT_EQ(*LastUndoable(s.e), newer->ID());
  EXPECT_TRUE(*HoldsItems(s.e, newer->ID()));
  auto runs = HeldRuns(s.e, std::chrono::hours(24));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[1].ExpiresAfter, (*runs)[1].Run.Started + std::chrono::hours(24));
  EXPECT_EQ((*runs)[1].Problem(), "");

  ASSERT_EQ(Restore(s.e, newer->ID()).Items.size(), 1u);
  EXPECT_FALSE(*HoldsItems(s.e, newer->ID()));
  EXPECT_EQ(*LastUndoable(s.e), older->ID());
}

}  // namespace
}  // namespace kirv::fsop
