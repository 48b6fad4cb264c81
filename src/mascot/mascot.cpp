/*
 * Cuts one constant drawing into lines and, with colour on, wraps parts of it in terminal escapes.
 * Render starts from Lines, and Accent puts the same escapes around a caller's text. No state is
 * kept between calls.
 */
#include "mascot/mascot.hpp"

namespace kirv::mascot {

namespace {

// Head to the left, tail to the upper right; 257 bytes with its newlines.
constexpr std::string_view art =
    "                    .++.\n"
    "       ..+++++..    .+##+\n"
    "    .+##=====##+.  .+###+\n"
    "  .+####=====#####+.+###+.\n"
    " .+# ####===########+.\n"
    ".+####################+.\n"
    " .+###############+..+###+.\n"
    "   .+##########+..   .+###+.\n"
    "      ..++++++..        .++..+\n"
    "         .+###+.\n";

constexpr std::string_view accentOn = "\x1b[38;2;189;238;99m";
// Ends every attribute, so bold set before the accent is lost too.
constexpr std::string_view reset = "\x1b[0m";

}  // namespace

std::vector<std::string> Lines() {
  std::vector<std::string> out;
  std::string_view rest = art;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    // Needs the newline that ends every row, the last included: without one, npos + 1 wraps to 0
    // and the loop never ends.
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> Render(bool color) {
  std::vector<std::string> lines = Lines();
  if (!color) return lines;
  for (std::string& line : lines) {
    std::string out;
    for (char c : line) {
      // Each "=" gets its own pair of escapes, so a coloured line's size() exceeds its columns.
      if (c == '=')
        out.append(accentOn).append("=").append(reset);
      else
        out += c;
    }
    line = std::move(out);
  }
  return lines;
}

std::string Accent(std::string_view text, bool color) {
  if (!color) return std::string(text);
  std::string out(accentOn);
  out.append(text).append(reset);
  return out;
}

}  // namespace kirv::mascot
