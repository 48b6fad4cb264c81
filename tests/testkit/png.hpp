// PNG files of any colour type and bit depth, written through libspng, for
// tests that read pictures back through the program's own decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kirv::testkit {

struct PNGPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  int colorType = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  // Samples as the PNG stores them, row after row: packed below 8 bits,
  // each row starting on a byte; 16-bit samples in the host's byte order.
  std::vector<uint8_t> samples = {};
  std::vector<std::array<uint8_t, 3>> palette = {};
  // The transparency chunk: alpha per palette entry, or the one grey
  // (gray) or RGB (rgb) value that is transparent.
  std::vector<uint8_t> paletteAlpha = {};
  std::optional<uint16_t> gray = {};
  std::optional<std::array<uint16_t, 3>> rgb = {};
};

// The PNG file's bytes; a test failure and "" when libspng refuses.
std::string EncodePNG(const PNGPicture& s);

// 16-bit samples as PNGPicture::samples wants them.
std::vector<uint8_t> Samples16(const std::vector<uint16_t>& v);

}  // namespace kirv::testkit
