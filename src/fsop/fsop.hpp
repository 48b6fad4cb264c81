// The quarantine: the only code that takes a user's file away, puts it back
// or deletes it for good.
//
// A plan item moves into its run's quarantine folder by an exclusive rename
// on its own device, checked against the identity the plan recorded before
// and after the rename, with a journal line forced to disk before and after
// every step. Restore, emptying, expiry and the held sizes are rebuilt from
// the run's journal alone. Every operation that changes anything takes the
// state-folder lock (re-entrant within the process, see lock.hpp).
//
// Callers tell outcomes apart by the error values of errors.hpp, tested
// through the error chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "fsop/errors.hpp"
#include "fsop/lock.hpp"
#include "plan/plan.hpp"
#include "runlog/runlog.hpp"

namespace kirv::fsop {

// The default quarantine limits: 7 days, and 20 GB in decimal units.
inline constexpr Duration DefaultMaxAge = std::chrono::hours(24 * 7);
inline constexpr int64_t DefaultMaxBytes = 20'000'000'000;

// Moves the item into the run's quarantine folder. None: moved. ErrGone,
// ErrChanged: nothing moved. ErrStranded: something else was moved and could
// not be put back; it is in quarantine. ErrRefused, ErrLocked or another
// error: nothing moved unless the error says so.
Status Quarantine(const env::Env& e, runlog::Run& run, const plan::Item& item);

// Moves a duplicate into quarantine and puts a clone of its kept copy at its
// path. The clone is made (and the item's content compared with the kept
// copy) before the item moves, so a clone that cannot be made leaves the
// item where it is, with an error that is not ErrNotCloned. ErrNotCloned:
// the item moved but no clone took its place. The clone gets the item's
// mode, modification time, extended attributes and ACL, and none of the
// kept copy's. An item with other hard links, or owned by another user, is
// refused (ErrRefused): a clone in its place would free nothing, or change
// its owner.
Status QuarantineAndClone(const env::Env& e, runlog::Run& run, const plan::Item& item);

// Moves the items as Quarantine does, and an item with clone_from as
// QuarantineAndClone does; each item's outcome, in order. The items move in
// batches that share their journal syncs: the move_begin lines of a batch
// are forced to disk together before its first rename, its move_done lines
// together after its last, so that every line is still on disk before the
// change it announces and after the change it reports.
std::vector<Status> QuarantineAll(const env::Env& e, runlog::Run& run, std::span<const plan::Item* const> items);

struct PolicyCache;

// The folders on the way of one run's items. The first item that lies in a
// folder has it resolved through its symbolic links and opened without
// following any; every later item of the run finds it again, along the
// resolved path without following a link, and relies on it only when it is
// the same folder (device and inode) and the folder as the item's path
// writes it still leads there. The item itself is looked at on the disk
// every time. A folder that is not found again as it was is not resolved
// again: while it is not, its items are left alone (ErrChanged), so that
// every item of the folder is checked, and moved, in the one folder found
// first.
class Folders {
 public:
  Folders();
  ~Folders();
  Folders(Folders&&) noexcept;
  Folders& operator=(Folders&&) noexcept;

  // The folder of the item at p, an absolute and clean path, with every
  // link resolved, once it is found again as it was: the protection list
  // and the open files are matched against it. ErrGone or ErrChanged when
  // it is not, or a failure to resolve or open it.
  Result<std::string> RealFolder(const env::Env& e, const std::string& p);

  // Closes the folders found for the items since the last moves. A pass
  // that checks items without moving them calls it after each, so that it
  // holds no folder open; what was found is still known.
  void Release();

