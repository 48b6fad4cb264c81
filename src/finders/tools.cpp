// The outside programs a finder asks: plutil for one value of a property
// list, hdiutil for the attached disk images. Both run with explicit
// argument lists through the run's host and stop when the context ends.
#include <re2/re2.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "platform/mount.hpp"

namespace kirv::finders {

namespace {

// Turns program output into plain values: one trimmed property list value, or the paths of
// attached disk images. For the images the host is asked first; if it has no list to give, the XML
// from hdiutil is searched for paths, and each is unescaped before it is returned.
bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

Result<std::string> PlistValue(const Context& ctx, const env::Host& host, const std::string& file,
                               const std::string& key) {
  proc::Cmd cmd;
  cmd.Program = "plutil";
  cmd.Args = {"-extract", key, "raw", "-o", "-", file};
  proc::Output out = KIRV_TRY(host.Run(ctx, cmd));
  return text::TrimSpace(out.StdoutBytes);
}

Result<std::vector<std::string>> MountedImages(const Context& ctx, const env::Host& host) {
  Result<std::vector<std::string>> listed = host.MountedImages();
  // Only ErrNoImageList leads to hdiutil. A list, even an empty one, and every other error go
  // straight back.
  if (listed || !listed.error().Is(platform::ErrNoImageList)) return listed;
  return detail::hdiutilImages(ctx, host);
}

std::vector<std::string> imagePaths(std::string_view out) {
  // The path ends at the first '<'. One inside a file name is written as a reference in XML, so
  // unescaping has to come after the match.
  static const RE2 imagePathRe(R"(<key>image-path</key>\s*<string>([^<]*)</string>)");
  std::vector<std::string> paths;
  re2::StringPiece rest(out.data(), out.size());
  std::string value;
  while (RE2::FindAndConsume(&rest, imagePathRe, &value)) paths.push_back(detail::unescapeRefs(value));
  return paths;
}

namespace detail {

Result<std::vector<std::string>> hdiutilImages(const Context& ctx, const env::Host& host) {
  proc::Cmd cmd;
  cmd.Program = "hdiutil";
  cmd.Args = {"info", "-plist"};
  Result<proc::Output> out = host.Run(ctx, cmd);
  if (!out) return Fail(out.error().Wrap("hdiutil info"));
  return imagePaths(out->StdoutBytes);
}

// Works in a single pass and never rereads its own output, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string unescapeRefs(std::string_view s) {
  static constexpr std::pair<std::string_view, char> namedRefs[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1);
    if (ref.starts_with('#')) {
      size_t j = 1;
      const bool hex = j < ref.size() && (ref[j] == 'x' || ref[j] == 'X');
      if (hex) j++;
      const size_t start = j;
      uint32_t code = 0;
      for (; j < ref.size() && isDigit(ref[j], hex); j++) {
        const char c = ref[j];
        const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // The cap is one past the last Unicode value. It keeps a long run of digits from wrapping
        // around 32 bits into a valid character.
        code = std::min<uint32_t>(code * (hex ? 16 : 10) + d, 0x110000);
      }
      // Without digits, as in "&#;", the text is kept as it stands. The semicolon is optional:
      // "&#65B" gives "AB".
      if (j > start) {
        if (j < ref.size() && ref[j] == ';') j++;
        // No character: NUL, a surrogate half or beyond Unicode.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
        out += text::FromRunes(std::u32string(1, static_cast<char32_t>(code)));
        // The 1 stands for the '&', which ref leaves out: for "&#x41;" j ends at 5 and i moves by
        // 6.
        i += 1 + j;
        continue;
      }
    }
    bool named = false;
    for (auto [name, c] : namedRefs) {
      if (ref.starts_with(name)) {
        out += c;
        i += 1 + name.size();
        named = true;
        break;
      }
    }
    // An unknown name keeps its '&', and the rest follows as ordinary text.
    if (!named) out += s[i++];
  }
  return out;
}

}  // namespace detail

}  // namespace kirv::finders
