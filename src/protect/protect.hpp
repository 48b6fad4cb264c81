// Whether a path may be touched at all, for a given item source, and why not.
//
// One compiled Checker joins the built-in protection list, the protection
// files of an installed rule bundle and the settings' whitelist paths (both
// through the Env's ProtectExtra), and the user's whitelist file. A protected path
// blocks itself, everything inside it and every folder above it, up to "/";
// comparisons ignore letter case, as the Mac's file systems do. Nothing
// switches the list off.
//
// The module also owns the whitelist file (whitelist.txt in the state
// folder: one entry per line, "#" lines are comments) and the check of a
// whitelist entry, which the settings file uses too.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "env/env.hpp"

namespace kirv::protect {

// An exception for one dedicated command: items of that source may be the
// paths given (at exactly their depth), although the entry protects them.
struct Allow {
  std::string Source;              // source: one of rules::ReservedSources
  std::vector<std::string> Paths;  // paths: patterns starting with "~/"
};

// One protection entry as written in a protection file.
struct Entry {
  std::string ID;                             // id: unique within one load
  std::vector<std::string> Paths;             // paths: patterns starting with "~/"
  std::map<std::string, std::string> Reason;  // reason: language code -> text; "en" required
  std::vector<protect::Allow> Allow;          // allow: left out of JSON when empty
};

// Which list blocks a path.
enum class Blocker {
  kNone,
  kProtection,  // the protection list (a relative path too)
  kWhitelist,   // the user's whitelist, or the settings' whitelist paths
};

// Whether CheckSource refuses a path, and the reason: "protected:" and the
// entry id, "whitelisted:" and the whitelist line, or
// "protected:relative-path".
struct Verdict {
  bool Blocked = false;
  std::string Reason;
  Blocker By = Blocker::kNone;

  bool operator==(const Verdict&) const = default;
};

namespace detail {
struct inspect;
}

class Checker;

// What the checker says about the entries of one folder, worked out once
// for the folder: the entries that cannot match inside it are set aside, so
// that each entry of the folder is matched against the few that can. Made
// by Checker::InFolder; it reads that checker, which must outlive it.
class FolderCheck {
 public:
  // What CheckSource says of the folder's entry name (one path element).
  Verdict CheckSource(std::string_view name, std::string_view source) const;

 private:
  friend class Checker;
  const Checker* checker_ = nullptr;
  std::vector<std::vector<std::string>> spellings_;  // the folder's, as CheckSource spells its items' paths
  std::vector<size_t> protected_, whitelist_;        // the matches that can block inside it
};

class Checker {
 public:
  // path must be absolute; source is the item's source (a rule id or a
  // dedicated command's name, "" for none). The path is also tried with its
  // parent folder's symbolic links resolved, so a linked folder cannot lead
  // around a protection.
  Verdict CheckSource(std::string_view path, std::string_view source) const;

  // For the entries of folder, an absolute and clean path whose symbolic
  // links resolve to real: its verdicts are CheckSource's for the entries'
  // paths, without resolving the folder's links again for each of them.
  FolderCheck InFolder(std::string_view folder, std::string_view real) const;

  // The entry's reason in the checker's language, else in English, else "".
  std::string Reason(std::string_view id) const;

 private:
  friend class checkerBuilder;
  friend struct detail::inspect;
  using SegmentList = std::vector<std::string>;
  struct Allowed {
    std::string source;
    std::vector<SegmentList> patterns;
  };
  struct Match {
    std::string reason;
    std::vector<SegmentList> patterns;
    std::vector<Allowed> allow;
  };
  friend class FolderCheck;
  static bool allows(const Match& m, std::string_view source, const SegmentList& path);
  // The first match that blocks one of the spellings of a path for source:
  // the protection list's, then the whitelist's, each in order; only those
  // at the given indexes when they are given.
  Verdict verdict(const std::vector<SegmentList>& spellings, std::string_view source,
                  const std::vector<size_t>* protectedAt, const std::vector<size_t>* whitelistAt) const;

  std::vector<Match> protected_;
  std::vector<Match> whitelist_;
  std::string lang_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> reasons_;
};

// What the Env's ProtectExtra adds: a rule bundle's protection files (none
// when the built-in rules are in use) and further whitelist lines.
using ExtraFiles = env::ProtectionExtras;

// The checker for one command: the built-in list, the whitelist file, then
// what e's ProtectExtra adds. Any failure of any part fails the whole load.
Result<Checker> Load(const env::Env& e);

// The first problem of a whitelist entry, as given (callers trim), or none.
Status CheckWhitelistEntry(std::string_view entry);

// The whitelist file's entries: lines trimmed, blank and "#" lines left out;
// no file is an empty list.
Result<std::vector<std::string>> ReadWhitelist(const env::Env& e);

// Adds the trimmed entry unless a line already equals it. The state folder
// is made (0700) when missing; the file is written through the safe writer,
// mode 0600.
Status AddWhitelist(const env::Env& e, std::string_view entry);

// Drops every line equal to the trimmed entry, comments excepted; keeps all
// other lines byte for byte. Nothing to drop writes nothing and is no error.
Status RemoveWhitelist(const env::Env& e, std::string_view entry);

// Whether a tree of protection files loads: every top-level ".yml" file
// decodes strictly and every entry is valid, ids unique.
Status ValidateFS(const FileTree& tree);

// JSON form of an entry; keys in field order, "allow" left out when empty.
json::Value ToJSON(const Entry& e);

// Reading from YAML, strictly (found by argument-dependent lookup).
std::string TypeName(const Allow*);
std::string TypeName(const Entry*);
Status Decode(const yaml::Node& n, Allow* out);
Status Decode(const yaml::Node& n, Entry* out);

}  // namespace kirv::protect
