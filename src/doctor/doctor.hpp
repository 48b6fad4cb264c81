// Setup checks: what Kirv needs from the Mac and from the user's setup
// (Full Disk Access for the terminal, a usable state folder on the home
// volume, a recent enough macOS, lsof, free space), each reported as passed
// or not with what was found and what to do about it.
//
// Every probe of the outside world goes through the host of the run's Env,
// so tests can play a Mac that refuses a file (root ignores permissions),
// runs an old macOS or has little space left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "env/env.hpp"

namespace kirv::doctor {

// One check's result.
struct Check {
  std::string ID;
  std::string Title;
  bool OK = false;
  std::string Detail;  // what was found
  std::string Fix;     // what the user can do; empty when passed or without advice
};

// id, title, ok, detail, and fix unless it is empty.
json::Value ToJSON(const Check& c);

// The six checks, always in this order of ids: full_disk_access, state_dir,
// same_volume, macos_version, lsof, free_space. None fails as a whole: what
// a check meets becomes its detail.
std::vector<Check> Run(const Context& ctx, const env::Env& e);

// Whether this process can read the files macOS guards: true at the first
// probe that opens, false at the first permission error or when none opens.
bool HasFullDiskAccess(const env::Env& e);

// Opens Privacy & Security at its Full Disk Access list, waiting for `open`
// that e's host runs.
Status OpenFullDiskAccessSettings(const env::Env& e);

}  // namespace kirv::doctor
