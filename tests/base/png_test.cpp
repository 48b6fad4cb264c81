/*
 * Checks PNG decoding down to single samples. testkit::EncodePNG builds pictures in chosen
 * layouts, PngFile puts the bytes on disk because the readers take a descriptor, and readBytes
 * joins the two steps. Read gives straight 16-bit RGBA whatever the source layout, so the
 * expectations are plain numbers; ReadRows and ReadSize are checked on their own for row delivery
 * and for header-only reading.
 */
#include "base/png.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io.hpp"
#include "testkit/png.hpp"
#include "testkit/testkit.hpp"

namespace kirv::png {
namespace {

using testkit::PNGPicture;

// The bytes as a file, open for reading.
struct PngFile {
  // Must stay the first member: name is built from it, and on destruction the descriptor closes
  // before the folder goes.
  testkit::TempDir dir;
  OwnedFd fd;
  std::string name;
  explicit PngFile(const std::string& bytes) : name(dir / "p.png") {
    testkit::WriteFile(name, bytes);
    // Opened only after the bytes are written, so reading starts at the beginning of the complete
    // file.
    fd = OwnedFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

Result<Image> readBytes(const std::string& bytes, uint32_t maxSide = 1024) {
  PngFile f(bytes);
  return Read(f.fd.get(), f.name, maxSide);
}

// A 13x11 picture whose every sample differs, in the given layout.
PNGPicture rgba16(bool interlaced) {
  PNGPicture s{.width = 13, .height = 11, .bitDepth = 16, .colorType = 6, .interlaced = interlaced};
  std::vector<uint16_t> v;
  // There are 13 * 11 * 4 = 572 samples. The products pass 65535 and wrap, but since 397 is odd no
  // two of these samples become equal, so a misplaced one shows.
  for (uint32_t i = 0; i < 13 * 11 * 4; ++i) v.push_back(static_cast<uint16_t>(i * 397 + 0x0102));
  s.samples = testkit::Samples16(v);
  return s;
}

TEST(PNG, SixteenBitSamplesComeBackAsWritten) {
  auto img = readBytes(testkit::EncodePNG(rgba16(false)));
  ASSERT_TRUE(img) << img.error().Message();
  ASSERT_EQ(img->Width, 13u);
  ASSERT_EQ(img->Height, 11u);
  // The first sample is 0x0102, so swapped bytes would show at once as 0x0201.
  for (uint32_t i = 0; i < img->Pixels.size(); ++i) ASSERT_EQ(img->Pixels[i], static_cast<uint16_t>(i * 397 + 0x0102));
}

TEST(PNG, InterlacedPicturesReadTheSame) {
  auto plain = readBytes(testkit::EncodePNG(rgba16(false)));
  auto laced = readBytes(testkit::EncodePNG(rgba16(true)));
  ASSERT_TRUE(plain && laced);
  EXPECT_EQ(plain->Pixels, laced->Pixels);

  // Every pixel comes exactly once, whatever the pass.
  PngFile f(testkit::EncodePNG(rgba16(true)));
  std::vector<int> seen(13 * 11);
  auto st = ReadRows(
      f.fd.get(), f.name, 1024, [](uint32_t, uint32_t) { return Ok(); },
      [&](const Row& r) {
        // A row of a pass holds only some pixels of picture row Y: X0, then each DX further. In
        // the first interlace pass, with X0 0 and DX 8, that is x = 0 and 8 of the 13.
        for (uint32_t x = r.X0; x < 13; x += r.DX) ++seen[r.Y * 13 + x];
        return Ok();
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, std::vector<int>(13 * 11, 1));
}

TEST(PNG, EncodeWritesWhatReadGives) {
  Image img{3, 2, {}};
  // Six pixels of four samples make 24; the largest, 23 * 2731 + 1 = 62814, still fits 16 bits.
  for (uint16_t i = 0; i < 24; ++i) img.Pixels.push_back(static_cast<uint16_t>(i * 2731 + 1));
  auto bytes = Encode(img);
  ASSERT_TRUE(bytes);
  auto back = readBytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pixels, img.Pixels);
}

TEST(PNG, NarrowSamplesWidenToTheFullRange) {
  // One pixel per case; its straight RGBA as read.
  struct Case {
    const char* name;
    PNGPicture pic;
    std::array<uint16_t, 4> want;
  };
  // Samples are scaled so that the largest value becomes 65535: a 2-bit level counts 21845, a
  // 4-bit level 4369 and an 8-bit level 257, so 128 gives 32896. Narrow samples sit in the high
  // bits of the byte, as 0x40 does for level 1. A pixel equal to the key colour gets alpha 0 but
  // keeps its colour; the palette case takes entry 1 for both colour and alpha.
  std::vector<Case> cases = {
      {"1-bit white",
       {.width = 1, .height = 1, .bitDepth = 1, .colorType = 0, .samples = {0x80}},
       {65535, 65535, 65535, 65535}},
      {"2-bit level 1",
       {.width = 1, .height = 1, .bitDepth = 2, .colorType = 0, .samples = {0x40}},
       {21845, 21845, 21845, 65535}},
      {"4-bit level 5",
       {.width = 1, .height = 1, .bitDepth = 4, .colorType = 0, .samples = {0x50}},
       {21845, 21845, 21845, 65535}},
      {"8-bit RGBA",
       {.width = 1, .height = 1, .bitDepth = 8, .colorType = 6, .samples = {255, 1, 0, 128}},
       {65535, 257, 0, 32896}},
      {"grey key",
       {.width = 1, .height = 1, .bitDepth = 8, .colorType = 0, .samples = {7}, .gray = 7},
       {1799, 1799, 1799, 0}},
      {"RGB key",
       {.width = 1, .height = 1, .bitDepth = 8, .colorType = 2, .samples = {1, 2, 3}, .rgb = {{1, 2, 3}}},
       {257, 514, 771, 0}},
      {"palette alpha",
       {.width = 1,
        .height = 1,
        .bitDepth = 8,
        .colorType = 3,
        .samples = {1},
        .palette = {{0, 0, 0}, {10, 20, 30}},
        .paletteAlpha = {255, 51}},
       {2570, 5140, 7710, 13107}},
  };
  for (const auto& c : cases) {
    auto img = readBytes(testkit::EncodePNG(c.pic));
    ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
    ASSERT_EQ(img->Pixels.size(), 4u) << c.name;
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::array<uint16_t, 4>{img->Pixels[0], img->Pixels[1], img->Pixels[2], img->Pixels[3]}), c.want)
        << c.name;
  }
}

TEST(PNG, RefusesWhatItCannotTrust) {
  // The picture is 13 wide and 11 high, so with a limit of 12 the width alone is enough to refuse
  // it.
  std::string good = testkit::EncodePNG(rgba16(false));
  // Larger than the caller allows: refused from the header.
  EXPECT_FALSE(readBytes(good, 12));
  {
    PngFile f(good);
    auto size = ReadSize(f.fd.get(), f.name, 12);
    EXPECT_FALSE(size);
  }
  // Cut short, not a PNG at all, empty.
  for (std::string bad : {good.substr(0, good.size() / 2), std::string("\xff\xd8\xff\xe0 not a png"), std::string()}) {
    auto img = readBytes(bad);
    ASSERT_FALSE(img);
    // The shared prefix tells a caller that decoding failed, whichever way the bytes are bad.
    EXPECT_TRUE(img.error().Message().starts_with("decode PNG: ")) << img.error().Message();
  }
}

TEST(PNG, ReadSizeReadsOnlyTheHeader) {
  std::string good = testkit::EncodePNG(rgba16(false));
  PngFile f(good.substr(0, 40));  // the signature and the header chunk, nothing more
  // The cut comes before any pixel data, so a reader that went on to decode would fail here.
  auto size = ReadSize(f.fd.get(), f.name, 1024);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(size->Width, 13u);
  EXPECT_EQ(size->Height, 11u);
}

}  // namespace
}  // namespace kirv::png
