// The parsers of sizes, ages and item numbers typed on the command line.
//
// Each reads exactly the forms it documents and refuses the rest: a size or
// an age that does not fit 64 bits would wrap into a small or negative
// number, and a wrapped age makes every file look unused.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "finders/finders.hpp"

namespace kirv::finders {

namespace {

constexpr int64_t maxInt64 = std::numeric_limits<int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number of plain digits that fits int64; nullopt otherwise.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A decimal number ("12", "0.5", ".5", "5.", "1e3", "+2", "-0") times
// 10^zeros, with the fraction dropped, computed exactly. nullopt for
// anything else, a negative value or a result beyond int64.
std::optional<int64_t> decimalTimesPow10(std::string_view s, int zeros) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;  // every digit of the number, the point left out
  int64_t exp10 = zeros;
  bool any = false;
  for (; i < s.size() && isDigit(s[i]); i++, any = true) digits += s[i];
  if (i < s.size() && s[i] == '.')
    for (i++; i < s.size() && isDigit(s[i]); i++, any = true, exp10--) digits += s[i];
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // Far past what int64 can hold either way; stop counting there.
    constexpr int64_t cap = 1'000'000;
    int64_t e = 0;
    for (; i < s.size() && isDigit(s[i]); i++) e = std::min(cap, e * 10 + (s[i] - '0'));
    exp10 += negExp ? -e : e;
  }
  if (i != s.size()) return std::nullopt;

  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 0;  // zero, also "-0"
  if (negative) return std::nullopt;
  if (exp10 < 0) {
    const auto drop = static_cast<size_t>(std::min<int64_t>(-exp10, static_cast<int64_t>(digits.size())));
    digits.resize(digits.size() - drop);
    if (digits.empty()) return 0;
    exp10 = 0;
  }
  // int64 has 19 digits; more never fits.
  if (static_cast<int64_t>(digits.size()) + exp10 > 19) return std::nullopt;
  digits.append(static_cast<size_t>(exp10), '0');
  return wholeNumber(digits);
}

}  // namespace

Result<int64_t> ParseSize(std::string_view s) {
  std::string t = text::TrimSpace(s);
  std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  if (!t.empty() && t.back() == 'B') t.pop_back();
  // Decimal units, never powers of 1,024.
  constexpr std::pair<char, int> unitZeros[] = {{'K', 3}, {'M', 6}, {'G', 9}, {'T', 12}};
  int zeros = 0;
  for (auto [unit, z] : unitZeros) {
    if (!t.empty() && t.back() == unit) {
      t.pop_back();
      zeros = z;
      break;
    }
  }
  std::optional<int64_t> n = decimalTimesPow10(text::TrimSpace(t), zeros);
  if (!n)
    return Fail(Error::Newf("invalid size {}: use a number with an optional K, M, G or T, like 500MB", text::Quote(s)));
  return *n;
}

Result<Duration> ParseAge(std::string_view s) {
  if (!s.ends_with('y')) return rules::ParseAge(s);
  std::string_view num = s.substr(0, s.size() - 1);
  // Whole years as a signed whole number reads: "+1" is one, "-0" none.
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  constexpr int64_t year = int64_t{365} * 24 * 60 * 60 * 1'000'000'000;
  std::optional<int64_t> years = wholeNumber(num);
  if (!years || (negative && *years != 0) || *years > maxInt64 / year)
    return Fail(Error::Newf("invalid age {}", text::Quote(s)));
  return Duration(*years * year);
}

Result<Picks> ParsePick(std::string_view s) {
  Picks out;
  for (const std::string& raw : text::Split(s, ",")) {
    std::string part = text::TrimSpace(raw);
    const size_t dash = part.find('-');
    std::optional<int64_t> first = wholeNumber(std::string_view(part).substr(0, dash));
    if (!first || *first < 1)
      return Fail(
          Error::Newf("{} is not an item number; use numbers like 1,3,5 or a range like 2-4", text::Quote(part)));
    std::optional<int64_t> last = first;
    if (dash != std::string::npos) {
      last = wholeNumber(std::string_view(part).substr(dash + 1));
      if (!last || *last < *first)
        return Fail(Error::Newf("{} is not a range; use 2-4, smallest number first", text::Quote(part)));
    }
    out.Ranges.push_back({*first, *last});
  }
  return out;
}

std::optional<int64_t> Picks::FirstBeyond(int64_t n) const {
  for (const PickRange& r : Ranges)
    if (r.Last > n) return std::max(r.First, n + 1);
  return std::nullopt;
}

std::vector<bool> Picks::Marked(size_t n) const {
  // Counts of ranges opening and closing at each position, so that marking
  // costs the list's length plus the number of ranges, whatever their span.
  std::vector<int64_t> delta(n + 1, 0);
  for (const PickRange& r : Ranges) {
    if (r.First < 1 || static_cast<uint64_t>(r.First) > n || r.Last < r.First) continue;
    delta[static_cast<size_t>(r.First - 1)]++;
    delta[std::min(static_cast<size_t>(r.Last), n)]--;
  }
  std::vector<bool> marked(n);
  int64_t open = 0;
  for (size_t i = 0; i < n; i++) marked[i] = (open += delta[i]) > 0;
  return marked;
}

}  // namespace kirv::finders
