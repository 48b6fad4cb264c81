// The bare program in a real terminal: tmux runs kirv on a fixture home
// with a run in its quarantine, the test presses the menu's keys and reads
// the screen back. After each run the terminal must be as it was before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"
#include "testkit/tmux.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;

class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.Run({"-V"})) GTEST_SKIP() << "tmux is not installed";
    h.env["NO_COLOR"] = "1";
    h.env["TZ"] = "UTC";
    h.env["TERM"] = "screen";
    // A run to restore, made the plain way first.
    Result made = h.Run({"clean", "--yes", "--json"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    runID = Parse(made)["data"]["result"]["run_id"];
    ASSERT_FALSE(h.cachesInPlace());
  }

  // The script around kirv writes the terminal's settings before and after
  // and its exit code, then waits for a line, so that the screen is read
  // from a live pane.
  void start(const std::string& noTUI = "") {
    h.env["KIRV_NO_TUI"] = noTUI;
    h.FakeProgram("menu-session", "stty -g > " + before() + "\n\"" + std::string(KIRV_BINARY) +
                                      "\"\ncode=$?\nstty -g > " + after() + "\necho \"exit $code\"\nread line");
    std::vector<std::string> argv = {"env", "-i"};
    for (const std::string& v : h.Environment()) argv.push_back(v);
    argv.push_back(h.bin() + "/menu-session");
    ASSERT_TRUE(t.Start(80, 24, argv));
  }

  std::string before() const { return h.home() + "/../stty-before"; }
  std::string after() const { return h.home() + "/../stty-after"; }
  void keys(std::vector<std::string> k) { ASSERT_TRUE(t.Keys(std::move(k))); }

  void expectSaneTerminal() {
    auto state = t.Run({"display-message", "-p", "-t", "menu", "#{alternate_on} #{cursor_flag} #{wrap_flag}"});
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "0 1 1\n");
    ASSERT_TRUE(fs::exists(after())) << t.Screen();
    EXPECT_EQ(testkit::ReadFile(after()), testkit::ReadFile(before()));
  }

  CacheHome h;
  testkit::Tmux t{"menu"};
  std::string runID;
};

// Lines of the home box: its borders and the lines between them.
int boxLines(const std::string& screen) {
  int n = 0;
  size_t at = 0;
  while (at < screen.size()) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    if (end > at && (screen[at] == '+' || screen[at] == '|')) n++;
    at = end + 1;
  }
  return n;
}

TEST_F(Menu, PagesQuarantineRestoreReviewAndQuit) {
  start();
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  EXPECT_NE(t.Screen().find(".+##=====##+."), std::string::npos) << "the mascot at 80x24\n" << t.Screen();

  ASSERT_TRUE(t.Run({"resize-window", "-t", "menu", "-x", "70", "-y", "18"}));
  ASSERT_TRUE(t.WaitFor("|  kirv                                           CLI / OPEN SOURCE  |")) << t.Screen();
  EXPECT_EQ(t.Screen().find("##"), std::string::npos) << "no mascot at 70x18\n" << t.Screen();
  EXPECT_EQ(boxLines(t.Screen()), 15) << t.Screen();
  ASSERT_TRUE(t.Run({"resize-window", "-t", "menu", "-x", "80", "-y", "24"}));
  ASSERT_TRUE(t.WaitFor(".+##=====##+.")) << t.Screen();

  keys({"5"});
  ASSERT_TRUE(t.WaitFor("kirv / history")) << t.Screen();
  ASSERT_TRUE(t.WaitFor(runID)) << t.Screen();
  keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();

  keys({"7"});
  ASSERT_TRUE(t.WaitFor("Protected paths (the whitelist)")) << t.Screen();
  keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();

  keys({"4"});
  ASSERT_TRUE(t.WaitFor(runID)) << t.Screen();
  keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Restore run " + runID + "?")) << t.Screen();
  EXPECT_FALSE(h.cachesInPlace()) << "nothing comes back before y";
  keys({"y"});
  ASSERT_TRUE(t.WaitFor("Restored 2 items from run " + runID + ".")) << t.Screen();
  ASSERT_TRUE(h.cachesInPlace());
  EXPECT_EQ(testkit::ReadFile(h.zoom + "/blob"), std::string(50000, 'z'));
  EXPECT_EQ(testkit::ReadFile(h.chrome + "/data_1"), std::string(150000, 'c'));
  keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();

  keys({"1"});
  ASSERT_TRUE(t.WaitFor("kirv / review")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("2 items")) << t.Screen();
  keys({"q"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  EXPECT_NE(t.Screen().find("> 1  Scan & review"), std::string::npos) << t.Screen();
  EXPECT_TRUE(h.cachesInPlace());

  keys({"q"});
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  EXPECT_NE(t.Screen().find("Nothing was changed.\nexit 0"), std::string::npos) << t.Screen();
  expectSaneTerminal();
}

// Explore storage, then System Data: the explain report run in-process.
TEST_F(Menu, SystemDataPageShowsTheBreakdown) {
  h.FakeProgram("tmutil", "echo 'com.apple.TimeMachine.2026-03-17-080000.local'");
  start();
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  keys({"2"});
  ASSERT_TRUE(t.WaitFor("System Data")) << t.Screen();
  keys({"2"});
  ASSERT_TRUE(t.WaitFor("Time Machine local snapshots (1)")) << t.Screen();
  EXPECT_EQ(t.Screen().find("unknown command"), std::string::npos) << t.Screen();
  keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  // A key right after Escape would read as Alt and that key.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  keys({"q"});
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  expectSaneTerminal();
}

TEST_F(Menu, CtrlCOnTheHomeBoxQuits) {
  start();
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  keys({"C-c"});
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  expectSaneTerminal();
}

TEST_F(Menu, NoTUIPrintsTheSummary) {
  start("1");
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  EXPECT_NE(t.Screen().find("FOUND FOR REVIEW"), std::string::npos) << t.Screen();
  EXPECT_EQ(t.Screen().find("MENU"), std::string::npos) << t.Screen();
}

}  // namespace
}  // namespace kirv::e2e
