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
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/dir.hpp"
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

// --- the regular files below a folder ----------------------------------------

// How many workers a walk of Files runs at most; FileFound::Worker is below it.
inline constexpr int FileWorkers = 8;

// A folder's entries as a walk of Files listed them.
class Listing {
 public:
  // Whether the folder holds an entry named name, of any kind; a symbolic
  // link is not followed. The listing answers, but for a name it holds in
  // other letters' case or spelling, which a volume that ignores case finds
  // by this name too: that, and a folder that could not be listed, is asked
  // of the folder itself.
  bool Holds(std::string_view name) const;

 private:
  friend struct detail::Walker;
  Listing(const platform::DirReader* entries, int fd, std::string_view path)
      : entries_(entries), fd_(fd), path_(path) {}

  const platform::DirReader* entries_;  // null when the folder could not be listed
  int fd_;                              // the open folder, when listed
  std::string_view path_;               // the folder's path
};

// A regular file that Files found.
struct FileFound {
  std::string_view Folder;  // the path of its folder followed by "/"
  std::string_view Name;
  const platform::FileInfo& Info;  // its own metadata
  // The worker that found it: calls with one number never overlap.
  int Worker = 0;

  std::string Path() const;
};

// What a walk of Files asks of its caller. Every hook is called from the
// walk's workers, several at once: each must be safe to call from any
// thread, and return quickly.
struct FilesHooks {
  // A folder below the root for which this is true (given its path) is not
  // entered.
  std::function<bool(const std::string& folder)> Skip;
  // Asked once a folder below the root is listed; true leaves it out with
  // everything in it, as if it had been skipped. A folder that cannot be
  // read is asked too, with a Listing that asks the disk: one it leaves out
  // is no refusal.
  std::function<bool(const std::string& folder, const Listing& entries)> SkipListed;
  // Each regular file on the root's file system, with its own metadata read
  // relative to its open folder.
  std::function<void(const FileFound& file)> File;
};

// What a walk of Files met besides the files.
struct FilesResult {
  // The folders below the root that the system did not let the walk read,
  // in no particular order.
  std::vector<std::string> Refused;
  // When the root could not be examined, opened or listed, that failure
  // (nothing was found then); otherwise the context's error.
  std::optional<Error> Err;
};

// Calls the hooks for the regular files below the folder root, in no
// particular order (callers that need one sort what they found): folders
// are read by up to FileWorkers workers at once, each opened relative to its
// parent and each entry's metadata read relative to its folder. Symbolic
// links are never followed nor reported; only regular files are (the
// listing's type, confirmed by the metadata); folders on another file system
// than the root's are not entered. A sub-folder that cannot be read is left
// out with all it holds; the system's refusals are reported. A root that is
// not a folder gives nothing. Cancelling ctx stops the walk at the next
// entry.
[[nodiscard]] FilesResult Files(const Context& ctx, const std::string& root, const FilesHooks& hooks);

}  // namespace kirv::walk
