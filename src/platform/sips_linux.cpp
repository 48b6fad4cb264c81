// Linux (and any other system that is not macOS): a stand-in for macOS's
// image tool, so that the photo search runs on development machines and in
// tests. It knows PNG files only.
#ifndef __APPLE__

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/io.hpp"
#include "base/path.hpp"
#include "base/png.hpp"
#include "platform/platform.hpp"
#include "platform/sips.hpp"

namespace kirv::platform {

namespace {

// Photos are far below this; the bound keeps one row's buffer small.
constexpr uint32_t largestSide = uint32_t{1} << 16;

Result<OwnedFd> openPhoto(const std::string& file) {
  const char* name = KIRV_TRY(path::CStr(file, "open"));
  int fd;
  // Non-blocking, so that a named pipe in a photo's place reads as empty
  // instead of holding the search up.
  do fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", file, errno));
  OwnedFd owned(fd);
  auto info = KIRV_TRY(Fstat(fd));
  if (!info.IsRegular()) return Fail(Error::Newf("{} is not a file", file));
  return owned;
}

// The sum of the pixels that fall into one pixel of the thumbnail. Colours
// are summed weighted by their alpha, so that transparent pixels give no
// colour to their neighbours.
struct Bin {
  uint64_t rgb[3] = {0, 0, 0};
  uint64_t alpha = 0;
  uint64_t count = 0;
};

Result<std::string> thumbnail(const Context& ctx, const std::string& file, uint32_t maxSide, const std::string& out) {
  OwnedFd in = KIRV_TRY(openPhoto(file));
  uint32_t w = 0, h = 0, ow = 0, oh = 0;
  std::vector<Bin> bins;
  std::vector<uint32_t> column;  // the thumbnail column of each picture column
  KIRV_TRY(png::ReadRows(
      in.get(), file, largestSide,
      [&](uint32_t width, uint32_t height) {
        w = width;
        h = height;
        ow = w;
        oh = h;
        // The longer side becomes maxSide, the other keeps the proportion
        // (rounded, at least one pixel); a picture small enough stays as it is.
        if (w >= h && w > maxSide) {
          ow = maxSide;
          oh = static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{h} * maxSide + w / 2) / w));
        } else if (h > w && h > maxSide) {
          oh = maxSide;
          ow = static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{w} * maxSide + h / 2) / h));
        }
        bins.assign(size_t{ow} * oh, Bin{});
        column.resize(w);
        for (uint32_t x = 0; x < w; ++x) column[x] = static_cast<uint32_t>(uint64_t{x} * ow / w);
        return Ok();
      },
      [&](const png::Row& r) -> Status {
        if (auto err = ctx.Err()) return Fail(*err);
        Bin* line = bins.data() + size_t{static_cast<uint32_t>(uint64_t{r.Y} * oh / h)} * ow;
        for (uint32_t x = r.X0; x < w; x += r.DX) {
          const uint16_t* p = r.Pixels + size_t{x} * 4;
          Bin& b = line[column[x]];
          for (int k = 0; k < 3; ++k) b.rgb[k] += uint64_t{p[k]} * p[3];
          b.alpha += p[3];
          ++b.count;
        }
        return Ok();
      }));

  png::Image img{ow, oh, std::vector<uint16_t>(size_t{ow} * oh * 4)};
  for (size_t i = 0; i < bins.size(); ++i) {
    const Bin& b = bins[i];
    uint16_t* p = img.Pixels.data() + i * 4;
    if (b.count == 0) continue;
    p[3] = static_cast<uint16_t>((b.alpha + b.count / 2) / b.count);
    if (b.alpha == 0) continue;
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint16_t>((b.rgb[k] + b.alpha / 2) / b.alpha);
  }
  std::string data = KIRV_TRY(png::Encode(img));

  if (auto err = ctx.Err()) return Fail(*err);
  const char* outName = KIRV_TRY(path::CStr(out, "open"));
  int fd;
  do fd = ::open(outName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", out, errno));
  OwnedFd outFd(fd);
  KIRV_TRY(WriteFd(fd, out, data));
  return fmt::format("{}\n  {}\n", file, out);
}

Result<std::string> pixelSize(const std::string& file) {
  OwnedFd in = KIRV_TRY(openPhoto(file));
  png::Size size = KIRV_TRY(png::ReadSize(in.get(), file, largestSide));
  return fmt::format("{}\n  pixelWidth: {}\n  pixelHeight: {}\n", file, size.Width, size.Height);
}

// A whole number from 1 to largestSide.
std::optional<uint32_t> side(const std::string& s) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0 || n > largestSide) return std::nullopt;
  return n;
}

}  // namespace

Result<std::string> Sips(const Context& ctx, const std::vector<std::string>& args) {
  if (auto err = ctx.Err()) return Fail(*err);
  const auto& a = args;
  if (a.size() == 8 && a[0] == "-s" && a[1] == "format" && a[2] == "png" && a[3] == "-Z" && side(a[4]) &&
      a[6] == "--out")
    return thumbnail(ctx, a[5], *side(a[4]), a[7]);
  if (a.size() == 5 && a[0] == "-g" && a[1] == "pixelWidth" && a[2] == "-g" && a[3] == "pixelHeight")
    return pixelSize(a[4]);
  return Fail(Error::New("this system's stand-in for sips only converts PNG files and reads their size"));
}

}  // namespace kirv::platform

#endif  // !__APPLE__
