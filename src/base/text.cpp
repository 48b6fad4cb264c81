#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace kirv::text {
namespace {

constexpr char hex[] = "0123456789abcdef";
constexpr char32_t runeError = 0xFFFD;

void appendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = runeError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; every other space, control, format, private-use and
// unassigned code point is not printable.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// C0 controls, DEL and C1 controls: the code points a terminal may act on.
// Also the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which reorder what follows them on the
// screen: "invoice\u202Efdp.exe" would show as "invoiceexe.pdf".
bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

const char* shortEscape(char32_t r) {
  switch (r) {
    case U'\a': return "\\a";
    case U'\b': return "\\b";
    case U'\f': return "\\f";
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    case U'\t': return "\\t";
    case U'\v': return "\\v";
    default: return nullptr;
  }
}

bool continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  if (s.empty()) {
    *width = 0;
    return runeError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  // The ranges allowed for the second byte exclude overlong forms,
  // surrogates and code points above U+10FFFF, as Go's decoder does.
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return runeError;
  }
  if (s.size() < n || !continuation(b(1), lo, hi)) return runeError;
  for (size_t i = 2; i < n; i++)
    if (!continuation(b(i))) return runeError;
  char32_t r = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; i++) r = (r << 6) | (b(i) & 0x3F);
  *width = n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (r == runeError && w == 1) return false;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w, n++) DecodeRune(s.substr(i), &w);
  return n;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0, w = 0; i < s.size(); i += w) out += DecodeRune(s.substr(i), &w);
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) appendRune(out, c);
  return out;
}

std::string FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t w = 0; n > 0 && i < s.size(); i += w, n--) DecodeRune(s.substr(i), &w);
  return std::string(s.substr(0, i));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (r == runeError && w == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out += s.substr(i, w);
    } else if (const char* e = shortEscape(r)) {
      out += e;
    } else if (r < U' ' || r == 0x7F) {
      appendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
  }
  out += '"';
  return out;
}

size_t CellWidth(char32_t c) {
  if (isControl(c) || c > 0x10FFFF) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w > 0 ? static_cast<size_t>(w) : 0;
}

size_t CellWidth(std::string_view s) {
  size_t cells = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    // A terminal shows an invalid byte as one replacement character.
    cells += (r == runeError && w == 1) ? 1 : CellWidth(r);
  }
  return cells;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (r == runeError && w == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (!isControl(r)) {
      out += s.substr(i, w);
    } else if (const char* e = shortEscape(r)) {
      out += e;
    } else if (r <= 0x7F) {
      appendHex(out, "\\x", r, 2);
    } else {
      appendHex(out, "\\u", r, 4);
    }
  }
  return out;
}

std::string ReplaceControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    // An invalid byte is replaced too: a lone 0x9b is CSI to a terminal
    // that reads 8-bit controls.
    if ((r == runeError && w == 1) || isControl(r))
      out += '?';
    else
      out += s.substr(i, w);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? static_cast<char>(r - 'A' + 'a') : s[i];
    } else if (r == runeError && w == 1) {
      out += s[i];
    } else {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
  }
  return out;
}

std::string NameKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Plain ASCII, as nearly every path is, decomposes to itself and folds to
  // its lower case; the open-files snapshot keys every file of the user's
  // programs this way.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // Valid runs are mapped whole, so combining marks are put in canonical
  // order across the run; an invalid byte ends a run and is kept.
  auto flush = [&](size_t from, size_t to) {
    if (from == to) return;
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + from),
                                      static_cast<utf8proc_ssize_t>(to - from), &mapped,
                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
    if (n >= 0)
      out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    else
      out.append(ToLower(s.substr(from, to - from)));
    std::free(mapped);
  };
  size_t run = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (r == runeError && w == 1) {
      flush(run, i);
      out += s[i];
      run = i + 1;
    }
  }
  flush(run, s.size());
  return out;
}

std::string TrimSpace(std::string_view s) {
  // Space code points all begin with a lead byte, so decoding forwards finds
  // the same trailing space runes that Go finds decoding backwards.
  size_t start = 0, end = 0;
  bool seen = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    bool space = !(r == runeError && w == 1) && isSpace(r);
    if (space) continue;
    if (!seen) start = i;
    seen = true;
    end = i + w;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t begin = 0;
  bool in_field = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    bool space = !(r == runeError && w == 1) && isSpace(r);
    if (space && in_field) out.emplace_back(s.substr(begin, i - begin));
    if (!space && !in_field) begin = i;
    in_field = !space;
  }
  if (in_field) out.emplace_back(s.substr(begin));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0, w = 0; i < s.size(); i += w) {
      DecodeRune(s.substr(i), &w);
      out.emplace_back(s.substr(i, w));
    }
    return out;
  }
  for (;;) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

}  // namespace kirv::text
