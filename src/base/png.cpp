#include "base/png.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/io.hpp"

namespace kirv::png {

namespace {

// Ancillary chunks are not needed here; bounding them keeps a file full of
// text chunks from taking memory.
constexpr size_t chunkLimit = size_t{8} << 20;
constexpr size_t cacheLimit = size_t{32} << 20;

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxFree>;

struct Source {
  int fd;
  const std::string* name;
  std::optional<Error> err;  // a read failure, kept for the error text
};

// libspng asks for exactly length bytes; a short file is its end of input.
int readFn(spng_ctx*, void* user, void* dest, size_t length) {
  auto* src = static_cast<Source*>(user);
  char* out = static_cast<char*>(dest);
  while (length > 0) {
    auto n = ReadFd(src->fd, *src->name, out, length);
    if (!n) {
      src->err = n.error();
      return SPNG_IO_ERROR;
    }
    if (*n == 0) return SPNG_IO_EOF;
    out += *n;
    length -= *n;
  }
  return 0;
}

// Where the pixels of each pass of Adam7 interlacing sit in a row.
struct PassColumns {
  uint32_t x0;
  uint32_t dx;
};
constexpr PassColumns adam7[7] = {{0, 8}, {4, 8}, {0, 4}, {2, 4}, {0, 2}, {1, 2}, {0, 1}};

// A decoder reading from fd, with the limits set.
struct Decoder {
  CtxPtr ctx;
  Source src;

  Decoder(int fd, const std::string& name) : ctx(spng_ctx_new(0)), src{fd, &name, std::nullopt} {}

  Error fail(int rc) const {
    if (src.err) return src.err->Wrap("decode PNG");
    return Error::Newf("decode PNG: {}", spng_strerror(rc));
  }

  Result<spng_ihdr> header(uint32_t maxSide) {
    if (!ctx) return Fail(Error::New("decode PNG: out of memory"));
    int rc = spng_set_png_stream(ctx.get(), readFn, &src);
    if (rc == 0) rc = spng_set_image_limits(ctx.get(), maxSide, maxSide);
    if (rc == 0) rc = spng_set_chunk_limits(ctx.get(), chunkLimit, cacheLimit);
    spng_ihdr ihdr;
    if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc != 0) return Fail(fail(rc));
    return ihdr;
  }
};

}  // namespace

Result<Size> ReadSize(int fd, const std::string& name, uint32_t maxSide) {
  Decoder d(fd, name);
  spng_ihdr ihdr = KIRV_TRY(d.header(maxSide));
  return Size{ihdr.width, ihdr.height};
}

Status ReadRows(int fd, const std::string& name, uint32_t maxSide, const SizeFunc& size, const RowFunc& row) {
  Decoder d(fd, name);
  spng_ihdr ihdr = KIRV_TRY(d.header(maxSide));
  spng_ctx* ctx = d.ctx.get();
  auto fail = [&](int rc) -> Status { return Fail(d.fail(rc)); };
  KIRV_TRY(size(ihdr.width, ihdr.height));

  // Samples of 16 bits come as they are; everything narrower comes as 8
  // bits (libspng scales 1, 2 and 4 bits to the full range) and is widened
  // below, so every caller sees one format.
  const bool wide = ihdr.bit_depth == 16;
  const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  int rc = spng_decode_image(ctx, nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (rc != 0) return fail(rc);

  const size_t samples = size_t{ihdr.width} * 4;
  std::vector<uint16_t> pixels(samples);
  std::vector<uint8_t> narrow(wide ? 0 : samples);
  for (;;) {
    spng_row_info info;
    if ((rc = spng_get_row_info(ctx, &info)) != 0) return fail(rc);
    if (wide)
      rc = spng_decode_row(ctx, pixels.data(), samples * sizeof(uint16_t));
    else
      rc = spng_decode_row(ctx, narrow.data(), samples);
    // The last row comes with "end of image" instead of success.
    if (rc != 0 && rc != SPNG_EOI) return fail(rc);
    PassColumns cols{0, 1};
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE && info.pass >= 0 && info.pass < 7) cols = adam7[info.pass];
    if (!wide)
      for (size_t i = size_t{cols.x0} * 4; i < samples; i += size_t{cols.dx} * 4)
        for (size_t k = 0; k < 4; ++k) pixels[i + k] = static_cast<uint16_t>(narrow[i + k] * 257);
    KIRV_TRY(row(Row{info.row_num, cols.x0, cols.dx, pixels.data()}));
    if (rc == SPNG_EOI) return Ok();
  }
}

Result<Image> Read(int fd, const std::string& name, uint32_t maxSide) {
  Image img;
  KIRV_TRY(ReadRows(
      fd, name, maxSide,
      [&](uint32_t w, uint32_t h) {
        img.Width = w;
        img.Height = h;
        img.Pixels.assign(size_t{w} * h * 4, 0);
        return Ok();
      },
      [&](const Row& r) {
        uint16_t* out = img.Pixels.data() + size_t{r.Y} * img.Width * 4;
        for (size_t x = r.X0; x < img.Width; x += r.DX)
          for (size_t k = 0; k < 4; ++k) out[x * 4 + k] = r.Pixels[x * 4 + k];
        return Ok();
      }));
  return img;
}

Result<std::string> Encode(const Image& img) {
  CtxPtr owner(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_ctx* ctx = owner.get();
  if (!ctx) return Fail(Error::New("encode PNG: out of memory"));
  spng_ihdr ihdr{};
  ihdr.width = img.Width;
  ihdr.height = img.Height;
  ihdr.bit_depth = 16;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx, img.Pixels.data(), img.Pixels.size() * sizeof(uint16_t), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  if (rc != 0) return Fail(Error::Newf("encode PNG: {}", spng_strerror(rc)));
  size_t len = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &rc);
  if (!buf) return Fail(Error::Newf("encode PNG: {}", spng_strerror(rc)));
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

}  // namespace kirv::png
