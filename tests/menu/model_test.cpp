// The menu's model on a fake back end: the keys of every screen, the loads
// and their seq, the quarantine questions, the folder field, the app filter
// and the outer loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "menu/menu_fixture.hpp"

namespace kirv::menu {
namespace {

using detail::LaunchId;
using detail::ScreenId;

// --- home, help, explore ---------------------------------------------------------

TEST_F(MenuTest, HomeKeys) {
  // from is the highlighted row before the key and cursor the row after it, both counted from 0.
  // quit together with a launch means the loop ends so that detail::run can start that launch;
  // quit with kLaunchNone leaves the menu for good.
  struct Case {
    int from;
    std::string key;
    int cursor;
    ScreenId screen;
    bool quit;
    LaunchId launch;
  };
  // The home screen has rows 0 to 6: up at 0 and down at 6 stay put, and 8 has no row to open. A
  // digit both moves the highlight and opens the row, so 1 pressed on row 5 gives cursor 0 and the
  // review.
  const Case cases[] = {
      {0, "up", 0, detail::kScreenMenu, false, detail::kLaunchNone},
      {3, "k", 2, detail::kScreenMenu, false, detail::kLaunchNone},
      {3, "down", 4, detail::kScreenMenu, false, detail::kLaunchNone},
      {3, "j", 4, detail::kScreenMenu, false, detail::kLaunchNone},
      {6, "down", 6, detail::kScreenMenu, false, detail::kLaunchNone},
      {2, "x", 2, detail::kScreenMenu, false, detail::kLaunchNone},
      {2, "8", 2, detail::kScreenMenu, false, detail::kLaunchNone},
      {2, "?", 2, detail::kScreenHelp, false, detail::kLaunchNone},
      {4, "q", 4, detail::kScreenMenu, true, detail::kLaunchNone},
      {4, "ctrl+c", 4, detail::kScreenMenu, true, detail::kLaunchNone},
      {0, "enter", 0, detail::kScreenMenu, true, detail::kLaunchReview},
      {5, "1", 0, detail::kScreenMenu, true, detail::kLaunchReview},
      {0, "2", 1, detail::kScreenExplore, false, detail::kLaunchNone},
      {3, "enter", 3, detail::kScreenQuarantine, false, detail::kLaunchNone},
      {0, "7", 6, detail::kScreenPage, false, detail::kLaunchNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " from " + std::to_string(c.from));
    // Reset replaces the whole model, so it has to come before cursor and notice are set. Without
    // it the screen or launch left by one case would leak into the next.
    Reset();
    m.cursor = c.from;
    m.notice = "Could not finish: boom";
    bool quit = Key(c.key);
    EXPECT_EQ(m.cursor, c.cursor);
    EXPECT_EQ(m.screen, c.screen);
    EXPECT_EQ(quit, c.quit);
    EXPECT_EQ(m.launch, c.launch);
    if (c.key != "ctrl+c") {
      EXPECT_EQ(m.notice, "") << "every key on the home screen takes the notice away";
    }
  }
}

TEST_F(MenuTest, HelpGoesBackOnAnyKeyButCtrlCQuits) {
  Keys({"j", "?"});
  // Read while the help is already open, so the comparison below covers just the step back. The j
  // before it put the cursor on 1, which shows that closing the help keeps the choice.
  uint64_t seq = m.seq;
  EXPECT_FALSE(Key("x"));
  EXPECT_EQ(m.screen, detail::kScreenMenu);
  EXPECT_EQ(m.cursor, 1);
  EXPECT_EQ(m.seq, seq) << "the help loads nothing, so it leaves the seq alone";

  Key("?");
  EXPECT_TRUE(Key("ctrl+c"));
  EXPECT_EQ(m.launch, detail::kLaunchNone);
}

TEST_F(MenuTest, ExploreKeys) {
  // sub is the highlighted row inside the explore screen, which has rows 0 and 1. Row 0 ends the
  // loop with a launch, while row 1 opens a page inside the same loop. The keys that go back also
  // set sub to 0 again.
  struct Case {
    int from;
    std::string key;
    int sub;
    ScreenId screen;
    bool quit;
    LaunchId launch;
  };
  const Case cases[] = {
      {0, "down", 1, detail::kScreenExplore, false, detail::kLaunchNone},
      {1, "j", 1, detail::kScreenExplore, false, detail::kLaunchNone},
      {1, "up", 0, detail::kScreenExplore, false, detail::kLaunchNone},
      {0, "k", 0, detail::kScreenExplore, false, detail::kLaunchNone},
      {0, "enter", 0, detail::kScreenExplore, true, detail::kLaunchAnalyze},
      {1, "1", 0, detail::kScreenExplore, true, detail::kLaunchAnalyze},
      {1, "enter", 1, detail::kScreenPage, false, detail::kLaunchNone},
      {0, "2", 1, detail::kScreenPage, false, detail::kLaunchNone},
      {1, "esc", 0, detail::kScreenMenu, false, detail::kLaunchNone},
      {1, "left", 0, detail::kScreenMenu, false, detail::kLaunchNone},
      {1, "h", 0, detail::kScreenMenu, false, detail::kLaunchNone},
      {1, "q", 0, detail::kScreenMenu, false, detail::kLaunchNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " from " + std::to_string(c.from));
    Reset();
    // The explore screen is reached by its key from home, and the row is set by hand afterwards,
    // so that each case starts on the row it names.
    Key("2");
    m.sub = c.from;
    bool quit = Key(c.key);
    EXPECT_EQ(m.sub, c.sub);
    EXPECT_EQ(m.screen, c.screen);
    EXPECT_EQ(quit, c.quit);
    EXPECT_EQ(m.launch, c.launch);
  }
}

TEST_F(MenuTest, SystemDataPageLeadsBackHome) {
  // The first 2 opens explore and the second opens its second row. The page then goes back to the
  // home screen, not to explore, with the cursor still on explore's row, 1.
  Keys({"2", "2"});
  EXPECT_EQ(m.title, "system data");
  // The fake has no entry for this page, so it answers with the name and " text".
  EXPECT_EQ(m.text, "explain text");
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"explain"});
  Key("esc");
  EXPECT_EQ(m.screen, detail::kScreenMenu);
  EXPECT_EQ(m.cursor, 1);
}

