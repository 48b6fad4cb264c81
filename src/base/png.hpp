// PNG images, read and written with libspng.
//
// Reading streams the image row by row from an open file, so that memory
// stays at one row whatever the picture's size, and hands every pixel on as
// straight (not premultiplied) RGBA with 16 bits per sample: 8-bit samples
// are widened as v*257, lower bit depths scaled to the full range, and the
// transparency chunk (tRNS) applied. Gamma and significant-bits chunks are
// ignored. Input is hostile: sizes are bounded before anything is allocated
// and every failure is an error, never a partial picture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kirv::png {

// A whole picture, straight RGBA, 4 samples of 16 bits per pixel, rows top
// to bottom.
struct Image {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint16_t> Pixels;
};

// Pixels of one row of a picture. For a picture stored interlaced a row
// comes once per pass with only that pass's pixels: those at columns X0,
// X0+DX, X0+2*DX, ...; every pixel of the picture comes exactly once.
struct Row {
  uint32_t Y = 0;
  uint32_t X0 = 0;
  uint32_t DX = 1;
  const uint16_t* Pixels = nullptr;  // the whole row, RGBA; only the pass's columns are set
};

// Called once with the picture's size before any row; an error ends the
// reading with it.
using SizeFunc = std::function<Status(uint32_t width, uint32_t height)>;
using RowFunc = std::function<Status(const Row& row)>;

// Reads the PNG file open at fd from its current position (the descriptor
// stays open). A picture wider or higher than maxSide pixels is refused
// before its pixels are read. Failures read "decode PNG: <why>".
Status ReadRows(int fd, const std::string& name, uint32_t maxSide, const SizeFunc& size, const RowFunc& row);

struct Size {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// Only the picture's size, from its header.
Result<Size> ReadSize(int fd, const std::string& name, uint32_t maxSide);

// The whole picture at fd, for pictures small enough to hold.
Result<Image> Read(int fd, const std::string& name, uint32_t maxSide);

// The picture as a PNG file: RGBA with 16 bits per sample.
Result<std::string> Encode(const Image& img);

}  // namespace kirv::png
