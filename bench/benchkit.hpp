// Small pieces the benchmarks that compare kirv with other programs share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace benchkit {

// splitmix64: fast, seeded and good enough to make test data unique.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  // From 0 up to (not including) 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  void fill(std::string& buf, size_t from, size_t to) {
    for (size_t i = from; i < to; i += 8) {
      uint64_t v = next();
      std::memcpy(buf.data() + i, &v, std::min<size_t>(8, to - i));
    }
  }

 private:
  uint64_t s_;
};

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kirv program built beside the benchmark started as argv0.
inline std::string kirvBeside(const char* argv0) {
  return (std::filesystem::path(argv0).parent_path().parent_path() / "src/kirv/kirv").string();
}

// Where a benchmark keeps its test data between runs: the folder the
// variable names, else one named `name` in the temporary folder.
inline std::string dataFolder(const char* variable, std::string_view name) {
  const char* env = std::getenv(variable);
  const char* tmp = std::getenv("TMPDIR");
  return env && *env ? env : fmt::format("{}/{}", tmp && *tmp ? tmp : "/tmp", name);
}

}  // namespace benchkit
