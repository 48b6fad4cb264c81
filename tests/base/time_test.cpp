/*
 * Checks clock reading, conversion to and from nanoseconds since 1970, and the writing and parsing
 * of RFC 3339 text. Tests that depend on the local zone use a fixture that switches TZ and puts it
 * back; the others work on counts or on text that carries its own offset, so the zone of the
 * machine does not matter to them. Most cases are tables of input and exact expected text, which
 * means that a changed word in a parse error fails here. Instants are compared as 64-bit
 * nanosecond counts.
 */
#include "base/time.hpp"

#include <stdlib.h>
#include <time.h>

#include <optional>

#include <gtest/gtest.h>

namespace kirv::timefmt {
namespace {

// Typed as 64 bits so that products stay in range: ref * secondNs is about 1.14e18, and int64_t
// ends near 9.22e18.
constexpr int64_t secondNs = 1'000'000'000;

// 2006-01-02T15:04:05Z, Go's reference time in UTC.
constexpr int64_t ref = 1136214245;

// Sets the process's time zone from a POSIX TZ string, which needs no zone
// database, and puts the previous one back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer getenv returned. If TZ
    // is not set, saved_ stays empty.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // Unset and empty are different states: without TZ the C library takes the system's zone,
    // while an empty TZ is a setting of its own. Restoring an unset TZ as "" would change the zone
    // for later tests.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own copy of the zone, and localtime_r need not look at TZ again, so
    // each change to the variable is followed by tzset.
    tzset();
  }
  // Call this before the formatting under test, since the zone belongs to the whole process and
  // not to a Time value.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX offsets count west of Greenwich, so CET-1 is one hour ahead of UTC. M3.5.0 is the last
// Sunday of March, at 02:00 local time by default; M10.5.0/3 is the last Sunday of October at
// 03:00 summer time. Both fall at 01:00 UTC.
constexpr const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Time, SystemNowIsNanosecondWallClock) {
  time_t before = time(nullptr);
  Time now = SystemNow();
  EXPECT_GE(UnixSeconds(now), before);
  EXPECT_LE(UnixSeconds(now), time(nullptr));
  // Two readings in a row differ in the nanoseconds at least now and then,
  // so the clock is not cut to microseconds.
  bool sub_micro = false;
  // One reading that is not a multiple of 1000 is enough and ends the loop. A clock cut to
  // microseconds would give remainder 0 all hundred times and fail.
  for (int i = 0; i < 100 && !sub_micro; i++) sub_micro = UnixNano(SystemNow()) % 1000 != 0;
  EXPECT_TRUE(sub_micro);
}

TEST(Time, UnixHelpersFloorBefore1970) {
  // C++ division rounds toward zero, so -1 / secondNs would give 0. The instant lies in the second
  // that starts at -1.
  EXPECT_EQ(UnixSeconds(FromUnixNano(-1)), -1);
  // On an exact boundary flooring must not go one further: -1 second stays -1 and does not become
  // -2.
  EXPECT_EQ(UnixSeconds(FromUnixNano(-secondNs)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixNano(secondNs - 1)), 0);
  EXPECT_EQ(UnixNano(FromUnixNano(-5)), -5);
}

