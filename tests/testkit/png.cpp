/*
 * Turns a picture description into PNG bytes in memory through libspng. EncodePNG sets the header,
 * then the optional palette and transparency, then encodes the samples; each step runs only while
 * rc is 0, so the first failure is the one reported at the end. Samples16 prepares 16-bit samples
 * for it by copying their bytes in host order.
 */
#include "testkit/png.hpp"

#include <spng.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kirv::testkit {

std::string EncodePNG(const PNGPicture& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = s.width;
  ihdr.height = s.height;
  ihdr.bit_depth = static_cast<uint8_t>(s.bitDepth);
  ihdr.color_type = static_cast<uint8_t>(s.colorType);
  ihdr.interlace_method = s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  int rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0 && !s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(s.palette.size());
    for (size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i].red = s.palette[i][0];
      plte.entries[i].green = s.palette[i][1];
      plte.entries[i].blue = s.palette[i][2];
    }
    rc = spng_set_plte(ctx, &plte);
  }
  if (rc == 0 && (!s.paletteAlpha.empty() || s.gray || s.rgb)) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<uint32_t>(s.paletteAlpha.size());
    for (size_t i = 0; i < s.paletteAlpha.size(); ++i) trns.type3_alpha[i] = s.paletteAlpha[i];
    if (s.gray) trns.gray = *s.gray;
    if (s.rgb) {
      trns.red = (*s.rgb)[0];
      trns.green = (*s.rgb)[1];
      trns.blue = (*s.rgb)[2];
    }
    rc = spng_set_trns(ctx, &trns);
  }
  // SPNG_FMT_PNG means the samples already have the layout the header describes, so their size
  // must match it exactly.
  if (rc == 0) rc = spng_encode_image(ctx, s.samples.data(), s.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::string out;
  if (rc == 0) {
    size_t len = 0;
    // The buffer now belongs to the caller, hence the free after copying.
    void* buf = spng_get_png_buffer(ctx, &len, &rc);
    if (buf) out.assign(static_cast<const char*>(buf), len);
    std::free(buf);
  }
  spng_ctx_free(ctx);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  return out;
}

std::vector<uint8_t> Samples16(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace kirv::testkit