// --- pages -----------------------------------------------------------------------

TEST_F(MenuTest, PagesShowTheirWaitTextThenTheirText) {
  struct Case {
    std::string key, title, wait, call;
  };
  const Case cases[] = {
      {"5", "history", "Reading the history...", "history"},
      {"6", "system check", "Checking...", "doctor"},
      {"7", "settings", "Reading the settings...", "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Reset();
    fake.ClearCalls();
    // Press keeps the load instead of running it, which is the one way to see the state between
    // the key and the result. Key would run the load at once, and the wait text would be gone
    // before the checks.
    detail::Effect e = Press(c.key);
    EXPECT_EQ(m.screen, detail::kScreenPage);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.text, c.wait);
    EXPECT_TRUE(m.loading);
    EXPECT_TRUE(fake.Calls().empty()) << "the load runs off the loop";
    Settle(std::move(e));
    EXPECT_FALSE(m.loading);
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{c.call});
    std::string want = c.call + " text";
    // The settings page puts the help on changing them after the report's own text; the other two
    // pages show the report as it came.
    if (c.call == "settings") want += detail::settingsHelp;
    EXPECT_EQ(m.text, want);
  }
}

TEST_F(MenuTest, FailedSettingsStillShowHowToChangeThem) {
  // A report can carry a text and an error at once. Here the text is empty, so what remains in
  // m.text is the appended help, while the error is kept apart in m.err and drawn as a line of its
  // own.
  fake.pages["settings"] = Report{"", Error::New("kirv: cannot read kirv.toml")};
  Reset();
  Key("7");
  EXPECT_EQ(m.text, std::string(detail::settingsHelp));
  ASSERT_TRUE(m.err);
  std::string screen = Screen();
  EXPECT_NE(screen.find("  Could not read this: kirv: cannot read kirv.toml\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  kirv config init             Write an example kirv.toml"), std::string::npos) << screen;
}

