// The model driven with messages: the plan arriving, the scan screen, the
// apply through a fake apply step, and how the screen closes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "review/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::review::detail {
namespace {

using testing::command;
using testing::Driver;
using testing::item;
using testing::planOf;

// One plan with a case for each rule: two safe items of equal size to test the tie, the largest
// safe item last so that sorting shows, a selected item of unknown risk and a command. Four items
// can be applied as they arrive: 0001, 0002, 0003 and 0007. Tests count on these positions, so add
// new items at the end.
plan::Plan mixed() {
  return planOf({
      item("chrome.cache", "Library/Caches/Google/Chrome", 150'000'000, "safe", true),         // 0001
      item("zoom.cache", "Library/Caches/us.zoom.xos", 150'000'000, "safe", true),             // 0002
      item("xcode.derived-data", "Library/Developer/Xcode", 4'000'000'000, "moderate", true),  // 0003
      item("ios.simulators", "Library/Developer/CoreSimulator", 9'000'000, "risky"),           // 0004
      command("brew.cleanup", {"brew", "cleanup"}, 500'000'000),                               // 0005
      item("odd.rule", "Library/Odd", 1'000, "unknown", true),                                 // 0006
      item("logs.user", "Library/Logs", 3'000'000'000, "safe", true),                          // 0007
  });
}

// Groups and commands hold indexes into the plan's items; this turns them into IDs. The plan must
// have arrived, since m.plan is used unchecked.
std::vector<std::string> ids(const Model& m, const std::vector<size_t>& at) {
  std::vector<std::string> out;
  for (size_t i : at) out.push_back(m.plan->Items[i].ID);
  return out;
}

// A screen takes its clock and its variables from its run's host: two
// screens at once each see their own, whatever the process says.
TEST(Model, TheClockAndTheMotionAreTheHosts) {
  // The process says "dumb" while both hosts say "xterm", so a screen that asked the process would
  // see the wrong terminal.
  testkit::ScopedEnv term("TERM", "dumb");
  auto screen = [](Time now, std::string noColor) {
    auto host = std::make_shared<env::Host>(env::SystemHost());
    // The clock and the variable are captured by value because the host, and with it these
    // functions, outlives this call.
    host->Now = [now] { return now; };
    host->Getenv = [noColor](std::string_view name) -> std::string {
      if (name == "NO_COLOR") return noColor;
      return name == "TERM" ? "xterm" : "";
    };
    env::Env e = env::New("/Users/ada");
    e.Host = host;
    // The plan and why functions can stay empty because Init is not called here and no task runs.
    return std::make_unique<Model>(Context::Background(), e, config::Defaults(), PlanFunc(), WhyFunc());
  };
  const Time early = FromUnixNano(1'000'000'000), late = FromUnixNano(4'000'000'000'000'000'000);
  auto still = screen(early, "1");
  auto moving = screen(late, "");
  EXPECT_EQ(still->now(), early);
  // The hosts differ only in their clock and in NO_COLOR: set to "1" it turns motion off, empty it
  // leaves motion on.
  EXPECT_FALSE(still->motion);
  EXPECT_EQ(moving->now(), late);
  EXPECT_TRUE(moving->motion);
}

TEST(Model, ThePlanArrivesGroupedByRisk) {
  plan::Plan p = mixed();
  // Index 4 is the command 0005. Selecting it here proves that the model clears the mark on
  // arrival.
  p.Items[4].Selected = true;  // a command that arrives selected
  Driver d(p);
  d.open();
  ASSERT_EQ(d.m.scr, kScreenList);
  // Largest first, equal sizes by path.
  EXPECT_EQ(ids(d.m, d.m.groups[0].items), (std::vector<std::string>{"0007", "0001", "0002"}));
  EXPECT_EQ(ids(d.m, d.m.groups[1].items), std::vector<std::string>{"0003"});
  EXPECT_EQ(ids(d.m, d.m.groups[2].items), std::vector<std::string>{"0004"});
  EXPECT_TRUE(d.m.groups[0].open && d.m.groups[1].open);
  EXPECT_FALSE(d.m.groups[2].open) << "no risky item arrived selected";
  EXPECT_EQ(ids(d.m, d.m.commands), std::vector<std::string>{"0005"});

  // Only what a group lists can be applied: the command and the item of an
  // unknown risk are unselected and never reach the selected plan.
  EXPECT_FALSE(d.selected("0005"));
  EXPECT_FALSE(d.selected("0006"));
  plan::Plan sel = d.m.selectedPlan();
  std::vector<std::string> got;
  for (const auto& it : sel.Items) got.push_back(it.ID);
  // The list shows 0007 first, but the plan to apply keeps the order of the original plan, where
  // it comes last.
  EXPECT_EQ(got, (std::vector<std::string>{"0001", "0002", "0003", "0007"})) << "plan order";
  EXPECT_EQ(sel.Home, testing::home);
  EXPECT_EQ(sel.Kind, "clean");
  EXPECT_EQ(sel.CreatedAt, testing::fixedNow());

  // A risky item that arrives selected opens its group.
  plan::Plan q = mixed();
  q.Items[3].Selected = true;
  Driver e(q);
  e.open();
  EXPECT_TRUE(e.m.groups[2].open);
}

TEST(Model, ScanScreen) {
  Driver d(mixed());
  (void)d.m.Init();
  // Init starts two tasks: one produces the plan, the other waits for a single event from it.
  // Update has to ask for the next wait after each event, or progress would stop after the first.
  EXPECT_TRUE(d.started("scan"));
  EXPECT_TRUE(d.started("waitScan"));

  d.m.Update(ScanMsg{testing::home + "/Library/Caches/x", 1234, 5'000'000, 2});
  EXPECT_EQ(d.m.scanned.files, 1234);
  EXPECT_TRUE(d.started("waitScan")) << "the next event is waited for";
  d.m.Update(tui::SpinnerTick{});
  d.m.Update(tui::WindowSize{160, 30});
  // Only the width is capped, 160 to 100; the height is taken as it comes.
  EXPECT_EQ(d.m.width, 100) << "never wider than 100";
  EXPECT_EQ(d.m.height, 30);
  for (const std::string& l : d.m.View()) EXPECT_LE(cells(l), 100);

  // q and esc stop the scan and close without cancelling; ctrl+c cancels.
  struct Case {
    std::string key;
    bool cancelled;
  };
  // All three keys close the screen and end the scan's context, so the producer can stop. They
  // differ only in cancelled, and none of them counts as an error.
  for (const Case& c : {Case{"q", false}, Case{"esc", false}, Case{"ctrl+c", true}}) {
    Driver s(mixed());
    (void)s.m.Init();
    s.keys({c.key});
    EXPECT_TRUE(s.m.closed) << c.key;
    EXPECT_EQ(s.m.cancelled, c.cancelled) << c.key;
    EXPECT_TRUE(s.m.scanCtx.Done()) << c.key;
    EXPECT_FALSE(s.m.fatal);
  }
}

TEST(Model, CtrlCBeforeTheReceiptCancels) {
  struct Case {
    std::vector<std::string_view> before;
    Screen on;
  };
  // Help and the filter field are states of the list, so the screen is still the list for them.
  // Both take other keys for themselves, which is why ctrl+c is tried there too.
  for (const Case& c : {Case{{}, kScreenList}, Case{{"?"}, kScreenList}, Case{{"/", "a"}, kScreenList},
                        Case{{"enter"}, kScreenConfirm}}) {
    Driver d(mixed());
    d.open();
    for (std::string_view k : c.before) d.keys({k});
    ASSERT_EQ(d.m.scr, c.on);
    d.keys({"ctrl+c"});
    EXPECT_TRUE(d.m.closed);
    EXPECT_TRUE(d.m.cancelled);
    EXPECT_FALSE(d.m.run) << "nothing was applied";
  }
}

TEST(Model, ThePlanProducersErrorClosesTheScreen) {
  Driver d;
  // Replaced before Init, which starts the scan. It reports one event and then fails, so both
  // kinds of message pass through the same wait.
  d.m.planFn = [](const Context&, const walk::Progress& progress) -> Result<plan::Plan> {
    progress(walk::Event{"/Users/ada/Library", 3, 4096, 0});
    return Fail(Error::New("scan: boom"));
  };
  (void)d.m.Init();
  // Runs the producer to its end on this thread. The event and the failure are then both ready,
  // and the waits below must hand them out in that order.
  d.run("scan");
  tui::Msg first = d.run("waitScan");
  ASSERT_TRUE(first.Is<ScanMsg>()) << "progress arrives before the plan";
  d.m.Update(first);
  d.m.Update(d.run("waitScan"));
  ASSERT_TRUE(d.m.fatal);
  EXPECT_EQ(d.m.fatal->Message(), "scan: boom");
  EXPECT_TRUE(d.m.closed);
  // A failed scan closes the screen by itself; cancelled stays false because the user did not ask
  // for it.
  EXPECT_FALSE(d.m.cancelled);
}

TEST(Model, OffTheirScreenTicksAndEventsAreDropped) {
  Driver d(mixed());
  d.open();
  d.m.Update(ScanMsg{"/late", 9, 9, 0});
  EXPECT_EQ(d.m.scanned.path, "") << "the list is shown";
  d.m.Update(ProgressMsg{3});
  EXPECT_EQ(d.m.done, 0);
  // A dropped message must not start another wait either, since nothing would be left to answer it
  // on this screen.
  EXPECT_TRUE(d.pending.empty()) << "nothing is waited for any more";
}

// One page is the body window: the height minus title, rule and the five
// foot lines, minus the intro from 22 lines on.
TEST(Model, PagesFollowTheHeight) {
  std::vector<plan::Item> many;
  for (int i = 0; i < 40; i++) many.push_back(item("r" + std::to_string(i), "f" + std::to_string(i), 1000 + i, "safe"));
  struct Case {
    int height, page;
    bool intro;
  };
  // Title, rule and foot take 7 lines and the intro 3: 24 - 7 - 3 = 14 and 22 - 7 - 3 = 12. At 21
  // the intro goes, so the page grows again to 14. At 8 a single line is left.
  for (Case c : {Case{24, 14, true}, Case{22, 12, true}, Case{21, 14, false}, Case{8, 1, false}}) {
    Driver d(planOf(many));
    d.open().size(80, c.height);
    // Folded, the group has too few rows to page through. Opened, it gives 41 rows with the
    // header.
    d.to([](const Row& r) { return r.kind == kRowMore; }).keys({"enter"});
    ASSERT_TRUE(d.m.groups[0].showAll);
    EXPECT_EQ(d.m.bodyHeight(), c.page) << c.height;
    d.keys({"g", "pgdown"});
    EXPECT_EQ(d.m.cursor, c.page) << c.height;
    // Down to twice the page and back. At most that is row 28 of 41, so the end of the list never
    // shortens the step and pgup returns to the same row.
    d.keys({"pgdown", "pgup"});
    EXPECT_EQ(d.m.cursor, c.page) << c.height;
    // The first pgup reaches the top and the second must stay there instead of going negative.
    d.keys({"pgup", "pgup"});
    EXPECT_EQ(d.m.cursor, 0) << c.height;
    std::vector<std::string> v = d.m.View();
    EXPECT_EQ(static_cast<int>(v.size()), c.height) << "the list fills the screen exactly";
    EXPECT_EQ(v[2] == "  Review what Kirv found. Nothing has moved.", c.intro) << c.height;
  }
}

TEST(Model, TheCursorRowIsAlwaysInTheWindow) {
  std::vector<plan::Item> many;
  for (int i = 0; i < 30; i++) many.push_back(item("r" + std::to_string(i), "f" + std::to_string(i), 1000 - i, "safe"));
  Driver d(planOf(many));
  d.open().size(80, 24);
  d.to([](const Row& r) { return r.kind == kRowMore; }).keys({"enter", "G"});
  // 31 rows need 30 steps from the last to the first; the other five press k on the top row, where
  // nothing may move.
  for (int step = 0; step < 35; step++) {
    Layout l = d.m.body(d.m.rows());
    EXPECT_GE(l.start, d.m.offset);
    // A row can be taller than the window when it shows details. Then only its first bodyHeight
    // lines have to be visible, hence the min.
    EXPECT_LE(std::min(l.end, l.start + d.m.bodyHeight()), d.m.offset + d.m.bodyHeight());
    d.keys({"k"});
  }
  EXPECT_EQ(d.m.offset, 0);
}

// A fake apply step: records what it was given, reports progress and moves
// everything.
struct FakeApply {
  std::vector<plan::Plan> plans;
  std::vector<engine::Options> opts;

  ApplyFunc fn() {
    return [this](const Context&, const env::Env&, const plan::Plan& p, const engine::Options& o) {
      plans.push_back(p);
      opts.push_back(o);
      engine::ApplyResult r;
      r.RunID = "20260302-100000-abcd";
      int n = 0;
      for (const plan::Item& it : p.Items) {
        // Moved holds pointers into the plan passed in, not into the copy kept in plans. That plan
        // has to live as long as the result is read.
        r.Moved.push_back(&it);
        r.Bytes += it.Bytes;
        // Counts from 1 up to the number of items, so the last report equals the total.
        o.Progress(++n, static_cast<int>(p.Items.size()), it);
      }
      return engine::Applied{r, std::nullopt};
    };
  }
};

TEST(Model, ApplyRunsTheSelectedItemsAndEndsOnTheReceipt) {
  FakeApply fake;
  Driver d(mixed());
  d.m.applyFn = fake.fn();
  d.open().keys({"enter"});
  ASSERT_EQ(d.m.scr, kScreenConfirm);
  d.keys({"y"});
  ASSERT_EQ(d.m.scr, kScreenApplying);
  ASSERT_TRUE(d.m.run);
  EXPECT_EQ(d.m.run->start, testing::fixedNow());
  // Of the seven entries, the risky item arrived unselected, and the command and the item of
  // unknown risk lost their marks.
  EXPECT_EQ(d.m.todo->Items.size(), 4u);
  EXPECT_TRUE(d.started("waitApply"));

  // The fake returns only after reporting everything, so the progress is already there when the
  // first waitApply runs below.
  d.run("apply");
  ASSERT_EQ(fake.plans.size(), 1u);
  EXPECT_EQ(fake.plans[0].Items.size(), 4u);
  const engine::Options& o = fake.opts[0];
  EXPECT_FALSE(o.Permanent);
  EXPECT_FALSE(o.RunCommands) << "the review never runs commands";
  EXPECT_FALSE(o.SkipExpire);
  EXPECT_EQ(o.MaxAge, d.m.cfg.MaxAge);
  EXPECT_EQ(o.MaxBytes, d.m.cfg.MaxBytes);

  // Progress first, then the end; the count never goes back.
  tui::Msg m = d.run("waitApply");
  ASSERT_TRUE(m.Is<ProgressMsg>());
  d.m.Update(ProgressMsg{3});
  EXPECT_EQ(d.m.done, 3);
  // A late, lower count must not win: after 3 the message with 1 leaves done at 3.
  d.m.Update(ProgressMsg{1});
  EXPECT_EQ(d.m.done, 3) << "progress never goes back";
  std::string v = d.view();
  EXPECT_NE(v.find("3 / 4 items"), std::string::npos) << v;
  while (!(m = d.run("waitApply")).Is<ApplyMsg>()) d.m.Update(m);
  // The loop above feeds progress until the end message comes; only this one moves the screen on
  // to the receipt.
  d.m.Update(m);
  EXPECT_EQ(d.m.scr, kScreenReceipt);
  EXPECT_EQ(d.m.done, 4);
  EXPECT_TRUE(d.m.run->ctx.Done()) << "the apply's context is released";
  EXPECT_FALSE(d.m.deleted());

  // ctrl+c on the receipt closes without cancelling.
  d.keys({"ctrl+c"});
  EXPECT_TRUE(d.m.closed);
  EXPECT_FALSE(d.m.cancelled);
}

// The commands of the receipt are typed again by people: at any width each
// one is there whole, every character in order, broken only between lines.
TEST(Model, TheReceiptNeverCutsACommand) {
  Driver d(mixed());
  d.m.applyFn = [](const Context&, const env::Env&, const plan::Plan& p, const engine::Options&) {
    engine::ApplyResult r;
    r.RunID = "20260302-100000-7f3a";
    r.Moved.push_back(&p.Items[0]);
    return engine::Applied{r, std::nullopt};
  };
  d.open().keys({"enter", "y"});
  d.run("apply");
  // The result is already stored in the run when the apply task returns, so the end message can be
  // sent by hand, without going through the waits.
  d.m.Update(ApplyMsg{});
  ASSERT_EQ(d.m.scr, kScreenReceipt);
  // The narrowest widths are smaller than the run ID, which has 20 characters, so there the ID
  // itself must be broken and not only the command around it.
  for (int width : {12, 20, 26, 30, 40, 44, 60, 100}) {
    SCOPED_TRACE(width);
    // 200 lines are enough to keep the height from hiding part of the receipt.
    d.size(width, 200);
    std::string unbroken;
    // Joins all lines without their spaces, so that wraps and indents vanish and a command is
    // found only if each character is there in order. The texts searched for below are written
    // without spaces for the same reason.
    for (const std::string& l : d.m.View()) {
      EXPECT_LE(cells(l), width) << l;
      for (char c : l)
        if (c != ' ') unbroken += c;
    }
    for (std::string cmd :
         {"kirvundo20260302-100000-7f3a", "kirvquarantinelist", "kirvquarantineempty20260302-100000-7f3a"})
      EXPECT_NE(unbroken.find(cmd), std::string::npos) << cmd << "\n" << d.view();
  }
}

// Counts on the receipt agree with their words: one item is, two are.
TEST(Model, TheReceiptsWordsAgreeWithTheirCounts) {
  struct Case {
    size_t selected, moved;
    std::string headline, note;
  };
  // The noun follows the total and the verb follows the completed count: "1 of 3 items", but "1
  // item completed is". moved must not exceed selected, because the fake takes that many items
  // from the plan.
  const Case cases[] = {
      {3, 1, "Moved 1 of 3 items / ", "The 1 item completed is in quarantine."},
      {3, 2, "Moved 2 of 3 items / ", "The 2 items completed are in quarantine."},
      {1, 1, "Moved 1 of 1 item / ", "The 1 item completed is in quarantine."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    std::vector<plan::Item> items;
    for (size_t i = 0; i < c.selected; i++)
      items.push_back(item("cache.n" + std::to_string(i), "Library/Caches/n" + std::to_string(i), 1000, "safe", true));
    Driver d(planOf(items));
    d.m.applyFn = [n = c.moved](const Context&, const env::Env&, const plan::Plan& p, const engine::Options&) {
      engine::ApplyResult r;
      r.RunID = "20260302-100000-7f3a";
      for (size_t i = 0; i < n; i++) r.Moved.push_back(&p.Items[i]);
      // The result comes together with the cancel error, and the error alone makes the headline
      // STOPPED, even when 1 of 1 item was moved.
      return engine::Applied{r, Error(ErrCanceled)};
    };
    // Wide enough that the headline and the note each stay on one line, as the searches below
    // expect.
    d.open().size(100, 40).keys({"enter", "y"});
    d.run("apply");
    d.m.Update(ApplyMsg{});
    std::string v = d.view();
    EXPECT_NE(v.find("STOPPED  " + c.headline), std::string::npos) << v;
    EXPECT_NE(v.find("  " + c.note + "\n"), std::string::npos) << v;
  }
}

TEST(Model, CtrlCTwiceWhileApplying) {
  Driver d(mixed());
  // Written on the thread of the apply and read on this one.
  std::atomic<bool> stoppedInside{false};
  d.m.applyFn = [&](const Context& ctx, const env::Env&, const plan::Plan& p, const engine::Options& o) {
    engine::ApplyResult r;
    r.RunID = "run";
    r.Moved.push_back(&p.Items[0]);
    r.Bytes = p.Items[0].Bytes;
    o.Progress(1, static_cast<int>(p.Items.size()), p.Items[0]);
    ctx.Wait();  // the second item is being moved until ctrl+c
    stoppedInside = true;
    return engine::Applied{r, *ctx.Err()};
  };
  d.open().keys({"enter", "y"});
  // This apply blocks until it is cancelled, so running it on this thread would never return. take
  // hands over the task, and the test keeps this thread to press keys.
  std::thread task([fn = d.take("apply"), loop = d.loop] { fn(loop); });

  d.keys({"ctrl+c"});
  EXPECT_TRUE(d.m.stopping);
  // cancelled is set at the first press, while closing waits for the apply to report what it has
  // moved.
  EXPECT_TRUE(d.m.cancelled);
  EXPECT_FALSE(d.m.closed) << "the screen stays until the apply ends";
  EXPECT_NE(d.view().find("Stopping after the current item."), std::string::npos);
  EXPECT_EQ(d.view().find("ctrl-c stop"), std::string::npos);
  d.keys({"ctrl+c", "q", "esc"});
  EXPECT_FALSE(d.m.closed) << "later presses and other keys do nothing";
  EXPECT_EQ(d.m.scr, kScreenApplying);
  // Returns only because ctrl+c ended the context the apply waits on. If the press did not reach
  // it, the test would hang here.
  task.join();
  EXPECT_TRUE(stoppedInside);

  tui::Msg m;
  while (!(m = d.run("waitApply")).Is<ApplyMsg>()) d.m.Update(m);
  d.m.Update(m);
  EXPECT_EQ(d.m.scr, kScreenReceipt);
  // The one moved item is 0001 with 150'000'000 bytes, shown in decimal units. The total stays at
  // the 4 selected items.
  EXPECT_NE(d.view().find("STOPPED  Moved 1 of 4 items / 150.0 MB to quarantine."), std::string::npos) << d.view();
}

TEST(Model, TheLoopEndingStopsTheApply) {
  Driver d(mixed());
  d.m.applyFn = [](const Context& ctx, const env::Env&, const plan::Plan&,
                   const engine::Options&) -> Result<engine::Applied> {
    ctx.Wait();
    return Fail(*ctx.Err());
  };
  d.open().keys({"enter", "y"});
  std::thread task([fn = d.take("apply"), loop = d.loop] { fn(loop); });
  // No key is pressed: the apply's context must end together with the loop's, or the join below
  // would wait forever.
  d.loop.Cancel();  // the terminal went away
  task.join();
  // The end is recorded in the run by the task itself, without any Update, so it holds even when
  // the loop no longer handles messages.
  EXPECT_TRUE(d.m.run->done.Closed());
  EXPECT_TRUE(d.m.run->err && d.m.run->err->Is(ErrCanceled));
}

TEST(Model, DeleteForGoodOnlyWhenChosenLast) {
  struct Case {
    std::vector<std::string_view> keys;
    bool permanent;
  };
  // Leaving the confirm screen by n or esc forgets the choice, so it must be made again. Pressing
  // D twice still means delete: the key sets the choice and does not toggle it.
  for (const Case& c : {Case{{"enter", "d", "y"}, true}, Case{{"enter", "d", "n", "enter", "y"}, false},
                        Case{{"enter", "D", "D", "y"}, true}, Case{{"enter", "d", "esc", "enter", "y"}, false}}) {
    FakeApply fake;
    Driver d(mixed());
    d.m.applyFn = fake.fn();
    d.open();
    for (std::string_view k : c.keys) d.keys({k});
    d.run("apply");
    ASSERT_EQ(fake.opts.size(), 1u);
    EXPECT_EQ(fake.opts[0].Permanent, c.permanent);
    tui::Msg m;
    while (!(m = d.run("waitApply")).Is<ApplyMsg>()) d.m.Update(m);
    d.m.Update(m);
    EXPECT_EQ(d.m.deleted(), c.permanent) << "everything moved";
  }
}

TEST(Model, DeletedNeedsAMoveAndNoFailureNorError) {
  struct Case {
    bool permanent, moved, failed, err;
    bool deleted;
  };
  // Starts from the one combination that counts as deleted and then breaks one condition at a
  // time: not permanent, nothing moved, one failure, an error.
  for (Case c : {Case{true, true, false, false, true}, Case{false, true, false, false, false},
                 Case{true, false, false, false, false}, Case{true, true, true, false, false},
                 Case{true, true, false, true, false}}) {
    Driver d(mixed());
    d.open();
    d.m.permanent = c.permanent;
    // The run is built by hand to reach combinations the screens would not easily give. The result
    // must be set before its lists are filled.
    d.m.run = std::make_shared<ApplyRun>();
    d.m.run->result = engine::ApplyResult{};
    if (c.moved) d.m.run->result->Moved.push_back(&d.m.plan->Items[0]);
    if (c.failed) d.m.run->result->Failed.push_back({&d.m.plan->Items[1], Error::New("boom")});
    if (c.err) d.m.run->err = Error::New("quarantine could not be emptied");
    EXPECT_EQ(d.m.deleted(), c.deleted);
  }
}

// A paste is text, never a key: it cannot confirm, quit or select.
TEST(Model, APasteNeverActsAsAKey) {
  Driver d(mixed());
  d.open();
  d.m.Update(tui::Paste{"q"});
  d.m.Update(tui::Paste{" "});
  EXPECT_FALSE(d.m.closed);
  EXPECT_FALSE(d.selected("0004"));
  d.keys({"enter"});
  // The typed enter still works after the pastes, and the confirm screen then ignores a pasted y
  // and d.
  ASSERT_EQ(d.m.scr, kScreenConfirm);
  d.m.Update(tui::Paste{"y"});
  d.m.Update(tui::Paste{"d"});
  EXPECT_EQ(d.m.scr, kScreenConfirm);
  EXPECT_FALSE(d.m.permanent);
  EXPECT_FALSE(d.m.run);
  EXPECT_FALSE(d.started("apply"));

  // In the filter field it is typed text, made safe.
  d.keys({"n", "/"});
  d.m.Update(tui::Paste{"ZO\x1b[2Jom"});
  // Only the escape byte is replaced, by a question mark. The rest of the sequence is printable
  // and stays as plain text.
  EXPECT_EQ(d.m.filter, "ZO?[2Jom");
  d.m.Update(tui::Paste{""});
  // The empty paste added nothing, so the filter still has 8 characters, and six backspaces take
  // "?[2Jom" and leave "ZO".
  d.keys({"backspace", "backspace", "backspace", "backspace", "backspace", "backspace"});
  EXPECT_EQ(d.m.filter, "ZO");
  d.keys({"enter"});
  EXPECT_EQ(d.m.rows().size(), 2u) << "the zoom item and its group";
  d.m.Update(tui::Paste{"x"});
  EXPECT_EQ(d.m.filter, "ZO") << "only while the filter is typed";
}

TEST(Model, OutsideTextIsCleanedOnEveryScreen) {
  plan::Item bad = item("evil\x1b]0;x\arule", "Library/Caches/\x1b[2Jname\xff", 5'000'000, "safe", true);
  // The text is split in two because a hex escape takes all the hex digits that follow: in one
  // literal, "31" would become part of the escape.
  bad.Explain =
      "explains\x9b"
      "31m";
  plan::Item cmd = command("brew\x1b", {"brew", "clean\x1b[H"}, 0);
  plan::Plan p = planOf({bad, cmd}, {{"/Users/ada/skip\x1b[1m", "x", plan::kInUse, "open in \x1b[5mApp"},
                                     {"/Users/ada/other", "x", plan::SkipReason::Parse("odd\x07reason"), "why\x1b"}});
  Driver d(p);
  // Fills every part of the receipt that shows outside text: the run ID, a skipped path with its
  // detail, a failure and the final error.
  d.m.applyFn = [](const Context&, const env::Env&, const plan::Plan& pl, const engine::Options&) {
    engine::ApplyResult r;
    r.RunID = "run\x1b";
    r.Moved.push_back(&pl.Items[0]);
    r.Skipped.push_back({pl.Items[0].Path, "x", plan::kInUse, "open in \x1b[5mApp"});
    r.Failed.push_back({&pl.Items[0], Error::New("rename \x1b[2J: denied")});
    return engine::Applied{r, Error::New("empty \x1b[1m failed")};
  };
  d.open().size(100, 60);
  // Searches for single bytes: ESC, BEL, 0x9b, which is the one-byte form of ESC [, and 0xff,
  // which is never valid UTF-8. A new symbol in the view whose UTF-8 encoding contains 0x9b would
  // fail here as well.
  auto noEscape = [&](const std::string& where) {
    std::string v = d.view();
    EXPECT_EQ(v.find('\x1b'), std::string::npos) << where << "\n" << v;
    EXPECT_EQ(v.find('\x07'), std::string::npos) << where;
    EXPECT_EQ(v.find('\x9b'), std::string::npos) << where;
    EXPECT_EQ(v.find('\xff'), std::string::npos) << where;
  };
  // Five rows are listed: the header, the item, two skipped paths and the command. Six rounds walk
  // past them all, and l opens what each one can show.
  for (int i = 0; i < 6; i++) {
    noEscape("row " + std::to_string(i));
    d.keys({"l", "j"});
  }
  d.keys({"/"});
  // The key's text is an escape byte although its name is "x", so typed text must be cleaned like
  // a paste.
  d.m.Update(tui::Key{"x", "\x1b"});
  noEscape("filter");
  d.keys({"esc", "g", "enter"});
  noEscape("confirm");
  d.keys({"y"});
  noEscape("applying");
  d.run("apply");
  d.m.Update(ApplyMsg{});
  noEscape("receipt");
}

}  // namespace
}  // namespace kirv::review::detail
