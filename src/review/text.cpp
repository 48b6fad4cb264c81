// The text functions every view of the review uses, and its styles.
#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "review/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::review::detail {

namespace {

// The characters of s as byte ranges, with their widths.
struct Glyph {
  size_t at, len;
  int w;
};

// Cuts s one code point at a time. DecodeRune sets n before the loop steps by it, so the ranges
// follow each other without gaps.
std::vector<Glyph> glyphs(std::string_view s) {
  std::vector<Glyph> out;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    text::DecodeRune(s.substr(i), &n);
    out.push_back({i, n, tui::Width(s.substr(i, n))});
  }
  return out;
}

}  // namespace

int cells(std::string_view s) { return tui::Width(s); }

// The test comes before the cast because padLeft and padRight pass a negative n when the text is
// already too wide; as a size_t that would be huge.
std::string spaces(int n) { return n < 1 ? std::string() : std::string(static_cast<size_t>(n), ' '); }

std::string fit(std::string_view line, int w) { return tui::Fit(line, w); }

// Keeps one cell for the ellipsis: "abcdefg" at 5 becomes "abcd…". A wide glyph that would not fit
// whole is dropped, so the result can be narrower than w.
std::string truncateEnd(std::string_view s, int w) {
  if (cells(s) <= w) return std::string(s);
  if (w < 1) return "";
  std::string out;
  int used = 0;
  for (const Glyph& g : glyphs(s)) {
    if (used + g.w > w - 1) break;
    out.append(s.substr(g.at, g.len));
    used += g.w;
  }
  return out + "…";
}

// The head gets w / 2 cells, the ellipsis one and the tail (w - 1) / 2, at most w together: at 8,
// "abcdefghijkl" becomes "abcd…jkl".
std::string truncateMiddle(std::string_view s, int w) {
  if (cells(s) <= w) return std::string(s);
  if (w < 1) return "";
  if (w == 1) return "…";
  std::vector<Glyph> gs = glyphs(s);
  size_t head = 0;
  for (int used = 0; head < gs.size() && used + gs[head].w <= w / 2; head++) used += gs[head].w;
  size_t tail = gs.size();
  // Walks back from the end; tail > head keeps a glyph from showing on both sides of the ellipsis.
  for (int used = 0; tail > head && used + gs[tail - 1].w <= (w - 1) / 2; tail--) used += gs[tail - 1].w;
  std::string out(s.substr(0, head < gs.size() ? gs[head].at : s.size()));
  out += "…";
  if (tail < gs.size()) out.append(s.substr(gs[tail].at));
  return out;
}

std::string padLeft(std::string_view s, int w) { return spaces(w - cells(s)) + std::string(s); }

std::string padRight(std::string_view s, int w) { return std::string(s) + spaces(w - cells(s)); }

// Fills each line greedily, counting one cell for the joining space. A word wider than w gets its
// own line and loses its end to an ellipsis; wrapWhole splits it instead.
std::vector<std::string> wrap(std::string_view txt, int w) {
  std::vector<std::string> out;
  std::string line;
  for (const std::string& word : text::Fields(txt)) {
    if (!line.empty() && cells(line) + 1 + cells(word) > w) {
      out.push_back(truncateEnd(line, w));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) out.push_back(truncateEnd(line, w));
  return out;
}

std::vector<std::string> wrapWhole(std::string_view txt, int w) {
  std::vector<std::string> out;
  std::string line;
  for (const std::string& word : text::Fields(txt)) {
    if (!line.empty() && cells(line) + 1 + cells(word) > w) {
      out.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) {
      line += ' ';
      line += word;
      continue;
    }
    // Only a word that opens a line is split. Its last piece stays in line so that later words can
    // join it: at 4, "abcdefghi kl" gives "abcd", "efgh", "i kl".
    std::vector<std::string> pieces = chunks(word, w);
    line = std::move(pieces.back());
    pieces.pop_back();
    append(out, pieces);
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// Returns at least one piece, an empty one for an empty s; wrapWhole relies on that when it takes
// back().
std::vector<std::string> chunks(std::string_view s, int w) {
  if (w <= 0) return {std::string(s)};
  std::vector<std::string> out;
  std::string piece;
  int used = 0;
  for (const Glyph& g : glyphs(s)) {
    // Without the test of piece, a glyph wider than w would push an empty piece before itself.
    if (!piece.empty() && used + g.w > w) {
      out.push_back(std::move(piece));
      piece.clear();
      used = 0;
    }
    piece.append(s.substr(g.at, g.len));
    used += g.w;
  }
  out.push_back(std::move(piece));
  return out;
}

// Inserts from the right, so 1234567 becomes 1234,567 and then 1,234,567. first steps over a minus
// sign, which keeps -123 from becoming -,123.
std::string commas(int64_t n) {
  std::string digits = std::to_string(n);
  size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

void indented(std::vector<std::string>& out, const std::vector<std::string>& lines, std::string_view indent,
              const tui::Style* style) {
  for (const std::string& l : lines) out.push_back(std::string(indent) + (style ? style->Render(l) : l));
}

// lines must not be out itself: inserting a vector's own range into it is undefined.
void append(std::vector<std::string>& out, const std::vector<std::string>& lines) {
  out.insert(out.end(), lines.begin(), lines.end());
}

std::string clean(std::string_view s) { return tui::Clean(s); }

// Drops trailing blanks and dots before adding one dot, so "disk full.." becomes "Disk full.";
// text made only of those gives "".
std::string sentence(std::string_view s) {
  size_t end = s.find_last_not_of(" \t.");
  if (end == std::string_view::npos) return "";
  s = s.substr(0, end + 1);
  size_t n = 0;
  char32_t first = text::DecodeRune(s, &n);
  std::string out;
  // An invalid byte decodes to 0xFFFD with length 1 and is kept as it is. A genuine U+FFFD takes
  // three bytes and goes through the other branch.
  if (first == 0xFFFD && n == 1) {
    out.assign(s.substr(0, 1));
  } else {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(static_cast<utf8proc_int32_t>(first)), buf);
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  out.append(s.substr(n));
  return out + ".";
}

std::string longDate(Time t) {
  static constexpr std::array<std::string_view, 12> months = {"January",   "February", "March",    "April",
                                                              "May",       "June",     "July",     "August",
                                                              "September", "October",  "November", "December"};
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  // The day is that of the local time zone. tm_mon counts from 0, so it indexes months directly.
  localtime_r(&secs, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, months[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900);
}

Styles::Styles(tui::Look look) : bold(tui::Style(look).Bold()), dim(tui::Style(look).Faint()) {
  // Palette entries for light and dark backgrounds: green, orange, red.
  static constexpr std::array<std::pair<uint8_t, uint8_t>, 3> colours = {{{28, 42}, {130, 214}, {160, 203}}};
  for (size_t i = 0; i < risk.size(); i++)
    risk[i] = bold.Foreground(tui::Adaptive{tui::Color::Index(colours[i].first), tui::Color::Index(colours[i].second)});
}

// risks and risk are parallel arrays. A risk outside them comes back as plain text.
std::string Styles::riskText(const rules::Risk& r, std::string_view s) const {
  for (size_t i = 0; i < risks.size(); i++)
    if (r == risks[i]) return risk[i](s);
  return std::string(s);
}

}  // namespace kirv::review::detail
