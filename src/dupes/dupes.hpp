// Duplicate files: files with identical content under a few folders of the
// user, each set turned into one copy that stays and the extra copies.
//
// The search reads as little as it can. A walk collects the regular files
// of at least a minimum size, one path per file (hard links are one file);
// only files of an equal length are opened at all; of those, a SHA-256
// digest of the first and last 64 KiB sorts out most that differ; only
// files whose lengths and edge digests both match are read whole and
// compared by the digest of their full content. A file that changes while
// it is read is left out. The digests are computed on a few threads; what
// is found, and in which order, does not depend on them.
//
// Nothing here moves, deletes or writes anything: the extra copies become
// plan items, and the planning engine and the quarantine take it from there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "finders/finders.hpp"
#include "plan/plan.hpp"
#include "platform/platform.hpp"
#include "walk/walk.hpp"

namespace kirv::dupes {

// Which copy of a group stays: "oldest" (earliest birth time), "newest"
// (latest) or "shortest-path". Any other text counts as "oldest"; the
// command refuses other texts before it searches.
using Keep = std::string;
inline constexpr std::string_view Oldest = "oldest";
inline constexpr std::string_view Newest = "newest";
inline constexpr std::string_view ShortestPath = "shortest-path";

// Told a line of status while the files are compared. Calls never overlap
// and come at most once per 100 ms (together with the scan reports), but
// they may come from the search's worker threads: a callback must be safe
// to call from any thread, return quickly and not throw.
using StatusFunc = std::function<void(const std::string& text)>;

struct Options {
  // Files shorter than this are never looked at; 0 or less counts as 1, so
  // empty files are never duplicates.
  int64_t MinSize = 0;
  dupes::Keep Keep{Oldest};
  // Walk progress: the candidate just found, the number of candidates and
  // the sum of their lengths. Called from the walk's workers, never two at
  // once. May be empty.
  walk::Progress Scan;
  // "Comparing the start and end of files… 3 of 40", "Reading photo.jpg…".
  // May be empty.
  StatusFunc Status;
};

// One copy in a group.
struct File {
  std::string Path;   // absolute
  int64_t Bytes = 0;  // allocated on disk: 512-byte blocks times 512
  // Taken right after the file was read whole.
  plan::Identity Identity;
  int64_t born = 0;  // birth time, nanoseconds since 1970; 0 when unknown
};

// Files with identical content.
struct Group {
  File Keep;                 // the copy that stays
  std::vector<File> Extras;  // at least one
};

struct Found {
  // Larger extraBytes first, equal sums by the kept path in byte order;
  // each group's extras shortest path first, equal lengths in byte order.
  std::vector<Group> Groups;
  // Sub-folders the system did not let the walk read (refused roots end
  // the search instead).
  finders::Refusals Refused;
};

// Those of ~/Downloads, Desktop, Documents, Pictures, Movies and Music that
// are real folders (a symbolic link does not count), in that order.
std::vector<std::string> DefaultRoots(const env::Env& e);

// Searches the roots in the given order. A root that cannot be resolved or
// read fails the search (a refused read as the AccessError naming it), and
// so does one that is not a folder ("%s is not a folder"), one that is or
// lies in a folder no search enters, and one inside the home folder that is
// or lies in a git repository. Nothing below the home folder's Library,
// Music/Music and Music/iTunes folders or the state folder is looked at,
// nor anything in a folder named .git or node_modules or ending in .app,
// .photoslibrary or .musiclibrary (in any case), nor in a repository (a
// folder holding a .git entry, the home folder itself excepted), nor on
// another file system than its root's. A cancelled search gives the
// context's error and no groups.
Result<Found> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots, const Options& opts);

// One plan item per extra, group by group, extras in their order: source
// "dupes", risky, moved to quarantine, with the kept copy's path and
// identity; no id and not selected.
std::vector<plan::Item> Items(const std::vector<Group>& groups);

// Sorts by the keep rule, so that the copy to keep comes first. "By path"
// is shorter path first, then byte order. "newest": later birth first, then
// by path; "shortest-path": by path; "oldest" and anything else: earlier
// birth first, then by path.
void sortCopies(std::vector<File>& files, std::string_view keep);

// The sum of the extras' Bytes.
int64_t extraBytes(const Group& g);

// --- replacing extras by clones ----------------------------------------------------

// Why the file described by fi must not be replaced by a clone when the
// current user is uid; nullopt when it may. A file with other hard links
// would free nothing and stop being one name of the file the others name:
// "it has other hard links, so a clone in its place would free nothing".
// A file of another user would become the current user's: "it belongs to
// another user, and a clone in its place would be yours".
std::optional<std::string> CloneRefusal(const platform::FileInfo& fi, uint32_t uid);

// Whether the volumes of a search can make clones, asked of the host once
// per volume.
class CloneVolumes {
 public:
  // Asks about the volume of each root that is a folder; roots that are
  // not are left to the search, which reports them.
  CloneVolumes(const env::Env& e, const std::vector<std::string>& roots);

  // There are roots, and the volume of none of them can make clones.
  bool None() const;
  // The mount points of the roots' volumes that cannot make clones, in the
  // order of the roots, each once.
  const std::vector<std::string>& Without() const { return without_; }
  // Whether the volume with device dev, which holds path, can make clones.
  // A volume that cannot be asked counts as one that can: the clone itself
  // then finds out.
  bool Can(uint64_t dev, const std::string& path);

 private:
  std::shared_ptr<const env::Host> held_;  // keeps host_ alive
  const env::Host* host_;
  std::vector<std::pair<uint64_t, bool>> devices_;
  std::vector<std::string> without_;
  bool anyRoot_ = false;
};

// Why a duplicate on a volume without clones is not replaced.
inline constexpr std::string_view NoCloneVolume = "its volume cannot make clones";

// Takes the items of a plan that are to be replaced by clones (CloneFrom
// set) but cannot be, out of its Items and into its Skipped (reason
// plan::kNoClone), keeping the skips in path order: those on a volume that
// cannot make clones (NoCloneVolume), and those that must not be replaced,
// by CloneRefusal of what is at their path now (the refusal as the
// detail). An item whose path cannot be examined stays: the apply step
// finds out what became of it.
void SkipUnclonable(plan::Plan& p, CloneVolumes& volumes);

}  // namespace kirv::dupes
