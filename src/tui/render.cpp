// The renderer: from one view to the next with as few bytes as it takes.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tui/detail.hpp"

namespace kirv::tui::detail {

std::string FrameRenderer::frame(const std::vector<std::string>& lines, int width, int height) {
  std::string out;
  size_t rows = static_cast<size_t>(std::max(height, 0));
  if (!valid_ || width != width_ || shown_.size() != rows) {
    // After a clear every row is blank: only lines with text need writing.
    out += "\x1b[2J";
    shown_.assign(rows, std::string());
    width_ = width;
    valid_ = true;
  }
  for (size_t i = 0; i < rows; i++) {
    std::string line = i < lines.size() ? Fit(lines[i], width) : std::string();
    if (line == shown_[i]) continue;
    // Reset before clearing the rest of the row, so no style of the line
    // paints it. A line that fills the row has no rest: with autowrap off
    // the cursor stays on its last cell, which the erase would take.
    out += fmt::format("\x1b[{};1H{}\x1b[0m{}", i + 1, line, Width(line) < width ? "\x1b[K" : "");
    shown_[i] = std::move(line);
  }
  return out;
}

}  // namespace kirv::tui::detail
