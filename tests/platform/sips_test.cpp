/*
 * Runs Sips where there is no real image tool and checks two requests: scaling a PNG to a
 * thumbnail and reporting its pixel size. The tests encode small pictures into a temporary
 * directory, call Sips with the tool's argument list, and decode the thumbnail or compare the
 * files and printed text. Refused requests and a cancelled context must fail and leave the output
 * file as it was.
 */
#include "platform/sips.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io.hpp"
#include "base/png.hpp"
#include "platform/platform.hpp"
#include "testkit/png.hpp"
#include "testkit/testkit.hpp"

namespace kirv::platform {
namespace {

using testkit::PNGPicture;

// The stand-in answers only where there is no real image tool.
class SipsStandIn : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (OSProductVersion()) GTEST_SKIP() << "macOS runs the real sips";
  }
  testkit::TempDir dir;

  // A failure comes back as text starting with "error", so one string carries both outcomes; on
  // success the text starts with the input path.
  std::string thumbArgs(const std::string& in, const std::string& out, const char* side = "64") {
    auto r = Sips(Context::Background(), {"-s", "format", "png", "-Z", side, in, "--out", out});
    if (!r) return "error: " + r.error().Message();
    return *r;
  }
  Result<png::Image> readBack(const std::string& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return png::Read(fd.get(), path, 1 << 16);
  }
};

// A picture of one straight RGBA colour, 8 bits per sample.
PNGPicture solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
  PNGPicture s{.width = w, .height = h, .bitDepth = 8, .colorType = 6};
  for (uint32_t i = 0; i < w * h; ++i) s.samples.insert(s.samples.end(), c.begin(), c.end());
  return s;
}

TEST_F(SipsStandIn, ThumbnailKeepsTheProportionAndTheLongerSideAtMost64) {
  struct Case {
    uint32_t w, h, ow, oh;
  };
  // The longer side becomes 64 and the other follows in proportion: 100x10 gives 10 * 64 / 100 =
  // 6.4, so 6. A side that would fall to nothing is held at 1 (1 * 64 / 1000 is 0.064), and 30x20
  // keeps its size because it already fits.
  for (Case c : {Case{640, 480, 64, 48}, Case{100, 10, 64, 6}, Case{10, 200, 3, 64}, Case{30, 20, 30, 20},
                 Case{1000, 1, 64, 1}, Case{64, 64, 64, 64}}) {
    std::string in = dir / "in.png", out = dir / "out.png";
    testkit::WriteFile(in, testkit::EncodePNG(solid(c.w, c.h, {200, 100, 50, 255})));
    std::string said = thumbArgs(in, out);
    ASSERT_EQ(said, in + "\n  " + out + "\n");
    auto img = readBack(out);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(img->Height, c.oh) << c.w << "x" << c.h;
    // An 8-bit sample v comes back as v * 257 in 16 bits, so 200 reads 51400 and 255 reads 65535.
    EXPECT_EQ(img->Pixels[0], 200 * 257);
    EXPECT_EQ(img->Pixels[3], 65535);
  }
}

TEST_F(SipsStandIn, ThumbnailAveragesAreasWithoutBleedingTransparentColour) {
  // Four pixels in a row: opaque black, opaque white, transparent green
  // twice. Two to one: the first pixel is mid grey; the second stays
  // transparent, and its colour does not matter.
  PNGPicture s{.width = 4,
               .height = 1,
               .bitDepth = 8,
               .colorType = 6,
               .samples = {0, 0, 0, 255, 255, 255, 255, 255, 0, 255, 0, 0, 0, 255, 0, 0}};
  std::string in = dir / "in.png", out = dir / "out.png";
  testkit::WriteFile(in, testkit::EncodePNG(s));
  ASSERT_FALSE(thumbArgs(in, out, "2").starts_with("error"));
  auto img = readBack(out);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->Width, 2u);
  EXPECT_EQ(img->Pixels[0], 32768);  // (0 + 65535) / 2, rounded
  EXPECT_EQ(img->Pixels[3], 65535);
  EXPECT_EQ(img->Pixels[7], 0);

  // Opaque red beside transparent green, to one pixel: red at half alpha.
  s = PNGPicture{.width = 2, .height = 1, .bitDepth = 8, .colorType = 6, .samples = {255, 0, 0, 255, 0, 255, 0, 0}};
  testkit::WriteFile(in, testkit::EncodePNG(s));
  ASSERT_FALSE(thumbArgs(in, out, "1").starts_with("error"));
  img = readBack(out);
  ASSERT_TRUE(img);
  // Colour is weighted by alpha: red is (65535 * 65535 + 0 * 0) / 65535 = 65535, where a plain
  // mean would halve it and let green in. Alpha itself is the plain mean, 32767.5 rounded up.
  EXPECT_EQ((std::vector<uint16_t>(img->Pixels.begin(), img->Pixels.end())),
            (std::vector<uint16_t>{65535, 0, 0, 32768}));
}

