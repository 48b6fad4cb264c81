// What the menu draws, compared with the expected screens under
// tests/golden/menu/, and the text functions behind it as tables.
//
// After an intended change of these screens, rewrite the files and review
// the diff before committing:
//   KIRV_UPDATE_GOLDEN=1 ./build/tests/menu/kirv_menu_test --gtest_filter='Golden*'
#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "menu/menu_fixture.hpp"
#include "testkit/testkit.hpp"

namespace kirv::menu {
namespace {

// Escapes written as "\e" so that the coloured screen reads in a diff.
std::string shown(const std::vector<std::string>& lines) {
  // A newline follows each line, the last one included, so a golden file ends in a newline too.
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  std::string visible;
  // Works byte by byte: ESC turns into a backslash and an e, and all other bytes pass through, so
  // UTF-8 text stays intact and other control bytes would land in the golden file as they are.
  for (char c : out) {
    if (c == '\x1b')
      visible += "\\e";
    else
      visible += c;
  }
  return visible;
}

// Compares got with the named golden file, or replaces the file in update mode. Update mode
// returns before the comparison, so a pass there says nothing about the screen.
void expectGolden(const std::string& name, const std::string& got) {
  std::string file = std::string(KIRV_SOURCE_DIR) + "/tests/golden/menu/" + name + ".txt";
  const char* update = std::getenv("KIRV_UPDATE_GOLDEN");
  // An empty value counts as unset, and any other value, even 0, turns rewriting on.
  if (update && *update) {
    testkit::WriteFile(file, got, 0644);
    return;
  }
  std::string want = testkit::ReadFile(file);
  EXPECT_EQ(got, want) << "golden file " << file << " differs; see the top of " << __FILE__;
}

// Run times print in local time; the screens are drawn in UTC.
class GoldenTest : public MenuTest {
 protected:
  // The member tz_ is built before this body runs, so tzset() already reads UTC. Without the call
  // the C library could keep using a zone it had cached earlier.
  GoldenTest() : tz_("TZ", "UTC") { ::tzset(); }
  ~GoldenTest() override { ::tzset(); }

  // The size arrives as a message through update(), the way the model takes its input, so whatever
  // update() does on a resize is tested too.
  void Size(int w, int h) { m.update(tui::Msg(tui::WindowSize{w, h})); }

  // Draws the model as it stands and sends it nothing, so one test can call this between keys to
  // follow a screen through its states.
  void Expect(const std::string& name) { expectGolden(name, shown(m.View())); }

