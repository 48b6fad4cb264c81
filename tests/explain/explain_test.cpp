/*
 * Checks the rows that explain disk use, the measuring beneath them and the sums that reconcile
 * them with the used space. Explain() runs on a temporary home with the system locations
 * redirected and tmutil and sysctl answered by fakeHost(). Expected sizes come from own(), which
 * asks the file system rather than assuming a block size. The remaining tests call single rows,
 * the swap parser, measure(), sizeOf() and Reconcile() directly, to force time limits, refusals
 * and odd input.
 */
#include "explain/explain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/seam.hpp"
#include "explain/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::explain {
namespace {

using namespace std::chrono_literals;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// Space on disk, not length: block counts are in units of 512 bytes. Folders take space too, so
// expected totals add own() of the folder to that of its files. A missing path fails the test and
// gives -1.
int64_t own(const std::string& p) {
  auto fi = platform::Lstat(p);
  EXPECT_TRUE(fi) << p;
  return fi ? fi->Blocks * 512 : -1;
}

// What tmutil and sysctl answer, and how: text, a failure, or no answer
// until the context ends.
struct Answer {
  std::string out;
  bool fails = false;
  bool hangs = false;
};

// Both answers are copied into the closure, so the host can outlive the arguments. Any program
// other than tmutil gets the sysctl answer, and the arguments are checked for both.
std::shared_ptr<env::Host> fakeHost(Answer tmutil, Answer sysctl) {
  auto h = std::make_shared<env::Host>(env::SystemHost());
  h->Run = [tmutil, sysctl](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
    const Answer& a = c.Program == "tmutil" ? tmutil : sysctl;
    if (c.Program == "tmutil") EXPECT_EQ(c.Args, (std::vector<std::string>{"listlocalsnapshots", "/"}));
    if (c.Program == "sysctl") EXPECT_EQ(c.Args, (std::vector<std::string>{"-n", "vm.swapusage"}));
    if (a.hangs) {
      // Blocks until the context ends, so a hanging answer needs a caller that cancels or sets a
      // limit; otherwise the test never finishes.
      ctx.Wait();
      return Fail(Error::New("signal: killed"));
    }
    if (a.fails) return Fail(Error::New("exit status 1"));
    proc::Output o;
    o.ExitCode = 0;
    o.StdoutBytes = a.out;
    return o;
  };
  return h;
}

class ExplainTest : public ::testing::Test {
 protected:
  // Redirects the system locations into the temporary folder. Nothing is created there, so each
  // counts as absent until a test writes it.
  ExplainTest()
      : spot_(spotlightDir, tmp_ / "sys/spotlight"),
        assets_(systemAssets, tmp_ / "sys/assets"),
        sleep_(sleepImage, tmp_ / "sys/sleepimage") {
    MakeDirs(tmp_ / "home");
    e = env::New(tmp_ / "home");
  }
  std::string home(std::string_view rel) const { return path::Join({e.Home, rel}); }

