// The key decoder: bytes from the terminal in, named keys and pastes out.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "tui/detail.hpp"

namespace kirv::tui::detail {
namespace {

constexpr char escByte = '\x1b';
constexpr std::string_view pasteEnd = "\x1b[201~";
// Longer escape sequences are not keys: they are dropped once this long.
constexpr size_t maxSeq = 64;
// Longest terminal string (an answer to a query we never send) kept whole.
constexpr size_t maxString = 4096;

// What the bytes at the front of the buffer are.
struct Step {
  enum StepKind { kNeed, kKey, kDrop, kPasteStart, kDropLong } kind = kNeed;
  size_t len = 0;  // bytes taken (kKey, kDrop, kPasteStart)
  Key key;
};

Step need() { return Step{}; }
Step drop(size_t n) { return Step{Step::kDrop, n, {}}; }
Step key(size_t n, std::string name, std::string typed = {}) {
  return Step{Step::kKey, n, Key{std::move(name), std::move(typed)}};
}

std::string controlName(unsigned char c) {
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    default: return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

// The xterm modifier parameter (1 + shift 1, alt 2, ctrl 4, meta 8) as a
// name prefix; false for a value no terminal sends.
bool modPrefix(int m, std::string* prefix) {
  prefix->clear();
  if (m <= 1) return m >= 0;
  if (m > 16) return false;
  int bits = m - 1;
  if (bits & (2 | 8)) *prefix += "alt+";
  if (bits & 4) *prefix += "ctrl+";
  if (bits & 1) *prefix += "shift+";
  return true;
}

// The named key of a CSI or SS3 final byte, or nullptr.
const char* finalName(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return nullptr;
  }
}

// The named key of "CSI n ~", or nullptr.
const char* tildeName(int n) {
  switch (n) {
    case 1: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 7: return "home";
    case 8: return "end";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return nullptr;
  }
}

// Parameters "n;m" of a key sequence; false when they hold anything else
// (private markers, sub-parameters) or too many numbers.
bool numbers(std::string_view p, std::vector<int>* out) {
  out->assign(1, 0);
  for (char c : p) {
    if (c == ';') {
      if (out->size() == 3) return false;
      out->push_back(0);
    } else if (c >= '0' && c <= '9') {
      int& v = out->back();
      if (v > 9999) return false;
      v = v * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

// ESC [ params intermediates final.
Step csi(std::string_view s, bool final) {
  size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) i++;
  size_t params_end = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) i++;
  if (i == s.size()) {
    if (i >= maxSeq) return Step{Step::kDropLong, i, {}};
    return final ? drop(i) : need();
  }
  char f = s[i];
  // Broken off by something that cannot end it: drop what came so far and
  // read that byte on its own.
  if (f < 0x40 || f > 0x7e) return drop(i);
  size_t len = i + 1;
  if (i != params_end) return drop(len);  // intermediates: no key has them
  std::vector<int> p;
  if (!numbers(s.substr(2, params_end - 2), &p)) return drop(len);
  std::string prefix;
  if (f == '~') {
    if (p.size() == 1 && p[0] == 200) return Step{Step::kPasteStart, len, {}};
    const char* name = tildeName(p[0]);
    if (!name || p.size() > 2 || !modPrefix(p.size() == 2 ? p[1] : 1, &prefix)) return drop(len);
    return key(len, prefix + name);
  }
  if (f == 'Z' && p.size() == 1 && p[0] == 0) return key(len, "shift+tab");
  const char* name = finalName(f);
  if (!name || p.size() > 2 || p[0] > 1 || !modPrefix(p.size() == 2 ? p[1] : 1, &prefix)) return drop(len);
  return key(len, prefix + name);
}

// ESC O [modifier] final.
Step ss3(std::string_view s, bool final) {
  size_t i = 2;
  int m = 1;
  if (i < s.size() && s[i] >= '1' && s[i] <= '9') m = s[i++] - '0';
  if (i == s.size()) return final ? drop(i) : need();
  unsigned char f = static_cast<unsigned char>(s[i]);
  if (f < 0x20 || f >= 0x7f) return drop(i);
  std::string prefix;
  const char* name = f == 'M' ? "enter" : finalName(static_cast<char>(f));
  if (!name || !modPrefix(m, &prefix)) return drop(i + 1);
  return key(i + 1, prefix + name);
}

// ESC ] ... (and the other terminal strings) up to BEL or ESC \.
Step termString(std::string_view s, bool final) {
  for (size_t i = 2; i < s.size(); i++) {
    if (s[i] == '\a') return drop(i + 1);
    if (s[i] == escByte && i + 1 < s.size() && s[i + 1] == '\\') return drop(i + 2);
  }
  if (final || s.size() >= maxString) return drop(s.size());
  return need();
}

// Bytes a UTF-8 character with this lead byte takes; 0 for a byte that
// cannot lead one.
size_t utf8Len(unsigned char c) {
  if (c >= 0xc2 && c <= 0xdf) return 2;
  if (c >= 0xe0 && c <= 0xef) return 3;
  if (c >= 0xf0 && c <= 0xf4) return 4;
  return 0;
}

Step character(std::string_view s, bool final) {
  size_t n = utf8Len(static_cast<unsigned char>(s[0]));
  if (n == 0) return drop(1);
  if (s.size() < n) {
    // Only the start of a character so far: wait when it can still become
    // a valid one (continuation bytes stand in for the missing ones).
    std::string probe(s);
    probe.append(n - s.size(), '\x80');
    if (s.size() == 1) probe[1] = s[0] == '\xe0' ? '\xa0' : s[0] == '\xf0' ? '\x90' : '\x80';
    size_t w = 0;
    text::DecodeRune(probe, &w);
    if (w != n) return drop(1);
    return final ? drop(s.size()) : need();
  }
  size_t w = 0;
  char32_t r = text::DecodeRune(s.substr(0, n), &w);
  if (w != n) return drop(1);
  if (r >= 0x80 && r <= 0x9f) return drop(n);  // C1 controls are not typed
  std::string c(s.substr(0, n));
  return key(n, c, c);
}

Step one(std::string_view s, bool final);

Step escape(std::string_view s, bool final) {
  if (s.size() == 1) return final ? key(1, "esc") : need();
  switch (s[1]) {
    case '[': return csi(s, final);
    case 'O': return ss3(s, final);
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X': return termString(s, final);
    default: break;
  }
  // Escape before a key is that key with alt; escape before escape is alt
  // only when a sequence follows (alt+up), else the first is a plain esc.
  if (s[1] == escByte && (s.size() == 2 || (s[2] != '[' && s[2] != 'O'))) {
    return s.size() == 2 && !final ? need() : key(1, "esc");
  }
  Step inner = one(s.substr(1), final);
  if (inner.kind == Step::kNeed) return need();
  if (inner.kind == Step::kKey) return key(inner.len + 1, "alt+" + inner.key.Name);
  if (inner.kind == Step::kDrop && s[1] == escByte) return drop(inner.len + 1);
  return key(1, "esc");
}

Step one(std::string_view s, bool final) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == 0x1b) return escape(s, final);
  if (c < 0x20 || c == 0x7f) return key(1, controlName(c));
  if (c < 0x80) return key(1, std::string(1, static_cast<char>(c)), std::string(1, static_cast<char>(c)));
  return character(s, final);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<DecodedInput>& out) {
  buf_.append(bytes);
  run(false, out);
}

void KeyDecoder::flush(std::vector<DecodedInput>& out) { run(true, out); }

void KeyDecoder::run(bool final, std::vector<DecodedInput>& out) {
  for (;;) {
    if (pasting_) {
      size_t end = buf_.find(pasteEnd);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = std::min(buf_.size(), pasteEnd.size() - 1);
        paste_.append(buf_, 0, buf_.size() - keep);
        buf_.erase(0, buf_.size() - keep);
        return;
      }
      paste_.append(buf_, 0, end);
      buf_.erase(0, end + pasteEnd.size());
      out.emplace_back(Paste{std::move(paste_)});
      paste_.clear();
      pasting_ = false;
      continue;
    }
    if (skipping_) {
      // The rest of an overlong sequence, up to and with its final byte.
      size_t i = 0;
      while (i < buf_.size() && buf_[i] >= 0x20 && buf_[i] <= 0x3f) i++;
      if (i < buf_.size()) {
        skipping_ = false;
        if (buf_[i] >= 0x40 && buf_[i] <= 0x7e) i++;
      }
      buf_.erase(0, i);
    }
    if (buf_.empty()) return;
    Step st = one(buf_, final);
    switch (st.kind) {
      case Step::kNeed: return;
      case Step::kKey: out.emplace_back(std::move(st.key)); break;
      case Step::kDrop: break;
      case Step::kPasteStart: pasting_ = true; break;
      case Step::kDropLong: skipping_ = true; break;
    }
    buf_.erase(0, st.len);
  }
}

}  // namespace kirv::tui::detail
