// The user's settings file, kirv.toml: where it is, what it may say, and the
// defaults when it says nothing (or does not exist).
//
// Reading is strict: a key the file format does not define, a value of the
// wrong type or outside its allowed range fails the whole file, with the
// file's path and the line in the message. The program never writes the
// file, except Init, which creates a commented template once and never
// touches an existing file. The age and size syntax of the values, and how
// they are shown back to people, live here too.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "rules/rules.hpp"

namespace kirv::config {

// The smallest quarantine age and size the settings may ask for: below them
// undo would have too little time or room to be of use.
inline constexpr Duration MinMaxAge = std::chrono::hours(24);
inline constexpr int64_t MinMaxBytes = 1'000'000'000;

// The seven known settings, in the order people see them.
inline constexpr std::array<std::string_view, 7> Keys = {"profile",        "quarantine.max_age", "quarantine.max_size",
                                                         "clean.exclude",  "purge.roots",        "purge.older_than",
                                                         "whitelist.paths"};

struct Config {
  std::string File;                              // the settings file's path
  bool FromEnv = false;                          // the path came from KIRV_CONFIG
  bool Found = false;                            // the file exists and was read
  std::string Profile = "standard";              // conservative, standard or aggressive
  Duration MaxAge = std::chrono::hours(24 * 7);  // how long quarantine runs are kept
  int64_t MaxBytes = 20'000'000'000;             // how much the quarantine may hold
  std::vector<std::string> CleanExclude;         // rule ids or categories clean never selects
  std::vector<std::string> PurgeRoots;           // as written; "~" is not expanded here
  Duration PurgeOlderThan{0};                    // 0 when not set
  std::vector<std::string> Whitelist;            // extra paths never to touch, as written
  std::set<std::string> Set;                     // which of Keys the file gives a value

  // Fails for the first excluded name that is neither the id nor the
  // category of any of these rules:
  //   "FILE: [clean] exclude: no cleanup rule or category named "NAME""
  Status CheckExclude(const std::vector<rules::Rule>& rules) const;
  // True when the rule's id, or else its category, is excluded.
  bool Excluded(const rules::Rule& r) const;
};

// Every setting at its default, nothing set.
Config Defaults();

// The highest risk a profile selects: safe, moderate or risky; "" for a name
// that is not a profile.
rules::Risk ProfileRisk(std::string_view profile);

struct SettingsPath {
  std::string File;
  bool FromEnv = false;
};

// The settings file of an environment, cleaned. It must be absolute; the
// message names KIRV_CONFIG when the path came from there.
Result<SettingsPath> Path(const env::Env& e);

// The settings in effect: the defaults when the file does not exist, else
// the file as Parse reads it. Any other read failure is returned as it is.
Result<Config> Load(const env::Env& e);

// Reads the bytes of a settings file; name is used in messages and kept as
// File. Found is true in the result.
Result<Config> Parse(std::string_view name, std::string_view data);

// Ages: a whole number and one of the units m, h, d (24 hours) and w (7
// days), in lower case ("7d", "12h", "7 d"). Sizes: a whole number and one of
// MB, GB, TB, decimal and in any letter case ("20GB", "500mb"). A result
// that would not fit 64 bits is refused.
Result<Duration> ParseAge(std::string_view s);
Result<int64_t> ParseSize(std::string_view s);

// Display forms in the largest unit that divides evenly: "7d", "36h",
// "90m" (seconds dropped); "7 days", "1 hour", "90 minutes"; "20GB",
// "1500MB", "1TB" (bytes below a megabyte dropped).
std::string FormatAge(Duration d);
std::string AgeWords(Duration d);
std::string FormatSize(int64_t n);

// Creates the commented settings template at Path (folders made 0700, the
// file 0600, exclusively and never through a symbolic link) and returns
// where. Anything already at the path, even a dangling link, is refused.
Result<std::string> Init(const env::Env& e);

}  // namespace kirv::config
