#include "base/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/path.hpp"
#include "base/text.hpp"

namespace kirv::glob {

const Kind ErrBadPattern{"syntax error in pattern"};

namespace {

// A port of Go's path/filepath matcher (Unix flavour), kept close to the
// original so that its behaviour, malformed patterns included, is Go's.

struct ScannedChunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a
// class.
ScannedChunk scanChunk(std::string_view pattern) {
  ScannedChunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by matchChunk.
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, escapes resolved.
Status getEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(ErrBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern);
  }
  size_t n = 0;
  *r = text::DecodeRune(chunk, &n);
  bool bad = *r == 0xFFFD && n == 1;
  chunk.remove_prefix(n);
  if (chunk.empty() || bad) return Fail(ErrBadPattern);
  return Ok();
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches chunk against the start of s. After a mismatch it goes on reading
// the chunk, without s, so that a malformed chunk is still reported.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = text::DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          KIRV_TRY(getEsc(chunk, &lo));
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            KIRV_TRY(getEsc(chunk, &hi));
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          text::DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    ScannedChunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it has a "/".
      return name.find('/') == std::string_view::npos;
    }
    // The chunk at the current position.
    auto m = matchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise the star may still
    // find a later match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Skip one more character of the name each time; never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (!t) return Fail(t.error());
        if (t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    KIRV_TRY(ValidatePattern(pattern));
    return false;
  }
  return name.empty();
}

Status ValidatePattern(std::string_view pattern) {
  while (!pattern.empty()) {
    ScannedChunk c = scanChunk(pattern);
    pattern = c.rest;
    KIRV_TRY(matchChunk(c.chunk, ""));
  }
  return Ok();
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> Literal(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\') {
      if (++i == pattern.size()) return std::nullopt;
      c = pattern[i];
    }
    out += c;
  }
  return out;
}

namespace {

// The entry names of a folder in byte order, without "." and "..". A folder
// that cannot be opened or read gives none. Only base may be reached through
// a symbolic link; every other folder is opened without following one, so a
// link swapped in after its metadata was read is not entered either.
std::vector<std::string> readNames(const std::string& dir, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  auto c = path::CStr(dir);
  if (!c) return {};
  int fd = ::open(*c, flags);
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

enum class Wanted { kAny, kFolder };

bool exists(const std::string& p, Wanted want) {
  auto c = path::CStr(p);
  struct stat st {};
  if (!c || ::lstat(*c, &st) != 0) return false;
  return want == Wanted::kAny || S_ISDIR(st.st_mode);
}

// Matches segs[i..] inside dir, appending to out.
Status expandIn(const std::string& dir, bool is_base, const std::vector<std::string_view>& segs, size_t i,
                std::vector<std::string>* out) {
  if (i == segs.size()) {
    out->push_back(path::Clean(dir));
    return Ok();
  }
  const std::string_view seg = segs[i];
  const bool last = i + 1 == segs.size();
  const Wanted want = last ? Wanted::kAny : Wanted::kFolder;
  if (!HasMeta(seg)) {
    std::string p = dir + "/" + std::string(seg);
    if (exists(p, want)) KIRV_TRY(expandIn(p, false, segs, i + 1, out));
    return Ok();
  }
  for (const std::string& name : readNames(dir, is_base)) {
    bool ok = KIRV_TRY(Match(seg, name));
    if (!ok) continue;
    std::string p = dir + "/" + name;
    if (!last && !exists(p, Wanted::kFolder)) continue;
    KIRV_TRY(expandIn(p, false, segs, i + 1, out));
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> Expand(const std::string& base, std::string_view pattern) {
  if (pattern.starts_with('/')) return Fail(Error::Newf("glob: pattern {} is not relative", text::Quote(pattern)));
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(start, end - start);
    if (seg == "..") return Fail(Error::Newf("glob: pattern {} climbs out with \"..\"", text::Quote(pattern)));
    KIRV_TRY(ValidatePattern(seg));
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    start = end + 1;
  }
  std::vector<std::string> out;
  if (segs.empty()) {
    // The pattern names base itself.
    if (exists(base, Wanted::kAny)) out.push_back(path::Clean(base));
    return out;
  }
  KIRV_TRY(expandIn(base, true, segs, 0, &out));
  return out;
}

}  // namespace kirv::glob
