// The difference hash of pictures written as PNG files and read back through
// the search's own decoder.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "similar/detail.hpp"
#include "testkit/png.hpp"
#include "testkit/testkit.hpp"

namespace kirv::similar {
namespace {

using testkit::PNGPicture;

Result<Image> decode(const PNGPicture& pic) {
  testkit::TempDir dir;
  std::string path = dir / "t.png";
  testkit::WriteFile(path, testkit::EncodePNG(pic));
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return decodePNG(fd.get(), path);
}

// One sample per pixel from f(x, y), packed at the given bit depth.
PNGPicture grey(uint32_t w, uint32_t h, int depth, const std::function<uint32_t(uint32_t, uint32_t)>& f) {
  PNGPicture s{.width = w, .height = h, .bitDepth = depth, .colorType = 0};
  for (uint32_t y = 0; y < h; ++y) {
    if (depth == 16) {
      std::vector<uint16_t> row;
      for (uint32_t x = 0; x < w; ++x) row.push_back(static_cast<uint16_t>(f(x, y)));
      auto bytes = testkit::Samples16(row);
      s.samples.insert(s.samples.end(), bytes.begin(), bytes.end());
      continue;
    }
    std::vector<uint8_t> row((w * depth + 7) / 8);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t bit = x * depth;
      row[bit / 8] |= static_cast<uint8_t>(f(x, y) << (8 - depth - bit % 8));
    }
    s.samples.insert(s.samples.end(), row.begin(), row.end());
  }
  return s;
}

// Straight RGBA (colorType 6) or grey+alpha (colorType 4), 8 bits, from f.
PNGPicture withAlpha(uint32_t w, uint32_t h, int colorType,
                     const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& f) {
  PNGPicture s{.width = w, .height = h, .bitDepth = 8, .colorType = colorType};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto px = f(x, y);
      s.samples.insert(s.samples.end(), px.begin(), px.end());
    }
  return s;
}

constexpr uint64_t kAll = ~uint64_t{0};
uint64_t everyRow(uint8_t bits) { return uint64_t{bits} * 0x0101010101010101; }

TEST(DHash, Table) {
  // A picture whose left half (x < 9 of 18) is see-through in part or in
  // whole, beside an opaque right half: premultiplied, the left half is
  // darker, so the two pairs around the middle cell rise (bits 3 and 4 of
  // every row). Taken straight, white would be brighter and no bit set.
  auto halfSeeThrough = [](int colorType, uint8_t alpha, uint8_t right) {
    return withAlpha(18, 8, colorType, [=](uint32_t x, uint32_t) {
      std::vector<uint8_t> px =
          x < 9 ? std::vector<uint8_t>{255, 255, 255, alpha} : std::vector<uint8_t>{right, right, right, 255};
      if (colorType == 4) px = {px[0], px[3]};
      return px;
    });
  };
  PNGPicture palette = grey(9, 8, 8, [](uint32_t x, uint32_t) { return x % 2; });
  palette.colorType = 3;
  palette.palette = {{255, 255, 255}, {100, 100, 100}};
  palette.paletteAlpha = {0};  // entry 0 is white and wholly transparent

  struct Case {
    const char* name;
    PNGPicture pic;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"flat", grey(64, 64, 8, [](uint32_t, uint32_t) { return 128; }), 0},
      {"rising", grey(90, 40, 8, [](uint32_t x, uint32_t) { return x * 2; }), kAll},
      {"falling", grey(90, 40, 8, [](uint32_t x, uint32_t) { return 255 - x * 2; }), 0},
      {"one pixel", grey(1, 1, 8, [](uint32_t, uint32_t) { return 77; }), 0},
      // Three columns: the cells take them three by three.
      {"narrower than 9", grey(3, 1, 8, [](uint32_t x, uint32_t) { return x * 100; }), everyRow(0b00100100)},
      // Three rows (rising, flat, falling): cell rows take them 3, 3 and 2 times.
      {"lower than 8",
       grey(9, 3, 8, [](uint32_t x, uint32_t y) { return y == 0   ? x * 20
                                                         : y == 1 ? 100
                                                                  : 200 - x * 20; }),
       0xFFFFFF0000000000},
      {"RGBA half alpha", halfSeeThrough(6, 128, 200), everyRow(0b00011000)},
      {"RGBA zero alpha", halfSeeThrough(6, 0, 50), everyRow(0b00011000)},
      {"grey with alpha", halfSeeThrough(4, 0, 50), everyRow(0b00011000)},
      // The low bytes jump about; read in the wrong byte order they would
      // decide the cells.
      {"16-bit", grey(90, 8, 16, [](uint32_t x, uint32_t) { return x * 700 + (x * 97) % 256; }), kAll},
      {"1-bit", grey(9, 8, 1, [](uint32_t x, uint32_t) { return x % 2; }), everyRow(0b10101010)},
      {"2-bit", grey(9, 8, 2, [](uint32_t x, uint32_t) { return x % 4; }), everyRow(0b11101110)},
      {"4-bit", grey(9, 8, 4, [](uint32_t x, uint32_t) { return std::array{0, 3, 1, 4, 1, 5, 9, 2, 6}[x]; }),
       everyRow(0b10101101)},
      // Transparent white is black once premultiplied.
      {"palette with tRNS", palette, everyRow(0b10101010)},
  };
  for (const auto& c : cases) {
    auto img = decode(c.pic);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
    EXPECT_EQ(dHash(*img), c.want) << c.name << std::hex << " got 0x" << dHash(*img);
  }
}