  // Has to stay above the overrides: members are initialised in the order they are declared, and
  // the override paths are built from this one.
  TempDir tmp_;
  Override<std::string> spot_, assets_, sleep_;
  env::Env e;
};

TEST_F(ExplainTest, ElevenRowsFromFixtures) {
  WriteFile(home("Library/Caches/app/c"), std::string(50000, 'c'));
  WriteFile(home("Library/Logs/l"), std::string(5000, 'l'));
  WriteFile(home("Library/Group Containers/x.dev.orbstack/img"), std::string(20000, 'o'));
  WriteFile(home("Library/CloudStorage/Dropbox/f"), std::string(7000, 'd'));
  WriteFile(tmp_ / "sys/assets/model", std::string(9000, 'a'));
  WriteFile(tmp_ / "sys/sleepimage", std::string(4096, 's'));
  // One heading and two snapshot names, the second wrapped in spaces. The title must count 2, so
  // the heading is left out and the spaces do no harm.
  e.Host = fakeHost({"Snapshots for disk /:\ncom.apple.TimeMachine.2026-01-01-000000.local\n"
                     "  com.apple.TimeMachine.2026-01-02-000000.local  \n"},
                    {"total = 2048.00M  used = 1.00M  free = 2047.00M  (encrypted)\n"});
  Breakdown b = Explain(Context::Background(), e);
  ASSERT_FALSE(b.Err);
  std::vector<std::string> ids;
  for (const Row& r : b.Rows) ids.push_back(r.ID);
  // The order of the rows is fixed, and the checks below pick rows by index, so a new or moved row
  // shifts them all.
  EXPECT_EQ(ids, (std::vector<std::string>{"tm_snapshots", "purgeable", "spotlight", "ios_backups", "messages",
                                           "vm_images", "xcode", "cloud", "system_assets", "swap", "user_caches"}));
  const Row& tm = b.Rows[0];
  EXPECT_EQ(tm.Title, "Time Machine local snapshots (2)");
  // -1 stands for a size that is not known, unlike 0, which means nothing is there.
  EXPECT_EQ(tm.Bytes, -1);
  EXPECT_EQ(tm.Unmeasured, "macOS does not report how much space snapshots use");
  EXPECT_TRUE(tm.NeedsAdmin);
  EXPECT_EQ(b.Rows[1].Bytes, -1);
  // Nothing there: nothing to do, no command, no admin.
  for (size_t i : {2, 3, 4, 6}) {
    EXPECT_EQ(b.Rows[i].Bytes, 0) << b.Rows[i].ID;
    EXPECT_EQ(b.Rows[i].Action, "Nothing to do.") << b.Rows[i].ID;
    EXPECT_TRUE(b.Rows[i].Command.empty()) << b.Rows[i].ID;
    EXPECT_FALSE(b.Rows[i].NeedsAdmin) << b.Rows[i].ID;
  }
  const std::string orb = home("Library/Group Containers/x.dev.orbstack");
  // The row counts the folder entry as well as the image inside it.
  EXPECT_EQ(b.Rows[5].Bytes, own(orb) + own(orb + "/img"));
  EXPECT_EQ(b.Rows[5].Command, (std::vector<std::string>{"docker", "system", "prune"}));
  EXPECT_EQ(b.Rows[7].Bytes, own(home("Library/CloudStorage/Dropbox")) + own(home("Library/CloudStorage/Dropbox/f")));
  EXPECT_EQ(b.Rows[8].Bytes, own(tmp_ / "sys/assets") + own(tmp_ / "sys/assets/model"));
  // The row takes the swap total, not the used part: 2048.00M is 2048 * 1048576 = 2147483648
  // bytes, to which the sleep image's blocks are added.
  EXPECT_EQ(b.Rows[9].Bytes, 2'147'483'648 + own(tmp_ / "sys/sleepimage"));
  // Caches and logs both count here: 50000 + 5000 bytes of content, plus folders and rounding to
  // blocks, hence a lower bound only.
  EXPECT_GT(b.Rows[10].Bytes, 55000);
}

TEST_F(ExplainTest, CancelledBeforeOrDuring) {
  // A context that has already ended yields no rows at all, just the error.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto b = Explain(done, e);
  EXPECT_TRUE(b.Rows.empty());
  ASSERT_TRUE(b.Err);
  EXPECT_TRUE(b.Err->Is(ErrCanceled));

  // Cancelled while the rows are out: the rows come back with the error.
  Context ctx = Context::Background().WithCancel();
  // Both programs hang, so the rows that need them are still waiting when the other thread
  // cancels.
  e.Host = fakeHost({"", false, true}, {"", false, true});
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  b = Explain(ctx, e);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_EQ(b.Rows.size(), 11u);
  ASSERT_TRUE(b.Err);
  EXPECT_TRUE(b.Err->Is(ErrCanceled));
}

TEST_F(ExplainTest, ProgramsThatFailOrHang) {
  // Bounds the hanging answers, which would otherwise hold each row for the normal limit.
  Override limit(measureTimeout, Duration(50ms));
  // The two programs differ on text they do not recognise: for tmutil it means no snapshots and 0
  // bytes, for sysctl it is an error and -1. A timeout is reported in its own words rather than as
  // the killed program's error.
  struct Case {
    Answer tmutil, sysctl;
    int64_t tmBytes;
    std::string tmWhy, tmExplain;
    int64_t swapBytes;
    std::string swapWhy;
  } cases[] = {
      {{"Snapshots for disk /:\n"},
       {"vm.swapusage: total = 1.5G  used = 0M"},
       0,
       "",
       "There are no Time Machine local snapshots on this Mac.",
       1'610'612'736,
       ""},
      {{"", true},
       {"nothing useful"},
       -1,
       "could not list snapshots: exit status 1",
       "",
       -1,
       "could not read swap: unexpected output"},
      {{"", false, true},
       {"", true},
       -1,
       "could not list snapshots: tmutil did not answer in time",
       "",
       -1,
       "could not read swap: exit status 1"},
      {{"x"},
       {"", false, true},
       0,
       "",
       "There are no Time Machine local snapshots on this Mac.",
       -1,
       "could not read swap: sysctl did not answer in time"},
  };
  for (const Case& c : cases) {
    e.Host = fakeHost(c.tmutil, c.sysctl);
    auto start = std::chrono::steady_clock::now();
    // Called directly, not through Explain(), so each row's limit and result can be checked alone.
    // No sleep image exists here, so 1.5G of swap gives exactly 1.5 * 1073741824 = 1610612736
    // bytes.
    Row tm = timeMachine(Context::Background(), e);
    Row swap = swapAndSleep(Context::Background(), e);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(tm.Bytes, c.tmBytes) << c.tmWhy;
    EXPECT_EQ(tm.Unmeasured, c.tmWhy);
    EXPECT_EQ(tm.Explain, c.tmExplain) << c.tmWhy;
    // No count is appended when there are no snapshots or they could not be listed.
    EXPECT_EQ(tm.Title, "Time Machine local snapshots");
    EXPECT_EQ(swap.Bytes, c.swapBytes) << c.swapWhy;
    EXPECT_EQ(swap.Unmeasured, c.swapWhy);
  }
}

TEST(ParseSwapTotal, Units) {
  // Units are binary: 512K is 512 * 1024 = 524288. A total of zero is a valid answer and differs
  // from no value, which malformed numbers, a missing number or a missing total give.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"total = 2048.00M  used = 1024.00M  free = 1024.00M  (encrypted)", 2'147'483'648},
      {"total = 1.5G  used = 0.00M", 1'610'612'736},
      {"total = 512K", 524'288},
      {"total = 0.00M  used = 0.00M", 0},
      {"total = 1.2.3M", std::nullopt},
      {"total = M", std::nullopt},
      {"used = 5M", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSwapTotal(c.text), c.want) << c.text;
}

class Measure : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(Measure, PathsInOrder) {
  WriteFile(tmp_ / "a/f", std::string(10000, 'x'));
  WriteFile(tmp_ / "b", std::string(3000, 'x'));
  Row r;
  // The missing path in the middle adds nothing and does not stop the sum. The last argument is
  // the text used for a refusal, so it must not appear here.
  r = measure(Context::Background(), r, {tmp_ / "a", tmp_ / "missing", tmp_ / "b"}, "denied");
  EXPECT_EQ(r.Bytes, own(tmp_ / "a") + own(tmp_ / "a/f") + own(tmp_ / "b"));
  EXPECT_TRUE(r.Unmeasured.empty());
  Measured none = sizeOf(Context::Background(), tmp_ / "missing", "denied");
  EXPECT_EQ(none.bytes, 0);
  EXPECT_EQ(none.reason, "");
}

TEST_F(Measure, SlowWalkGivesUp) {
  // A limit that has passed before the walk can answer: whatever it finds
  // comes too late.
  Override limit(measureTimeout, Duration(0));
  WriteFile(tmp_ / "many/f", "x");
  Row r = measure(Context::Background(), Row{}, {tmp_ / "many"}, "denied");
  EXPECT_EQ(r.Bytes, -1);
  EXPECT_EQ(r.Unmeasured, "took too long: a folder did not respond");

  // The limit is still zero, so both reasons apply; cancellation has to win over slowness.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  r = measure(done, Row{}, {tmp_ / "many"}, "denied");
  EXPECT_EQ(r.Unmeasured, "cancelled");
}

// A refused folder is the row's refusal, not 0, and a later path that
// could be measured does not count.
void expectRefused(const std::string& root) {
  Row r = measure(Context::Background(), Row{}, {root + "/locked", root + "/open"}, "needs Full Disk Access");
  EXPECT_EQ(r.Bytes, -1);
  EXPECT_EQ(r.Unmeasured, "needs Full Disk Access");
  // The reason is the caller's own text, which lets each row say which permission it lacks.
  Measured m = sizeOf(Context::Background(), root + "/locked", "needs admin rights to measure");
  EXPECT_EQ(m.reason, "needs admin rights to measure");
  // The folder above is the closed one, so inner cannot even be looked up. That has to count as a
  // refusal, not as a missing path worth 0.
  m = sizeOf(Context::Background(), root + "/shut/inner", "needs Full Disk Access");
  EXPECT_EQ(m.reason, "needs Full Disk Access");
  m = sizeOf(Context::Background(), root + "/open", "x");
  EXPECT_EQ(m.reason, "");
  EXPECT_GT(m.bytes, 100000);
}

TEST_F(Measure, RefusedFolder) {
  // In the unprivileged child this returns the prepared folder, and only the checks run. The
  // parent builds the tree first and then starts the child, since root would read the locked
  // folders regardless of their mode.
  if (const char* root = testkit::ChildHome()) return expectRefused(root);
  const std::string root = tmp_ / "t";
  // The files go in before the modes are cleared, as an ordinary user could not create them
  // afterwards.
  WriteFile(root + "/locked/inside", "x");
  WriteFile(root + "/open/big", std::string(200000, 'x'));
  WriteFile(root + "/shut/inner/f", "x");
  ::chmod((root + "/locked").c_str(), 0);
  ::chmod((root + "/shut").c_str(), 0);
  testkit::AsUnprivileged(tmp_, root, expectRefused);
}

TEST(Reconcile, HomeSystemAndRest) {
  // A fixed time makes the snapshot ages exact, down to the 24-hour boundary.
  const Time now = *timefmt::ParseRFC3339("2026-03-17T12:00:00Z");
  auto rowsOf = [](int64_t spotlight, int64_t assets, int64_t swap) {
    std::vector<Row> rows;
    // The user_caches row lies inside the home folder, so its 777 bytes must stay out of the
    // system sum; adding them would count them twice.
    for (auto [id, bytes] : std::initializer_list<std::pair<const char*, int64_t>>{
             {"spotlight", spotlight}, {"system_assets", assets}, {"swap", swap}, {"user_caches", 777}}) {
      Row r;
      r.ID = id;
      r.Bytes = bytes;
      rows.push_back(r);
    }
    return rows;
  };
  // A negative age puts the snapshot in the future, as after a clock change.
  auto snapAt = [&](Duration age, int64_t home) {
    trends::Snapshot s;
    s.Taken = now - age;
    s.HomeBytes = home;
    s.Unmeasured = {"Stuck"};
    return std::optional<trends::Snapshot>(s);
  };
  // A row of -1 is counted as unmeasured and not added: 5000000000 + 2000000000 gives 7000000000
  // with one unmeasured. A snapshot must be younger than 24 hours; without one, home and rest are
  // both -1. Otherwise the rest is used minus home minus system: 100000 - 50000 - 1000 = 49000. In
  // the last case 50000 + 60000 exceeds 100000, so the rest stops at 0 and a note appears.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<trends::Snapshot> snap;
    int64_t home, system, systemUnmeasured, rest;
    bool note;
  } cases[] = {
      {"no snapshot", rowsOf(-1, 5'000'000'000, 2'000'000'000), std::nullopt, -1, 7'000'000'000, 1, -1, false},
      {"23 hours old", rowsOf(0, 1000, 0), snapAt(23h, 50'000), 50'000, 1000, 0, 100'000 - 51'000, false},
      {"24 hours old", rowsOf(0, 1000, 0), snapAt(24h, 50'000), -1, 1000, 0, -1, false},
      {"from the future", rowsOf(0, 1000, 0), snapAt(-1h, 50'000), 50'000, 1000, 0, 49'000, false},
      {"more than used", rowsOf(0, 60'000, 0), snapAt(1h, 50'000), 50'000, 60'000, 0, 0, true},
  };
  for (const Case& c : cases) {
    Reconciliation rc = Reconcile(c.rows, 500'000, 100'000, c.snap, now);
    EXPECT_EQ(rc.TotalBytes, 500'000) << c.name;
    EXPECT_EQ(rc.UsedBytes, 100'000) << c.name;
    EXPECT_EQ(rc.HomeBytes, c.home) << c.name;
    EXPECT_EQ(rc.SystemBytes, c.system) << c.name;
    EXPECT_EQ(rc.SystemUnmeasured, c.systemUnmeasured) << c.name;
    EXPECT_EQ(rc.RestBytes, c.rest) << c.name;
    EXPECT_EQ(!rc.Note.empty(), c.note) << c.name;
    json::Value v = ToJSON(rc);
    // Both keys come from the snapshot, so they are left out when none was usable.
    EXPECT_EQ(v.contains("home_taken"), c.home >= 0) << c.name;
    EXPECT_EQ(v.contains("home_unmeasured"), c.home >= 0) << c.name;
  }
}

}  // namespace
}  // namespace kirv::explain
