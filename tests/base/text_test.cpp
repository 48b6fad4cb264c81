#include "base/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kirv::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Case {
  std::string in;
  std::string want;
};

TEST(Text, QuoteMatchesGo) {
  const Case cases[] = {
      {"", R"("")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x7f", R"("\x7f")"},
      // Spaces other than ASCII space are not printable to Go.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\"Fran & Freddie's Diner\t\u263a\"", "\"\\\"Fran & Freddie's Diner\\t\u263a\\\"\""},
      // C1 controls, format characters, line separators.
      {"\u009b", R"("\u009b")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      // Letters, marks, symbols and a real U+FFFD stay as they are.
      {"e\u0301 \u65e5\u672c \U0001F600 \ufffd", "\"e\u0301 \u65e5\u672c \U0001F600 \ufffd\""},
      // Invalid UTF-8: surrogate halves, overlong forms, beyond U+10FFFF,
      // truncated sequences: each byte on its own.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xe6\x97"
       "a",
       R"("\xe6\x97a")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, DecodingCountsEachInvalidByteAsOneRune) {
  struct {
    std::string in;
    bool valid;
    size_t runes;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\u65e5\u672c\u8a9e", true, 3},
      {"\U0001F600", true, 1},
      {"abc\xff"
       "def",
       false, 7},
      {"\xe6\x97", false, 2},
      {"\xed\xa0\x80", false, 3},
      {"\xc0\xaf", false, 2},
      {"\xf0\x8f\xbf\xbf", false, 4},
      {"\xf4\x8f\xbf\xbf", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
  }
  size_t w = 9;
  EXPECT_EQ(DecodeRune("", &w), U'\ufffd');
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(DecodeRune("\xe2\x82\xac!", &w), U'\u20ac');
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(DecodeRune("\xe2\x82", &w), U'\ufffd');
  EXPECT_EQ(w, 1u);
}

TEST(Text, RunesAndBack) {
  EXPECT_EQ(Runes("a\xff\u00e9\U0001F600"), U"a\ufffd\u00e9\U0001F600");
  EXPECT_EQ(FromRunes(U"a\u00e9\u65e5\U0001F600"), "a\u00e9\u65e5\U0001F600");
  // Code points that UTF-8 cannot hold are written as U+FFFD, as Go does.
  std::u32string bad = {0xD800, 0x110000};
  EXPECT_EQ(FromRunes(bad), "\ufffd\ufffd");
}

TEST(Text, FirstRunes) {
  EXPECT_EQ(FirstRunes("\u65e5\u672c\u8a9e", 2), "\u65e5\u672c");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  EXPECT_EQ(FirstRunes("ab", 0), "");
  // An invalid byte is one rune and is kept as it was.
  EXPECT_EQ(FirstRunes("a\xff"
                       "b",
                       2),
            "a\xff");
}

TEST(Text, CellWidth) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},           {"abc", 3},    {"\u65e5\u672c", 4}, {"e\u0301", 1}, {"\U0001F600", 2},
      {"\t\x1b[31m", 4}, {"\u009b", 0}, {"\x7f", 0},         {"a\xff", 2},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CellWidth(in), want) << Quote(in);
  EXPECT_EQ(CellWidth(U'\uff21'), 2u);
  EXPECT_EQ(CellWidth(U'\u0085'), 0u);
}

