// The menu in a real terminal: tmux runs the menu on a fake back end in an
// 80 by 24 window, the test presses keys and reads the screen back, and
// after q the terminal must be as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "testkit/tmux.hpp"

namespace kirv::menu {
namespace {

using namespace std::chrono_literals;

// The menu's session, with assertions for the keys.
struct Tmux : testkit::Tmux {
  Tmux() : testkit::Tmux("menu") {}
  void Keys(std::vector<std::string> keys) { ASSERT_TRUE(testkit::Tmux::Keys(std::move(keys))); }
};

TEST(MenuTmux, HomePageQuestionAndASaneTerminalAfterQuit) {
  Tmux t;
  if (!t.Run({"-V"})) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(t.Start(80, 24, {KIRV_MENU_FAKE, "--color"}));

  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  std::string home = t.Screen();
  EXPECT_NE(home.find("|  kirv                                             CLI / OPEN SOURCE          |"),
            std::string::npos)
      << home;
  EXPECT_NE(home.find("|         .+##=====##+.  .+###+                   2  Explore storage           |"),
            std::string::npos)
      << "the mascot beside the menu, the box closed on the right\n"
      << home;

  t.Keys({"5"});
  ASSERT_TRUE(t.WaitFor("kirv / history")) << t.Screen();
  // The page's title can be drawn before its list.
  EXPECT_TRUE(t.WaitFor("  20240105-101500-a1b2  clean  3 items  1.5 MB")) << t.Screen();

  t.Keys({"q", "4"});
  ASSERT_TRUE(t.WaitFor("Runs held in quarantine.")) << t.Screen();
  EXPECT_TRUE(t.WaitFor("      Started Fri 5 Jan 10:15 / can expire after Fri 12 Jan")) << t.Screen();
  t.Keys({"d"});
  ASSERT_TRUE(t.WaitFor("Delete run 20240105-101500-a1b2 for good?")) << t.Screen();
  EXPECT_TRUE(t.WaitFor("| [n] Keep in quarantine   [y] Delete for good ")) << t.Screen();
  t.Keys({"n"});
  ASSERT_TRUE(t.WaitFor("Runs held in quarantine.")) << t.Screen();

  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("MENU")) << t.Screen();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("type a line:")) << t.Screen();
  std::string after = t.Screen();
  EXPECT_NE(after.find("before the menu\nmenu ended: ok\nterminal restored\ntype a line:"), std::string::npos)
      << "back on the normal screen with what was there before\n"
      << after;

  // Normal screen, cursor shown, autowrap on, while the program still runs.
  auto state = t.Run({"display-message", "-p", "-t", "menu", "#{alternate_on} #{cursor_flag} #{wrap_flag}"});
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "0 1 1\n");

  // Typed text echoes and enter ends the line: the terminal is cooked again.
  t.Keys({"-l", "hello"});
  ASSERT_TRUE(t.WaitFor("type a line: hello")) << t.Screen();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("got: hello")) << t.Screen();
}

}  // namespace
}  // namespace kirv::menu
