// Rows, keys and the selection rules of the list.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "review/detail.hpp"

namespace kirv::review::detail {
namespace {

using testing::command;
using testing::Driver;
using testing::item;
using testing::planOf;

// Sizes fall as the index rises, so plan order and list order agree and item i gets the ID i + 1.
// Even i gets the zoom rule and odd i the chrome one: safeItems(5, 3) puts zoom on 0001, 0003 and
// 0005, and 0001 to 0003 arrive selected.
std::vector<plan::Item> safeItems(int n, int selected = 0) {
  std::vector<plan::Item> out;
  for (int i = 0; i < n; i++)
    out.push_back(item(i % 2 ? "chrome.cache" : "zoom.cache", "Library/Caches/c" + std::to_string(i), 100'000 * (n - i),
                       "safe", i < selected));
  return out;
}

// Reduces the visible rows to their kinds, so that a test can compare the whole layout, order
// included, with one vector.
std::vector<RowKind> kinds(const Model& m) {
  std::vector<RowKind> out;
  for (const Row& r : m.rows()) out.push_back(r.kind);
  return out;
}

TEST(Keys, ARiskyItemIsArmedBeforeItIsSelected) {
  plan::Plan p =
      planOf({item("ios.simulators", "Sim/A", 9'000, "risky"), item("ios.simulators", "Sim/B", 8'000, "risky")});
  Driver d(p);
  d.open();
  d.keys({"l", "j"});  // open the risky group, onto the first item
  d.keys({" "});
  EXPECT_FALSE(d.selected("0001"));
  // armed holds the index of the item in the plan, not its ID: 0 is item 0001, and -1 means that
  // nothing is armed.
  EXPECT_EQ(d.m.armed, 0);
  EXPECT_NE(d.view().find("RISKY: may contain personal data. Press space again to select it."), std::string::npos);
  d.keys({" "});
  EXPECT_TRUE(d.selected("0001"));
  EXPECT_EQ(d.m.armed, -1);

  // Moving away disarms: two more presses are needed.
  d.keys({"j", " ", "k", "j", " "});
  // The first space arms 0002, k leaves the row and drops that, so the space after coming back
  // only arms it again.
  EXPECT_FALSE(d.selected("0002"));
  d.keys({" "});
  EXPECT_TRUE(d.selected("0002"));
  // Unselecting takes one press.
  d.keys({" "});
  EXPECT_FALSE(d.selected("0002"));
}

TEST(Keys, TheRiskyGroupHeaderNeverSelects) {
  plan::Plan p = planOf({item("a", "Sim/A", 9'000, "risky"), item("b", "Sim/B", 8'000, "risky")});
  Driver d(p);
  d.open();
  // Groups sit at fixed places by risk, 0 safe, 1 moderate and 2 risky, so the index is 2 even
  // though the other two are empty here.
  ASSERT_FALSE(d.m.groups[2].open);
  EXPECT_NE(d.view().find("Not selected. Read the explanation before choosing an item."), std::string::npos);
  d.keys({" "});
  EXPECT_TRUE(d.m.groups[2].open);
  EXPECT_FALSE(d.selected("0001"));
  EXPECT_FALSE(d.selected("0002"));
  EXPECT_EQ(d.m.status, "Risky items are picked one at a time: press space on each one.");
  // With one selected, space on the header unselects them all.
  d.keys({"j", " ", " ", "k", " "});
  // The keys go to 0001, arm it, select it and return to the header. The empty status below shows
  // that this press took the unselect path and not the one that explains the rule.
  EXPECT_FALSE(d.selected("0001"));
  EXPECT_TRUE(d.m.status.empty());
}

TEST(Keys, SpaceOnAGroupSelectsAllThenNone) {
  // Starts from a partial selection, 3 of 5: the first space must complete it, and only a group
  // that is wholly selected is cleared.
  Driver d(planOf(safeItems(5, 3)));
  d.open();
  d.keys({" "});
  for (const char* id : {"0001", "0002", "0003", "0004", "0005"}) EXPECT_TRUE(d.selected(id)) << id;
  d.keys({" "});
  for (const char* id : {"0001", "0002", "0003", "0004", "0005"}) EXPECT_FALSE(d.selected(id)) << id;

  // Under a filter only the matching items change.
  d.m.setFilter("zoom");
  // g brings the cursor to the top row, the group's header, whatever row the filter left it on.
  d.keys({"g", " "});
  EXPECT_TRUE(d.selected("0001") && d.selected("0003") && d.selected("0005"));
  EXPECT_FALSE(d.selected("0002") || d.selected("0004"));
}

TEST(Keys, ASelectsTheMatchingSafeItemsOnly) {
  std::vector<plan::Item> items = safeItems(9);
  // These two match the filter "zoom" as well, so only their risk can keep them out. They become
  // 0010 and 0011.
  items.push_back(item("zoom.cache", "Library/Zoom/mod", 5, "moderate"));
  items.push_back(item("zoom.cache", "Library/Zoom/risk", 5, "risky"));
  Driver d(planOf(items));
  d.open().keys({"h"});   // the safe group closed: hidden items still count
  d.m.setFilter("zoom");  // 5 of the safe items
  d.keys({"a"});
  EXPECT_EQ(d.m.status, "Selected all 5 safe items.");
  for (const char* id : {"0001", "0003", "0005", "0007", "0009"}) EXPECT_TRUE(d.selected(id)) << id;
  for (const char* id : {"0002", "0004", "0006", "0008", "0010", "0011"}) EXPECT_FALSE(d.selected(id)) << id;

  // Only the path of i = 8 contains "c8". That item, 0009, is already selected from the step
  // before, so the status counts the items that match and not those that changed.
  d.m.setFilter("c8");
  d.keys({"a"});
  EXPECT_EQ(d.m.status, "Selected all 1 safe item.");
  EXPECT_TRUE(d.selected("0009"));
  d.m.setFilter("nothing here");
  d.keys({"a"});
  EXPECT_EQ(d.m.status, "Selected all 0 safe items.");
}

TEST(Keys, AnItemGoesOnlyWithItsPartner) {
  plan::Item partner = item("app.support", "Library/Application Support/App", 9'000, "safe");
  plan::Item follower = item("app.cache", "Library/Caches/App", 1'000, "safe");
  // Requires names a partner by ID, and IDs follow the order given to planOf, so the partner has
  // to stay first in that list.
  follower.Requires = "0001";
  plan::Item orphan = item("app.prefs", "Library/Preferences/App.plist", 500, "safe");
  orphan.Requires = "0099";
  Driver d(planOf({partner, follower, orphan}));
  d.open();

  d.toItem("0002").keys({" "});
  EXPECT_FALSE(d.selected("0002"));
  EXPECT_EQ(d.m.status, "This goes only with app support. Select that first.");
  d.toItem("0001").keys({" "});
  d.toItem("0002").keys({" "});
  EXPECT_TRUE(d.selected("0001") && d.selected("0002"));
  // Unselecting the partner takes the item with it, on the same press.
  d.toItem("0001").keys({" "});
  EXPECT_FALSE(d.selected("0001") || d.selected("0002"));

  // A partner that is not in the plan: the item can never be selected.
  d.toItem("0003").keys({" "});
  EXPECT_FALSE(d.selected("0003"));
  // No hint is shown here, unlike for 0002 above: there is no partner in the plan that the user
  // could be told to select.
  EXPECT_TRUE(d.m.status.empty());
  d.keys({"a"});
  EXPECT_FALSE(d.selected("0003")) << "not even by a";
  EXPECT_TRUE(d.selected("0001") && d.selected("0002")) << "a selects both, partner first";
}

TEST(Keys, LongGroupsShowFiveAndAMoreRow) {
  struct Case {
    int items;
    std::vector<RowKind> rows;
  };
  // A single item is never folded away, because the row saying so would take the line the item
  // needs. With 6 items all are listed; with 7, five are listed and the last row stands for two.
  const Case cases[] = {
      {6, {kRowGroup, kRowItem, kRowItem, kRowItem, kRowItem, kRowItem, kRowItem}},
      {7, {kRowGroup, kRowItem, kRowItem, kRowItem, kRowItem, kRowItem, kRowMore}},
  };
  for (const Case& c : cases) {
    Driver d(planOf(safeItems(c.items)));
    d.open();
    EXPECT_EQ(kinds(d.m), c.rows) << c.items;
  }
  // The three keys must do the same on this row, space included, which on an item would select.
  for (std::string_view k : {" ", "enter", "l"}) {
    Driver d(planOf(safeItems(7)));
    d.open().keys({"G"});
    ASSERT_EQ(d.m.rows()[static_cast<size_t>(d.m.cursor)].kind, kRowMore);
    EXPECT_NE(d.view().find("… 2 more"), std::string::npos);
    d.keys({k});
    // The header and all 7 items; the row that stood for the hidden ones is gone.
    EXPECT_EQ(d.m.rows().size(), 8u) << k;
    EXPECT_FALSE(d.selected("0007")) << "opening is not selecting";
  }
}

TEST(Keys, SkippedPathsAndCommands) {
  std::vector<plan::Skip> skips;
  for (int i = 0; i < 8; i++) skips.push_back({"/Users/ada/s" + std::to_string(i), "x", plan::kInUse, ""});
  plan::Plan p = planOf({item("a", "A", 1, "safe"), command("brew.cleanup", {"brew", "cleanup"}, 0)}, skips);
  Driver d(p);
  d.open();
  // Skipped paths fold after five like items do, and they come after the groups but before the
  // commands.
  std::vector<RowKind> want = {kRowGroup, kRowItem, kRowSkip,     kRowSkip,   kRowSkip,
                               kRowSkip,  kRowSkip, kRowSkipMore, kRowCommand};
  EXPECT_EQ(kinds(d.m), want);

  d.to([](const Row& r) { return r.kind == kRowSkip; }).keys({" "});
  EXPECT_EQ(d.m.status, "Skipped items stay where they are. Kirv does not move them.");
  d.to([](const Row& r) { return r.kind == kRowCommand; }).keys({" "});
  EXPECT_EQ(d.m.status, "Kirv does not run commands. Type it in Terminal yourself if you want it.");
  EXPECT_FALSE(d.selected("0002"));
  d.to([](const Row& r) { return r.kind == kRowSkipMore; }).keys({"enter"});
  EXPECT_TRUE(d.m.allSkips);
  // One header, one item, all 8 skipped paths and one command.
  EXPECT_EQ(d.m.rows().size(), 11u);

  // Filters match a skip's source, reason and path, and a command's line.
  d.m.setFilter("s7");
  // A group without a matching item loses its header too, so one row is left.
  EXPECT_EQ(kinds(d.m), std::vector<RowKind>{kRowSkip});
  d.m.setFilter("IN_USE");
  EXPECT_EQ(d.m.visibleSkips().size(), 8u);
  // The space matters: it matches the arguments joined into a line, since neither the rule
  // "brew.cleanup" nor a single argument contains this text.
  d.m.setFilter("brew clean");
  EXPECT_EQ(kinds(d.m), std::vector<RowKind>{kRowCommand});
}

TEST(Keys, OnlyCommandsMeansNothingToSelect) {
  Driver d(
      planOf({command("brew.cleanup", {"brew", "cleanup"}, 0), command("npm.cache", {"npm", "cache", "clean"}, 0)}));
  d.open();
  EXPECT_EQ(kinds(d.m), (std::vector<RowKind>{kRowCommand, kRowCommand}));
  d.keys({"a", "enter"});
  EXPECT_EQ(d.m.scr, kScreenList);
  // With an empty selection enter stays on the list, and its message replaces the one that a had
  // just set.
  EXPECT_EQ(d.m.status, "Nothing selected. Press space on an item, or a for all safe items.");
  EXPECT_TRUE(d.m.selectedPlan().Items.empty());
}

TEST(Keys, OpenCloseAndDetails) {
  Driver d(planOf(safeItems(3)));
  d.open().keys({"j", "l"});
  // pinned holds plan indexes of the items whose details are open, so 0 is item 0001.
  EXPECT_EQ(d.m.pinned, std::set<size_t>{0});
  d.keys({"h"});
  EXPECT_TRUE(d.m.pinned.empty()) << "left first closes the details";
  EXPECT_TRUE(d.m.groups[0].open);
  d.keys({"j", "left"});
  // The second item has no open details, so left acts on the group at once.
  EXPECT_FALSE(d.m.groups[0].open);
  EXPECT_EQ(d.m.cursor, 0) << "the cursor goes to the group's header";
  EXPECT_NE(d.view().find("Not selected."), std::string::npos);
  d.keys({"enter"});
  EXPECT_TRUE(d.m.groups[0].open) << "enter on a closed group opens it";
  EXPECT_EQ(d.m.scr, kScreenList);
}

TEST(Keys, TheFilterField) {
  Driver d(planOf(safeItems(4)));
  d.open().keys({"j", "/", "z", "O", " "});
  EXPECT_TRUE(d.m.filtering);
  // In the field a space is text and selects nothing, and the case is kept as typed although
  // matching ignores it.
  EXPECT_EQ(d.m.filter, "zO ");
  EXPECT_EQ(d.m.cursor, 0);
  EXPECT_NE(d.view().find("  / zO █   enter done   esc clear"), std::string::npos);
  // From "zO " backspace takes the space, q is added, ctrl+u adds nothing, and enter leaves the
  // field but keeps the filter.
  d.keys({"backspace", "q", "ctrl+u", "enter"});
  EXPECT_FALSE(d.m.filtering);
  EXPECT_FALSE(d.m.closed) << "q is typed, not obeyed";
  EXPECT_EQ(d.m.filter, "zOq");
  EXPECT_NE(d.view().find("Nothing matches the filter. esc clears it."), std::string::npos);
  EXPECT_NE(d.view().find("Filter: zOq / esc clears it"), std::string::npos);
  // Opening the field again continues the kept text, so one backspace turns "zOq" into "zO".
  d.keys({"/", "backspace", "enter"});
  EXPECT_EQ(d.m.filter, "zO");
  // The header with the zoom items 0001 and 0003; after esc it is the header with all four.
  EXPECT_EQ(d.m.rows().size(), 3u);
  d.keys({"esc"});
  EXPECT_EQ(d.m.filter, "");
  EXPECT_EQ(d.m.rows().size(), 5u);

  d.keys({"/", "x", "esc"});
  EXPECT_FALSE(d.m.filtering);
  EXPECT_EQ(d.m.filter, "") << "esc while typing clears";
  // The letter takes more than one byte in UTF-8. Removing a single byte would leave a broken
  // character in the filter.
  d.keys({"/", "é", "backspace"});
  EXPECT_EQ(d.m.filter, "") << "backspace removes a whole character";
}

TEST(Keys, TheKeyListHidesOnAnyKey) {
  Driver d(planOf(safeItems(2)));
  d.open().keys({"?"});
  EXPECT_TRUE(d.m.help);
  EXPECT_NE(d.view().find("kirv / keys"), std::string::npos);
  d.keys({"q"});
  EXPECT_FALSE(d.m.help);
  EXPECT_FALSE(d.m.closed) << "the key only hides the list";
  d.keys({"q"});
  EXPECT_TRUE(d.m.closed);
  // Closing with q is an ordinary end; cancelled is kept for ctrl+c.
  EXPECT_FALSE(d.m.cancelled);
}

TEST(Keys, TheHintsFollowTheRow) {
  Driver d(planOf(safeItems(7)));
  d.open().size(80, 24).keys({"h"});
  std::vector<std::string> v = d.m.View();
  // The hints are the last two of the 24 lines. On a closed group enter expands, while on an item
  // it goes on to the review.
  EXPECT_EQ(v[22], "  up/down move   space select   right open   / filter   enter expand");
  EXPECT_EQ(v[23], "  a select safe   ? all keys   q cancel");
  d.keys({"l", "j"});
  EXPECT_EQ(d.m.View()[22], "  up/down move   space select   right details   / filter   enter review");
  d.keys({"l"});
  EXPECT_EQ(d.m.View()[22], "  up/down move   space select   left close   / filter   enter review");
  d.keys({"G"});
  EXPECT_EQ(d.m.View()[22], "  up/down move   left close   / filter   enter expand");
  // Narrow: the hints are packed by importance.
  d.size(40, 24);
  v = d.m.View();
  // At 40 columns the gaps shrink to two spaces, and the hints for left and for the filter give
  // way to enter, help and quit.
  EXPECT_EQ(v[22], "  enter expand  ? all keys  q cancel");
  EXPECT_EQ(v[23], "  space select  up/down move");
}

}  // namespace
}  // namespace kirv::review::detail
