// Cleanup rules: what a rule is, how rule files are read from a file tree,
// and the checks every rule must pass before anything acts on it.
//
// A rule file is YAML, one list of rules per ".yml" file. Loading is strict
// and all or nothing: one unknown key, one bad rule or one repeated id makes
// the whole tree unusable, and the error says which file and rule.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/json.hpp"
#include "base/named.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"

namespace kirv::rules {

// How careful the user must be: "safe", "moderate" or "risky", ranked in
// that order. A rule file may hold any text; Validate refuses other values,
// and a plan's item keeps what it was given (it ranks last).
struct RiskNames {
  enum Value : uint8_t { kSafe, kModerate, kRisky };
  static constexpr std::array<std::string_view, 3> Words = {"safe", "moderate", "risky"};
};
using Risk = Named<RiskNames>;
using enum RiskNames::Value;

// What cleaning means for a rule: "quarantine" (move the matches into the
// quarantine) or "official_command" (run the rule's command instead, only
// when the user allows commands).
struct ActionNames {
  enum Value : uint8_t { kQuarantine, kOfficialCommand };
  static constexpr std::array<std::string_view, 2> Words = {"quarantine", "official_command"};
};
using Action = Named<ActionNames>;
using enum ActionNames::Value;

// safe 0, moderate 1, risky 2, anything else 3.
int RiskRank(const Risk& risk);

// One protect_if entry; exactly one field is set.
struct Condition {
  // A program name: the rule's matches are kept while it runs.
  std::string ProcessRunning;
  // An age in ParseAge syntax: a match is kept when anything in it changed
  // within that age.
  std::string ModifiedWithin;
};

// One cleanup rule; YAML and JSON keys are the lower-case names in comments.
struct Rule {
  std::string ID;                              // id: lower case, e.g. "xcode.derived-data"
  std::string Category;                        // category: system, logs, browsers, dev, apps, media
  std::string App;                             // app: bundle id of the owning app (optional)
  std::vector<std::string> Paths;              // paths: patterns starting with "~/"
  std::vector<std::string> Exclude;            // exclude: patterns whose matches are left out
  rules::Risk Risk;                            // risk
  std::optional<bool> Regenerates;             // regenerates: required, absent told apart from false
  std::map<std::string, std::string> Explain;  // explain: language code -> text; "en" required
  std::vector<Condition> ProtectIf;            // protect_if
  rules::Action Action;                        // action
  std::vector<std::string> Command;            // command: only with official_command, program first
  std::string MinMacOS;                        // min_macos: "13" or "13.0" style (optional)
  std::string Fixture;                         // fixture: the rule's sample folder, a plain name
};

// The item sources of the dedicated commands, in order.
inline constexpr std::array<std::string_view, 14> ReservedSources = {
    "backups", "messages", "uninstall", "reset",    "large",    "trash",       "installer",
    "dupes",   "similar",  "tidy",      "packages", "optimize", "login-items", "analyze"};

// True when id is one of ReservedSources, or is "purge" or begins with
// "purge" and one of ".", ":", "_", "-".
bool Reserved(std::string_view id);

// The rules of every ".yml" file of the tree (walked depth first, entries in
// byte order; other files are ignored), validated, ids unique across files.
// The first problem is the error and nothing is returned with it:
//   "FILE: <yaml error>"
//   "FILE: rule #N "ID": <problem>"
//   "FILE: rule "ID": duplicate id, already defined in FIRST"
Result<std::vector<Rule>> Load(const FileTree& tree);

// The first problem of a rule, checked in a fixed order, or none.
Status Validate(const Rule& r);

// An age: a whole number of minutes, hours, days (24 hours) or weeks with
// its unit ("90m", "12h", "3d", "2w"). Errors: "invalid age "X"",
// "invalid age "X": use m, h, d or w", and "invalid age "X": too long" when
// the age does not fit a signed 64-bit count of nanoseconds.
Result<Duration> ParseAge(std::string_view s);

// JSON forms, keys in the order of the fields; empty optional fields (app,
// exclude, protect_if, command, min_macos, and a condition's unset field)
// are left out.
json::Value ToJSON(const Condition& c);
json::Value ToJSON(const Rule& r);

// Reading a condition back from JSON (a plan carries its items' conditions),
// strictly.
Status Decode(const json::Value& v, const std::string& path, Condition* out);

// Reading from YAML, strictly (found by argument-dependent lookup).
std::string TypeName(const Condition*);
std::string TypeName(const Rule*);
Status Decode(const yaml::Node& n, Condition* out);
Status Decode(const yaml::Node& n, Rule* out);

}  // namespace kirv::rules
