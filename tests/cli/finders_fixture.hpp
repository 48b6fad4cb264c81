// The home folder of the finders' commands (installer, backups, trash,
// tidy): the command line run in-process, Volumes inside the test home,
// and what a tree holds, to tell that undo put it back as it was.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/home_fixture.hpp"
#include "finders/finders.hpp"
#include "platform/platform.hpp"

namespace kirv::cli::testing {

// Every entry below root (root itself left out): its kind, permission bits
// and, but for a folder, its modification time and content or link text.
// Two equal snapshots are the same tree, byte for byte. (A folder's time
// changes whenever an entry leaves it and comes back.)
inline std::map<std::string, std::string> treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& d : fs::recursive_directory_iterator(root)) {
    const std::string p = d.path().string();
    auto info = platform::Lstat(p);
    EXPECT_TRUE(info) << p;
    if (!info) continue;
    std::string what = fmt::format("{:o}", info->Mode);
    if (!info->IsDir()) what += fmt::format(" {} ", info->MtimeNs);
    if (info->IsSymlink())
      what += fs::read_symlink(d.path()).string();
    else if (info->IsRegular())
      what += testkit::ReadFile(p);
    tree[p.substr(root.size())] = what;
  }
  return tree;
}

// Sets the modification time of p (a link itself, not what it leads to)
// to this long ago.
inline void changedAgo(const std::string& p, Duration ago) {
  const int64_t ns = UnixNano(SystemNow() - ago);
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline constexpr Duration days(int n) { return std::chrono::hours(24 * n); }

// The Home fixture with the volumes of the Trash finder in ~/Volumes.
class FinderHome : public Home {
 protected:
  FinderHome() { open.host->VolumesDir = volumes; }

  std::string volumes = at("Volumes");
};

}  // namespace kirv::cli::testing
