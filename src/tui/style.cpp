// Display width, the escape-aware cut, the sanitiser and the styles.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {

namespace detail {

// The result is at least 1 whenever s[i] is an escape, so Width and Fit, which skip by it, always
// move forward. An i at or past the end gives 0.
size_t escapeLen(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '\x1b') return 0;
  size_t j = i + 1;
  if (j == s.size()) return 1;
  char k = s[j];
  if (k == '[') {
    for (j++; j < s.size(); j++) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
      // A byte that cannot belong to the sequence ends it but is not counted: for ESC [ 3 followed
      // by a newline the result is 3, and the caller meets the newline as ordinary text.
      if (c < 0x20 || c > 0x3f) return j - i;
    }
    return j - i;
  }
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    for (j++; j < s.size(); j++) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return j - i;
  }
  return 2;
}

// Dark is settled before the early return, so a look without colours still carries what colorfgbg
// says about the background.
Look lookFrom(std::string_view no_color, std::string_view term, std::string_view colorterm, std::string_view colorfgbg,
              bool terminal) {
  Look look;
  // The background is the last number of "fg;bg" (rxvt also writes
  // "fg;default;bg"): the first seven colours and grey are dark.
  size_t semi = colorfgbg.rfind(';');
  if (semi != std::string_view::npos) {
    std::string_view bg = colorfgbg.substr(semi + 1);
    int n = -1;
    // At most two digits reach atoi, so it cannot overflow. "default", or nothing after the
    // semicolon, leaves n at -1 and Dark untouched; "0;15" gives 15, a light background.
    if (!bg.empty() && bg.size() <= 2 && bg.find_first_not_of("0123456789") == std::string_view::npos)
      n = std::atoi(std::string(bg).c_str());
    if (n == 7 || (n >= 9 && n <= 15)) look.Dark = false;
  }
  if (!terminal || !no_color.empty() || term == "dumb") return look;
  // The order matters: an exact colorterm wins over term, and any other non-empty colorterm is
  // enough for 256 colours whatever term says.
  if (colorterm == "truecolor" || colorterm == "24bit") {
    look.Profile = Profile::kTrueColor;
  } else if (term.find("256color") != std::string_view::npos || !colorterm.empty()) {
    look.Profile = Profile::kANSI256;
  } else {
    look.Profile = Profile::kANSI;
  }
  return look;
}

}  // namespace detail

int Width(std::string_view s) {
  size_t cells = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t e = detail::escapeLen(s, i)) {
      i += e;
      continue;
    }
    size_t w = 0;
    char32_t r = text::DecodeRune(s.substr(i), &w);
    // A one-byte U+FFFD is a byte that did not decode and takes one cell; a genuine U+FFFD is
    // three bytes long and is measured like any other character. Fit has to count the same way, or
    // its cut would disagree with this width.
    cells += (w == 1 && r == 0xFFFD) ? 1 : text::CellWidth(r);
    i += w;
  }
  return static_cast<int>(cells);
}

// Cuts but never pads. With w = 3, "ab", a two-cell character and "c" come out as "ab": the wide
// one would reach 4, and "c" is dropped too although it would fit.
std::string Fit(std::string_view line, int w) {
  if (w < 0) w = 0;
  if (Width(line) <= w) return std::string(line);
  std::string out;
  out.reserve(line.size());
  int used = 0;
  bool cut = false;
  for (size_t i = 0; i < line.size();) {
    if (size_t e = detail::escapeLen(line, i)) {
      // Escapes are copied even after the cut, so a reset further along still ends the styles
      // opened before it.
      out.append(line, i, e);
      i += e;
      continue;
    }
    size_t n = 0;
    char32_t r = text::DecodeRune(line.substr(i), &n);
    int cw = (n == 1 && r == 0xFFFD) ? 1 : static_cast<int>(text::CellWidth(r));
    // Once a character is left out, so is all that follows, combining
    // marks included: they would join the wrong character.
    if (!cut && used + cw <= w) {
      out.append(line, i, n);
      used += cw;
    } else {
      cut = true;
    }
    i += n;
  }
  return out;
}

std::string Clean(std::string_view s) { return text::ReplaceControl(s); }

