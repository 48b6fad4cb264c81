// kirv clean in a real terminal: tmux runs it in an 80 by 24 window on a
// fixture home, the test presses keys as a person would and reads the
// screen back. After each run the terminal must be as it was before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.hpp"
#include "testkit/tmux.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;

class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.Run({"-V"})) GTEST_SKIP() << "tmux is not installed";
    h.env["KIRV_NO_TUI"] = "";  // the fixture's runs take the plain path; this one must not
    h.env["TERM"] = "screen";
    // The terminal's settings before and after kirv, and its exit code,
    // written by a small script around it. The script then waits for a
    // line, so that the screen is read from a live pane (tmux may drop the
    // last output of a pane that ends right after leaving the alternate
    // screen).
    h.FakeProgram("clean-session", "stty -g > " + before() + "\n\"" + std::string(KIRV_BINARY) +
                                       "\" clean\ncode=$?\nstty -g > " + after() + "\necho \"exit $code\"\nread line");
  }

  std::string before() const { return h.home() + "/../stty-before"; }
  std::string after() const { return h.home() + "/../stty-after"; }

  // Starts the script in the window with only the fixture's variables.
  void start() {
    std::vector<std::string> argv = {"env", "-i"};
    for (const std::string& v : h.Environment()) argv.push_back(v);
    argv.push_back(h.bin() + "/clean-session");
    ASSERT_TRUE(t.Start(80, 24, argv));
    ASSERT_TRUE(t.WaitFor("kirv / review")) << t.Screen();
    ASSERT_TRUE(t.WaitFor("2 items")) << t.Screen();
  }

  void keys(std::vector<std::string> k) { ASSERT_TRUE(t.Keys(std::move(k))); }

  // Once the script has ended: the normal screen, the cursor shown,
  // autowrap on, and the terminal's settings as they were.
  void expectSaneTerminal() {
    auto state = t.Run({"display-message", "-p", "-t", "clean", "#{alternate_on} #{cursor_flag} #{wrap_flag}"});
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "0 1 1\n");
    ASSERT_TRUE(fs::exists(after())) << t.Screen();
    EXPECT_EQ(testkit::ReadFile(after()), testkit::ReadFile(before()));
  }

  CacheHome h;
  testkit::Tmux t{"clean"};
};

TEST_F(Review, EnterThenYMovesAndUndoRestores) {
  start();
  EXPECT_NE(t.Screen().find("chrome"), std::string::npos) << t.Screen();
  keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Move 2 items to quarantine?")) << t.Screen();
  EXPECT_TRUE(h.cachesInPlace()) << "nothing moves before y";
  keys({"y"});
  ASSERT_TRUE(t.WaitFor("kirv / receipt")) << t.Screen();
  keys({"q"});
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  std::string screen = t.Screen();
  EXPECT_NE(screen.find("Moved 2 items ("), std::string::npos) << "the receipt again on the normal screen\n" << screen;
  EXPECT_EQ(screen.find("kirv / receipt"), std::string::npos) << screen;
  expectSaneTerminal();

  EXPECT_FALSE(fs::exists(h.zoom));
  EXPECT_FALSE(fs::exists(h.chrome));
  Result undo = h.Run({"undo", "--last"});
  EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
  ASSERT_TRUE(h.cachesInPlace());
  EXPECT_EQ(testkit::ReadFile(h.zoom + "/blob"), std::string(50000, 'z'));
  EXPECT_EQ(testkit::ReadFile(h.chrome + "/data_1"), std::string(150000, 'c'));
}

TEST_F(Review, QOnTheListChangesNothing) {
  start();
  keys({"q"});
  ASSERT_TRUE(t.WaitFor("exit 0")) << t.Screen();
  EXPECT_NE(t.Screen().find("Nothing was changed.\nexit 0"), std::string::npos) << t.Screen();
  expectSaneTerminal();
  EXPECT_TRUE(h.cachesInPlace());
}

TEST_F(Review, CtrlCOnTheListIsCancelled) {
  start();
  keys({"C-c"});
  ASSERT_TRUE(t.WaitFor("exit 130")) << t.Screen();
  EXPECT_NE(t.Screen().find("Nothing was changed.\nkirv: cancelled\nexit 130"), std::string::npos) << t.Screen();
  expectSaneTerminal();
  EXPECT_TRUE(h.cachesInPlace());
}

}  // namespace
}  // namespace kirv::e2e
