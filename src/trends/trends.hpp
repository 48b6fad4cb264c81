// Daily size snapshots of the home folder and what grew between two days.
//
// A snapshot records how much the home folder uses and which folders in it,
// down to three levels, use 100 MB or more. One file per calendar day lives
// in the trends folder of the state folder; a second snapshot on the same
// day replaces the first. Comparing the newest snapshot with an older one
// tells which folders grew or shrank, each at the deepest level that
// explains the change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "walk/walk.hpp"

namespace kirv::trends {

// A folder is listed when it uses at least this many bytes.
inline constexpr int64_t MinBytes = 100'000'000;
// Folders are listed down to this many levels below the home folder.
inline constexpr int MaxDepth = 3;

// Changes from Changes when nothing can be compared; callers treat both as
// a lack of data, not as failures.
extern const Kind ErrNoSnapshots;  // "no size snapshots yet"
extern const Kind ErrTooRecent;    // "no snapshot is old enough to compare with"

// How long one part of the home folder (a top-level entry, or an entry of
// Library) may take to measure before it is left out.
extern Duration PartTimeout;

// One folder of at least MinBytes.
struct Folder {
  std::string Path;    // relative to the home folder, "/"-separated
  int64_t Bytes = 0;   // the folder and everything below it
  int64_t Errors = 0;  // entries below it that could not be read
};

// One day's sizes.
struct Snapshot {
  std::string Date;  // "YYYY-MM-DD"
  Time Taken{};
  int64_t HomeBytes = 0;
  int64_t MinBytes = 0;
  std::vector<Folder> Folders;          // largest first
  std::vector<std::string> Unmeasured;  // parts left out, relative to the home folder
};

// One folder's change between two snapshots.
struct Change {
  std::string Path;
  int64_t Before = 0;
  int64_t After = 0;
  int64_t Delta = 0;
  bool Approx = false;  // listed in only one of the two
};

// The comparison of two snapshots.
struct Diff {
  std::vector<std::string> Unmeasured;
  std::vector<std::string> Unreadable;
  std::string Older;
  std::string Newer;
  std::vector<Change> Growth;
  std::vector<Change> Shrink;
  int64_t HomeBefore = 0;
  int64_t HomeAfter = 0;
};

json::Value ToJSON(const Snapshot& s);
json::Value ToJSON(const Diff& d);

// The snapshot folder: StateDir/trends.
std::string Dir(const env::Env& e);
// The day of t, "YYYY-MM-DD", in the local zone.
std::string Date(Time t);
// Whether the day of now already has a snapshot file.
bool Has(const env::Env& e, Time now);

// Measures the home folder part by part (each top-level entry, and each
// entry of Library, against PartTimeout), builds the snapshot and saves it.
// A part that times out or cannot be read is listed in Unmeasured; a part
// that vanished meanwhile is left out. A cancelled context saves nothing
// and fails with its error. When only the save fails, the snapshot comes
// back with the error (Saved tells).
struct Recorded {
  Snapshot Snap;
  Status Saved;
};
Result<Recorded> Record(const Context& ctx, const env::Env& e, Time now, const walk::Progress& progress = {});

// The snapshot of a size tree whose root is the home folder: no Unmeasured,
// nothing written. The state folder is never listed.
Snapshot FromTree(const walk::Node& root, const env::Env& e, Time t);

// Writes s to the file of its Date (folder 0700, file 0600).
Status Save(const env::Env& e, const Snapshot& s);
// Reads the file of day, leniently: keys it does not know are ignored,
// missing ones stay zero. Date is day, whatever the file holds.
Result<Snapshot> Load(const env::Env& e, const std::string& day);
// The days that have a snapshot file, newest first; none for a missing
// folder.
Result<std::vector<std::string>> Dates(const env::Env& e);
// The newest snapshot, or none.
Result<std::optional<Snapshot>> Newest(const env::Env& e);

// The newest day and the newest other day at least days before it.
struct Pair {
  std::string Newer, Older;
};
std::optional<Pair> Pick(const std::vector<std::string>& newestFirst, int days);

// The changes between two snapshots, at most limit growing and limit
// shrinking folders.
Diff Compare(const Snapshot& newer, const Snapshot& older, int limit);

// Dates, Pick, Load of both days and Compare.
Result<Diff> Changes(const env::Env& e, int days, int limit);

}  // namespace kirv::trends
