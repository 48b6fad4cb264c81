// Project build artifacts: the list of artifact types (which marker files
// make a folder a project of some kind, and which folders beside them that
// project's own tool makes again), the search for such folders and for
// stale linked git worktrees in project folders, and the helpers the engine
// needs to accept a linked git worktree's removal.
//
// A type folder (the built-in purge folder, or a rule bundle's purge part)
// holds YAML type files, one list of types per ".yml" file. Loading is
// strict and all or nothing: one unknown key, one bad type or one repeated id
// makes the whole folder unusable, and the error says which file and type.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/shape.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "rules/rules.hpp"

namespace kirv::purge {

// What an id must look like: lower-case letters and digits in groups joined
// by single hyphens.
inline constexpr std::string_view idPattern = "^[a-z0-9]+(-[a-z0-9]+)*$";

// Artifact names that are never allowed, compared with case ignored: the
// project's own source and repository must never look like build output.
inline constexpr std::array<std::string_view, 4> forbidden = {".", "..", ".git", "src"};

// One build-artifact type; YAML keys are the lower-case names in comments.
struct Type {
  std::string ID;                              // id
  std::vector<std::string> Markers;            // markers: name patterns of entries in the project folder
  std::vector<std::string> Artifacts;          // artifacts: exact folder names beside the markers
  rules::Risk Risk;                            // risk: "safe" or "moderate"
  std::map<std::string, std::string> Explain;  // explain: language code -> text; "en" required

  // The explanation in lang, trimmed; the English one when that is missing
  // or blank.
  std::string text(std::string_view lang) const;

  // True when some marker matches some of the names. A malformed marker
  // matches nothing.
  bool hasMarker(const std::vector<std::string>& names) const;
};

// The types of every ".yml" file of the tree (walked from its root, entries
// in byte order, sub-folders too; other files are ignored), validated, ids
// unique across files, sorted by id. The first problem is the error and no
// types come with it:
//   a walk or read error, unchanged
//   "FILE: <yaml error>"
//   "FILE: type #N "ID": <problem>"
//   "FILE: type "ID": duplicate id, already defined in FIRST"
Result<std::vector<Type>> loadTypes(const FileTree& tree);

// loadTypes over the purge folder of the built-in rule files.
Result<std::vector<Type>> embeddedTypes();

// The first problem of a type, checked in a fixed order, or none.
Status validate(const Type& t);

// The source of a linked worktree's item; an artifact's is "purge:" and its
// type's id.
inline constexpr std::string_view WorktreeSource = "purge:git-worktree";

// How Find searches.
struct Options {
  // Above zero: only projects in which nothing changed for this long are
  // offered. Zero or less: no age limit.
  Duration OlderThan{0};
  // The moment the age is measured from.
  Time Now{};
  // The type files to use; none means the built-in list.
  std::optional<FileTree> Types;
};

// The build-artifact folders and stale linked worktrees below the roots, as
// unselected plan items without ids, sorted by path; each path once, also
// when roots overlap. It stays on each root's device, never follows a
// symbolic link, never enters an artifact, ".git", "node_modules" or the
// state folder, and offers no artifact that git tracks, that holds a ".git"
// anywhere inside or that it cannot read completely. git is started only for
// artifacts inside a work tree, once per repository, with the environment of
// official commands. Errors (no items come with them):
//   "load purge types: CAUSE"
//   a root that cannot be made absolute or looked at, unchanged
//   "PATH is not a folder" (a symbolic link is not one)
//   the context's error
Result<std::vector<plan::Item>> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                     const Options& o);

// True when folder is an absolute, clean path of a real folder that holds a
// real ".git" folder (neither may be a symbolic link). Never an error: any
// doubt is false. The engine runs a worktree removal only through a folder
// that passes this.
bool IsMainRepo(const std::string& folder);

// The command that removes a linked worktree through its main checkout:
// git -C MAIN worktree remove WORKTREE.
std::vector<std::string> WorktreeCommand(const std::string& main, const std::string& worktree);

// The command line the engine runs for an item of WorktreeSource whose plan
// file says command and path, or none when it must not run: exactly six
// words whose third is a main checkout that passes IsMainRepo, and the
// item's own path as a clean absolute path other than that checkout. The
// line is rebuilt from those two alone, so nothing else of the plan's
// command reaches git.
std::optional<std::vector<std::string>> WorktreeRemoval(const std::vector<std::string>& command,
                                                        const std::string& path);

// The command a "purge:git-worktree" item may run: WorktreeCommand through
// a main checkout that passes IsMainRepo, for the item's own folder.
std::vector<CommandShape> CommandShapes();

// Reading from YAML, strictly (found by argument-dependent lookup).
std::string TypeName(const Type*);
Status Decode(const yaml::Node& n, Type* out);

}  // namespace kirv::purge
