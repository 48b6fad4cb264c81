// Every view of the review compared with the expected screens under
// tests/golden/review/, each file holding one view at several sizes.
//
// After an intended change of these screens, rewrite the files and review
// the diff before committing:
//   KIRV_UPDATE_GOLDEN=1 ./build/tests/review/kirv_review_test --gtest_filter='Golden*'
#include <stdlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "review/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::review::detail {
namespace {

using testing::command;
using testing::Driver;
using testing::home;
using testing::item;
using testing::planOf;

// Each test builds one string and passes it here once, under a name of its own: two tests sharing
// a name would overwrite each other's file in an update run and then fail against it.
void expectGolden(const std::string& name, const std::string& got) {
  std::string file = std::string(KIRV_SOURCE_DIR) + "/tests/golden/review/" + name + ".txt";
  const char* update = std::getenv("KIRV_UPDATE_GOLDEN");
  // A variable that is set but empty counts as unset. In an update run nothing is compared, so a
  // test passes here whatever the screen looks like; only the diff of the written file shows a
  // mistake.
  if (update && *update) {
    testkit::WriteFile(file, got, 0644);
    return;
  }
  std::string want = testkit::ReadFile(file);
  EXPECT_EQ(got, want) << "golden file " << file << " differs; see the top of " << __FILE__;
}

// Columns and rows, handed to the model as a tui::WindowSize.
struct Size {
  int width, height;
};

// The view at each size, one section per size.
std::string sections(Driver& d, std::initializer_list<Size> sizes) {
  std::string out;
  for (Size s : sizes) {
    // The same model is resized, not a new one, so cursor and pinned details carry over from size
    // to size. The driver also keeps the last size afterwards: keys pressed after sections() act
    // on a screen of that size.
    d.size(s.width, s.height);
    // The heading gives the size only. Where a test takes 80x24 several times, as ListFilter does,
    // the order of the sections tells the states apart, so reordering steps changes the file.
    out += fmt::format("--- {}x{} ---\n", s.width, s.height) + d.view();
  }
  return out;
}

// The shared plan of most list tests. Order matters: planOf numbers items by position, so the
// third, zoom.cache, becomes 0003, the ID one of the skips below names. Inserting an item earlier
// shifts that, the indexes 0 and 10 used below, and every golden file built from this plan. Odd
// cases are included on purpose of coverage: an item without a source, a path in wide characters,
// a command argument with a space, and a command of 0 bytes.
plan::Plan found() {
  std::vector<plan::Item> items = {
      item("chrome.cache", "Library/Caches/Google/Chrome/Default/Cache", 150'000'000, "safe", true),
      item("chrome.cache", "Library/Caches/Google/Chrome/Profile 1/Cache", 2'400'000, "safe", true),
      item("zoom.cache", "Library/Caches/us.zoom.xos", 57'300, "safe", true),
      item("slack.cache", "Library/Application Support/Slack/Cache", 9'000'000, "safe"),
      item("logs.user", "Library/Logs", 3'000'000, "safe", true),
      item("npm.cache", "Library/Caches/npm/_cacache", 640'000'000, "safe", true),
      item("spotify.cache", "Library/Caches/com.spotify.client/Data", 1'100'000'000, "safe"),
      item("", "Library/Caches/日本語のアプリ", 12'000, "safe"),
      item("xcode.derived-data", "Library/Developer/Xcode/DerivedData", 4'200'000'000, "moderate", true),
      item("downloads.old", "Downloads/old-installer.dmg", 800'000'000, "moderate"),
      item("ios.simulators", "Library/Developer/CoreSimulator/Devices", 12'000'000'000, "risky"),
      item("mail.downloads", "Library/Containers/com.apple.mail/Data/Library/Mail Downloads", 90'000'000, "risky"),
      command("brew.cleanup", {"brew", "cleanup", "--prune=all"}, 1'500'000'000),
      command("npm.cache-verify", {"npm", "cache", "verify", "my folder"}, 0),
  };
  // Replaces the general text from item() with one too long for a single line even at 100 columns.
  // It also contains the home path, as the general text does. The edits to items have to come
  // before planOf, which takes its own copy.
  items[0].Explain =
      "Chrome's page, script and graphics caches. Safe to remove; pages load a little slower the first time. "
      "Bookmarks live in " +
      home + "/Library/Application Support and are not touched.";
  items[10].Explain = "Simulated devices with the apps and data you put on them.";
  items[10].Regenerates = false;
  std::vector<plan::Skip> skips = {
      {home + "/Library/Mail", "mail.cache", plan::kProtected, "protected:mail"},
      {home + "/Library/Caches/keep", "zoom.cache", plan::kWhitelisted, "whitelisted:~/Library/Caches/keep"},
      {home + "/Library/Caches/app", "app.cache", plan::kInUse, "open in App (pid 42)"},
      {home + "/Library/Caches/us.zoom.xos/x", "zoom.cache", plan::kDuplicate, "covered by item 0003"},
      {home + "/Library/Safari/LocalStorage", "safari.cache", plan::kProtected, "protected:safari"},
      {home + "/Library/Caches/gone", "x.cache", plan::kGone, ""},
      {home + "/Library/Caches/locked", "x.cache", plan::kUnreadable, "permission denied"},
      {home + "/Library/Caches/fresh", "x.cache", plan::SkipReason::Parse("too_new"), "used 2 hours ago"},
  };
  return planOf(items, skips);
}

bool kind(const Row& r, RowKind k) { return r.kind == k; }

// Does not use open(), which would deliver the plan and leave this screen. The scan commands that
// Init starts stay collected and unrun, so the one progress message below is all the model hears.
TEST(Golden, Scan) {
  Driver d(found());
  (void)d.m.Init();
  // With the home folder in front this path is 90 characters long: wider than the 40 and 80 column
  // screens, narrower than the 100 column one.
  d.m.Update(ScanMsg{home + "/Library/Developer/CoreSimulator/Devices/3F2C9A6E-1B2D-4E5F-8A9B/data/Containers",
                     1'234'567, 3'210'000'000, 4});
  expectGolden("scan", sections(d, {{40, 24}, {80, 24}, {100, 24}}));
}

TEST(Golden, List) {
  Driver d(found());
  d.open();
  expectGolden("list", sections(d, {{40, 24}, {80, 24}, {100, 30}, {80, 16}}));
}

TEST(Golden, ListItemDetailsAndArmedRisky) {
  Driver d(found());
  d.open().keys({"j"});
  std::string out = sections(d, {{80, 24}, {40, 24}});
  // Space is pressed once here and twice in Confirm: this view holds the state in between, the
  // armed one of the test's name.
  d.to([](const Row& r) { return r.kind == kRowGroup && r.group == 2; }).keys({"l", "j", " "});
  out += sections(d, {{80, 24}, {100, 30}});
  expectGolden("list-item", out);
}

TEST(Golden, ListMoreRowsAndScrolling) {
  Driver d(found());
  d.open();
  std::string out = sections(d.to([](const Row& r) { return kind(r, kRowMore); }), {{80, 24}});
  // Each key acts on the row the previous one left the cursor on, so the sequence only works as a
  // whole.
  d.keys({"enter", "k", "l", "k", "k"});  // all safe items, one with its details pinned
  out += sections(d, {{80, 24}});
  d.keys({"G"});
  out += sections(d, {{80, 24}, {100, 22}});
  expectGolden("list-more", out);
}

TEST(Golden, ListSkips) {
  Driver d(found());
  d.open();
  d.to([](const Row& r) { return kind(r, kRowSkip); });
  std::string out = sections(d, {{80, 24}, {40, 24}, {56, 24}, {100, 30}});
  // to() searches just the rows the model has at that moment and records a failure when none fits.
  // The row for the remaining skips is therefore opened first; with eight skips in found(), index
  // 7 is the last.
  d.to([](const Row& r) { return kind(r, kRowSkipMore); }).keys({"enter"});
  d.to([](const Row& r) { return r.kind == kRowSkip && r.index == 7; });
  out += sections(d, {{80, 24}, {100, 40}});
  expectGolden("list-skips", out);
}

TEST(Golden, ListCommands) {
  Driver d(found());
  d.open().keys({"G"});
  expectGolden("list-commands", sections(d, {{80, 24}, {40, 24}, {100, 40}}));
}

TEST(Golden, ListFilter) {
  Driver d(found());
  // The first section is taken with "chr" typed and the entry still open, the next ones after
  // "chrome" and enter.
  d.open().keys({"/", "c", "h", "r"});
  std::string out = sections(d, {{80, 24}});
  d.keys({"o", "m", "e", "enter"});
  out += sections(d, {{80, 24}, {40, 24}});
  // No source or path in found() contains "zz", so this is the view of a filter without matches.
  d.keys({"/", "z", "z", "enter"});
  out += sections(d, {{80, 24}});
  expectGolden("list-filter", out);
}

TEST(Golden, ListNothingFound) {
  Driver d(planOf({}));
  d.open();
  expectGolden("list-empty", sections(d, {{80, 24}}));
}

TEST(Golden, Keys) {
  Driver d(found());
  d.open().keys({"?"});
  expectGolden("keys", sections(d, {{40, 24}, {80, 24}, {100, 24}}));
}

TEST(Golden, Confirm) {
  Driver d(found());
  d.open().to([](const Row& r) { return r.kind == kRowGroup && r.group == 2; }).keys({"l", "j", " ", " ", "enter"});
  // Stops the test if the keys led elsewhere; otherwise an update run would store some other
  // screen as the confirm golden.
  ASSERT_EQ(d.m.scr, kScreenConfirm);
  std::string out = sections(d, {{40, 24}, {80, 24}, {100, 24}, {46, 24}});
  // The same sizes as before, so each section of the first half has its counterpart after d.
  d.keys({"d"});
  out += sections(d, {{40, 24}, {80, 24}, {100, 24}, {46, 24}});
  expectGolden("confirm", out);
}

// Ten selected items, four of them done.
TEST(Golden, Applying) {
  std::vector<plan::Item> items;
  for (int i = 0; i < 10; i++)
    items.push_back(item("cache.n" + std::to_string(i),
                         "Library/Caches/com.example.application-number-" + std::to_string(i) + "/Cache.db",
                         100'000'000, "safe", true));
  Driver d(planOf(items));
  // The apply command is collected but never run, so nothing is applied and the model stays on
  // this screen while progress is fed by hand.
  d.open().keys({"enter", "y"});
  d.m.Update(ProgressMsg{4});
  std::string out = sections(d, {{40, 24}, {80, 24}, {100, 24}});
  d.keys({"ctrl+c"});
  out += sections(d, {{80, 24}});
  // Progress still arrives after ctrl+c: the count goes from 4 to 10 of 10 with the stop already
  // requested.
  d.m.Update(ProgressMsg{10});
  out += sections(d, {{80, 24}});
  // Set directly, since the confirm screen, where d is pressed in other tests, has already been
  // passed.
  d.m.permanent = true;
  out += sections(d, {{80, 24}});
  expectGolden("applying", out);
}

// Five items of 1.2 GB together; the first two in plan order hold 450 MB.
plan::Plan five() {
  // All five are selected, so the outcome functions below can index Items[3] and Items[4] of the
  // plan they receive.
  return planOf({
      item("chrome.cache", "Library/Caches/Google/Chrome", 300'000'000, "safe", true),
      item("npm.cache", "Library/Caches/npm", 150'000'000, "safe", true),
      item("spotify.cache", "Library/Caches/com.spotify.client", 400'000'000, "safe", true),
      item("xcode.derived-data", "Library/Developer/Xcode/DerivedData", 250'000'000, "moderate", true),
      item("logs.user", "Library/Logs", 100'000'000, "safe", true),
  });
}

using Outcome = std::function<Result<engine::Applied>(const plan::Plan&)>;

// The receipt after an apply that returned what the function makes of the
// selected plan.
std::string receipt(const Outcome& outcome, std::vector<std::string_view> keys, std::initializer_list<Size> sizes,
                    plan::Plan p = five()) {
  Driver d(std::move(p));
  // Takes the place of the engine's apply, so no file is touched. It has to be set before the
  // apply command runs; the function is captured by copy because the model keeps the lambda.
  d.m.applyFn = [outcome](const Context&, const env::Env&, const plan::Plan& sel, const engine::Options&) {
    return outcome(sel);
  };
  d.open();
  for (std::string_view k : keys) d.keys({k});
  // The y among the keys must have started this command, or take() reports a failure. The returned
  // message is dropped and an empty ApplyMsg delivered instead, so the outcome does not travel in
  // the message.
  d.run("apply");
  d.m.Update(ApplyMsg{});
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(d.m.scr, kScreenReceipt);
  return sections(d, sizes);
}

// Pretends the first n items were moved, capped at the plan's size. With five() and n = 2, Bytes
// is 300'000'000 + 150'000'000 = 450'000'000. Moved holds pointers into p.Items, so the result
// must not outlive the plan passed in, and a temporary copy must not be passed.
engine::ApplyResult moved(const plan::Plan& p, size_t n) {
  engine::ApplyResult r;
  r.RunID = "20260302-100000-7f3a";
  for (size_t i = 0; i < n && i < p.Items.size(); i++) {
    r.Moved.push_back(&p.Items[i]);
    r.Bytes += p.Items[i].Bytes;
  }
  return r;
}

TEST(Golden, ReceiptMoved) {
  std::string out = receipt(
      [](const plan::Plan& p) {
        return engine::Applied{moved(p, 5), std::nullopt};
      },
      {"enter", "y"}, {{40, 40}, {80, 24}, {100, 24}});
  out += receipt(
      [](const plan::Plan& p) {
        engine::ApplyResult r = moved(p, 5);
        r.Freed = 3'400'000'000;
        return engine::Applied{r, std::nullopt};
      },
      {"enter", "y"}, {{80, 30}});
  expectGolden("receipt-moved", out);
}

TEST(Golden, ReceiptDeleted) {
  std::string out = receipt(
      [](const plan::Plan& p) {
        engine::ApplyResult r = moved(p, 5);
        // In a deletion Freed includes the items themselves: 1.2 GB + 3.4 GB = 4.6 GB. In
        // ReceiptMoved it is the 3.4 GB alone, apart from the 1.2 GB moved.
        r.Freed = r.Bytes + 3'400'000'000;
        return engine::Applied{r, std::nullopt};
      },
      {"enter", "d", "y"}, {{80, 24}, {40, 24}});
  expectGolden("receipt-deleted", out);
}

TEST(Golden, ReceiptStopped) {
  std::string out = receipt(
      [](const plan::Plan& p) {
        // A stopped run still returns a result next to its error, here two of five items and 450
        // MB; the second case stops before anything moved.
        return engine::Applied{moved(p, 2), Error(ErrCanceled)};
      },
      {"enter", "y"}, {{80, 24}, {40, 30}});
  out += receipt(
      [](const plan::Plan& p) {
        return engine::Applied{moved(p, 0), Error(ErrCanceled)};
      },
      {"enter", "y"}, {{80, 24}});
  expectGolden("receipt-stopped", out);
}

TEST(Golden, ReceiptReview) {
  std::string out = receipt(
      [](const plan::Plan& p) {
        // Three moved and two skipped account for all five items; the next case has four moved and
        // one failed.
        engine::ApplyResult r = moved(p, 3);
        r.Skipped.push_back({p.Items[3].Path, p.Items[3].Source, plan::kGone, "lstat: no such file or directory"});
        r.Skipped.push_back({p.Items[4].Path, p.Items[4].Source, plan::kInUse, "open in Xcode (pid 812)"});
        return engine::Applied{r, std::nullopt};
      },
      {"enter", "y"}, {{80, 30}, {40, 40}});
  out += receipt(
      [](const plan::Plan& p) {
        engine::ApplyResult r = moved(p, 4);
        r.Failed.push_back({&p.Items[4], Error::New("rename " + p.Items[4].Path + ": operation not permitted")});
        return engine::Applied{r, std::nullopt};
      },
      {"enter", "d", "y"}, {{80, 30}});
  out += receipt(
      [](const plan::Plan& p) {
        // An error other than ErrCanceled, with a run ID but nothing moved.
        return engine::Applied{moved(p, 0),
                               Error::New("expire quarantine: read journal: unexpected end of JSON input")};
      },
      {"enter", "y"}, {{80, 24}});
  expectGolden("receipt-review", out);
}

TEST(Golden, ReceiptFailed) {
  std::string out = receipt(
      [](const plan::Plan&) -> Result<engine::Applied> {
        // Fails the call itself, so the model gets an error and no ApplyResult, unlike the stopped
        // runs above.
        return Fail(Error::New("Another kirv is working on this Mac right now. Try again when it finishes."));
      },
      {"enter", "y"}, {{80, 24}, {40, 24}});
  expectGolden("receipt-failed", out);
}

// 33 lines on a screen 24 high: 21 of them, the count of the rest, an empty
// line and the quit hint.
TEST(Golden, ReceiptLong) {
  std::vector<plan::Item> items;
  for (int i = 0; i < 12; i++)
    items.push_back(
        item("cache.n" + std::to_string(i), "Library/Caches/app" + std::to_string(i), 1'000'000, "safe", true));
  std::string out = receipt(
      [](const plan::Plan& p) {
        engine::ApplyResult r = moved(p, 4);
        // Four moved and eight skipped make up the twelve items; the bound 12 has to match the
        // loop that builds them.
        for (size_t i = 4; i < 12; i++) r.Skipped.push_back({p.Items[i].Path, p.Items[i].Source, plan::kChanged, ""});
        return engine::Applied{r, std::nullopt};
      },
      {"enter", "y"}, {{80, 24}}, planOf(items));
  expectGolden("receipt-long", out);
}

// One screen with its escapes: styles, risk colours for a dark background.
TEST(Golden, StyledList) {
  Driver d(found());
  d.m.setLook(tui::Look{tui::Profile::kANSI256, true});
  // The same steps to the armed item as in ListItemDetailsAndArmedRisky, whose file holds that
  // state without escapes.
  d.open().to([](const Row& r) { return r.kind == kRowGroup && r.group == 2; }).keys({"l", "j", " "});
  expectGolden("list-styled", sections(d, {{80, 24}}));
}

}  // namespace
}  // namespace kirv::review::detail
