#include "base/time.hpp"

#include <time.h>

#include <fmt/format.h>

namespace kirv {

Time SystemNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixNano(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

}  // namespace kirv

namespace kirv::timefmt {
namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;

// The calendar fields of an instant in one zone.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;  // 0 to 999999999, also before 1970
  long offset;    // seconds east of UTC
};

Civil civilOf(Time t, bool local) {
  int64_t ns = UnixNano(t);
  int64_t secs = ns / nanosPerSecond, frac = ns % nanosPerSecond;
  if (frac < 0) {
    secs--;
    frac += nanosPerSecond;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local)
    localtime_r(&tt, &tm);
  else
    gmtime_r(&tt, &tm);
  return Civil{static_cast<int64_t>(tm.tm_year) + 1900,
               tm.tm_mon + 1,
               tm.tm_mday,
               tm.tm_hour,
               tm.tm_min,
               tm.tm_sec,
               frac,
               local ? tm.tm_gmtoff : 0};
}

// Go writes the year with at least four digits and a minus sign in front.
std::string yearText(int64_t y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

std::string formatCivil(const Civil& c, bool nano) {
  std::string s =
      fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", yearText(c.year), c.month, c.day, c.hour, c.minute, c.second);
  if (nano && c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (c.offset == 0) {
    s += 'Z';
  } else {
    // Whole minutes, truncated towards zero as Go does for zones whose
    // offset has seconds.
    long zone = c.offset / 60;
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    s += fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
  }
  return s;
}

// The quoting of Go's time package: bytes outside printable ASCII as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      if (b == '"' || b == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view rfc3339Layout = "2006-01-02T15:04:05Z07:00";

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; fixed demands two.
bool getNum(std::string_view& s, bool fixed, int* out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string RFC3339(Time t) { return formatCivil(civilOf(t, true), false); }
std::string RFC3339Nano(Time t) { return formatCivil(civilOf(t, true), true); }
std::string RFC3339UTC(Time t) { return formatCivil(civilOf(t, false), false); }
std::string RFC3339NanoUTC(Time t) { return formatCivil(civilOf(t, false), true); }

int LocalOffset(Time t) { return static_cast<int>(civilOf(t, true).offset); }

std::string Date(Time t) {
  Civil c = civilOf(t, true);
  return fmt::format("{}-{:02}-{:02}", yearText(c.year), c.month, c.day);
}

namespace {

// An instant read from RFC 3339 text: whole seconds since 1970 (64 bits hold
// any year of the text) and the nanoseconds within the second.
struct Instant {
  int64_t secs = 0;
  int64_t nanos = 0;
};

// Follows the layout walk of Go's time.Parse for the RFC 3339 layout, element
// by element, so that it accepts the same texts (a one-digit hour, a comma
// before the fraction, more than nine fraction digits) and fails with the
// same words.
Result<Instant> parseInstant(std::string_view input) {
  std::string_view v = input;
  // "cannot parse <rest> as <element>"
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail(Error::Newf("parsing time {} as {}: cannot parse {} as {}", timeQuote(input), timeQuote(rfc3339Layout),
                            timeQuote(rest), timeQuote(elem)));
  };
  auto range = [&](std::string_view what) {
    return Fail(Error::Newf("parsing time {}: {} out of range", timeQuote(input), what));
  };
  // A literal of the layout, compared byte by byte; the error shows the
  // input from the first byte that differs.
  auto skip = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };

  if (v.size() < 4 || !isDigit(v, 0) || !isDigit(v, 1) || !isDigit(v, 2) || !isDigit(v, 3)) return cannot(v, "2006");
  const int64_t year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);

  if (!skip('-')) return cannot(v, "-");
  int month = 0;
  std::string_view hold = v;
  if (!getNum(v, true, &month)) return cannot(hold, "01");
  if (month < 1 || month > 12) return range("month");

  if (!skip('-')) return cannot(v, "-");
  int day = 0;
  hold = v;
  if (!getNum(v, true, &day)) return cannot(hold, "02");

  if (!skip('T')) return cannot(v, "T");
  int hour = 0;
  hold = v;
  if (!getNum(v, false, &hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");

  if (!skip(':')) return cannot(v, ":");
  int minute = 0;
  hold = v;
  if (!getNum(v, true, &minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");

  if (!skip(':')) return cannot(v, ":");
  int second = 0;
  hold = v;
  if (!getNum(v, true, &second)) return cannot(hold, "05");
  if (second >= 60) return range("second");
  int64_t nanos = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    size_t n = 2;
    while (isDigit(v, n)) n++;
    // Digits past the ninth are read but do not count.
    size_t digits = 0;
    for (size_t i = 1; i < n && digits < 9; i++, digits++) nanos = nanos * 10 + (v[i] - '0');
    for (; digits < 9; digits++) nanos *= 10;
    v.remove_prefix(n);
  }

  int64_t offset = 0;
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int zh = 0, zm = 0;
    bool ok = getNum(hh, true, &zh) && getNum(mm, true, &zm);
    ok = ok && (v[0] == '+' || v[0] == '-');
    v.remove_prefix(6);
    // Go looks at the ranges before the syntax and at the minutes last, so
    // their message wins; both limits let 24 and 60 through, as some people
    // write them.
    if (zm > 60) return range("time zone offset minute");
    if (zh > 24) return range("time zone offset hour");
    if (!ok) return cannot(hold, "Z07:00");
    offset = (zh * 60 + zm) * 60;
    if (hold[0] == '-') offset = -offset;
  }
  if (!v.empty()) return Fail(Error::Newf("parsing time {}: extra text: {}", timeQuote(input), timeQuote(v)));
  if (day < 1 || day > daysIn(month, year)) return range("day");

  return Instant{daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view input) {
  const Instant t = KIRV_TRY(parseInstant(input));
  int64_t ns = 0;
  if (__builtin_mul_overflow(t.secs, nanosPerSecond, &ns) || __builtin_add_overflow(ns, t.nanos, &ns))
    return Fail(Error::Newf("parsing time {}: year out of range", timeQuote(input)));
  return FromUnixNano(ns);
}

bool IsZeroRFC3339(std::string_view input) {
  auto t = parseInstant(input);
  return t && t->secs == daysFromCivil(1, 1, 1) * 86400 && t->nanos == 0;
}

}  // namespace kirv::timefmt
