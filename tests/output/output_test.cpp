/*
 * Pins the exact text the output helpers produce: byte sizes, JSON envelopes, tables, wrapped and
 * shortened text, home-relative paths, shell quoting and colour. The writing functions go to a
 * StringWriter that is cleared between checks, so each comparison sees the output of one call.
 * Colour is tested last with a real character device and a made-up environment.
 */
#include "output/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::output {
namespace {

// Units step by 1000, and the step is chosen after rounding: 999949 is 999.949 KB and prints as
// 999.9 KB, while 999950 would round to 1000.0 KB and so moves up to 1.0 MB. A count of -1 prints
// a dash.
TEST(Bytes, Units) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {-1, "\u2014"},
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {999949, "999.9 KB"},
      {999950, "1.0 MB"},
      {1'500'000'000, "1.5 GB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

TEST(Envelope, DataAndErrorForms) {
  StringWriter w;
  ASSERT_TRUE(JSON(w, "version", json::Value{{"version", "abc1234"}}));
  EXPECT_EQ(w.str(),
            "{\n  \"schema_version\": 1,\n  \"command\": \"version\",\n  \"ok\": true,\n"
            "  \"data\": {\n    \"version\": \"abc1234\"\n  }\n}\n");
  w.clear();
  ASSERT_TRUE(JSONError(w, "clean", "usage", "a <b> & c"));
  EXPECT_EQ(w.str(),
            "{\n  \"schema_version\": 1,\n  \"command\": \"clean\",\n  \"ok\": false,\n"
            "  \"error\": {\n    \"code\": \"usage\",\n    \"message\": \"a \\u003cb\\u003e \\u0026 c\"\n  }\n}\n");
  w.clear();
  // With neither data nor error set, both keys are left out instead of being written as null.
  ASSERT_TRUE(write(w, Envelope{"x", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(w.str(), "{\n  \"schema_version\": 1,\n  \"command\": \"x\",\n  \"ok\": true\n}\n");
}

TEST(Table, PaddingAndAlignment) {
  StringWriter w;
  // The last argument lists the right-aligned columns, here the third. Widths count characters, so
  // "é" fills one place despite its two bytes, and a short row ends at its last cell without
  // padding.
  ASSERT_TRUE(Table(w, {{"a", "bbb", "1"}, {"ccc", "d"}, {"é", "e", "100"}}, {2}));
  EXPECT_EQ(w.str(),
            "a    bbb    1\n"
            "ccc  d\n"
            "é    e    100\n");
  w.clear();
  ASSERT_TRUE(Table(w, {{"x", "long cell"}, {"yy", "s"}}, {}));
  EXPECT_EQ(w.str(), "x   long cell\nyy  s\n");
}

TEST(Wrap, GreedyAndLongWords) {
  EXPECT_EQ(Wrap("", 10), std::vector<std::string>{});
  EXPECT_EQ(Wrap("   ", 10), std::vector<std::string>{});
  EXPECT_EQ(Wrap("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
  std::string word(100, 'x');
  // A word longer than the width is not split; it gets a line of its own.
  EXPECT_EQ(Wrap("a " + word + " b", 80), (std::vector<std::string>{"a", word, "b"}));
  StringWriter w;
  std::string txt;
  for (int i = 0; i < 40; ++i) txt += "abcd ";
  ASSERT_TRUE(WrapIndent(w, "  ", txt));
  size_t first = w.str().find('\n');
  // The indent counts towards the 80 columns: 15 words take 74 characters plus 2 of indent, and a
  // 16th would make 81.
  EXPECT_EQ(w.str().substr(0, first), "  " + std::string(txt.substr(0, 79 - 5)));
  EXPECT_LE(first, 80u);
}

TEST(Truncate, Characters) {
  EXPECT_EQ(Truncate("0123456789", 10), "0123456789");
  // The ellipsis counts towards the limit, so 5 leaves four digits and the mark. At a limit of 1
  // the first character is kept without a mark.
  EXPECT_EQ(Truncate("0123456789", 5), "0123\u2026");
  EXPECT_EQ(Truncate("0123456789", 1), "0");
  EXPECT_EQ(Truncate("0123456789", 0), "");
  EXPECT_EQ(Truncate("ääää", 3), "ää\u2026");
}

TEST(Tilde, HomeShortening) {
  EXPECT_EQ(Tilde("/Users/ann", "/Users/ann"), "~");
  EXPECT_EQ(Tilde("/Users/ann", "/Users/ann/Library"), "~/Library");
  // A shared prefix is not enough: "/Users/anne" continues the last name instead of starting a new
  // path element.
  EXPECT_EQ(Tilde("/Users/ann", "/Users/anne/x"), "/Users/anne/x");
  EXPECT_EQ(Tilde("/Users/ann", "/tmp"), "/tmp");
}

TEST(ShellCommand, Quoting) {
  EXPECT_EQ(ShellCommand({"/usr/bin/tmutil", "thinlocalsnapshots", "/", "999999999999"}),
            "/usr/bin/tmutil thinlocalsnapshots / 999999999999");
  EXPECT_EQ(ShellCommand({"rm", "a b"}), "rm 'a b'");
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again.
  EXPECT_EQ(ShellCommand({"'"}), "''\\'''");
  EXPECT_EQ(ShellCommand({"echo", ""}), "echo ''");
  EXPECT_EQ(ShellCommand({"x", "$HOME", "a;b"}), "x '$HOME' 'a;b'");
}

// The variables a style reads, given as the run's: the process's are not
// asked.
Getenv vars(std::string noColor, std::string term) {
  // Both values are captured by copy, so the function may outlive the arguments of vars.
  return [noColor, term](std::string_view name) {
    if (name == "NO_COLOR") return noColor;
    return name == "TERM" ? term : std::string();
  };
}

TEST(Style, OnlyOnTerminalsWithColour) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  FileWriter dev_null(null_fd);
  StringWriter buf;
  // The process forbids colour while the run's variables allow it; colour being on below shows
  // that only the given function is asked.
  testkit::ScopedEnv processSays("NO_COLOR", "1");
  // The null device is a character device, so colour may follow it.
  EXPECT_TRUE(NewStyle(dev_null, vars("", "xterm")).On());
  EXPECT_EQ(NewStyle(dev_null, vars("", "xterm")).Bold("x"), "\x1b[1mx\x1b[0m");
  // A StringWriter is no terminal, so even a colour-capable TERM leaves the text plain.
  EXPECT_FALSE(NewStyle(buf, vars("", "xterm")).On());
  EXPECT_EQ(NewStyle(buf, vars("", "xterm")).Red("x"), "x");
  EXPECT_FALSE(NewStyle(dev_null, vars("1", "xterm")).On());
  EXPECT_FALSE(NewStyle(dev_null, vars("", "dumb")).On());
  // Reports leave TERM alone.
  EXPECT_TRUE(ReportStyle(dev_null, vars("", "dumb")).On());
  EXPECT_FALSE(ReportStyle(dev_null, vars("1", "xterm")).On());
  ::close(null_fd);
}

}  // namespace
}  // namespace kirv::output