 private:
  friend std::vector<Status> QuarantineAll(const env::Env& e, runlog::Run& run,
                                           std::span<const plan::Item* const> items, Folders& folders);
  std::unique_ptr<PolicyCache> cache_;
};

// QuarantineAll with the folders of the run that these items belong to.
std::vector<Status> QuarantineAll(const env::Env& e, runlog::Run& run, std::span<const plan::Item* const> items,
                                  Folders& folders);

// Whether one of two clean paths is the other or lies below it. Such items
// never share a batch: each one's checks must see the other's move.
bool Overlap(std::string_view a, std::string_view b);

// The most items one batch of QuarantineAll or Restore holds, the most
// folders it keeps open, and (for callers that gather the items of a batch)
// the longest their checks should take, so that progress and cancellation
// stay prompt. Replaceable by tests.
struct BatchLimits {
  size_t Items = 128;
  size_t Folders = 64;
  Duration MaxTime = std::chrono::milliseconds(50);
};
extern BatchLimits Batching;

// The shape both moves share, for callers that pick one per item.
using MoveFunc = Status (*)(const env::Env&, runlog::Run&, const plan::Item&);

// One item put back.
struct Restored {
  std::string From;       // where it sat in quarantine
  std::string To;         // its own path, or the conflict name
  bool Conflict = false;  // its own path was taken
};

json::Value ToJSON(const Restored& r);

// What Restore did: the items put back, and the failures joined (absent
// when none). Both are present after a partial restore.
struct RestoreResult {
  std::vector<Restored> Items;
  std::optional<Error> Err;
};

// Puts back every item of the run that is still in quarantine, newest move
// first. An item whose place is taken comes back beside it as
// "PATH (kirv RUN)". Fails before changing anything when the run was emptied,
// or when a volume that holds its items is not mounted (ErrUnavailable).
// A journal damaged in the middle gives back every move whose lines can be
// read; the lines that cannot, and what is left in quarantine that no line
// names, are the errors.
[[nodiscard]] RestoreResult Restore(const env::Env& e, const std::string& runID);

// Deletes the run's quarantine for good; returns the planned bytes of the
// items it still held (for a run with a damaged journal, what its folders
// took on disk). A run that holds nothing once the lock is held (emptied
// already, or put back meanwhile) returns 0 and is left as it is. Deletes
// nothing unless every volume of the run is mounted and every quarantine
// folder of it is real and the user's.
Result<int64_t> Empty(const env::Env& e, const std::string& runID);

// What Expire freed, and the failures joined (absent when none).
struct ExpireResult {
  int64_t Freed = 0;
  std::optional<Error> Err;
};

// Empties the runs that started before now - maxAge, and more runs, oldest
// first, while the quarantine holds more than maxBytes. A run on a volume
// that is not mounted, and a broken run, are passed over and still count.
// The folder of a broken run that never moved anything is removed.
[[nodiscard]] ExpireResult Expire(const env::Env& e, Time now, Duration maxAge, int64_t maxBytes);

// One run that still holds items in quarantine.
struct HeldRun {
  // The run as the history lists it: its status is "broken" when its
  // journal or its plan copy cannot be read.
  runlog::Summary Run;
  // The planned sizes of the items it holds. When lines of its journal
  // cannot be read, what its quarantine folders take on disk instead.
  int64_t Bytes = 0;
  // Mount points of volumes that hold items of the run and are not
  // connected; those items count at their planned sizes.
  std::vector<std::string> Away;
  // When the run may expire: its start plus the quarantine's maximum age
  // (a broken run never expires, see Broken).
  Time ExpiresAfter{};

  // Neither expiry nor emptying every run touches a broken run: only the
  // user, naming it, can delete what it holds.
  bool Broken() const { return Run.Status == "broken"; }
  // Why a broken run is broken (its journal or plan copy cannot be read);
  // empty for every other run.
  std::string Problem() const;
};

// id, kind, started, bytes, expires_after, and problem when there is one.
json::Value ToJSON(const HeldRun& h);

// Every run that still holds items, newest first (as the history lists
// them), broken runs and runs on volumes that are away included, each
// with the time it may expire after under maxAge. The one answer to "what
// does the quarantine hold": listings, the newest run to undo, expiry and
// emptying all ask here.
Result<std::vector<HeldRun>> HeldRuns(const env::Env& e, Duration maxAge = DefaultMaxAge);

// The bytes each run of HeldRuns holds; runs that hold nothing have no entry.
Result<std::map<std::string, int64_t>> QuarantineSize(const env::Env& e);

// Whether the run still holds anything in quarantine.
Result<bool> HoldsItems(const env::Env& e, std::string_view runID);

// The newest run that still holds items in quarantine, none when no run
// does. A newer run whose moves all failed, or whose items were put back
// or emptied, has nothing to give back, and choosing it would hide an
// older run that does.
Result<std::optional<std::string>> LastUndoable(const env::Env& e);

// Removes ~/Library/LaunchAgents/LABEL.plist, the program's own background
// job, when it is a regular file of this user; the label must start with
// "dev.kirv.". A file that is not there is no error.
Status RemoveOwnLaunchAgent(const env::Env& e, const std::string& label);

}  // namespace kirv::fsop
