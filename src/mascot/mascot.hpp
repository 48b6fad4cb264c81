// The mascot: a small fish drawn in text, for the menu's home box and the
// banner of the root help. Only the band on its back takes the accent colour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kirv::mascot {

inline constexpr int Width = 30;   // columns of the widest line
inline constexpr int Height = 10;  // lines

// The drawing, one entry per line, without newlines.
std::vector<std::string> Lines();
// The lines; with colour every "=" takes the accent colour.
std::vector<std::string> Render(bool color);
// The text in the accent colour when colour is on, else unchanged.
std::string Accent(std::string_view text, bool color);

}  // namespace kirv::mascot
