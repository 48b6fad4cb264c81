// The doctor's checks one by one, and the facts they rest on. Declared for
// the module's own files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doctor/doctor.hpp"
#include "env/env.hpp"

namespace kirv::doctor {

// Files that macOS guards behind Full Disk Access, relative to the home
// folder, tried in this order; one of them exists on nearly every Mac.
inline constexpr std::array<std::string_view, 3> tccProbes = {"Library/Application Support/com.apple.TCC/TCC.db",
                                                              "Library/Safari/Bookmarks.plist", "Library/Mail"};

inline constexpr int minMacOS = 13;
inline constexpr int64_t minFreeBytes = 5'000'000'000;

// The System Settings link to the Full Disk Access list.
inline constexpr std::string_view fullDiskAccessLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The single checks, in the order Run makes them.
Check checkFullDiskAccess(const env::Env& e);
Check checkStateDir(const env::Env& e);
Check checkSameVolume(const env::Env& e);
Check checkMacOS(const env::Env& e);
Check checkLsof(const env::Env& e);
Check checkFreeSpace(const env::Env& e);

// The path itself when it can be examined (links followed), else the
// nearest folder above it that can, with that path's device number. Fails
// with the last error when even the top of the path cannot be examined.
struct Existing {
  std::string path;
  uint64_t dev = 0;
};
Result<Existing> nearestExisting(const std::string& p);

}  // namespace kirv::doctor
