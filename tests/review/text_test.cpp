// The text functions of the views: cutting, wrapping and the column widths
// every line is built from.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "output/output.hpp"
#include "review/detail.hpp"

namespace kirv::review::detail {
namespace {

using testing::Driver;

TEST(Text, Truncate) {
  struct Case {
    std::string s;
    int w;
    std::string end, middle;
  };
  const Case cases[] = {
      {"abcdefghij", 5, "abcd…", "ab…ij"},
      {"abcdefghij", 1, "…", "…"},
      {"abcdefghij", 0, "", ""},
      {"abcdefghij", -3, "", ""},
      {"abcdefghij", 10, "abcdefghij", "abcdefghij"},
      {"abcdefghij", 9, "abcdefgh…", "abcd…ghij"},
      // Wide characters count 2 and are never split.
      {"日本語のファイル", 7, "日本語…", "日…ル"},
      // A combining mark stays with its letter.
      {"e\xcc\x81"
       "abcdef",
       4,
       "e\xcc\x81"
       "ab…",
       "e\xcc\x81"
       "a…f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateEnd(c.s, c.w), c.end) << c.s << " " << c.w;
    EXPECT_EQ(truncateMiddle(c.s, c.w), c.middle) << c.s << " " << c.w;
    EXPECT_LE(cells(truncateMiddle(c.s, c.w)), std::max(c.w, 0));
  }
}

TEST(Text, WrapAndChunks) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap("a abcdefghijklmnop", 5), (Lines{"a", "abcd…"}));
  EXPECT_EQ(wrap("", 5), Lines{});
  EXPECT_EQ(wrap("   \t ", 5), Lines{});
  EXPECT_EQ(wrap("one two  three\nfour", 9), (Lines{"one two", "three", "four"}));
  EXPECT_EQ(chunks("abcdef", 4), (Lines{"abcd", "ef"}));
  EXPECT_EQ(chunks("", 4), Lines{""});
  EXPECT_EQ(chunks("abcdef", 0), Lines{"abcdef"});
  EXPECT_EQ(chunks("ab日本", 3), (Lines{"ab", "日", "本"}));
  // Nothing is cut: a word wider than the line goes on in the next one.
  EXPECT_EQ(wrapWhole("a abcdefghijklmnop", 5), (Lines{"a", "abcde", "fghij", "klmno", "p"}));
  EXPECT_EQ(wrapWhole("kirv undo 20260302-100000-7f3a", 20), (Lines{"kirv undo", "20260302-100000-7f3a"}));
  EXPECT_EQ(wrapWhole("kirv undo 20260302-100000-7f3a", 12), (Lines{"kirv undo", "20260302-100", "000-7f3a"}));
  EXPECT_EQ(wrapWhole("", 5), Lines{});
}

TEST(Text, NumbersWordsAndSentences) {
  EXPECT_EQ(commas(999), "999");
  EXPECT_EQ(commas(1234), "1,234");
  EXPECT_EQ(commas(1000000), "1,000,000");
  EXPECT_EQ(commas(0), "0");
  EXPECT_EQ(output::Plural(1, "item"), "1 item");
  EXPECT_EQ(output::Plural(0, "item"), "0 items");
  EXPECT_EQ(output::Plural(4, "safe item"), "4 safe items");
  EXPECT_EQ(sentence("no longer there"), "No longer there.");
  EXPECT_EQ(sentence("already done. . "), "Already done.");
  EXPECT_EQ(sentence(" ."), "");
  EXPECT_EQ(sentence("été"), "Été.");
  EXPECT_EQ(padLeft("日本", 6), "  日本");
  EXPECT_EQ(padRight("abc", 2), "abc");
}

TEST(Text, CleanReplacesControlsAndBrokenBytes) {
  EXPECT_EQ(clean("a\x1b[31mb\nc\x9b"
                  "d\xc3"),
            "a?[31mb?c?d?");
  EXPECT_EQ(clean("Caches/日本"), "Caches/日本");
}

// The columns of item and skip lines follow the width.
TEST(Text, ColumnWidths) {
  struct Case {
    int width;
    int name, path;  // item line: name and path columns (0: no path)
  };
  for (Case c : {Case{80, 22, 34}, Case{100, 28, 48}, Case{55, 14, 17}, Case{50, 27, 0}}) {
    Driver d(testing::planOf({testing::item("a", std::string(60, 'n'), 1000, "safe")}), "");
    d.open().size(c.width, 24);
    d.m.plan->Items[0].Source = std::string(60, 'x');
    std::string line = d.m.itemLine(d.m.plan->Items[0], false);
    std::string name = std::string(static_cast<size_t>(c.name - 1), 'x') + "…";
    EXPECT_NE(line.find(name + (c.path ? " " : "")), std::string::npos) << c.width << ": " << line;
    EXPECT_EQ(line.find(std::string(static_cast<size_t>(c.name), 'x')), std::string::npos) << c.width;
    if (c.path) {
      // /nnn…nnn with the ellipsis in the middle, exactly the path column.
      size_t at = line.find(" /") + 1;
      EXPECT_EQ(cells(line.substr(at, line.find(' ', at) - at)), c.path) << c.width << ": " << line;
    } else {
      EXPECT_EQ(line.find('/'), std::string::npos) << line;
    }
    EXPECT_EQ(cells(line), c.width - 6) << "the size column ends 6 cells before the edge";
  }

  struct Skip {
    int width, path;
    bool why;
  };
  for (Skip c : {Skip{80, 28, true}, Skip{56, 39, false}}) {
    Driver d(testing::planOf({}, {{"/" + std::string(80, 'p'), "x", plan::kGone, ""}}), "");
    d.open().size(c.width, 24);
    std::string line = d.m.skipLines(d.m.plan->Skipped[0], false)[0];
    size_t first = line.find('p'), last = line.rfind('p');
    EXPECT_EQ(cells(line.substr(first - 1, last - first + 2)), c.path) << line;
    EXPECT_EQ(line.find("no longer there") != std::string::npos, c.why) << line;
    if (c.why) {
      EXPECT_EQ(cells(line.substr(0, line.find("no longer there"))), c.path + 18) << "the label takes 12 cells";
    }
  }
}

// A finder's items all carry its source word: where the path column is
// left out, the name column shows each file's own name instead. Rule items
// keep their rule's name.
TEST(Text, NarrowRowsNameAFindersFiles) {
  struct Case {
    int width;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {80, {"large ", "large ", "chrome cache "}},
      {54, {"old.mov ", "backup-2019.iso ", "chrome cache "}},
      {40, {"old.mov ", "backup-2019.iso ", "chrome cache "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Driver d(testing::planOf({testing::item("large", "Movies/old.mov", 3'000'000'000, "risky"),
                              testing::item("large", "Downloads/backup-2019.iso", 2'000'000'000, "risky"),
                              testing::item("chrome.cache", "Library/Caches/Google/Chrome", 1000, "risky")}));
    d.open().size(c.width, 24);
    for (size_t i = 0; i < c.names.size(); i++) {
      std::string line = d.m.itemLine(d.m.plan->Items[i], false);
      EXPECT_EQ(line.substr(8, c.names[i].size()), c.names[i]) << line;
    }
  }
}

}  // namespace
}  // namespace kirv::review::detail
