// The text functions of the plain-text reports.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/cli.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

TEST(Report, Plural) {
  EXPECT_EQ(plural(0, "item"), "0 items");
  EXPECT_EQ(plural(1, "item"), "1 item");
  EXPECT_EQ(plural(2, "command"), "2 commands");
}

TEST(Report, RowEndsInColumn78OrKeepsTwoBlanks) {
  std::string r = row(2, "left", "9.9 MB");
  EXPECT_EQ(r.size(), 78u);
  EXPECT_EQ(r.substr(0, 6), "  left");
  EXPECT_EQ(r.substr(72), "9.9 MB");
  // Characters, not bytes: "·" and "…" count one each.
  std::string u = row(0, "a \u00b7 b\u2026", "x");
  EXPECT_EQ(text::RuneCount(u), 78u);
  std::string longLeft(80, 'p');
  EXPECT_EQ(row(2, longLeft, "1 B"), "  " + longLeft + "  1 B");
}

TEST(Report, RowShowsControlCharactersAsEscapes) {
  std::string r = row(4, "~/evil\x1b[2Jname", "1 B");
  EXPECT_EQ(r.find('\x1b'), std::string::npos);
  EXPECT_NE(r.find("~/evil\\x1b[2Jname"), std::string::npos);
  EXPECT_EQ(text::RuneCount(r), 78u);
}

TEST(Report, WrapText) {
  EXPECT_TRUE(wrapText("   ", 10).empty());
  EXPECT_EQ(wrapText("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
  EXPECT_EQ(wrapText("a verylongword b", 5), (std::vector<std::string>{"a", "verylongword", "b"}));
}

TEST(Report, WriteWrappedIndentsOutsideTheStyle) {
  StringWriter w;
  writeWrapped(w, output::Style(true), 4, "one two\nthree\x1b]0;title\x07");
  EXPECT_EQ(w.str(), "    \x1b[2mone two three\\x1b]0;title\\a\x1b[0m\n");
}

TEST(Report, ShellJoin) {
  EXPECT_EQ(shellJoin({"rm", "a b", "it's", ""}), "rm 'a b' 'it'\\''s' ''");
  EXPECT_EQ(shellJoin({"brew", "cleanup", "--prune=all", "-s"}), "brew cleanup --prune=all -s");
  EXPECT_EQ(shellJoin({"~/x"}), "'~/x'");
}

TEST(Report, Tilde) {
  EXPECT_EQ(tilde("/Users/a", "/Users/a"), "~");
  EXPECT_EQ(tilde("/Users/a", "/Users/a/Library"), "~/Library");
  EXPECT_EQ(tilde("/Users/a", "/Users/ab/x"), "/Users/ab/x");
  EXPECT_EQ(tildeText("/Users/a", "see /Users/a/x and /Users/a/y, not /Users/ab"), "see ~/x and ~/y, not /Users/ab");
}

TEST(Report, WriteTable) {
  StringWriter w;
  writeTable(w, {"Name", "Size", "Note"}, {{"a", "1 B", "x"}, {"longer", "10.0 KB"}, {"b\x1b", "2 B", ""}}, {1});
  EXPECT_EQ(w.str(),
            "Name       Size  Note\n"
            "a           1 B  x\n"
            "longer  10.0 KB\n"
            "b\\x1b       2 B\n");
  StringWriter empty;
  writeTable(empty, {"Only", "Header"}, {});
  EXPECT_EQ(empty.str(), "Only  Header\n");
}

TEST(Report, WriteSkips) {
  std::vector<plan::Skip> skips = {
      {"/h/a", "r1", "requires", "not moved because /h/b was not moved"},
      {"/h/p1", "r1", "protected", "protected:mail"},
      {"/h/p2", "r1", "protected", "protected:unknown-id"},
      {"/h/d", "r2", "duplicate", "covered by item 0001 (/h)"},
      {"/h/i1", "r2", "in_use", "open in x (pid 1)"},
      {"/h/i2", "r2", "in_use", "open in x (pid 2)"},
      {"/h/i3", "r2", "in_use", "open in x (pid 3)"},
      {"/h/i4", "r2", "in_use", "open in x (pid 4)"},
  };
  ReasonFunc why = [](std::string_view d) -> std::string { return d == "protected:mail" ? "Your mail" : ""; };
  StringWriter w;
  writeSkips(w, output::Style(false), "/h", "Not touched", skips, why, false);
  EXPECT_EQ(w.str(),
            "\nNot touched\n"
            "  2 protected \u2014 on Kirv's protection list\n"
            "    ~/p1 (Your mail)\n"
            "    ~/p2 (protected:unknown-id)\n"
            "  4 in use \u2014 open in a program, or used very recently\n"
            "    ~/i1 (open in x (pid 1))\n"
            "    ~/i2 (open in x (pid 2))\n"
            "    ~/i3 (open in x (pid 3))\n"
            "    \u2026 and 1 more\n"
            "  1 duplicate \u2014 already covered by another item\n"
            "    ~/d\n"
            "  1 requires\n"
            "    ~/a (not moved because /h/b was not moved)\n");
  StringWriter none;
  writeSkips(none, output::Style(false), "/h", "Not touched", {}, why, false);
  EXPECT_EQ(none.str(), "");
}

TEST(Report, NewStyleOnlyForCharacterDevices) {
  StringWriter buf;
  EXPECT_FALSE(newStyle(buf).On());
  FileWriter devnull(-1);
  EXPECT_FALSE(newStyle(devnull).On());
}

TEST(Report, ProtectWhyUsesTheEntryReason) {
  testkit::TempDir dir;
  env::Env e = env::New(dir.path());
  auto why = protectWhy(e);
  ASSERT_TRUE(why) << why.error().Message();
  EXPECT_EQ((*why)("whitelisted:/x"), "");
  EXPECT_EQ((*why)("protected:no-such-entry"), "");
  EXPECT_EQ((*why)("protected:jetbrains"), "JetBrains IDE settings, DataGrip data sources and consoles");
  e.Lang = "de";
  auto de = protectWhy(e);
  ASSERT_TRUE(de);
  EXPECT_EQ((*de)("protected:jetbrains"), "Einstellungen der JetBrains-IDEs, Datenquellen und Konsolen von DataGrip");
}

}  // namespace
}  // namespace kirv::cli
