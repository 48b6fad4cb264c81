// The seeded tree of the walker's benchmark, also searched by the duplicate
// search's: many small files (most of them empty or of one block, so that
// equal lengths are common), hard links and symbolic links, in a random
// tree of folders under 64 top-level parts built in parallel.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace benchtree {

constexpr int jobs = 64;  // top-level folders, built in parallel

namespace fs = std::filesystem;

struct Counts {
  int64_t folders = 0, files = 0, hardlinks = 0, symlinks = 0;
  void Add(const Counts& o) {
    folders += o.folders;
    files += o.files;
    hardlinks += o.hardlinks;
    symlinks += o.symlinks;
  }
};

// File lengths: most files are empty or fit one block; few are large.
inline size_t FileLength(std::mt19937_64& rng) {
  uint64_t r = rng() % 1000;
  if (r < 690) return 0;
  if (r < 990) return 1 + rng() % 3000;
  if (r < 999) return 4096 + rng() % (28 * 1024);
  return 32 * 1024 + rng() % (224 * 1024);
}

inline bool BuildPart(const std::string& top, int folders, int files, uint64_t seed, Counts* out) {
  std::mt19937_64 rng(seed);
  static const std::string data(256 * 1024, 'k');
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  std::vector<std::string> dirs{top};
  std::vector<std::string> made;
  dirs.reserve(folders);
  for (int i = 1; i < folders; i++) {
    std::string d = fmt::format("{}/dir{}", dirs[rng() % dirs.size()], i);
    if (::mkdir(d.c_str(), 0755) != 0) return false;
    dirs.push_back(std::move(d));
  }
  made.reserve(files);
  for (int i = 0; i < files; i++) {
    std::string f = fmt::format("{}/file{}.dat", dirs[rng() % dirs.size()], i);
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t n = FileLength(rng);
    bool ok = n == 0 || ::write(fd, data.data(), n) == static_cast<ssize_t>(n);
    ::close(fd);
    if (!ok) return false;
    made.push_back(std::move(f));
  }
  // One file in a hundred gets a second name, one entry in a hundred is a
  // symbolic link (to a file, a folder, or nothing).
  const int links = files / 100;
  for (int i = 0; i < links; i++) {
    std::string l = fmt::format("{}/link{}", dirs[rng() % dirs.size()], i);
    if (::link(made[rng() % made.size()].c_str(), l.c_str()) != 0) return false;
  }
  for (int i = 0; i < links; i++) {
    std::string s = fmt::format("{}/sym{}", dirs[rng() % dirs.size()], i);
    std::string target;
    switch (rng() % 3) {
      case 0: target = made[rng() % made.size()]; break;
      case 1: target = dirs[rng() % dirs.size()]; break;
      default: target = "missing" + std::to_string(i);
    }
    if (::symlink(target.c_str(), s.c_str()) != 0) return false;
  }
  out->folders = folders;
  out->files = files;
  out->hardlinks = links;
  out->symlinks = links;
  return true;
}

inline std::optional<Counts> Build(const std::string& root, int folders, int files, uint64_t seed) {
  if (::mkdir(root.c_str(), 0755) != 0) return std::nullopt;
  std::vector<Counts> parts(jobs);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); t++) {
    threads.emplace_back([&] {
      for (int j; (j = next++) < jobs && !failed;) {
        if (!BuildPart(fmt::format("{}/part{:02}", root, j), folders / jobs, files / jobs, seed * 1000003 + j,
                       &parts[j]))
          failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return std::nullopt;
  Counts all{1, 0, 0, 0};
  for (const auto& p : parts) all.Add(p);
  return all;
}

// Removes the tree, its parts in parallel.
inline void Remove(const std::string& root) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); t++) {
    threads.emplace_back([&] {
      std::error_code ec;
      for (int j; (j = next++) < jobs;) fs::remove_all(fmt::format("{}/part{:02}", root, j), ec);
    });
  }
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace benchtree