 private:
  testkit::ScopedEnv tz_;
};

// More lines than the 24 rows of the test screens, so the page has to scroll; the numbers show
// which part is visible.
std::string hundredLines() {
  std::string t;
  for (int i = 1; i <= 100; ++i) t += fmt::format("line {} of the page\n", i);
  return t;
}

// Eleven tools, one more than the keys cover. Tests pick them by position, so "1" opens the first
// row and "9" the ninth; moving a row changes what those tests open.
std::vector<Tool> someTools() {
  const char* rows[][3] = {
      {"large", "Large files", "Files over 1 GB you have not opened for months."},
      {"installer", "Old installers", "Disk images and packages in Downloads."},
      {"backups", "iPhone and iPad backups", "Old device backups."},
      {"trash", "Trash", "What the Trash holds."},
      {"dupes", "Duplicate files", "Files with the same bytes."},
      {"similar", "Look-alike photos", "Photos that look the same."},
      {"tidy", "Tidy up", "Empty folders, broken links, empty files."},
      {"purge", "Project build artifacts", "Build folders of your projects."},
      {"uninstall", "Uninstall an app", "An app and the files it left in the Library."},
      {"messages", "Messages attachments", "Large attachments in Messages."},
      {"extra", "An eleventh tool", "It has no key."},
  };
  std::vector<Tool> out;
  for (auto& r : rows) {
    Tool t;
    t.ID = r[0];
    t.Title = r[1];
    t.Short = r[2];
    out.push_back(t);
  }
  // The first tool is the one that asks for folders, which is why the folder tests press "3" and
  // then "1".
  out[0].Folders = true;
  out[0].Dirs = {"~", "/Volumes/Work"};
  // Index 8 is the uninstall row, reached with key "9"; the flag makes it open the list of apps.
  out[8].App = true;
  return out;
}

TEST_F(GoldenTest, HomeAtEverySize) {
  struct Case {
    int w, h;
    std::string name;
  };
  const Case cases[] = {
      {80, 24, "home-80x24"},   {64, 20, "home-64x20"}, {63, 24, "home-63x24"},      {70, 18, "home-70x18"},
      {200, 50, "home-200x50"}, {10, 24, "home-10x24"}, {0, 0, "home-unknown-size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Size(c.w, c.h);
    Expect(c.name);
  }
  // No Size() after this Reset(), so the first drawing uses the model's own default size.
  Reset();
  std::vector<std::string> first = m.View();
  Size(80, 24);
  EXPECT_EQ(first, m.View()) << "before the first size report the menu is drawn at 80 by 24";
}

TEST_F(GoldenTest, HomeShapes) {
  struct Case {
    int w, h;
    size_t lines;
    bool fish;
  };
  // The mascot needs 64 columns and 20 rows: 64x20 has it, 63x24 does not. Below 20 rows the
  // screen shrinks from 20 lines to 15, as 80x19 shows. These numbers stand apart from the golden
  // files, so rewriting those cannot hide a changed shape.
  const Case cases[] = {
      {80, 24, 20, true},  {64, 20, 20, true},  {63, 24, 20, false}, {80, 19, 15, false},
      {70, 18, 15, false}, {200, 50, 20, true}, {10, 24, 20, false}, {0, 0, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    Reset();
    Size(c.w, c.h);
    std::vector<std::string> v = m.View();
    EXPECT_EQ(v.size(), c.lines);
    // The box follows the window between 24 and 80 columns: 10 gives 24, 63 stays 63, 200 gives
    // 80. A width of 0 means unknown and gives 80.
    size_t boxW = static_cast<size_t>(c.w <= 0 ? 80 : std::clamp(c.w, 24, 80));
    // size() counts bytes, which equals columns only while the home screen is plain ASCII without
    // colour.
    for (const std::string& l : v) EXPECT_EQ(l.size(), boxW) << l;
    // A run of five equals signs occurs in the mascot's drawing and serves as its mark.
    EXPECT_EQ(shown(v).find("=====") != std::string::npos, c.fish);
  }
}

TEST_F(GoldenTest, HomeNoticeIsCutByDisplayWidth) {
  m.notice = "Could not finish: 日本語のフォルダ名が長すぎて表示できません /Users/ada/Library\x1b[31mred";
  Size(70, 18);
  Expect("home-notice-70x18");
  std::vector<std::string> v = m.View();
  // Measured in cells, not bytes: a Japanese character here takes three bytes but two cells.
  for (const std::string& l : v) EXPECT_EQ(tui::Width(l), 70) << l;
  EXPECT_EQ(shown(v).find("\\e"), std::string::npos) << "the notice's escape is shown as ?";

  Reset();
  m.notice = "Could not finish: review: another kirv is working on this Mac right now";
  Size(80, 24);
  Expect("home-notice-80x24");
}

TEST_F(GoldenTest, ColouredScreens) {
  m = detail::Model(ctx, fake.Make(), true, 2);
  Size(80, 24);
  Expect("home-color-80x24");
  Key("5");
  Expect("page-color-80x24");
}

TEST_F(GoldenTest, Help) {
  Key("?");
  // Help stays open while the window shrinks. At 40 a wrapped key line continues under its second
  // column; at 35 that column lies past half the width and the plain indent is used.
  for (int w : {80, 40, 35}) {
    Size(w, 24);
    Expect(fmt::format("help-{}x24", w));
  }
}

TEST_F(GoldenTest, Explore) {
  Keys({"2", "j"});
  Expect("explore-80x24");
}

TEST_F(GoldenTest, LongPageAtTopMiddleAndEnd) {
  fake.pages["history"] = Report{hundredLines(), std::nullopt};
  Reset();
  Key("5");
  Expect("page-100-top");
  // Sets the scroll position directly instead of pressing a key forty times; G then jumps to the
  // end from there.
  m.offset = 40;
  Expect("page-100-middle");
  Key("G");
  Expect("page-100-end");
}

TEST_F(GoldenTest, PageWithAnError) {
  // A report can hold text and an error together. This error ends in a control byte, so outside
  // bytes reach the error line as well.
  fake.pages["doctor"] = Report{"Full Disk Access: missing\n", Error::New("kirv: doctor: 1 check failed\x07")};
  Reset();
  Key("6");
  Expect("page-error");
}

TEST_F(GoldenTest, Quarantine) {
  fake.quarantine = Quarantine{runs({"20240105-101500-a1b2", "20240104-090000-c3d4", "20240101-\x1b]0;x-e5f6"}),
                               "Quarantined files still use disk space. Runs can expire after 7 days, or earlier "
                               "when quarantine exceeds 20.0 GB. Restore them before expiry."};
  fake.restored = Report{
      "Restored 3 items from run 20240104-090000-c3d4.\n1 item was already at the original place, "
      "so it was restored next to the original.",
      std::nullopt};
  Reset();
  // Press() hands back the pending work without running it, so the loading screen can be drawn
  // before Settle() delivers the result. Key() does both at once and would skip that state.
  detail::Effect load = Press("4");
  Expect("quarantine-loading");
  Settle(std::move(load));
  // Moves to the second run, the one the fake's restore report names.
  Key("j");
  Expect("quarantine-list");

  Key("enter");
  detail::Effect restore = Press("y");
  Expect("quarantine-busy");
  Settle(std::move(restore));
  Expect("quarantine-note");

  fake.quarantine = Quarantine{};
  Reset();
  Key("4");
  Expect("quarantine-empty");

  fake.quarantine = Fail(Error::New("open /Users/ada/.kirv/runs: permission denied"));
  Reset();
  Key("4");
  Expect("quarantine-error");
}

TEST_F(GoldenTest, QuestionBoxes) {
  fake.quarantine = Quarantine{runs({"20240105-101500-a1b2", "20240104-090000-c3d4"}), ""};
  Reset();
  Key("4");
  struct Case {
    std::string key;
    int w;
    std::string name;
  };
  const Case cases[] = {
      {"enter", 80, "question-restore-80"}, {"enter", 51, "question-restore-51"}, {"enter", 50, "question-restore-50"},
      {"enter", 24, "question-restore-24"}, {"d", 80, "question-delete-80"},      {"d", 50, "question-delete-50"},
      {"D", 80, "question-delete-all-80"},  {"D", 54, "question-delete-all-54"},  {"D", 53, "question-delete-all-53"},
  };
  // The cases share one model: "n" closes each question and leaves the list as it was for the next
  // key. Neighbouring widths such as 51 and 50 are drawn separately so that a shift of one column
  // shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Size(c.w, 24);
    Key(c.key);
    // Stops the test if no question opened; otherwise the list would be compared with a question's
    // golden file.
    ASSERT_TRUE(m.confirming);
    Expect(c.name);
    Key("n");
  }
}

// The questions' words agree with their numbers: one run, one byte.
TEST_F(GoldenTest, QuestionsAgreeWithTheirNumbers) {
  struct Case {
    std::vector<Held> runs;
    std::string key, want;
  };
  // The restore sentence counts the run's items, not its bytes: an empty
  // file is one item of 0 B.
  std::vector<Held> one = runs({"20240105-101500-a1b2"}), oneItem = one, oneEmpty = one, twoItems = one;
  oneItem[0].Items = 1;
  oneEmpty[0].Items = 1;
  // Zero bytes but one item, so the verb must stay singular: "0 B goes".
  oneEmpty[0].Bytes = 0;
  twoItems[0].Items = 2;
  // The reverse: one byte in two items needs the plural, "1 B go back to where they were".
  twoItems[0].Bytes = 1;
  const Case cases[] = {
      {one, "D", "| Delete all 1 run for good?"},
      {runs({"20240105-101500-a1b2", "20240104-090000-c3d4"}), "D", "| Delete all 2 runs for good?"},
      {oneItem, "enter", "| 1.5 MB goes back to where it was."},
      {oneEmpty, "enter", "| 0 B goes back to where it was."},
      {twoItems, "enter", "| 1 B go back to where they were."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake.quarantine = Quarantine{c.runs, ""};
    Reset();
    Keys({"4", c.key});
    ASSERT_TRUE(m.confirming);
    EXPECT_NE(Screen().find(c.want), std::string::npos) << Screen();
  }
}

TEST_F(GoldenTest, Tools) {
  fake.tools = someTools();
  Reset();
  Key("3");
  for (int i = 0; i < 8; ++i) Key("j");
  Expect("tools");

  fake.tools = Fail(Error::New("Large files: cannot read /Users/ada: permission denied"));
  Reset();
  Key("3");
  Expect("tools-error");
}

TEST_F(GoldenTest, Folders) {
  fake.tools = someTools();
  Reset();
  Keys({"3", "1"});
  Expect("folders");
  // Typed one key at a time: f opens the field, and the letters after it, n included, are text
  // rather than commands. Enter submits ~/nope.
  Keys({"f", "~", "/", "n", "o", "p", "e", "enter"});
  Expect("folders-refused");
}

TEST_F(GoldenTest, Apps) {
  fake.tools = someTools();
  fake.apps = std::vector<App>{
      {"Bad\x1b[2Jname", "/Applications/Bad\x1b[2Jname.app"},
      {"A name far too long for the name column of this screen", "/Applications/Long.app"},
      {"Slack", "/Applications/Slack.app"},
      {"日本語のアプリケーション名前", "/Applications/Japanese.app"},
  };
  Reset();
  Key("3");
  detail::Effect load = Press("9");
  Expect("apps-loading");
  Settle(std::move(load));
  Key("down");
  Expect("apps");
  // Only the width changes; the loaded list and the highlight carry over from the screen before.
  Size(40, 24);
  Expect("apps-40");
  // Letters typed here extend the filter. The x below makes it "slx", which none of the names
  // contains.
  Keys({"s", "l"});
  Expect("apps-filtered");
  Keys({"x"});
  Expect("apps-none-match");
}

// With colour off the menu writes no escape of its own on any screen, and
// outside text cannot bring one in.
TEST_F(GoldenTest, NoEscapesWithoutColour) {
  // Each source of outside text gets control bytes: tools aside, that is run ids, the quarantine
  // text, app names and paths, reports, errors and the notice.
  fake.tools = someTools();
  fake.quarantine = Quarantine{runs({"r1\x1b[31m", "r2"}), "Runs \x1b[1mexpire."};
  fake.apps = std::vector<App>{{"Bad\x1b[2Jname", "/Applications/Bad\x9b.app"}};
  fake.pages["history"] = Report{"a\x1b[31mred\n", Error::New("bad\x1b]0;title\x07")};
  fake.restored = Report{"done\x1b[0m", Error::New("oops\x1b[K")};
  Reset();
  m.notice = "Could not finish: \x1b[2J";
  // Leaves the window 24 columns wide, so the keys between checks are pressed at that width. The
  // calls below form one walk through the menu, and each starts on the screen the last one left.
  auto check = [&](const std::string& where) {
    for (int w : {80, 40, 24}) {
      Size(w, 24);
      for (const std::string& l : m.View()) {
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << where << " at " << w << ": " << l;
        // The byte 0x9b is the one-byte form of ESC [. The search is bytewise, so a UTF-8
        // character containing that byte would fail here as well.
        EXPECT_EQ(l.find('\x9b'), std::string::npos) << where << " at " << w << ": " << l;
      }
    }
  };
  check("home");
  Key("?");
  check("help");
  Keys({"x", "2"});
  check("explore");
  Keys({"2"});
  check("system data");
  Keys({"q", "5"});
  check("history");
  Keys({"q", "4"});
  check("quarantine");
  Key("enter");
  check("restore question");
  Key("y");
  check("quarantine note");
  Keys({"D"});
  check("delete all question");
  Keys({"n", "q", "3"});
  check("tools");
  Keys({"1", "f"});
  Paste("\x1b[31m/x");
  check("folder field");
  Keys({"enter"});
  check("folder refused");
  Keys({"esc", "esc", "9"});
  check("apps");
  Paste("\x1b");
  check("apps filter");
}

// --- text functions ------------------------------------------------------------------

TEST(MenuText, BreakPoint) {
  // The budget is in cells but the result is a byte offset. Five cells hold two wide characters,
  // four cells in all, and those are six bytes.
  struct Case {
    std::string s;
    int budget;
    size_t want;
  };
  const Case cases[] = {
      {"short", 10, 5},             // all of it fits
      {"one two three", 9, 7},      // at the last blank before the edge
      {"one two three", 7, 7},      // a blank just past the edge still breaks there
      {"one two three", 6, 3},      // back to the blank before "two"
      {"   indented words", 8, 8},  // leading blanks never count as a break
      {"   indented words", 12, 11},
      {"abcdefghij", 4, 4},  // no blank: cut at the edge
      {"日本語です", 5, 6},  // wide characters: two fit in five cells
      {"日本語", 1, 3},      // never less than one whole character
      {"a b", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::breakPoint(c.s, c.budget), c.want) << c.s << " / " << c.budget;
  }
}

TEST(MenuText, SecondColumn) {
  struct Case {
    std::string s;
    size_t want;
  };
  // The column is the offset of the first text after a gap of two or more blanks that itself
  // follows text. The first such gap wins: in the up/down line it ends at 11, before the later
  // gap.
  const Case cases[] = {
      {"  enter          open the highlighted choice", 17},
      {"  up/down  j/k   move", 11},
      {"  kirv whitelist add PATH      Never touch this path", 31},
      {"plain words only", 0},
      {"    indented words", 0},  // leading blanks are no column
      {"text then blanks  ", 0},
      {"", 0},
      {"a  b", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::secondColumn(c.s), c.want) << c.s;
}

TEST(MenuText, WrapLine) {
  struct Case {
    std::string s;
    int n;
    std::vector<std::string> want;
  };
  // Continuation lines start two cells deeper than an indented line, so an indent of 2 becomes 4.
  // With a second column in the first half they start there instead: column 7 is within half of
  // 20.
  const Case cases[] = {
      {"fits", 10, {"fits"}},
      {"one two three four", 9, {"one two", "three", "four"}},
      {"  an indented line of text", 14, {"  an indented", "    line of", "    text"}},
      // A word longer than the line is cut at the line's width.
      {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      // Below 8 the width is 8.
      {"one two three", 3, {"one two", "three"}},
      // Under a second column that starts within the first half.
      {"  -f   a flag with a long text", 20, {"  -f   a flag with a", "       long text"}},
      {"日本語の文章です", 8, {"日本語の", "文章です"}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::wrapLine(c.s, c.n), c.want) << c.s << " / " << c.n;
}

TEST(MenuText, HelpLineWrapsUnderItsSecondColumnOnBoxesOf36To45) {
  const std::string line = "  enter          open the highlighted choice";
  // The text is two cells narrower than the box. Box 36 leaves 34, and column 17 is exactly half,
  // so it still counts. Box 45 leaves 43, one short of the line's 44, so it still wraps.
  for (int box = 36; box <= 45; ++box) {
    std::vector<std::string> got = detail::wrapLine(line, box - 2);
    ASSERT_GE(got.size(), 2u) << box;
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].find_first_not_of(' '), 17u) << box << ": " << got[i];
  }
  // Box 35 leaves 33 cells, and 17 is past half of that, so the lines fall back to the indent of 2
  // plus 2.
  for (int box : {35, 30, 24}) {
    std::vector<std::string> got = detail::wrapLine(line, box - 2);
    ASSERT_GE(got.size(), 2u) << box;
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].find_first_not_of(' '), 4u) << box << ": " << got[i];
  }
  EXPECT_EQ(detail::wrapLine(line, 44), std::vector<std::string>{line});

  // The help's closing paragraph has no indent, so it continues flush.
  std::vector<std::string> got =
      detail::wrapLine("Menu choices open a review or inspection screen. They do not move or delete files.", 38);
  EXPECT_EQ(got, (std::vector<std::string>{"Menu choices open a review or", "inspection screen. They do not move or",
                                           "delete files."}));
}

TEST(MenuText, TruncateAndTitles) {
  EXPECT_EQ(detail::truncate("Slack", 8), "Slack");
  EXPECT_EQ(detail::truncate("Exactly8", 8), "Exactly8");
  // The three dots count towards the width: 8 leaves 5 cells for text. Two wide characters fill 4
  // of those, so the next result is only 7 cells wide, while a width of 9 has room for three.
  EXPECT_EQ(detail::truncate("Ninechars", 8), "Ninec...");
  EXPECT_EQ(detail::truncate("日本語のアプリ", 8), "日本...");
  EXPECT_EQ(detail::truncate("日本語のアプリ", 9), "日本語...");

  Tool t;
  // The first letter is lowered for use inside a sentence, but a word with a later capital, such
  // as DNS, and a single letter keep their form.
  t.Title = "Uninstall an app";
  EXPECT_EQ(detail::toolTitle(t), "uninstall an app");
  t.Title = "iPhone and iPad backups";
  EXPECT_EQ(detail::toolTitle(t), "iPhone and iPad backups");
  t.Title = "DNS cache";
  EXPECT_EQ(detail::toolTitle(t), "DNS cache");
  t.Title = "X";
  EXPECT_EQ(detail::toolTitle(t), "X");

  // Empty text still gives one empty line. Blank lines at the end are dropped, those in the middle
  // are kept.
  EXPECT_EQ(detail::lines(""), std::vector<std::string>{""});
  EXPECT_EQ(detail::lines("a\n\nb\n\n"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace kirv::menu