TEST_F(MenuTest, LateResultsAreDropped) {
  // A page whose result comes after the user went back.
  detail::Effect first = Press("5");
  Key("q");
  // The load runs only now, with the page already left. Going back does not clear m.text, so the
  // wait text still standing there shows that the late result was not stored.
  Settle(std::move(first));
  EXPECT_EQ(m.screen, detail::kScreenMenu);
  EXPECT_EQ(m.text, "Reading the history...");

  // A result from an earlier visit of the same page.
  first = Press("5");
  Key("q");
  detail::Effect second = Press("5");
  // Both visits ask for the same page, so title and screen cannot tell their results apart. If the
  // first were accepted, loading would end and the text would change while the second load is
  // still due.
  Settle(std::move(first));
  EXPECT_EQ(m.text, "Reading the history...");
  EXPECT_TRUE(m.loading);
  Settle(std::move(second));
  EXPECT_EQ(m.text, "history text");

  // An older page's result under a newer page: the newer keeps its wait text.
  Key("q");
  first = Press("5");
  Key("q");
  second = Press("6");
  // The history text arrives under the title of the system check. Accepting it would show one
  // page's text below another page's name.
  Settle(std::move(first));
  EXPECT_EQ(m.title, "system check");
  EXPECT_EQ(m.text, "Checking...");
  EXPECT_TRUE(m.loading);
  Settle(std::move(second));
  EXPECT_EQ(m.text, "doctor text");
  EXPECT_FALSE(m.loading);
}

TEST_F(MenuTest, PageScrolls) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += fmt::format("line {}\n", i);
  fake.pages["history"] = Report{text, std::nullopt};
  Reset();
  Key("5");
  m.View();
  struct Step {
    std::string key;
    int offset;  // after drawing
  };
  // A page key moves by 20 and is held within 0 and 80: pgdown from 79 would reach 99 but stops at
  // 80. The second up at 0 stays at 0. The steps build on each other, so their order matters.
  const Step steps[] = {
      {"j", 1},       {"down", 2},    {"k", 1},     {"up", 0},    {"up", 0},    {"pgdown", 20},
      {"pgdown", 40}, {"pgup", 20},   {"g", 0},     {"end", 80},  {"home", 0},  {"G", 80},
      {"k", 79},      {"pgdown", 80}, {"pgup", 60}, {"pgup", 40}, {"pgup", 20}, {"pgup", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    Key(s.key);
    m.View();
    EXPECT_EQ(m.offset, s.offset);
  }
  std::string screen = Screen();
  EXPECT_NE(screen.find("\nline 1\n"), std::string::npos);
}

// --- quarantine ------------------------------------------------------------------

TEST_F(MenuTest, QuarantineLoadsAndAsks) {
  fake.quarantine = Quarantine{runs({"r1", "r2", "r3"}), "Runs can expire."};
  Reset();
  detail::Effect e = Press("4");
  EXPECT_TRUE(m.loading);
  Settle(std::move(e));
  EXPECT_FALSE(m.loading);
  ASSERT_EQ(m.q.Runs.size(), 3u);

  // ask keeps the last question after it was refused, as the rows after n, N and esc show, so it
  // means something only while confirming is true.
  struct Step {
    std::string key;
    bool confirming;
    detail::AskId ask;
    int sub;
  };
  // While a question is open, x and j neither answer it nor move the highlight: sub stays 1. The
  // case of the letter matters for asking, where d means the highlighted run and D all runs, but
  // not for refusing, where n and N do the same.
  const Step steps[] = {
      {"j", false, detail::kAskRestore, 1},    {"down", false, detail::kAskRestore, 2},
      {"j", false, detail::kAskRestore, 2},    {"k", false, detail::kAskRestore, 1},
      {"enter", true, detail::kAskRestore, 1}, {"x", true, detail::kAskRestore, 1},
      {"j", true, detail::kAskRestore, 1},     {"n", false, detail::kAskRestore, 1},
      {"d", true, detail::kAskDelete, 1},      {"N", false, detail::kAskDelete, 1},
      {"D", true, detail::kAskDeleteAll, 1},   {"esc", false, detail::kAskDeleteAll, 1},
      {"up", false, detail::kAskDeleteAll, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    Key(s.key);
    EXPECT_EQ(m.screen, detail::kScreenQuarantine);
    EXPECT_EQ(m.confirming, s.confirming);
    EXPECT_EQ(m.ask, s.ask);
    EXPECT_EQ(m.sub, s.sub);
  }
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"quarantine"}) << "no question was answered yes";

  Key("q");
  EXPECT_EQ(m.screen, detail::kScreenMenu);
}

