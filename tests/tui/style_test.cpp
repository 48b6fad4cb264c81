// Display width, the escape-aware cut, the sanitiser, the look of the
// terminal and the styles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "testkit/testkit.hpp"
#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {
namespace {

const char* const combined = "e\xcc\x81";                             // e and a combining acute accent
const char* const wideText = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three wide characters

TEST(Width, CountsCellsNotBytesAndEscapesNothing) {
  struct Case {
    std::string s;
    int want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {wideText, 6},
      {combined, 1},
      {"\x1b[1;38;5;42mok\x1b[0m", 2},
      {"\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\", 4},
      {"a\xff"
       "b",
       3},  // an invalid byte shows as one replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.s), c.want) << c.s;
}

TEST(Fit, CutsToCellsAndKeepsStyles) {
  struct Case {
    std::string line;
    int w;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"abc", -4, ""},
      // A wide character that would cross the edge is left out.
      {wideText, 5, "\xe6\x97\xa5\xe6\x9c\xac"},
      {wideText, 4, "\xe6\x97\xa5\xe6\x9c\xac"},
      {wideText, 1, ""},
      // A combining mark stays with its letter, and goes with it.
      {std::string(combined) + "tude", 1, combined},
      {std::string("ab") + "\xcc\x81" + "c", 1, "a"},
      // Escapes take no room, and those after the cut are kept so that the
      // style still ends.
      {"\x1b[1mabcdef\x1b[0m", 3, "\x1b[1mabc\x1b[0m"},
      {"\x1b[38;5;42mxy\x1b[0mz", 2, "\x1b[38;5;42mxy\x1b[0m"},
      {"\x1b[2m" + std::string(wideText) + "\x1b[0m!", 3, "\x1b[2m\xe6\x97\xa5\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fit(c.line, c.w), c.want) << c.line << " at " << c.w;
    EXPECT_LE(Width(Fit(c.line, c.w)), std::max(c.w, 0));
  }
}

TEST(Clean, ReplacesControlsAndInvalidBytes) {
  EXPECT_EQ(Clean("a\x1b[31mb"), "a?[31mb");
  EXPECT_EQ(Clean("tab\there\nnext\r"), "tab?here?next?");
  // A lone 0x9b is CSI to many terminals; as UTF-8 it is C1 all the same.
  EXPECT_EQ(Clean("x\x9b"
                  "2Jy"),
            "x?2Jy");
  EXPECT_EQ(Clean("x\xc2\x9b"
                  "2Jy"),
            "x?2Jy");
  EXPECT_EQ(Clean("bad\xff\xfe"), "bad??");
  EXPECT_EQ(Clean("~/\xc3\x89tudes/\xe6\x97\xa5 ok"), "~/\xc3\x89tudes/\xe6\x97\xa5 ok");
}

TEST(Look, FromTheEnvironment) {
  struct Case {
    std::string no_color, term, colorterm, fgbg;
    bool terminal;
    Profile profile;
    bool dark;
  } cases[] = {
      {"", "xterm-256color", "", "", true, Profile::kANSI256, true},
      {"", "xterm-256color", "truecolor", "", true, Profile::kTrueColor, true},
      {"", "xterm", "24bit", "", true, Profile::kTrueColor, true},
      {"", "xterm", "", "", true, Profile::kANSI, true},
      {"", "screen", "yes", "", true, Profile::kANSI256, true},
      // Plain: NO_COLOR set, a dumb terminal, no terminal at all.
      {"1", "xterm-256color", "truecolor", "", true, Profile::kPlain, true},
      {"", "dumb", "", "", true, Profile::kPlain, true},
      {"", "xterm-256color", "", "", false, Profile::kPlain, true},
      // The background: the last field of COLORFGBG; dark when unknown.
      {"", "xterm", "", "15;0", true, Profile::kANSI, true},
      {"", "xterm", "", "0;15", true, Profile::kANSI, false},
      {"", "xterm", "", "0;7", true, Profile::kANSI, false},
      {"", "xterm", "", "7;8", true, Profile::kANSI, true},
      {"", "xterm", "", "0;default;15", true, Profile::kANSI, false},
      {"", "xterm", "", "0;default", true, Profile::kANSI, true},
      {"", "xterm", "", "15", true, Profile::kANSI, true},
      {"", "xterm", "", "0;99", true, Profile::kANSI, true},
      {"1", "xterm", "", "0;15", true, Profile::kPlain, false},
  };
  for (const auto& c : cases) {
    Look l = detail::lookFrom(c.no_color, c.term, c.colorterm, c.fgbg, c.terminal);
    EXPECT_EQ(l.Profile, c.profile) << c.term << " " << c.colorterm << " " << c.no_color;
    EXPECT_EQ(l.Dark, c.dark) << c.fgbg;
  }
}

TEST(Look, NoTerminalIsPlain) {
  testkit::ScopedEnv term("TERM", "xterm-256color");
  testkit::ScopedEnv no_color("NO_COLOR", std::nullopt);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Options io;
  io.Out = fds[1];
  EXPECT_EQ(DetectLook(io).Profile, Profile::kPlain);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A screen given its run's variables and terminal test reads only those:
// two screens at once each get their own look, whatever the process says.
TEST(Look, TheOptionsVariablesAndTerminalTestDecide) {
  testkit::ScopedEnv term("TERM", "dumb");
  testkit::ScopedEnv colorterm("COLORTERM", std::nullopt);
  auto with = [](std::map<std::string, std::string, std::less<>> vars, bool terminal) {
    Options o;
    o.Out = 7;
    o.Getenv = [vars](std::string_view name) {
      auto v = vars.find(name);
      return v == vars.end() ? std::string() : v->second;
    };
    o.IsTerminal = [terminal](int fd) { return terminal && fd == 7; };
    return o;
  };
  Look truecolor = DetectLook(with({{"TERM", "xterm"}, {"COLORTERM", "truecolor"}, {"COLORFGBG", "0;15"}}, true));
  EXPECT_EQ(truecolor.Profile, Profile::kTrueColor);
  EXPECT_FALSE(truecolor.Dark);
  EXPECT_EQ(DetectLook(with({{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true)).Profile, Profile::kPlain);
  EXPECT_EQ(DetectLook(with({{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, false)).Profile, Profile::kPlain);
}

TEST(Style, RendersForTheLook) {
  Look plain{Profile::kPlain, true};
  Look c256{Profile::kANSI256, true};
  Look light256{Profile::kANSI256, false};
  Look rgb{Profile::kTrueColor, true};
  Look basic{Profile::kANSI, true};
  Adaptive safe{Color::Index(28), Color::Index(42)};

  EXPECT_EQ(Style(plain).Bold().Foreground(safe)("x"), "x");
  EXPECT_EQ(Style(c256)("x"), "x");
  EXPECT_EQ(Style(c256).Bold()(""), "");
  EXPECT_EQ(Style(c256).Bold()("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(Style(c256).Faint()("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(Style(c256).Bold().Foreground(safe)("SAFE"), "\x1b[1;38;5;42mSAFE\x1b[0m");
  EXPECT_EQ(Style(light256).Bold().Foreground(safe)("SAFE"), "\x1b[1;38;5;28mSAFE\x1b[0m");
  EXPECT_EQ(Style(rgb).Foreground(Color::Index(203))("x"), "\x1b[38;5;203mx\x1b[0m");
  EXPECT_EQ(Style(rgb).Foreground(Color::RGB(1, 2, 3))("x"), "\x1b[38;2;1;2;3mx\x1b[0m");
  // Fewer colours: the nearest one the terminal has.
  EXPECT_EQ(Style(c256).Foreground(Color::RGB(255, 0, 0))("x"), "\x1b[38;5;196mx\x1b[0m");
  EXPECT_EQ(Style(c256).Foreground(Color::RGB(128, 128, 128))("x"), "\x1b[38;5;244mx\x1b[0m");
  EXPECT_EQ(Style(basic).Foreground(Color::Index(2))("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(Style(basic).Foreground(Color::Index(9))("x"), "\x1b[91mx\x1b[0m");
  EXPECT_EQ(Style(basic).Foreground(Color::Index(196))("x"), "\x1b[91mx\x1b[0m");
  EXPECT_EQ(Style(basic).Foreground(Color::Index(42))("x"), "\x1b[36mx\x1b[0m");
}

}  // namespace
}  // namespace kirv::tui