// Values from tests/similar/reference/dhash.py, which builds the same
// pictures from the same formulas and hashes them without any PNG file.
TEST(DHash, MatchesTheReference) {
  auto rgba8 = withAlpha(37, 23, 6, [](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{static_cast<uint8_t>((x * 7 + y * 13) % 256),
                                static_cast<uint8_t>((x * x + 3 * y) % 256), static_cast<uint8_t>((x * y) % 256),
                                static_cast<uint8_t>(255 - (x * 5 + y * 3) % 200)};
  });
  PNGPicture rgb8{.width = 100, .height = 75, .bitDepth = 8, .colorType = 2};
  for (uint32_t y = 0; y < 75; ++y)
    for (uint32_t x = 0; x < 100; ++x)
      rgb8.samples.insert(rgb8.samples.end(),
                          {static_cast<uint8_t>((x * 3 + y) % 256), static_cast<uint8_t>((x * y / 7) % 256),
                           static_cast<uint8_t>((250 + 512 - x - y) % 256)});
  PNGPicture rgba16{.width = 13, .height = 5, .bitDepth = 16, .colorType = 6};
  std::vector<uint16_t> wide;
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 13; ++x)
      for (uint32_t v :
           {(x * 5003 + y * 7919) % 65536, (x * y * 1237) % 65536, (x * 31337) % 65536, 65535 - (x * y * 997) % 40000})
        wide.push_back(static_cast<uint16_t>(v));
  rgba16.samples = testkit::Samples16(wide);
  auto ga8 = withAlpha(5, 3, 4, [](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{static_cast<uint8_t>(x * 50 + y * 20), static_cast<uint8_t>(((x + y) * 60) % 256)};
  });

  struct Case {
    const char* name;
    PNGPicture pic;
    uint64_t want;
  };
  for (const auto& c : {Case{"rgba8_37x23", rgba8, 0xe8e8e8e1c18b6bca}, Case{"rgb8_100x75", rgb8, 0xfcfcf8f1ecd9d2b5},
                        Case{"rgba16_13x5", rgba16, 0xeeeefefefdf8f8e7}, Case{"ga8_5x3", ga8, 0x5555555454545151}}) {
    auto img = decode(c.pic);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(dHash(*img), c.want) << c.name << std::hex << " got 0x" << dHash(*img);
    // Interlacing changes nothing.
    PNGPicture laced = c.pic;
    laced.interlaced = true;
    auto again = decode(laced);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(dHash(*again), c.want) << c.name << " interlaced";
  }
}

TEST(DecodePNG, PremultipliesInWholeNumbers) {
  // 8-bit red 255 at alpha 128 (255*257 * 128*257 / 65535 = 32896), green 1
  // at alpha 128 (257 * 32896 / 65535 = 129.004, so 129); a 16-bit value at
  // a 16-bit alpha, rounded down.
  PNGPicture s = withAlpha(1, 1, 6, [](uint32_t, uint32_t) { return std::vector<uint8_t>{255, 1, 0, 128}; });
  auto img = decode(s);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, (std::vector<uint16_t>{32896, 129, 0, 32896}));

  PNGPicture w{.width = 1, .height = 1, .bitDepth = 16, .colorType = 6};
  w.samples = testkit::Samples16({40000, 65535, 1, 30000});
  img = decode(w);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, (std::vector<uint16_t>{18310, 30000, 0, 30000}));  // 40000*30000/65535 = 18310.8
}

TEST(DecodePNG, RefusesWhatIsNoThumbnail) {
  EXPECT_FALSE(decode(grey(5000, 1, 1, [](uint32_t, uint32_t) { return 0; })));
  testkit::TempDir dir;
  for (std::string bytes : {std::string(), std::string("not a png at all")}) {
    testkit::WriteFile(dir / "t.png", bytes);
    OwnedFd fd(::open((dir / "t.png").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(decodePNG(fd.get(), dir / "t.png"));
  }
}

}  // namespace
}  // namespace kirv::similar
