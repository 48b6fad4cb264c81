// Internal parts of the photo search, shared by its source files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "similar/similar.hpp"

namespace kirv::similar {

// The extensions of the image files looked at, compared with the lower-cased
// extension of a file name.
extern const std::vector<std::string_view> imageTypes;

// The longer side of every thumbnail.
inline constexpr int thumbSide = 64;

// An image file the walk found.
struct File {
  std::string path;
  int64_t blocks = 0;  // allocated bytes: 512-byte blocks times 512
  int64_t mtime = 0;   // modification time in ns
};

// A decoded thumbnail: RGBA with 16 bits per sample, the colours
// premultiplied by alpha, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> rgba;
};

// Decodes the PNG file open at fd (name is for errors). Samples are read at
// the file's own depth with its transparency chunk applied and nothing else
// (no gamma, no significant bits); 8-bit samples widen as v*257 and each
// colour is premultiplied as c*a/65535. A picture far larger than any
// thumbnail is refused rather than decoded.
Result<Image> decodePNG(int fd, const std::string& name);

// The 64-bit difference hash: the image reduced to 8 rows of 9 cells of
// grey, each bit telling whether a cell is darker than its right neighbour;
// the top row's first pair is the highest bit.
uint64_t dHash(const Image& img);

// The number of bits in which two hashes differ.
int distance(uint64_t a, uint64_t b);

// Single-linkage groups: photos whose hashes differ in at most threshold
// bits, directly or through a chain of such photos, share a group. Only
// groups of two or more come back, each in the photos' order.
std::vector<std::vector<Photo>> cluster(const std::vector<Photo>& photos, int threshold);

// Whether a stays before b: more pixels, then the later modification time,
// then the shorter path, then the lower path in byte order.
bool keepsBefore(const Photo& a, const Photo& b);

// The sum of a group's extras' bytes.
int64_t extraBytes(const Group& g);

// Width times height of a photo as the image tool reports them.
Result<int64_t> pixelCount(const Context& ctx, const std::string& path, const ImageTool& tool);

// The private folder that holds the thumbnails while a search runs, one
// file for each worker: made with mode 0700 under the system's temporary
// folder, so that nobody else can put anything where the image tool writes
// or where a thumbnail is read back, and removed with what it holds when
// the object goes away (also after an error or a cancel). The temporary
// folder is the one h names. Worker w (0 to thumbs-1) only ever touches
// thumbnail w, so the workers need no lock between them.
class Scratch {
 public:
  static Result<Scratch> make(const env::Host& h, size_t thumbs);
  Scratch(Scratch&&) = default;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch();

  // The folder, the thumbnail file worker w tells the image tool to write,
  // and the number of thumbnails.
  const std::string& dir() const { return dir_; }
  const std::string& path(size_t w) const { return paths_.at(w); }
  size_t thumbs() const { return paths_.size(); }

  // Empties thumbnail w, making it (mode 0600) when it is missing.
  Status emptyThumb(size_t w) const;
  // Opens thumbnail w for reading; a symbolic link or anything that is not
  // a regular file in its place is refused.
  Result<OwnedFd> openThumb(size_t w) const;

 private:
  Scratch() = default;
  std::string dir_;
  std::vector<std::string> paths_;
  OwnedFd dirFd_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// The system's temporary folder: TMPDIR of h's variables when it is an
// absolute path, else /tmp.
std::string tempDir(const env::Host& h);

// The thumbnail and hash of one file, made in thumbnail w of s. The file's
// identity is taken before and after the thumbnail is made; a file that
// changed meanwhile is an error ("%s changed while it was read").
Result<Photo> hashPhoto(const Context& ctx, const File& f, const Scratch& s, size_t w, const ImageTool& tool);

}  // namespace kirv::similar