TEST_F(MenuTest, QuarantineQuestionsNeedAListThatIsThere) {
  struct Case {
    std::string name;
    std::vector<Held> runs;
    bool loading;
    bool err;
  };
  // The last two cases do have a run in the list, so an emptiness check alone would let them ask:
  // a list that is still loading or failed to load may not match what is held.
  const Case cases[] = {
      {"empty", {}, false, false},
      {"loading", runs({"r1"}), true, false},
      {"after a load error", runs({"r1"}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Key("4");
    // The load started by 4 has already been settled by Key, so it cannot overwrite the state that
    // is now set by hand.
    m.q.Runs = c.runs;
    m.loading = c.loading;
    if (c.err) m.err = Error::New("cannot read the runs");
    for (std::string_view k : {"enter", "d", "D"}) {
      Key(k);
      EXPECT_FALSE(m.confirming) << k;
    }
  }
}

TEST_F(MenuTest, RestoreIgnoresEveryKeyUntilItEnds) {
  fake.quarantine = Quarantine{runs({"r1", "r2"}), ""};
  Reset();
  Keys({"4", "j", "enter"});
  // The restore is held here as a task that has not run, so the model stays busy for all the keys
  // below. Highlighted is row 1, which is r2.
  detail::Effect e = Press("y");
  EXPECT_TRUE(m.busy);
  EXPECT_FALSE(m.confirming);
  uint64_t seq = m.seq;
  // ctrl+c is among them: while a restore is under way even that key must not end the loop. y and
  // enter must not start a second restore either.
  for (std::string_view k : {"ctrl+c", "esc", "q", "k", "D", "y", "enter"}) {
    EXPECT_FALSE(Key(k)) << k;
    EXPECT_EQ(m.screen, detail::kScreenQuarantine) << k;
    EXPECT_FALSE(m.confirming) << k;
    EXPECT_EQ(m.sub, 1) << k;
  }
  Paste("y");
  // Loads move the seq on, so an unchanged one shows that none of these keys started another load.
  EXPECT_EQ(m.seq, seq);
  EXPECT_NE(Screen().find("  Working..."), std::string::npos);

  Settle(std::move(e));
  EXPECT_FALSE(m.busy);
  // The fake answers with a fixed text that names r1 whatever run it was given. The recorded calls
  // below are what shows that r2 was restored.
  EXPECT_EQ(m.note, "Restored 2 items from run r1.");
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"quarantine", "restore r2", "quarantine"}))
      << "one restore, then the list reloads";
}

TEST_F(MenuTest, DeletingTheLastRunHighlightsTheNewLastRun) {
  fake.quarantine = Quarantine{runs({"r1", "r2", "r3"}), ""};
  Reset();
  Keys({"4", "j", "j", "d"});
  detail::Effect e = Press("y");
  // The back end reads its answer when it is called, so changing it between the key and the task
  // makes the reload after the delete see the shorter list, as if r3 were gone.
  fake.quarantine = Quarantine{runs({"r1", "r2"}), ""};
  Settle(std::move(e));
  // The highlight was on row 2 of three. The new list ends at row 1, so the model has to pull it
  // back; a stale 2 would point past the end.
  EXPECT_EQ(m.sub, 1);
  EXPECT_EQ(m.q.Runs.size(), 2u);
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"quarantine", "delete r3", "quarantine"}));
}

TEST_F(MenuTest, DeleteAllHandsEveryRunOnceInListOrder) {
  // The IDs are out of order on purpose: a sorted hand-over would give r1 r2 r3 and fail. The j in
  // the keys moves the highlight off the first run, to show that D does not depend on it.
  fake.quarantine = Quarantine{runs({"r3", "r1", "r2"}), ""};
  Reset();
  Keys({"4", "j", "D", "y"});
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"quarantine", "delete r3 r1 r2", "quarantine"}));
}

TEST_F(MenuTest, AFailedDeleteNotesWhatWasDoneAndWhy) {
  fake.quarantine = Quarantine{runs({"r1", "r2", "r3"}), ""};
  fake.deleted = Report{"Deleted 1 run of 3 runs for good (1.5 MB).", Error::New("run r2: locked")};
  Reset();
  Keys({"4", "D", "y"});
  // A report with both a text and an error becomes two lines of one note, what was done first and
  // the reason after it. On the screen both lines are indented by two spaces, so the note is split
  // at its newline before it is drawn.
  EXPECT_EQ(m.note, "Deleted 1 run of 3 runs for good (1.5 MB).\nCould not finish: run r2: locked");
  std::string screen = Screen();
  EXPECT_NE(screen.find("\n  Deleted 1 run of 3 runs for good (1.5 MB).\n  Could not finish: run r2: locked\n"),
            std::string::npos)
      << screen;
  Key("enter");
  EXPECT_EQ(m.note, "") << "a new question takes the note away";
}

// --- tools -----------------------------------------------------------------------