TEST_F(ZoneTest, FormatsInTheLocalZone) {
  // Each row gives one instant in one zone and what the four functions make of it. The nano form
  // drops trailing zeros, so 120'000'000 ns is written .12, and a zero fraction loses its point
  // too.
  struct {
    const char* tz;
    // Negative counts floor to the second and keep a positive fraction: -1'500'000'000 is second
    // -2 plus 500'000'000 ns, hence 23:59:58.5.
    int64_t ns;
    const char* rfc3339;
    const char* nano;
    // In seconds east of UTC. It keeps what the text cannot show: 0:09:21 is 9 * 60 + 21 = 561,
    // while the text ends in +00:09.
    int offset;
    const char* date;
  } cases[] = {
      {"UTC0", ref * secondNs, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0, "2006-01-02"},
      {"UTC0", ref * secondNs + 500'000'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z", 0, "2006-01-02"},
      {"UTC0", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, "1970-01-01"},
      {"UTC0", -1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", 0, "1969-12-31"},
      {"UTC0", -1'500'000'000, "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.5Z", 0, "1969-12-31"},
      {cet, ref * secondNs + 1, "2006-01-02T16:04:05+01:00", "2006-01-02T16:04:05.000000001+01:00", 3600, "2006-01-02"},
      {cet, ref * secondNs + 120'000'000, "2006-01-02T16:04:05+01:00", "2006-01-02T16:04:05.12+01:00", 3600,
       "2006-01-02"},
      // Summer time and its two edges in 2026 (last Sundays of March and
      // October, 01:00 UTC).
      {cet, 1782907200 * secondNs, "2026-07-01T14:00:00+02:00", "2026-07-01T14:00:00+02:00", 7200, "2026-07-01"},
      {cet, 1774745999 * secondNs, "2026-03-29T01:59:59+01:00", "2026-03-29T01:59:59+01:00", 3600, "2026-03-29"},
      {cet, 1774746000 * secondNs, "2026-03-29T03:00:00+02:00", "2026-03-29T03:00:00+02:00", 7200, "2026-03-29"},
      {cet, 1792889999 * secondNs, "2026-10-25T02:59:59+02:00", "2026-10-25T02:59:59+02:00", 7200, "2026-10-25"},
      {cet, 1792890000 * secondNs, "2026-10-25T02:00:00+01:00", "2026-10-25T02:00:00+01:00", 3600, "2026-10-25"},
      // The local date differs from the UTC date near midnight.
      {cet, -1 * secondNs, "1970-01-01T00:59:59+01:00", "1970-01-01T00:59:59+01:00", 3600, "1970-01-01"},
      {"EST5EDT,M3.2.0,M11.1.0", ref * secondNs, "2006-01-02T10:04:05-05:00", "2006-01-02T10:04:05-05:00", -18000,
       "2006-01-02"},
      {"IST-5:30", ref * secondNs, "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30", 19800, "2006-01-02"},
      {"NST3:30", ref * secondNs, "2006-01-02T11:34:05-03:30", "2006-01-02T11:34:05-03:30", -12600, "2006-01-02"},
      // Seconds of an offset are dropped, as Go drops them.
      {"LMT-0:09:21", ref * secondNs, "2006-01-02T15:13:26+00:09", "2006-01-02T15:13:26+00:09", 561, "2006-01-02"},
  };
  for (const auto& c : cases) {
    // The zone changes from row to row, so it is set anew before the row's first formatting call.
    Zone(c.tz);
    Time t = FromUnixNano(c.ns);
    EXPECT_EQ(RFC3339(t), c.rfc3339) << c.tz << " " << c.ns;
    EXPECT_EQ(RFC3339Nano(t), c.nano) << c.tz << " " << c.ns;
    EXPECT_EQ(LocalOffset(t), c.offset) << c.tz << " " << c.ns;
    EXPECT_EQ(Date(t), c.date) << c.tz << " " << c.ns;
  }
}

TEST_F(ZoneTest, UTCVariantsIgnoreTheLocalZone) {
  // In this zone the local hour is 16 and the UTC hour 15, so a function that used the local zone
  // by mistake would show it.
  Zone(cet);
  Time t = FromUnixNano(ref * secondNs + 250'000'000);
  EXPECT_EQ(RFC3339UTC(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(RFC3339NanoUTC(t), "2006-01-02T15:04:05.25Z");
  EXPECT_EQ(RFC3339NanoUTC(FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");
}

TEST_F(ZoneTest, ParseReadsWhatFormatWrites) {
  // The last two samples sit at the zone changes of cet: the last nanosecond before summer time,
  // and the second 02:00:00 of the October night. That local time occurs twice, and just the
  // written offset tells the two apart.
  const int64_t samples[] = {0, -1, ref * secondNs + 123'456'789, 1774746000 * secondNs - 1, 1792890000 * secondNs};
  // NST3:30 gives -03:30, where the sign must apply to the minutes as well as the hours.
  for (const char* tz : {"UTC0", cet, "NST3:30"}) {
    Zone(tz);
    for (int64_t ns : samples) {
      Time t = FromUnixNano(ns);
      auto back = ParseRFC3339(RFC3339Nano(t));
      // The ASSERT leaves the test on failure, so *back is not read without a value. The streamed
      // message is evaluated only on failure, which is when error() exists.
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_EQ(UnixNano(*back), ns) << tz << " " << RFC3339Nano(t);
    }
  }
}

TEST(Time, ParseAcceptsWhatGoAccepts) {
  // An offset is subtracted to reach UTC: 15:04:05+07:00 is 08:04:05Z, so ref - 7 * 3600. An
  // offset of +00:60 counts as a full hour.
  const std::pair<std::string, int64_t> cases[] = {
      {"2006-01-02T15:04:05Z", ref * secondNs},
      {"2006-01-02T15:04:05+07:00", (ref - 7 * 3600) * secondNs},
      {"2006-01-02T15:04:05-07:30", (ref + 7 * 3600 + 1800) * secondNs},
      {"2006-01-02T15:04:05+00:00", ref * secondNs},
      {"2006-01-02T15:04:05.5Z", ref * secondNs + 500'000'000},
      {"2006-01-02T15:04:05.999999999Z", ref * secondNs + 999'999'999},
      {"2006-01-02T15:04:05.000000001+01:00", (ref - 3600) * secondNs + 1},
      // Go's layout parser also takes a comma before the fraction, more
      // than nine fraction digits (the rest is dropped), a one-digit hour
      // and zone offsets up to 24:60.
      {"2006-01-02T15:04:05,25Z", ref * secondNs + 250'000'000},
      {"2006-01-02T15:04:05.1234567899Z", ref * secondNs + 123'456'789},
      {"2006-01-02T5:04:05Z", (ref - 10 * 3600) * secondNs},
      {"2006-01-02T15:04:05+24:00", (ref - 24 * 3600) * secondNs},
      {"2006-01-02T15:04:05+00:60", (ref - 3600) * secondNs},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2024-02-29T00:00:00Z", 1709164800 * secondNs},
      {"2000-02-29T00:00:00Z", 951782400 * secondNs},
  };
  for (const auto& [in, ns] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().Message();
    EXPECT_EQ(UnixNano(*t), ns) << in;
  }
}

TEST(Time, ParseErrorsReadLikeGo) {
  // Layout errors quote the unread rest of the input and the layout part expected there:
  // "2006/01/02" stops after the year, leaving "/01/02" against "-". Range errors name neither.
  // The rows +25:00 and x25:00 give the same message, so the offset hour's range is judged before
  // its sign. In the raw strings \xc3 is four printed characters, while in the input it is one
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"20x6-01-02T15:04:05Z",
       R"(parsing time "20x6-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "20x6-01-02T15:04:05Z" as "2006")"},
      {"2006/01/02", R"(parsing time "2006/01/02" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:4:05Z",
       R"(parsing time "2006-01-02T15:4:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "4:05Z" as "04")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05\xc3\x9c\"",
       R"(parsing time "2006-01-02T15:04:05\xc3\x9c\"" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\x9c\"" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05x25:00", R"(parsing time "2006-01-02T15:04:05x25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      // A time that nanoseconds since 1970 in 64 bits cannot hold.
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": year out of range)"},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().Message(), want);
  }
}

TEST(Time, ZeroTime) {
  // All three spell the same instant: 01:30 at +01:30 is midnight UTC, and 23:00 at -01:00 on the
  // last day of year 0 is too.
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T01:30:00+01:30", "0000-12-31T23:00:00-01:00"})
    EXPECT_TRUE(IsZeroRFC3339(zero)) << zero;
  // Near misses on both sides: a nanosecond or a second late, and midnight at +01:00, which is an
  // hour early. Text that is no full time gives false as well.
  for (const char* other : {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:01Z", "0001-01-01T00:00:00+01:00",
                            "1970-01-01T00:00:00Z", "0001-01-01", "", "x"})
    EXPECT_FALSE(IsZeroRFC3339(other)) << other;
}

}  // namespace
}  // namespace kirv::timefmt
