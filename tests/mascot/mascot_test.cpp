// The fish keeps its shape: the home box and the help banner lay it out by
// these sizes, and only its band takes the accent colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mascot/mascot.hpp"

namespace kirv::mascot {
namespace {

// Written out here instead of taken from the mascot code, so a changed escape sequence in Accent
// or Render fails the test rather than changing both sides alike.
constexpr std::string_view accentOn = "\x1b[38;2;189;238;99m";
constexpr std::string_view reset = "\x1b[0m";

TEST(Mascot, Shape) {
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(Height));
  size_t bytes = 0, widest = 0;
  std::vector<size_t> bands;
  for (const std::string& l : lines) {
    EXPECT_GE(l.size(), 16u) << l;
    EXPECT_LE(l.size(), 30u) << l;
    EXPECT_EQ(l.find_first_not_of("#.+= "), std::string::npos) << l;
    // The extra 1 stands for a newline after each line, the last one too: ten lines with 247
    // characters between them give the 257 expected below.
    bytes += l.size() + 1;
    widest = std::max(widest, l.size());
    bands.push_back(static_cast<size_t>(std::count(l.begin(), l.end(), '=')));
  }
  EXPECT_EQ(bytes, 257u);
  EXPECT_EQ(widest, static_cast<size_t>(Width));
  EXPECT_EQ(bands, (std::vector<size_t>{0, 0, 5, 5, 3, 0, 0, 0, 0, 0}));
}

TEST(Mascot, OnlyTheBandTakesTheAccent) {
  EXPECT_EQ(Render(false), Lines());
  std::vector<std::string> plain = Lines();
  std::vector<std::string> coloured = Render(true);
  ASSERT_EQ(coloured.size(), plain.size());
  const std::string band = std::string(accentOn) + "=" + std::string(reset);
  for (size_t i = 0; i < plain.size(); ++i) {
    std::string back = coloured[i];
    // Each pass turns one wrapped = back into a plain one, so the loop ends. A run such as =====
    // wrapped as a whole does not match band and fails the comparison: each = needs its own pair
    // of sequences.
    for (size_t at; (at = back.find(band)) != std::string::npos;) back.replace(at, band.size(), "=");
    EXPECT_EQ(back, plain[i]) << "nothing but the = characters is coloured";
    EXPECT_EQ(back.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(Accent("kirv", true), std::string(accentOn) + "kirv" + std::string(reset));
  EXPECT_EQ(Accent("kirv", false), "kirv");
}

}  // namespace
}  // namespace kirv::mascot