TEST_F(MenuTest, DigitsOpenToolsByPosition) {
  // Ten is the most that single digits can reach: 1 to 9 open the first nine and 0 the tenth.
  // These tools ask for neither a folder nor an app, so the digit launches them at once.
  fake.tools = toolList(10);
  Reset();
  Key("3");
  EXPECT_EQ(m.screen, detail::kScreenTools);
  EXPECT_TRUE(Key("0"));
  EXPECT_EQ(m.launch, detail::kLaunchTool);
  EXPECT_EQ(m.run.id, "tool10");
  EXPECT_TRUE(m.run.dirs.empty());

  fake.tools = toolList(4);
  Reset();
  Key("3");
  // With four tools neither key has a row. The highlight must stay at 0 too, so that a later enter
  // does not act on a row that is not there.
  for (std::string_view k : {"5", "0"}) {
    EXPECT_FALSE(Key(k)) << k;
    EXPECT_EQ(m.screen, detail::kScreenTools) << k;
    EXPECT_EQ(m.toolCursor, 0) << k;
  }
  EXPECT_TRUE(Key("4"));
  EXPECT_EQ(m.run.id, "tool4");
}

TEST_F(MenuTest, ToolCursorMovesAndStaysInTheNewList) {
  fake.tools = toolList(10);
  Reset();
  Key("3");
  // Twelve steps from row 0 would reach 12 but stop at 9, the last row. Two steps up then give the
  // 7 that is carried into the shorter list below.
  for (int i = 0; i < 12; ++i) Key("j");
  EXPECT_EQ(m.toolCursor, 9);
  Keys({"k", "up"});
  EXPECT_EQ(m.toolCursor, 7);
  Key("esc");
  EXPECT_EQ(m.screen, detail::kScreenMenu);
  fake.tools = toolList(4);
  m.b = fake.Make();
  Key("3");
  // The tool cursor survives the visit home, but 7 lies outside a list of four and is brought back
  // to its last row, 3. The enter that follows shows that the row can be used.
  EXPECT_EQ(m.toolCursor, 3);
  EXPECT_TRUE(Key("enter"));
  EXPECT_EQ(m.run.id, "tool4");
}

TEST_F(MenuTest, AToolsErrorShowsAndListsNothing) {
  fake.tools = Fail(Error::New("Large files: cannot read home"));
  Reset();
  Key("3");
  EXPECT_TRUE(m.tools.empty());
  EXPECT_NE(Screen().find("  Could not read the tools: Large files: cannot read home"), std::string::npos);
  // With no tools there is no row under the highlight. Both enter and a digit must check for that
  // before they read the list, and the screen still has to let q go back.
  EXPECT_FALSE(Key("enter"));
  EXPECT_FALSE(Key("1"));
  Key("q");
  EXPECT_EQ(m.screen, detail::kScreenMenu);
}

// --- the folder field ---------------------------------------------------------------

class FolderTest : public MenuTest {
 protected:
  // Leaves the model on the folder screen of its one tool: Folders makes 1 open that screen
  // instead of launching. The fake knows a single folder, ~/Projects, and refuses any other text.
  // The base class has built fake and m before this body runs.
  FolderTest() {
    Tool t;
    t.ID = "large";
    t.Title = "Large files";
    t.Short = "Files over 1 GB.";
    t.Folders = true;
    t.Dirs = {"~/Downloads", "~/Desktop"};
    fake.tools = std::vector<Tool>{t};
    fake.folders["~/Projects"] = "/Users/ada/Projects";
    Reset();
    Keys({"3", "1"});
  }
};

TEST_F(FolderTest, EnterLooksInTheDefaultFolders) {
  EXPECT_EQ(m.screen, detail::kScreenFolders);
  EXPECT_FALSE(m.editing);
  EXPECT_TRUE(Key("enter"));
  EXPECT_EQ(m.run.id, "large");
  // An empty list stands for the default folders; the model does not copy the tool's Dirs into the
  // run.
  EXPECT_TRUE(m.run.dirs.empty());
}

