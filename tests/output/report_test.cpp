// The text functions of the plain-text reports.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "output/output.hpp"

namespace kirv::output {
namespace {

// Only a count of 1 takes the bare word; 0 gets the plural like 2.
TEST(Report, Plural) {
  EXPECT_EQ(Plural(0, "item"), "0 items");
  EXPECT_EQ(Plural(1, "item"), "1 item");
  EXPECT_EQ(Plural(2, "command"), "2 commands");
}

TEST(Report, RowEndsInColumn78OrKeepsTwoBlanks) {
  std::string r = Row(2, "left", "9.9 MB");
  EXPECT_EQ(r.size(), 78u);
  EXPECT_EQ(r.substr(0, 6), "  left");
  // The right text fills columns 73 to 78: 72 characters come before the six of "9.9 MB".
  EXPECT_EQ(r.substr(72), "9.9 MB");
  // Characters, not bytes: "·" and "…" count one each.
  std::string u = Row(0, "a \u00b7 b\u2026", "x");
  EXPECT_EQ(text::RuneCount(u), 78u);
  std::string longLeft(80, 'p');
  // Indent and left text already take 82 columns, so the row runs past 78 instead of cutting the
  // name or letting the two texts touch.
  EXPECT_EQ(Row(2, longLeft, "1 B"), "  " + longLeft + "  1 B");
}

TEST(Report, RowShowsControlCharactersAsEscapes) {
  std::string r = Row(4, "~/evil\x1b[2Jname", "1 B");
  EXPECT_EQ(r.find('\x1b'), std::string::npos);
  EXPECT_NE(r.find("~/evil\\x1b[2Jname"), std::string::npos);
  // Escaping comes before measuring: the one ESC byte is counted as the four characters of \x1b,
  // or the right edge would shift.
  EXPECT_EQ(text::RuneCount(r), 78u);
}

TEST(Report, WrapText) {
  EXPECT_TRUE(Wrap("   ", 10).empty());
  EXPECT_EQ(Wrap("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
  EXPECT_EQ(Wrap("a verylongword b", 5), (std::vector<std::string>{"a", "verylongword", "b"}));
}

TEST(Report, WrappedIndentsOutsideTheStyle) {
  // The four blanks stand before the dim code. The newline in the text is only a word break, while
  // ESC and BEL become visible escapes, so the style's own codes are the only real ones.
  EXPECT_EQ(Wrapped(Style(true), 4, "one two\nthree\x1b]0;title\x07"),
            "    \x1b[2mone two three\\x1b]0;title\\a\x1b[0m\n");
}

TEST(Report, ShellJoin) {
  EXPECT_EQ(ShellCommand({"rm", "a b", "it's", ""}), "rm 'a b' 'it'\\''s' ''");
  EXPECT_EQ(ShellCommand({"brew", "cleanup", "--prune=all", "-s"}), "brew cleanup --prune=all -s");
  // Unquoted, the shell would expand the tilde to the home folder.
  EXPECT_EQ(ShellCommand({"~/x"}), "'~/x'");
}

TEST(Report, Tilde) {
  EXPECT_EQ(Tilde("/Users/a", "/Users/a"), "~");
  EXPECT_EQ(Tilde("/Users/a", "/Users/a/Library"), "~/Library");
  EXPECT_EQ(Tilde("/Users/a", "/Users/ab/x"), "/Users/ab/x");
  // Unlike Tilde, this replaces the home folder wherever it occurs in a longer text, still only at
  // the end of a path element.
  EXPECT_EQ(TildeText("/Users/a", "see /Users/a/x and /Users/a/y, not /Users/ab"), "see ~/x and ~/y, not /Users/ab");
  EXPECT_EQ(TildeText("", "/a/b"), "/a/b");
  EXPECT_EQ(ShownPath("/Users/a", "/Users/a/x\x1b[2J"), "~/x\\x1b[2J");
}

TEST(Report, WriteTable) {
  // Column 1 is right-aligned under its header. The cell with the escape byte is measured as its
  // five printable characters, and rows end without trailing blanks.
  EXPECT_EQ(ReportTable(Style(false), {"Name", "Size", "Note"},
                        {{"a", "1 B", "x"}, {"longer", "10.0 KB"}, {"b\x1b", "2 B", ""}}, {1}),
            "Name       Size  Note\n"
            "a           1 B  x\n"
            "longer  10.0 KB\n"
            "b\\x1b       2 B\n");
  EXPECT_EQ(ReportTable(Style(false), {"Only", "Header"}, {}), "Only  Header\n");
  // Only the header is bold; body rows carry no codes.
  EXPECT_EQ(ReportTable(Style(true), {"A"}, {{"b"}}), "\x1b[1mA\x1b[0m\nb\n");
}

TEST(Report, NewStyleOnlyForCharacterDevices) {
  StringWriter buf;
  auto none = [](std::string_view) { return std::string(); };
  EXPECT_FALSE(ReportStyle(buf, none).On());
  // No open file has descriptor -1, so it cannot be recognised as a device and colour stays off.
  FileWriter devnull(-1);
  EXPECT_FALSE(ReportStyle(devnull, none).On());
}

}  // namespace
}  // namespace kirv::output
