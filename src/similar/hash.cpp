// Thumbnails, their hashes and the grouping of close hashes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "base/path.hpp"
#include "base/png.hpp"
#include "base/text.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "similar/detail.hpp"

namespace kirv::similar {

namespace {

// The image tool is asked for at most thumbSide pixels a side; a picture
// far larger than that is not the thumbnail that was asked for.
constexpr uint32_t maxDecodeSide = 4096;

}  // namespace

// Takes over the pixels png::Read gives back, then scales the three colours in place and leaves
// alpha as it is. A fully transparent pixel ends up black, so colours hidden under it cannot
// affect the hash.
Result<Image> decodePNG(int fd, const std::string& name) {
  png::Image straight = KIRV_TRY(png::Read(fd, name, maxDecodeSide));
  Image img{straight.Width, straight.Height, std::move(straight.Pixels)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    const uint32_t a = img.rgba[i + 3];
    // The product stays in 32 unsigned bits, since 65535 * 65535 is below 2^32. The division drops
    // the fraction: colour 40000 at alpha 32768 becomes 20000.
    for (size_t k = 0; k < 3; ++k) img.rgba[i + k] = static_cast<uint16_t>(img.rgba[i + k] * a / 65535);
  }
  return img;
}

uint64_t dHash(const Image& img) {
  constexpr int rows = 8, cols = 9;
  const uint64_t w = img.width, h = img.height;
  // A cell covers at least one pixel, so cells overlap in pictures narrower
  // than 9 or lower than 8 pixels.
  auto span = [](uint64_t i, uint64_t n, uint64_t parts) {
    // With 64 pixels in 9 parts, cell 0 covers pixels 0 to 6 and cell 8 covers 56 to 63. With 5
    // pixels in 9 parts, cells 0 and 1 both cover pixel 0.
    uint64_t from = i * n / parts;
    return std::pair{from, std::max((i + 1) * n / parts, from + 1)};
  };
  uint32_t cell[rows][cols];
  for (int y = 0; y < rows; ++y) {
    auto [y0, y1] = span(y, h, rows);
    for (int x = 0; x < cols; ++x) {
      auto [x0, x1] = span(x, w, cols);
      uint64_t sum = 0;
      for (uint64_t py = y0; py < y1; ++py)
        for (uint64_t px = x0; px < x1; ++px) {
          const uint16_t* p = img.rgba.data() + (py * w + px) * 4;
          // The weights add up to 65536, so the shift by 24 turns 16-bit samples into a grey of 0
          // to 255; white gives 255.
          sum += (19595 * uint64_t{p[0]} + 38470 * uint64_t{p[1]} + 7471 * uint64_t{p[2]} + 32768) >> 24;
        }
      // The mean is cut to a whole number, so cells whose means differ by less than one grey step
      // can come out equal.
      cell[y][x] = static_cast<uint32_t>(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
  // Nine cells give eight pairs a row, which fills the 64 bits exactly. Equal neighbours give 0: a
  // row starting 10, 20, 20, 5 starts with bits 1, 0, 0, and a picture of one flat colour hashes
  // to 0.
  uint64_t hash = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x + 1 < cols; ++x) hash = (hash << 1) | (cell[y][x] < cell[y][x + 1] ? 1 : 0);
  return hash;
}

int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

// Union-find over indices into photos: each pair is compared once and close ones are joined, then
// photos are collected by root. The work grows with the square of the count, about 12.5 million
// comparisons for 5000 photos.
std::vector<std::vector<Photo>> cluster(const std::vector<Photo>& photos, int threshold) {
  std::vector<size_t> parent(photos.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](size_t i) {
    size_t r = i;
    while (parent[r] != r) r = parent[r];
    // Points the whole path straight at the root so later lookups are short. The old parent must
    // be read before it is overwritten.
    while (parent[i] != r) {
      size_t next = parent[i];
      parent[i] = r;
      i = next;
    }
    return r;
  };
  // Joining roots rather than the photos themselves merges whole groups. With threshold 3 and
  // hashes 0, 7 and 63, the outer two differ in 6 bits but meet through the middle one.
  for (size_t i = 0; i < photos.size(); ++i)
    for (size_t j = i + 1; j < photos.size(); ++j)
      if (distance(photos[i].Hash, photos[j].Hash) <= threshold) parent[root(i)] = root(j);

  std::unordered_map<size_t, size_t> slot;  // root -> index in sets
  std::vector<std::vector<Photo>> sets;
  for (size_t i = 0; i < photos.size(); ++i) {
    // The current size is the index a new set will get, so the set has to be added before the next
    // lookup.
    auto [it, fresh] = slot.try_emplace(root(i), sets.size());
    if (fresh) sets.emplace_back();
    sets[it->second].push_back(photos[i]);
  }
  // Single photos go only now, because removing them earlier would shift the indices held in slot.
  std::erase_if(sets, [](const auto& s) { return s.size() < 2; });
  return sets;
}

// A photo whose size could not be read has 0 pixels and so comes after any measured one. The path
// comparisons settle remaining ties, so the order does not depend on how the photos arrived.
bool keepsBefore(const Photo& a, const Photo& b) {
  if (a.Pixels != b.Pixels) return a.Pixels > b.Pixels;
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  if (a.Path.size() != b.Path.size()) return a.Path.size() < b.Path.size();
  return a.Path < b.Path;
}

int64_t extraBytes(const Group& g) {
  int64_t sum = 0;
  for (const auto& p : g.Extras) sum += p.Bytes;
  return sum;
}

// Measured against the kept photo, not the nearest link, so in a chain it can exceed the
// threshold: two links of 6 bits may add up to 12.
int Group::Distance(const Photo& p) const { return distance(Keep.Hash, p.Hash); }

Result<int64_t> pixelCount(const Context& ctx, const std::string& path, const ImageTool& tool) {
  std::string out = KIRV_TRY(tool(ctx, {"-g", "pixelWidth", "-g", "pixelHeight", path}));
  int64_t width = 0, height = 0;
  for (const std::string& raw : text::Split(out, "\n")) {
    std::string line = text::TrimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = text::TrimSpace(std::string_view(line).substr(colon + 1));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number, so "4032" counts and "4032 px" is passed over. A size left
    // at 0 this way fails the check below.
    if (ec != std::errc() || end != value.data() + value.size()) continue;
    if (name == "pixelWidth") width = n;
    if (name == "pixelHeight") height = n;
  }
  // A product beyond int64 is no size either: no photo has one.
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int64_t>::max() / height)
    return Fail(Error::Newf("sips gave no size for {}", path));
  return width * height;
}

std::string tempDir(const env::Host& h) {
  const std::string t = h.Getenv("TMPDIR");
  if (path::IsAbs(t)) return path::Clean(t);
  return "/tmp";
}

namespace {

// The name of thumbnail w in the scratch folder.
std::string thumbName(size_t w) { return fmt::format("thumbnail-{}.png", w + 1); }

}  // namespace

Result<Scratch> Scratch::make(const env::Host& h, size_t thumbs) {
  std::string tmpl = path::Join({tempDir(h), "kirv-similar-XXXXXX"});
  KIRV_TRY(path::CStr(tmpl, "mkdtemp"));
  // mkdtemp replaces the X's in tmpl itself, so from here tmpl is the real folder name.
  if (!::mkdtemp(tmpl.data())) return Fail(Error::Path("mkdtemp", tmpl, errno));
  Scratch s;
  s.dir_ = tmpl;
  int fd;
  do fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  // The object holds no descriptor yet, so its destructor would leave the folder; it is removed
  // here, with errno saved first because rmdir may change it.
  if (fd < 0) {
    int e = errno;
    ::rmdir(tmpl.c_str());
    return Fail(Error::Path("open", tmpl, e));
  }
  s.dirFd_ = OwnedFd(fd);
  // From here on the destructor removes the folder, so every failure below
  // leaves nothing behind.
  auto info = KIRV_TRYC(platform::Fstat(fd), "stat " + tmpl);
  s.dev_ = info.Dev;
  s.ino_ = info.Ino;
  for (size_t w = 0; w < std::max<size_t>(thumbs, 1); ++w) {
    const std::string name = thumbName(w);
    s.paths_.push_back(path::Join({tmpl, name}));
    int file;
    do file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (file < 0 && errno == EINTR);
    if (file < 0) return Fail(Error::Path("open", s.paths_.back(), errno));
    if (::close(file) != 0) return Fail(Error::Path("close", s.paths_.back(), errno));
  }
  return s;
}

Scratch::~Scratch() {
  // The object make returns from is destroyed too and must not remove the folder its successor now
  // owns.
  if (!dirFd_) return;
  // Nothing else is reported at this point; a folder that cannot be removed
  // stays private to the user.
  (void)platform::RemoveTree(dir_, dev_, ino_);
}

// Run before each thumbnail, so that a tool that writes nothing cannot leave the previous photo's
// picture to be hashed for this one. O_NONBLOCK keeps the open from waiting on a pipe.
Status Scratch::emptyThumb(size_t w) const {
  const std::string& p = paths_.at(w);
  int fd;
  do
    fd = ::openat(dirFd_.get(), path::Base(p).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p, errno));
  if (::close(fd) != 0) return Fail(Error::Path("close", p, errno));
  return Ok();
}

Result<OwnedFd> Scratch::openThumb(size_t w) const {
  const std::string& p = paths_.at(w);
  int fd;
  do fd = ::openat(dirFd_.get(), path::Base(p).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p, errno));
  // Owned before the checks, so each early return closes it. The type is checked on the
  // descriptor, which is the very file that will be read.
  OwnedFd owned(fd);
  auto info = KIRV_TRYC(platform::Fstat(fd), "stat " + p);
  if (!info.IsRegular()) return Fail(Error::Newf("{} is not a regular file", p));
  return owned;
}

Result<Photo> hashPhoto(const Context& ctx, const File& f, const Scratch& s, size_t w, const ImageTool& tool) {
  plan::Identity before = KIRV_TRY(plan::IdentityOf(f.path));
  KIRV_TRY(s.emptyThumb(w));
  KIRV_TRY(tool(ctx, {"-s", "format", "png", "-Z", std::to_string(thumbSide), f.path, "--out", s.path(w)}));
  OwnedFd fd = KIRV_TRY(s.openThumb(w));
  Image img = KIRV_TRY(decodePNG(fd.get(), s.path(w)));
  plan::Identity after = KIRV_TRY(plan::IdentityOf(f.path));
  // The two identities enclose the tool's reading of the file, so the hash is not paired with an
  // identity from other contents.
  if (before != after) return Fail(Error::Newf("{} changed while it was read", f.path));
  Photo p;
  p.Path = f.path;
  p.Bytes = f.blocks;
  p.Identity = after;
  p.Hash = dHash(img);
  p.mtime = f.mtime;
  return p;
}

}  // namespace kirv::similar
