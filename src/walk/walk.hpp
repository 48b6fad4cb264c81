// Disk usage: how much space a path really takes.
//
// Size gives the totals below a path; Tree gives the same totals as a tree
// of entries, each folder's children largest first. The counting rules are
// the same for both and for every caller:
// - allocated space in 512-byte blocks, not the length of each file;
// - folders' own blocks count;
// - one device only: a volume mounted inside the walked folder is left out,
//   silently;
// - a file with several hard links counts once per walk (two walks that
//   share a file each count it);
// - symbolic links are never followed: a link is an entry of its own, also
//   as the root;
// - whatever cannot be read below the root counts as an error and the walk
//   goes on; only the root itself can fail a walk.
//
// Folders are read by up to 8 workers at once (threads of a pool shared by
// all walks of the process; the calling thread is one of them). A call
// returns only when all its workers are done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"

namespace kirv::walk {

// The running totals of one walk.
struct Event {
  std::string Path;    // the folder just read; the walk's root in the final event
  int64_t Files = 0;   // files counted so far
  int64_t Bytes = 0;   // allocated bytes counted so far
  int64_t Errors = 0;  // entries that could not be read so far
};

// Told about a walk's progress: at most once per 100 ms while it goes on,
// and once more when it ends (with the root as Path), also after a
// cancellation. Calls never overlap, but they come from the walk's worker
// threads, so a callback must be safe to call from any thread, must
// return quickly and must not throw. May be empty.
using Progress = std::function<void(const Event&)>;

// What Size found. When the root cannot be examined, Bytes and Files are 0
// and Err is that failure ("lstat /x: no such file or directory"). Otherwise
// Err is the context's error: empty unless the context ended during the
// walk, and then Bytes and Files are what was counted before it stopped.
struct SizeResult {
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::optional<Error> Err;
};

[[nodiscard]] SizeResult Size(const Context& ctx, const std::string& path, const Progress& progress = {});

namespace detail {
struct Walker;
struct RootInfo;
struct TreeStore;
}  // namespace detail

// One entry of a size tree. Nodes live in the SizeTree that holds them and
// are only ever seen through references into it.
class Node {
 public:
  // The base name (for the root: the base name of the path given).
  std::string_view Name() const { return {name_, nameLen_}; }
  // The full path: for the root the path as given, below it the parent's
  // path joined with the name. Built on each call by going up the parents.
  std::string Path() const;
  // Allocated bytes of the entry and everything below it.
  int64_t Bytes() const { return bytes_; }
  // Files below (1 for a counted file, 0 for a second hard link).
  int64_t Files() const { return files_; }
  // Entries that could not be read, in this folder and below it.
  int64_t Errors() const { return errors_; }
  // A folder by its own metadata (a symbolic link to a folder is not one).
  bool IsDir() const { return isDir_; }
  // The counted entries of a folder: largest Bytes first, equal sizes by
  // Name in byte order.
  std::span<const Node> Children() const { return {children_, count_}; }
  // The folder holding this entry; nullptr for the root.
  const Node* Parent() const { return isRoot_ ? nullptr : up_.parent; }

 private:
  friend struct detail::Walker;
  Node() = default;

  int64_t bytes_ = 0;
  int64_t files_ = 0;
  int64_t errors_ = 0;
  const char* name_ = nullptr;
  union {
    const Node* parent;
    const detail::RootInfo* root;  // the root's: the path it was given
  } up_{nullptr};
  Node* children_ = nullptr;
  uint32_t count_ = 0;
  uint16_t nameLen_ = 0;
  bool isDir_ = false;
  bool isRoot_ = false;
};

// A size tree: owns every node and name of one walk.
class SizeTree {
 public:
  SizeTree();
  SizeTree(SizeTree&&) noexcept;
  SizeTree& operator=(SizeTree&&) noexcept;
  ~SizeTree();

  // The root; nullptr when the walk failed at its root.
  const Node* Root() const;
  // Bytes of memory the tree holds (nodes, names and what was reserved for
  // them).
  size_t MemoryBytes() const;

 private:
  friend struct detail::Walker;
  std::unique_ptr<detail::TreeStore> store_;
};

// What Tree found: the totalled, sorted tree and an error, as for Size
// (no root when the root cannot be examined; after a cancellation the
// partial tree, totalled and sorted, with the context's error).
struct TreeResult {
  SizeTree Tree;
  std::optional<Error> Err;
};

[[nodiscard]] TreeResult Tree(const Context& ctx, const std::string& path, const Progress& progress = {});

}  // namespace kirv::walk