TEST_F(FolderTest, FieldTakesTextAndRefusals) {
  Key("f");
  EXPECT_TRUE(m.editing);
  // Letters that are keys elsewhere are text here.
  Keys({"~", "/", "q", "h", " ", "é"});
  EXPECT_EQ(m.input, "~/qh é");
  EXPECT_EQ(m.screen, detail::kScreenFolders);
  // In UTF-8 the é takes two bytes. Removing just the last byte would leave half a character in
  // the field.
  Key("backspace");
  EXPECT_EQ(m.input, "~/qh ") << "backspace takes a whole character";
  Key("enter");
  // The space at the end of the input is gone from the message: blanks around the path are cut
  // before it is looked up. The model wraps the back end's bare reason in a sentence with the path
  // and a full stop.
  EXPECT_EQ(m.inputErr, "Cannot use ~/qh: it does not exist.");
  EXPECT_TRUE(m.editing);
  EXPECT_NE(Screen().find("  Cannot use ~/qh: it does not exist."), std::string::npos);
  Key("x");
  EXPECT_EQ(m.inputErr, "") << "typing takes the message away";

  Key("ctrl+u");
  EXPECT_EQ(m.input, "");
  Keys({" ", " "});
  // The refused path above was a call too; it has to be forgotten for the check that blanks make
  // none.
  fake.ClearCalls();
  Key("enter");
  EXPECT_EQ(m.inputErr, "Type the path of a folder, or press esc to keep the default folders.");
  EXPECT_TRUE(fake.Calls().empty()) << "blanks alone call nothing";

  // esc leaves just the field here and drops its text. A further key is needed to leave the
  // screen, so nobody loses the screen by giving up on a path.
  Key("esc");
  EXPECT_FALSE(m.editing);
  EXPECT_EQ(m.input, "");
  EXPECT_EQ(m.inputErr, "");
  Key("q");
  EXPECT_EQ(m.screen, detail::kScreenTools);
}

TEST_F(FolderTest, AnAcceptedFolderStaysAndIsUsed) {
  Key("f");
  // The blanks and the newline around the path must be cut, because the fake knows the folder by
  // its exact text.
  Paste("  ~/Projects\n");
  Key("enter");
  EXPECT_FALSE(m.editing);
  // Two forms are kept: the text as typed, for the screen and for reopening the field, and the
  // absolute path from the back end, which is what the run gets in dirs.
  EXPECT_EQ(m.folder, "~/Projects");
  EXPECT_EQ(m.folderPath, "/Users/ada/Projects");
  EXPECT_NE(Screen().find("  Looks in: ~/Projects\n"), std::string::npos);

  Key("f");
  EXPECT_EQ(m.input, "~/Projects") << "the field reopens with the last accepted folder";
  // The field now holds ~/Projects/x, which was never looked up. esc throws that text away and
  // leaves the folder accepted earlier in use.
  Keys({"/", "x"});
  Key("esc");
  EXPECT_EQ(m.folder, "~/Projects") << "esc keeps the accepted folder";

  EXPECT_TRUE(Key("enter"));
  EXPECT_EQ(m.run.id, "large");
  EXPECT_EQ(m.run.dirs, std::vector<std::string>{"/Users/ada/Projects"});
}

// --- the app filter ------------------------------------------------------------------

class AppsTest : public MenuTest {
 protected:
  // Stops at the tools screen, one key before the app list, so a test can choose between Press,
  // which holds the app load back, and Key, which runs it. Zoom's path does not end in its name,
  // which lets the filter test tell a match by path from one by name.
  AppsTest() {
    Tool t;
    t.ID = "uninstall";
    t.Title = "Uninstall an app";
    t.Short = "An app and what it left.";
    t.App = true;
    fake.tools = std::vector<Tool>{t};
    fake.apps = std::vector<App>{{"Hidden Bar", "/Applications/Hidden Bar.app"},
                                 {"Slack", "/Applications/Slack.app"},
                                 {"Zoom", "/Applications/zoom.us.app"}};
    Reset();
    Key("3");
  }
  std::vector<std::string> shownNames() const {
    std::vector<std::string> out;
    for (const App& a : m.shownApps()) out.push_back(a.Name);
    return out;
  }
};

TEST_F(AppsTest, PicksNothingWhileLoading) {
  detail::Effect e = Press("1");
  EXPECT_EQ(m.screen, detail::kScreenApps);
  EXPECT_TRUE(m.loading);
  // No app is known yet, so enter must not end the loop with an empty choice.
  EXPECT_FALSE(Key("enter"));
  Settle(std::move(e));
  EXPECT_FALSE(m.loading);
  Key("down");
  EXPECT_TRUE(Key("enter"));
  EXPECT_EQ(m.run.id, "uninstall");
  // The run gets the path of the app, not the name shown in the list.
  EXPECT_EQ(m.run.app, "/Applications/Slack.app");
}