TEST_F(SipsStandIn, InterlacedPhotosGiveTheSameThumbnail) {
  PNGPicture s{.width = 150, .height = 100, .bitDepth = 8, .colorType = 2};
  // The colour changes along both axes, so a pixel that the interlaced path puts in the wrong row
  // or column shifts the averages.
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 150; ++x)
      s.samples.insert(s.samples.end(),
                       {static_cast<uint8_t>(x), static_cast<uint8_t>(y * 2), static_cast<uint8_t>((x * y) % 251)});
  std::string in = dir / "in.png";
  testkit::WriteFile(in, testkit::EncodePNG(s));
  ASSERT_FALSE(thumbArgs(in, dir / "a.png").starts_with("error"));
  s.interlaced = true;
  testkit::WriteFile(in, testkit::EncodePNG(s));
  ASSERT_FALSE(thumbArgs(in, dir / "b.png").starts_with("error"));
  // The files are compared byte for byte, so the encoder must also give the same output for the
  // same pixels.
  EXPECT_EQ(testkit::ReadFile(dir / "a.png"), testkit::ReadFile(dir / "b.png"));
}

TEST_F(SipsStandIn, PixelSizeLinesLikeTheTool) {
  std::string in = dir / "in.png";
  testkit::WriteFile(in, testkit::EncodePNG(solid(640, 3, {0, 0, 0, 255})));
  auto r = Sips(Context::Background(), {"-g", "pixelWidth", "-g", "pixelHeight", in});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, in + "\n  pixelWidth: 640\n  pixelHeight: 3\n");
}

TEST_F(SipsStandIn, FailsAndWritesNothingForAnythingElse) {
  std::string png = dir / "in.png", jpeg = dir / "in.jpg", out = dir / "out.png";
  testkit::WriteFile(png, testkit::EncodePNG(solid(8, 8, {1, 2, 3, 255})));
  testkit::WriteFile(jpeg, std::string("\xff\xd8\xff\xe0") + std::string(100, 'j'));
  // The output exists and is empty beforehand, so content written by a refused call shows up when
  // it is read back.
  testkit::WriteFile(out, "");
  ASSERT_EQ(::symlink(png.c_str(), (dir / "link.png").c_str()), 0);
  testkit::MakeDirs(dir / "folder.png");

  // The NUL cases give std::string an explicit length, since a plain literal would end at the NUL:
  // "\0.jpg" is 5 bytes, "\0x" is 2.
  const std::vector<std::vector<std::string>> bad = {
      {"-s", "format", "png", "-Z", "64", jpeg, "--out", out},
      {"-s", "format", "png", "-Z", "64", dir / "missing.png", "--out", out},
      {"-s", "format", "png", "-Z", "64", dir / "folder.png", "--out", out},
      {"-s", "format", "jpeg", "-Z", "64", png, "--out", out},
      {"-s", "format", "png", "-Z", "0", png, "--out", out},
      {"-s", "format", "png", "-Z", "x", png, "--out", out},
      {"-s", "format", "png", "-Z", "64", png, "-o", out},
      {"-s", "format", "png", "-Z", "64", png},
      {"-g", "pixelWidth", jpeg},
      {"-g", "pixelHeight", "-g", "pixelWidth", png},
      {"-g", "pixelWidth", "-g", "pixelHeight", jpeg},
      // A NUL byte would cut the name short at the system.
      {"-s", "format", "png", "-Z", "64", png + std::string("\0.jpg", 5), "--out", out},
      {"-s", "format", "png", "-Z", "64", png, "--out", out + std::string("\0x", 2)},
      {"-g", "pixelWidth", "-g", "pixelHeight", png + std::string("\0.jpg", 5)},
      {},
  };
  for (const auto& args : bad) {
    auto r = Sips(Context::Background(), args);
    EXPECT_FALSE(r) << testing::PrintToString(args);
    EXPECT_EQ(testkit::ReadFile(out), "") << testing::PrintToString(args);
  }

  // The output is never written through a symbolic link.
  auto r = Sips(Context::Background(), {"-s", "format", "png", "-Z", "64", png, "--out", dir / "link.png"});
  EXPECT_FALSE(r);
  // The link points at the input itself, so writing through it would replace the source; encoding
  // the same picture again shows the bytes are unchanged.
  EXPECT_EQ(testkit::ReadFile(png), testkit::EncodePNG(solid(8, 8, {1, 2, 3, 255})));
}

TEST_F(SipsStandIn, StopsWithTheContext) {
  std::string in = dir / "in.png", out = dir / "out.png";
  testkit::WriteFile(in, testkit::EncodePNG(solid(300, 300, {9, 9, 9, 255})));
  testkit::WriteFile(out, "");
  Context ctx = Context::Background().WithCancel();
  // Cancelling before the call keeps the outcome free of timing; the request is otherwise valid,
  // so the cancelled context is what makes it fail.
  ctx.Cancel();
  auto r = Sips(ctx, {"-s", "format", "png", "-Z", "64", in, "--out", out});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(testkit::ReadFile(out), "");
}

}  // namespace
}  // namespace kirv::platform
