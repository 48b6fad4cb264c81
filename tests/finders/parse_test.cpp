/*
 * Pins down how typed sizes, ages and item picks are read, and the exact wording of each refusal.
 * The tests are mostly tables: a loop parses each text, then compares the value or the whole error
 * message, naming the input when it fails. Parsed picks are then applied to lists of a given
 * length, to find the first number past the end and to mark the chosen positions. The limits of
 * 64-bit integers come up throughout, as typed numbers may be far larger than anything real.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "finders/finders.hpp"

namespace kirv::finders {
namespace {

using namespace std::chrono_literals;

// The argument brings its own quote marks, so a table row can show how blanks and control
// characters appear in the message.
std::string invalidSize(const std::string& quoted) {
  return "invalid size " + quoted + ": use a number with an optional K, M, G or T, like 500MB";
}

// Unit letters are powers of 1000 and work in either case, and blanks around the text are ignored.
// The last row reaches the largest int64_t through a fraction: 9223372.036854775807 times 10^12 is
// exactly 9,223,372,036,854,775,807, which a double could not hold.
TEST(ParseSize, ReadsDecimalSizes) {
  struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"500MB", 500'000'000},
      {"500mb", 500'000'000},
      {"0.5G", 500'000'000},
      {"500 MB", 500'000'000},
      {"  500M  ", 500'000'000},
      {"1.5T", 1'500'000'000'000},
      {"500", 500},
      {"2KB", 2'000},
      {"0", 0},
      {"0B", 0},
      {"-0", 0},
      {".5K", 500},
      {"5.K", 5'000},
      {"1e3", 1'000},
      {"1E3KB", 1'000'000},
      {"2.5e-1K", 250},
      {"4.35K", 4'350},  // exact: no binary rounding to 4349
      {"0.0001", 0},     // the fraction of a byte is dropped
      {"1.9999", 1},
      {"1e-99999999999", 0},  // far below one byte
      {"9223372036854775807", 9'223'372'036'854'775'807},
      {"9223372.036854775807T", 9'223'372'036'854'775'807},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The message repeats the text untrimmed, so " b " keeps its blanks, while the control byte 1 is
// shown as the four characters \x01. The upper limit also holds after the unit is applied:
// 9223372036854776K is 9,223,372,036,854,776,000, which is 193 more than an int64_t can hold.
TEST(ParseSize, RefusesAnythingElseQuotingTheTextAsTyped) {
  struct {
    std::string in;
    std::string quoted;
  } cases[] = {
      {"10MiB", R"("10MiB")"},
      {"-1G", R"("-1G")"},
      {"", R"("")"},
      {"B", R"("B")"},
      {" b ", R"(" b ")"},
      {"nan", R"("nan")"},
      {"NaN", R"("NaN")"},
      {"inf", R"("inf")"},
      {"+Inf", R"("+Inf")"},
      {"infinity", R"("infinity")"},
      {"1e30", R"("1e30")"},
      {"9223372036854775808", R"("9223372036854775808")"},
      {"9223372036854776K", R"("9223372036854776K")"},
      {"1e99999999999", R"("1e99999999999")"},
      {"0x10", R"("0x10")"},
      {"1_000", R"("1_000")"},
      {"1e", R"("1e")"},
      {".", R"(".")"},
      {"5 5M", R"("5 5M")"},
      {"5KK", R"("5KK")"},
      {"5\x01", R"("5\x01")"},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.in);
    // The value is streamed only when the assertion fails, which is when there is one to read.
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), invalidSize(c.quoted)) << c.in;
  }
}

// A year is a flat 365 days, without leap days. 292 years make 106,580 days, which still fits a
// signed 64-bit count of nanoseconds (about 106,751 days); 293 years would make 106,945.
TEST(ParseAge, YearsAndTheRulesAges) {
  constexpr auto day = std::chrono::hours(24);
  struct {
    std::string in;
    Duration want;
  } cases[] = {
      {"1y", 365 * day}, {"0y", Duration(0)}, {"+2y", 730 * day}, {"292y", 292 * 365 * day},
      {"2w", 14 * day},  {"90d", 90 * day},   {"3h", 3h},         {"5m", 5min},
  };
  for (const auto& c : cases) {
    auto got = ParseAge(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The hint about units appears for "1Y", a number with an unknown unit, but not for "x", which has
// no number at all.
TEST(ParseAge, RefusesBadAges) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"-1y", R"(invalid age "-1y")"},
      {"y", R"(invalid age "y")"},
      {"1.5y", R"(invalid age "1.5y")"},
      {"300y", R"(invalid age "300y")"},  // would wrap into a short or negative age
      {"293y", R"(invalid age "293y")"},
      {"99999999999999999999y", R"(invalid age "99999999999999999999y")"},
      {"1Y", R"(invalid age "1Y": use m, h, d or w)"},  // only a lower-case y means years
      {"x", R"(invalid age "x")"},
  };
  for (const auto& c : cases) {
    auto got = ParseAge(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

// Ranges stay as typed: neither sorted, merged nor freed of duplicates. A single number becomes a
// range with equal ends, and a huge range is kept as its two ends, so its length costs nothing.
TEST(ParsePick, NumbersAndRangesInOrder) {
  struct {
    std::string in;
    std::vector<PickRange> want;
  } cases[] = {
      {"1,3,5", {{1, 1}, {3, 3}, {5, 5}}},
      {" 2-4 ", {{2, 4}}},
      {"3,1,1", {{3, 3}, {1, 1}, {1, 1}}},
      {"7, 2-3 ,2", {{7, 7}, {2, 3}, {2, 2}}},
      {"3-3", {{3, 3}}},
      {"007", {{7, 7}}},
      {"1-2000000000", {{1, 2'000'000'000}}},
      {"1-9223372036854775807", {{1, 9'223'372'036'854'775'807}}},
  };
  for (const auto& c : cases) {
    auto got = ParsePick(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Ranges, c.want) << c.in;
  }
}

// The part before the first dash decides the message. If it is no number, as with the empty text
// before the dash in "-3", the complaint is about a number; once it is valid, whatever goes wrong
// later is about the range. Blanks around an item are cut before quoting, so " 2- " is reported as
// "2-".
TEST(ParsePick, RefusesWhatIsNotANumberOrARange) {
  const std::string number = " is not an item number; use numbers like 1,3,5 or a range like 2-4";
  const std::string range = " is not a range; use 2-4, smallest number first";
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"0", R"("0")" + number},
      {"x", R"("x")" + number},
      {"-3", R"("-3")" + number},
      {"1,,2", R"("")" + number},
      {"", R"("")" + number},
      {"+2", R"("+2")" + number},
      {"2 - 4", R"("2 - 4")" + number},  // blanks inside: the first text is "2 "
      {"99999999999999999999", R"("99999999999999999999")" + number},
      {"4-2", R"("4-2")" + range},
      {" 2- ", R"("2-")" + range},
      {"2-x", R"("2-x")" + range},
      {"2-3-4", R"("2-3-4")" + range},
      {"1-99999999999999999999", R"("1-99999999999999999999")" + range},
  };
  for (const auto& c : cases) {
    auto got = ParsePick(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

// The answer follows the order of the picks, not their size: "2,9,4" over 3 items gives 9,
// although 4 is beyond the list too. Within a range it is the larger of the range's start and n +
// 1, so "3-99999999" over 100 gives 101 and "5-9" over 3 gives 5.
TEST(Picks, TheFirstNumberBeyondTheListInPickOrder) {
  struct {
    std::string in;
    int64_t n;
    std::optional<int64_t> want;
  } cases[] = {
      {"1,2,3", 3, std::nullopt},
      {"5", 3, 5},
      {"1", 0, 1},
      {"2,9,4", 3, 9},
      {"2-4", 3, 4},
      {"5-9,4", 3, 5},
      {"1-2000000000", 3, 4},
      {"3-99999999", 100, 101},
      {"1-3,1", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = ParsePick(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->FirstBeyond(c.n), c.want) << c.in << " over " << c.n;
  }
}

TEST(Picks, MarkTheirPositionsOnce) {
  // Picks count from 1 and the marks from 0, so the numbers 1 to 3 set indexes 0 to 2. The
  // repeated 1 and the overlapping 3 change nothing.
  auto p = ParsePick("3,1,1,2-3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Marked(5), (std::vector<bool>{true, true, true, false, false}));
  // A huge range marks the whole list without being spelled out.
  auto all = ParsePick("2-2000000000");
  ASSERT_TRUE(all);
  // The result is as long as the list, so the range is cut at item 4; over an empty list the same
  // picks mark nothing.
  EXPECT_EQ(all->Marked(4), (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(all->Marked(0), std::vector<bool>{});
}

}  // namespace
}  // namespace kirv::finders