TEST_F(AppsTest, TypingFilters) {
  Key("1");
  struct Step {
    std::string key;
    std::string filter;
    std::vector<std::string> shown;
  };
  // The filter ignores case and looks in both name and path: S matches the s in Applications, so
  // all three stay, while SL is found in Slack alone. q is plain text here, matches nothing and
  // does not go back. A leading / adds nothing to the filter.
  const Step steps[] = {
      {"/", "", {"Hidden Bar", "Slack", "Zoom"}},
      {"S", "S", {"Hidden Bar", "Slack", "Zoom"}},  // every path is in "/Applications"
      {"L", "SL", {"Slack"}},
      {"backspace", "S", {"Hidden Bar", "Slack", "Zoom"}},
      {"backspace", "", {"Hidden Bar", "Slack", "Zoom"}},
      {"q", "q", {}},
      {"backspace", "", {"Hidden Bar", "Slack", "Zoom"}},
      {"u", "u", {"Zoom"}},  // by its path
      {"s", "us", {"Zoom"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    Key(s.key);
    EXPECT_EQ(m.appFilter, s.filter);
    EXPECT_EQ(shownNames(), s.shown);
    EXPECT_EQ(m.screen, detail::kScreenApps);
  }
}

TEST_F(AppsTest, EscClearsTheFilterThenGoesBack) {
  Key("1");
  Keys({"z", "o"});
  // zo leaves Zoom alone in the list, so down is bounded by the apps shown, not by all three that
  // were loaded.
  Key("down");
  EXPECT_EQ(m.sub, 0) << "one app shown";
  Key("esc");
  EXPECT_EQ(m.appFilter, "");
  EXPECT_EQ(m.screen, detail::kScreenApps);
  Key("esc");
  EXPECT_EQ(m.screen, detail::kScreenTools);
}

TEST_F(AppsTest, NothingShownPicksNothing) {
  Key("1");
  Keys({"x", "y", "z"});
  EXPECT_TRUE(m.shownApps().empty());
  // The filter has emptied the list, so row 0 has no app under it and enter must pick none,
  // although apps were loaded.
  EXPECT_FALSE(Key("enter"));
  EXPECT_NE(Screen().find("  No app matches the filter. esc clears it."), std::string::npos);
}

// --- pastes ----------------------------------------------------------------------------

TEST_F(MenuTest, APasteIsNeverAKey) {
  Paste("1");
  EXPECT_EQ(m.screen, detail::kScreenMenu);
  EXPECT_EQ(m.launch, detail::kLaunchNone);
  Paste("q");
  EXPECT_EQ(m.screen, detail::kScreenMenu);

  fake.quarantine = Quarantine{runs({"r1"}), ""};
  Reset();
  Keys({"4", "d"});
  // The open question would take a typed y as a yes. Pasted text reaches the model as a message of
  // its own kind, so it cannot confirm a delete by accident.
  Paste("y");
  EXPECT_TRUE(m.confirming);
  EXPECT_FALSE(m.busy);
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"quarantine"}) << "a pasted y deletes nothing";

  Key("n");
  Paste("q");
  EXPECT_EQ(m.screen, detail::kScreenQuarantine);
}

TEST_F(AppsTest, APasteGoesIntoTheFilter) {
  Key("1");
  Paste("ZOOM");
  // The pasted text goes in whole and keeps its capitals; just the comparison ignores case.
  EXPECT_EQ(m.appFilter, "ZOOM");
  EXPECT_EQ(shownNames(), std::vector<std::string>{"Zoom"});
}

// --- the outer loop --------------------------------------------------------------------