TEST(Text, PrintableDisarmsTerminalControls) {
  const Case cases[] = {
      {"plain R\u00e9sum\u00e9 \u65e5\u672c.txt", "plain R\u00e9sum\u00e9 \u65e5\u672c.txt"},
      {"a\nb\tc", R"(a\nb\tc)"},
      {"\a\b\f\r\v", R"(\a\b\f\r\v)"},
      {"\x1b]0;owned\a\x1b[2J", R"(\x1b]0;owned\a\x1b[2J)"},
      {std::string("\x00", 1), R"(\x00)"},
      {"\x7f", R"(\x7f)"},
      {"\u0085\u009b", R"(\u0085\u009b)"},
      // A lone 0x9b is CSI to an 8-bit terminal; it is invalid UTF-8.
      {"\x9b"
       "31m",
       R"(\x9b31m)"},
      {"\xff", R"(\xff)"},
      // Only controls are escaped: backslashes, quotes and other spaces stay.
      {"a\\b \"c\" \u00a0", "a\\b \"c\" \u00a0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << Quote(c.in);
}

// The bidirectional embeddings, overrides and isolates reorder what follows
// them, so that "invoice" + U+202E + "fdp.exe" shows as "invoiceexe.pdf":
// both filters treat them as the controls they are, and leave their
// neighbours alone.
TEST(Text, BidiControlsShowAsControls) {
  struct BidiCase {
    std::string in, printable, screen;
  } cases[] = {
      {"invoice\u202efdp.exe", R"(invoice\u202efdp.exe)", "invoice?fdp.exe"},
      {"\u202a\u202b\u202c\u202d\u202e", R"(\u202a\u202b\u202c\u202d\u202e)", "?????"},
      {"a\u2066b\u2067c\u2068d\u2069", R"(a\u2066b\u2067c\u2068d\u2069)", "a?b?c?d?"},
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
  };
  for (const BidiCase& c : cases) {
    EXPECT_EQ(Printable(c.in), c.printable) << Quote(c.in);
    EXPECT_EQ(ReplaceControl(c.in), c.screen) << Quote(c.in);
  }
}

TEST(Text, ReplaceControl) {
  EXPECT_EQ(ReplaceControl("a\x1b[0m\u009b\x7f"
                           "b\xff\n"),
            "a?[0m??b??");
  EXPECT_EQ(ReplaceControl("\u65e5\u672c \u00e9"), "\u65e5\u672c \u00e9");
}

TEST(Text, ToLowerMapsEveryLetterAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("\u00c0BC-xYz 09"), "\u00e0bc-xyz 09");
  EXPECT_EQ(ToLower("~/\u00c9TUDES/\u0391\u0392\u0393"), "~/\u00e9tudes/\u03b1\u03b2\u03b3");
  EXPECT_EQ(ToLower("A\xff"
                    "B\xc3"),
            "a\xff"
            "b\xc3");
  // The Kelvin sign lower-cases to a plain k, as Go's unicode.ToLower does.
  EXPECT_EQ(ToLower("\u212a"), "k");
}

// One key for the names a case- and normalisation-insensitive volume files
// as one: composed and decomposed forms, any letter case.
TEST(Text, NameKeyDecomposesAndFoldsCase) {
  const std::pair<std::string, std::string> same[] = {
      {"Caf\u00e9", "cafe\u0301"},                   // NFC typed, NFD on disk
      {"com.apple.AppStore", "com.apple.appstore"},  // letter case
      {"~/\u00c9TUDES/R\u00e9sum\u00e9", "~/e\u0301tudes/RE\u0301SUME\u0301"},
      {"Stra\u00dfe", "STRASSE"},          // full case folding
      {"\u212a", "k"},                     // Kelvin sign
      {"a\u0323\u0307", "a\u0307\u0323"},  // combining marks in canonical order
      {"A\xff\u00c9",
       "a\xff"
       "e\u0301"},  // an invalid byte is kept
  };
  for (const auto& [a, b] : same) EXPECT_EQ(NameKey(a), NameKey(b)) << a << " / " << b;
  const std::pair<std::string, std::string> different[] = {
      {"cafe", "caf\u00e9"},
      {"Cache", "Caches"},
      {"a\xff", "a\xfe"},
  };
  for (const auto& [a, b] : different) EXPECT_NE(NameKey(a), NameKey(b)) << a << " / " << b;
  // The key of a path is the keys of its parts joined by "/".
  EXPECT_EQ(NameKey("/Users/Ana/Caf\u00e9/x"), "/users/ana/cafe\u0301/x");
  // Every ASCII character keys alike whether the text around it is plain
  // ASCII or not.
  std::string ascii;
  for (int c = 0; c < 0x80; c++) ascii += static_cast<char>(c);
  EXPECT_EQ(NameKey(ascii + "\u00e9"), NameKey(ascii) + "e\u0301");
}

TEST(Text, TrimSpace) {
  const Case cases[] = {
      {" \t\n Hello, Gophers \n\t\r\n", "Hello, Gophers"},
      {"", ""},
      {" \t ", ""},
      {"\u3000x\u00a0", "x"},
      {"\u0085a b\u2029\v\f", "a b"},
      // Zero-width space is a format character, not white space.
      {"\u200bx", "\u200bx"},
      {"\xffx ", "\xffx"},
      {" \xe2\x80", "\xe2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, Fields) {
  EXPECT_THAT(Fields("  foo bar  baz   "), ElementsAre("foo", "bar", "baz"));
  EXPECT_THAT(Fields(""), IsEmpty());
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  EXPECT_THAT(Fields("a\u00a0b\u3000c"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields("a\xff"
                     "b c"),
              ElementsAre("a\xff"
                          "b",
                          "c"));
}

TEST(Text, Split) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a man a plan a canal panama", "a "), ElementsAre("", "man ", "plan ", "canal panama"));
  EXPECT_THAT(Split(" xyz ", ""), ElementsAre(" ", "x", "y", "z", " "));
  EXPECT_THAT(Split("", "Bernardo O'Higgins"), ElementsAre(""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("", ""), IsEmpty());
  EXPECT_THAT(Split("a,", ","), ElementsAre("a", ""));
  EXPECT_THAT(Split("a\xff\u00e9", ""), ElementsAre("a", "\xff", "\u00e9"));
}

TEST(Text, PrefixAndSuffix) {
  EXPECT_TRUE(HasPrefix("~/Library", "~/"));
  EXPECT_TRUE(HasPrefix("x", ""));
  EXPECT_FALSE(HasPrefix("~", "~/"));
  EXPECT_TRUE(HasSuffix("a.yml", ".yml"));
  EXPECT_FALSE(HasSuffix("yml", ".yml"));
}

}  // namespace
}  // namespace kirv::text