// The hooks in io take the place of the real environment and terminal check when set. An unset
// variable reads as empty, so the two cases look the same to lookFrom.
Look DetectLook(const Options& io) {
  auto env = [&](const char* name) -> std::string {
    if (io.Getenv) return io.Getenv(name);
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const bool terminal = io.IsTerminal ? io.IsTerminal(io.Out) : platform::IsTerminal(io.Out);
  return detail::lookFrom(env("NO_COLOR"), env("TERM"), env("COLORTERM"), env("COLORFGBG"), terminal);
}

// --- colours -------------------------------------------------------------------

namespace {

struct RgbColor {
  int r, g, b;
};

// xterm's first sixteen colours.
constexpr std::array<RgbColor, 16> basic = {{{0, 0, 0},
                                             {205, 0, 0},
                                             {0, 205, 0},
                                             {205, 205, 0},
                                             {0, 0, 238},
                                             {205, 0, 205},
                                             {0, 205, 205},
                                             {229, 229, 229},
                                             {127, 127, 127},
                                             {255, 0, 0},
                                             {0, 255, 0},
                                             {255, 255, 0},
                                             {92, 92, 255},
                                             {255, 0, 255},
                                             {0, 255, 255},
                                             {255, 255, 255}}};
constexpr std::array<int, 6> cube = {0, 95, 135, 175, 215, 255};

// Takes 0 to 255: the basic colours, then a 6x6x6 cube from 16, then greys from 232. For 208, n is
// 192, which picks levels 5, 2 and 0, so {255, 135, 0}.
RgbColor rgbOf(int index) {
  if (index < 16) return basic[index];
  if (index >= 232) {
    int v = 8 + 10 * (index - 232);
    return {v, v, v};
  }
  int n = index - 16;
  return {cube[n / 36], cube[(n / 6) % 6], cube[n % 6]};
}

// The squared distance is enough for comparing, and its largest value, 3 * 255 * 255, fits an int.
int distance(RgbColor a, RgbColor b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The nearest palette entry among first..last.
int nearest(RgbColor c, int first, int last) {
  int best = first, best_d = -1;
  for (int i = first; i <= last; i++) {
    int d = distance(c, rgbOf(i));
    // A negative best_d means nothing was compared yet. The strict comparison gives a tie to the
    // lower index.
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

// 0 to 7 become 30 to 37 and 8 to 15 become 90 to 97, the bright foregrounds.
std::string basicSgr(int index) { return std::to_string(index < 8 ? 30 + index : 90 + index - 8); }

}  // namespace

Color Color::Index(uint8_t n) { return Color(false, n); }
Color Color::RGB(uint8_t r, uint8_t g, uint8_t b) {
  return Color(true, (uint32_t{r} << 16) | (uint32_t{g} << 8) | uint32_t{b});
}

// Like the other setters, this changes a copy, so a shared base style can be extended without
// affecting its other uses.
Style Style::Bold() const {
  Style s = *this;
  s.bold_ = true;
  return s;
}

Style Style::Faint() const {
  Style s = *this;
  s.faint_ = true;
  return s;
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

// The choice is made here, from the look this style already holds; the style keeps just the chosen
// colour.
Style Style::Foreground(Adaptive c) const { return Foreground(look_.Dark ? c.Dark : c.Light); }

// The closing reset ends every style, not only this one: text that follows an already rendered
// piece inside s loses the outer style.
std::string Style::Render(std::string_view s) const {
  if (look_.Profile == Profile::kPlain || s.empty()) return std::string(s);
  std::string sgr;
  auto add = [&sgr](std::string_view p) {
    if (!sgr.empty()) sgr += ';';
    sgr += p;
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (fg_) {
    const Color& c = *fg_;
    RgbColor rgb = c.rgb_ ? RgbColor{int(c.v_ >> 16), int((c.v_ >> 8) & 0xff), int(c.v_ & 0xff)} : rgbOf(int(c.v_));
    switch (look_.Profile) {
      case Profile::kTrueColor:
        add(c.rgb_ ? fmt::format("38;2;{};{};{}", rgb.r, rgb.g, rgb.b) : fmt::format("38;5;{}", c.v_));
        break;
      // The search starts at 16 because terminals let users redefine the first sixteen colours, so
      // their real values are uncertain.
      case Profile::kANSI256: add(fmt::format("38;5;{}", c.rgb_ ? nearest(rgb, 16, 255) : int(c.v_))); break;
      // A basic index passes through unchanged; anything else is matched by its RGB value. Index
      // 208, {255, 135, 0}, is closest to entry 3, {205, 205, 0}, and becomes "33".
      case Profile::kANSI: add(basicSgr(!c.rgb_ && c.v_ < 16 ? int(c.v_) : nearest(rgb, 0, 15))); break;
      case Profile::kPlain: break;
    }
  }
  // A style with nothing set adds no bytes, not even the reset.
  if (sgr.empty()) return std::string(s);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, s);
}

}  // namespace kirv::tui
