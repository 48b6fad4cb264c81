// Tidy-up candidates: empty folders, symbolic links whose target is gone and
// files with nothing in them, in the Downloads, Desktop and Documents
// folders or the folders given.
//
// None of them takes space worth counting; they only make folders harder to
// use. An app may still expect any of them, so every finding is risky and
// nothing is selected until the user picks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "finders/finders.hpp"
#include "plan/plan.hpp"

namespace kirv::tidy {

// The kinds of finding, in display order; also the keys by which the
// command names them.
inline constexpr std::string_view EmptyFolder = "empty-folder";
inline constexpr std::string_view BrokenLink = "broken-link";
inline constexpr std::string_view EmptyFile = "empty-file";

// One finding.
struct Entry {
  std::string Path;         // absolute
  std::string Kind;         // EmptyFolder, BrokenLink or EmptyFile
  std::string Target;       // a broken link's own text, else empty
  plan::Identity Identity;  // taken when it was found
};

struct Found {
  // By kind in display order, then by path in byte order; each path once,
  // also when roots overlap.
  std::vector<Entry> Entries;
  // The folders below the roots that macOS would not let the search read;
  // each counts as not empty. For a warning: a finding may be missing.
  finders::Refusals Refused;
};

// Those of ~/Downloads, ~/Desktop and ~/Documents that are folders
// themselves (not links), in that order.
std::vector<std::string> DefaultRoots(const env::Env& e);

// Searches each root in order. A folder is empty when it holds only
// Finder's .DS_Store files and empty folders; only the topmost one is a
// finding, never a root. It stays out of ~/Library, the state folder, app
// bundles, Photos libraries, .git and node_modules folders, and every git
// repository. Errors, each ending the search:
//   - "%s is not a folder" for a root that is not one (a link included),
//   - "%s is never searched: it is, or is inside, a folder Kirv keeps out of
//     tidy searches", also when links lead the root there,
//   - "%s is never searched: it is, or is inside, the git repository %s"
//     for a root in a repository within the home folder,
//   - the AccessError naming a root macOS would not let it read,
//   - the context's error.
Result<Found> Find(const Context& ctx, const std::vector<std::string>& roots, const env::Env& e);

// The plan items of the findings, in their order: source "tidy", 0 bytes,
// "risky", the finding's explanation and identity.
std::vector<plan::Item> Items(const std::vector<Entry>& entries);

// Why a finding is offered and what undo does.
std::string explain(const Entry& entry);

}  // namespace kirv::tidy
