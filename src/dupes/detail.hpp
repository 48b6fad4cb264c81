// Internal parts of the duplicate search, shared by its source files and
// its tests. Nothing outside the module includes this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "dupes/dupes.hpp"

namespace kirv::dupes::detail {

// The bytes hashed at each end of a file.
inline constexpr int64_t edgeBytes = 64 * 1024;

using DigestBytes = std::array<unsigned char, 32>;

// A file the walk found. The path lives in the search's arena.
struct Candidate {
  std::string_view path;
  int64_t size = 0;    // length in bytes
  int64_t blocks = 0;  // allocated bytes: 512-byte blocks times 512
  int64_t mtime = 0;   // nanoseconds
  int64_t born = 0;    // nanoseconds
};

// One worker's SHA-256 state and read buffer, used for one file after
// another: the digest is fetched once per process, the context reset for
// each file.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The digest of the first min(size, 64 KiB) bytes followed by the bytes
  // from max(size - 64 KiB, 0) to size, both read by position. Open and
  // read errors (a short read included) are returned.
  Result<DigestBytes> edges(const Candidate& c);

  // The digest of the whole file, checked against change: the identity
  // before and after the read must be equal and match the candidate's
  // length and modification time, and exactly its length must be read;
  // otherwise "%s changed while it was read". ctx is checked before every
  // read. The File carries the identity taken after the read.
  Result<std::pair<DigestBytes, File>> content(const Context& ctx, const Candidate& c);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Opens path for reading without following a final symbolic link and
// without waiting on a named pipe; anything but a regular file is
// "%s is not a regular file". Returns the descriptor and its metadata.
Result<std::pair<int, platform::FileInfo>> openFile(const std::string& path);

// Replaceable in tests: called with a candidate's path after its identity
// was taken and before its full read (from a worker thread).
extern std::function<void(const std::string& path)> beforeFullRead;
// The clock behind the 100 ms spacing of reports.
extern std::function<std::chrono::steady_clock::time_point()> clock;
// How many threads compute digests (the calling one included).
extern int workers;

}  // namespace kirv::dupes::detail