// A loop that presses the keys of one script entry per menu loop, on the
// model itself, until one of them ends the loop.
class ScriptedLoop {
 public:
  using Step = std::function<void(detail::Model&)>;
  explicit ScriptedLoop(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // Running out of steps is an error, not Ok, because an error ends detail::run. A menu that loops
  // once more than expected therefore fails the test instead of going round without end. next_
  // moves on before the step runs, so Loops counts a step that has started.
  Status operator()(const Context& ctx, detail::Model& m) {
    if (next_ >= steps_.size()) return Fail(Error::New("no script for this loop"));
    steps_[next_++](m);
    (void)ctx;
    return Ok();
  }
  size_t Loops() const { return next_; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// Presses keys until one ends the loop; its loads run at once.
void press(const Context& ctx, detail::Model& m, std::initializer_list<std::string_view> keys) {
  // Keys after the one that quits are not pressed, and a script whose keys never quit is reported
  // as a failure, since a real loop would still be waiting there.
  for (std::string_view k : keys) {
    detail::Effect e = m.update(tui::Msg(KeyOf(k)));
    if (e.quit) return;
    while (e.task) e = m.update(e.task(ctx));
  }
  ADD_FAILURE() << "the keys did not end the loop";
}

std::string screenOf(detail::Model& m) {
  std::string out;
  for (const std::string& l : m.View()) out += l + "\n";
  return out;
}

TEST(MenuRun, ComesBackToTheSameChoiceWithTheLaunchError) {
  FakeBackend fake;
  fake.launched = Fail(Error::New("boom"));
  Context ctx = Context::Background();
  ScriptedLoop loop({
      [&](detail::Model& m) {
        EXPECT_EQ(m.cursor, 0);
        EXPECT_EQ(m.notice, "");
        // The cursor goes to row 1, enter opens explore and 1 launches the folder explorer, which
        // the fake has fail with boom. The second step checks what the outer loop carried over:
        // row 1 and the error as a notice, but the home screen instead of explore.
        press(ctx, m, {"j", "enter", "1"});  // explore, folder explorer
      },
      [&](detail::Model& m) {
        EXPECT_EQ(m.screen, detail::kScreenMenu);
        EXPECT_EQ(m.cursor, 1);
        EXPECT_EQ(m.notice, "Could not finish: boom");
        EXPECT_NE(screenOf(m).find("Could not finish: boom"), std::string::npos);
        m.update(tui::Msg(KeyOf("x")));
        EXPECT_EQ(m.notice, "");
        EXPECT_EQ(screenOf(m).find("Could not finish"), std::string::npos);
        // The fake reads this field at each launch, so the next launch succeeds without a new back
        // end.
        fake.launched = Ok();
        press(ctx, m, {"1"});
      },
      [&](detail::Model& m) {
        EXPECT_EQ(m.cursor, 0);
        EXPECT_EQ(m.notice, "") << "a launch that succeeded leaves no notice";
        press(ctx, m, {"ctrl+c"});
      },
  });
  // std::ref hands over this very object, so the count read below is the one that the run moved
  // on, not that of a copy.
  auto st = detail::run(ctx, fake.Make(), false, std::ref(loop));
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(loop.Loops(), 3u);
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"analyze", "review"}));
}

TEST(MenuRun, LaunchesAToolWithItsFolder) {
  FakeBackend fake;
  Tool t;
  t.ID = "large";
  t.Folders = true;
  fake.tools = std::vector<Tool>{t};
  fake.folders["~"] = "/Users/ada";
  Context ctx = Context::Background();
  ScriptedLoop loop({
      [&](detail::Model& m) {
        // 3 opens the tools, 1 the folder screen and f the field. The first enter accepts ~, the
        // second launches the tool with it.
        press(ctx, m, {"3", "1", "f", "~", "enter", "enter"});
      },
      [&](detail::Model& m) {
        EXPECT_EQ(m.cursor, 2);
        EXPECT_EQ(m.screen, detail::kScreenMenu);
        EXPECT_EQ(m.folder, "") << "a new loop starts afresh but for the choice";
        press(ctx, m, {"q"});
      },
  });
  ASSERT_TRUE(detail::run(ctx, fake.Make(), false, std::ref(loop)));
  // The launch receives the absolute path, not the ~ that was typed. The space at the end stands
  // before the app, which is empty for this tool.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"tools", "folder ~", "tool large [/Users/ada] "}));
}

TEST(MenuRun, EndsWithTheContextCancelledDuringALaunch) {
  FakeBackend fake;
  Context ctx = Context::Background().WithCancel();
  Backend b = fake.Make();
  b.Review = [&](const Context&) {
    // The launch itself still returns Ok, so the outer loop has to look at the context after it.
    // If it did not, a second loop would start and fail with the script's own error instead of
    // ErrCanceled.
    ctx.Cancel();
    return Status(Ok());
  };
  ScriptedLoop loop({[&](detail::Model& m) { press(ctx, m, {"1"}); }});
  auto st = detail::run(ctx, b, false, std::ref(loop));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(loop.Loops(), 1u);
}

TEST(MenuRun, ALoopErrorEndsTheMenu) {
  FakeBackend fake;
  auto st = detail::run(Context::Background(), fake.Make(), false,
                        [](const Context&, detail::Model&) -> Status { return Fail(Error::New("terminal gone")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "terminal gone");
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace kirv::menu
