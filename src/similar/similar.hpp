// Look-alike photos: burst shots, edits, several screenshots of the same
// thing.
//
// Every photo file of a known type under a few folders is shrunk to a
// thumbnail by macOS's image tool and described by a 64-bit difference hash
// of it; several photos are worked on at once, each worker with a thumbnail
// file of its own, and the result is the same as with one. Photos whose
// hashes differ in at most a threshold of bits are linked, and linked photos
// form groups (single linkage: a chain of close photos is one group). In each
// group the photo with the most pixels stays, ties going to the newest; the
// others are the group's extras, which become plan items. Similar is not
// identical, so nothing here selects them and nothing here moves anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "finders/finders.hpp"
#include "plan/plan.hpp"

namespace kirv::similar {

// Smaller files are never looked at.
inline constexpr int64_t MinBytes = 50000;
// The command's default for Options::Threshold.
inline constexpr int DefaultThreshold = 6;
// The bits of a hash: the denominator of every difference shown.
inline constexpr int hashBits = 64;

// The most image files one search accepts; beyond it the search gives up
// during the walk, before any thumbnail is made.
extern int MaxImages;

// The most photos one search works on at once (thumbnails, hashes and pixel
// counts; on macOS one image tool process each).
inline constexpr int MaxWorkers = 8;

// Runs an image tool with these arguments and gives its standard output.
using ImageTool = std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& args)>;

// macOS's sips (a stand-in for PNG files elsewhere, see platform/sips.hpp),
// stopped when the context ends; a failure reads "sips ARGS: cause".
Result<std::string> Sips(const Context& ctx, const std::vector<std::string>& args);

struct Options {
  // The most differing hash bits that still link two photos (0 to 64).
  int Threshold = DefaultThreshold;
  // Told what the search is doing, at most once per 100 ms; may be empty.
  std::function<void(const std::string& text)> Status;
  // The image tool that makes thumbnails and tells sizes; none is Sips.
  // Tests give a search a fake one. It is called from several threads at
  // once.
  ImageTool Tool;
  // How many photos are worked on at once, 1 to MaxWorkers; 0 is as many
  // as the machine has cores, up to MaxWorkers. Results and their order do
  // not depend on it.
  int Workers = 0;
};

// One hashed photo.
struct Photo {
  std::string Path;   // absolute
  int64_t Bytes = 0;  // allocated: 512-byte blocks times 512
  // Width times height as the image tool reports them; 0 until measured or
  // when the tool gives no size. Only photos in groups are measured.
  int64_t Pixels = 0;
  plan::Identity Identity;  // taken after the thumbnail was made
  uint64_t Hash = 0;
  int64_t mtime = 0;  // modification time in ns from the walk; only the keep order uses it
};

struct Group {
  Photo Keep;
  std::vector<Photo> Extras;  // at least one, in byte order of path

  // The bits in which p's hash differs from Keep's (0 to 64).
  int Distance(const Photo& p) const;
};

struct Found {
  std::vector<Group> Groups;  // larger extras first
  int Images = 0;             // photos hashed
  int Unreadable = 0;         // image files that could not be hashed
  // Sub-folders below the roots that the system refused to list; the
  // command warns about them (Warning) and goes on.
  finders::Refusals Refused;
};

// The search found more than MaxImages image files. Carried by the error
// that Find returns ("found more than %d images (%d so far); look at a
// narrower folder, for example kirv similar ~/Pictures/2024"); the command
// turns it into a usage error.
struct TooManyError {
  int Count = 0;  // image files found when the search gave up
};

// Those of the home folder's Pictures, Downloads and Desktop that are real
// folders (a symbolic link does not count), in that order. Never fails.
std::vector<std::string> DefaultRoots(const env::Env& e);

// Looks for look-alike photos below the roots, in the given order. A root
// that cannot be read, is not a folder, is or lies inside a folder that is
// never searched, or lies inside a git repository within the home folder
// ends the search with an error naming it. A photo that cannot be hashed is
// counted in Unreadable and left out. Ending the context stops the search
// (and every running image tool) with its error; no thread the search
// started outlives it.
Result<Found> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots, const Options& opts);

// The plan items of the groups' extras, group by group in the given order,
// each risky, not selected, and naming the kept photo as the copy that stays.
std::vector<plan::Item> Items(const std::vector<Group>& groups);

}  // namespace kirv::similar
