// Internal parts of the quarantine, shared by its source files and open to
// its tests. Nothing outside the module includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "env/env.hpp"
#include "fsop/fsop.hpp"
#include "plan/plan.hpp"
#include "runlog/runlog.hpp"

namespace kirv::fsop {

// --- path policy and run folders ---------------------------------------------------

// A name inside an open folder, with the path by which messages and journal
// lines show it. Whatever is checked or done to it goes through the folder,
// so a folder swapped for a link after it was opened changes nothing.
struct Place {
  int dir = -1;
  std::string name;
  std::string path;

  // The name as a system call takes it. A NUL byte in it would end that
  // text early and name another file: "op PATH: invalid argument".
  Result<const char*> cname(std::string_view op) const;
};

// The identity of a folder or file for the state-folder test.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// A folder on the items' way as it was found for the first item of a run
// that lies in it: its path with every symbolic link resolved, and the
// folder there. Every later item finds it again on the disk before it is
// relied on (reopenJudged).
struct JudgedFolder {
  std::string real;
  FileId id;
  std::optional<bool> exclusive;  // whether its volume renames exclusively, once asked
};

// What the path policy and the run folders learn once and may keep for one
// run: the home, state and quarantine folders as they resolve, the
// identities of the state folders and the folders above them, the folders
// on the items' way as they were found and those of them no state folder
// holds, and the run folder of each device. Nothing about an item itself is
// kept: its own entry is looked at anew every time.
struct policyCache {
  std::optional<Result<std::string>> home;  // the home folder, resolved
  struct StateIDs {
    std::set<FileId> around;  // the state folders and every folder above them
    std::set<FileId> inside;  // the state folders themselves
  };
  std::optional<Result<StateIDs>> state;
  std::map<std::string, JudgedFolder> folders;  // item folder as written -> as found
  // The folders found again for the items checked since the last batch of
  // a run moved (Folders::RealFolder), open: that batch's moves use them.
  std::map<std::string, std::shared_ptr<OwnedFd>> found;
  std::set<std::string> outsideState;       // resolved folders no state folder holds
  std::map<uint64_t, std::string> runDirs;  // device -> the run folder there
};

// Tests on the text of a path.
bool within(std::string_view p, std::string_view folder);  // strictly below folder
bool onVolume(std::string_view p);                         // below a folder of /Volumes
bool isApp(std::string_view p);                            // an app bundle in /Applications
bool inVolumeQuarantine(std::string_view p);               // a part named .kirv-quarantine, any case

// The path's own device and inode (a final link not followed).
Result<FileId> lstatID(const std::string& p);

// p with every symbolic link resolved: "realpath P: cause".
Result<std::string> resolve(const std::string& p);

// The path policy for an item about to move; returns its parent folder with
// every link resolved. ErrGone when the item or its folder is missing.
// With a cache, what it holds of the home and state folders is used and
// what is learnt kept; the item's folder is resolved afresh.
Result<std::string> checkPath(const env::Env& e, const std::string& p, policyCache* cache = nullptr);

// The path policy for an item about to move, with its folder opened for
// what follows. The first item of a folder in a run has the folder
// resolved, judged and opened as checkPath and openFolder do; every later
// item of the run finds the folder again (reopenJudged) and is judged
// against the folder as it was resolved. A folder that changed meanwhile is
// not resolved again: its items are left alone while it is not found as it
// was.
struct CheckedItem {
  std::string real;                 // the item's folder, links resolved
  std::shared_ptr<OwnedFd> folder;  // that folder, opened without following a link
  FileId folderID;                  // the folder's device and inode
  JudgedFolder* judged{};           // the cache's record of it, with a cache
};
Result<CheckedItem> checkItem(const env::Env& e, const std::string& p, policyCache* cache);

// Keeps the folder just opened (fd) along real as what dir leads to for the
// rest of the run, when dir as written still leads to it; ErrChanged "P: its
// folder changed after Kirv checked it" otherwise.
Result<JudgedFolder*> keepFolder(policyCache& cache, const std::string& p, const std::string& dir,
                                 const std::string& real, int fd);

// Finds the folder written dir, found for an earlier item as f, again for
// the item at p: opened along f.real without following any link, it must
// still be the folder found then, and dir, when spelled otherwise, must
// still lead to it. ErrGone when nothing is there; ErrChanged "P: its folder
// changed after Kirv checked it" when something else is.
Result<OwnedFd> reopenJudged(const env::Env& e, const std::string& p, const std::string& dir, const JudgedFolder& f,
                             policyCache* cache);

// Opens the folder at real, a path with its links resolved that the policy
// accepted, without following a symbolic link anywhere on the way: in one
// call where the system has one, else one name at a time from the resolved
// home folder when real lies in it, else from "/". The folder opened is the
// one whose path was judged. A failure reads "open PATH: cause".
Result<OwnedFd> openFolder(const env::Env& e, const std::string& real, policyCache* cache = nullptr);

// Refuses a resolved path that is, contains or lies inside the state folder
// or its quarantine. With whenMissing::kAllow, a path that does not exist yet
// (where an item is about to be put back) is judged by the folders above it
// that exist.
enum class WhenMissing { kRefuse, kAllow };
// self, when given, is what the caller found at the path (nothing there:
// none), so that it is not looked up again.
Status checkNotState(const env::Env& e, const std::string& resolved, WhenMissing missing = WhenMissing::kRefuse,
                     policyCache* cache = nullptr, const std::optional<FileId>* self = nullptr);

// The run's quarantine folder for an item on device dev in the resolved
// folder (not made yet); makes the state folder's quarantine folder.
Result<std::string> runDir(const env::Env& e, const std::string& run, uint64_t dev, const std::string& folder,
                           policyCache* cache = nullptr);
// MOUNT/.kirv-quarantine/UID/RUN.
std::string volumeRunDir(const std::string& mount, const std::string& run);
// By its text: a quarantine folder of this run.
Status checkRunDir(const env::Env& e, const std::string& run, const std::string& dir);
// On disk too: real folders of this user, not writable by others, leading
// where they should. Every removal from a run folder goes through it.
Status checkRealRunDir(const env::Env& e, const std::string& run, const std::string& dir);
// Makes the run folder (and on a volume its .kirv-quarantine and user-id
// folders) without following links, owned by the user and writable by
// nobody else, then checks it with checkRealRunDir; returns it open.
Result<OwnedFd> makeRunDir(const env::Env& e, const std::string& run, const std::string& dir);
// Checks an existing run folder with checkRealRunDir, then opens it the same
// way, refusing what that check refuses on the folders actually opened.
// Everything taken out of a run folder is taken through this descriptor.
Result<OwnedFd> openRunDir(const env::Env& e, const std::string& run, const std::string& dir);

// The path policy for a place where restore is about to put an item back,
// judged by text alone (before anything is touched).
Status checkRestorePlace(const env::Env& e, const std::string& from);

// Opens the folder that from goes back into, making its missing parents
// (mode 0755, no link followed, only on the quarantine's device dev) and
// applying the path policy to the folder as it is resolved on disk before
// opening it with openFolder. With a cache, a folder found for an earlier
// item is found again (reopenJudged) instead; one that changed meanwhile is
// resolved and judged afresh.
Result<OwnedFd> openRestoreFolder(const env::Env& e, const std::string& from, uint64_t dev,
                                  policyCache* cache = nullptr);

// --- moves -------------------------------------------------------------------------

// The entry of an item in its run folder: "ID-BASE", or "ID" when that name
// would be longer than 255 bytes.
std::string entryName(const plan::Item& item);

// A journal event of one item's step, without its time.
runlog::Event event(runlog::EventType type, const std::string& item, const std::string& from, const std::string& to);

// Called after each journaled step and after each rename of a move or a
// restore; an error stops that operation at once and is returned as it is.
// It does nothing unless a test sets it: the crash and swap tests stop or
// disturb a run after any one step through it.
extern std::function<Status()> afterStep;

// Stamps the event with the run's clock, logs it, then calls afterStep.
Status logStep(runlog::Run& run, runlog::Event ev);
// Logs a failure record with the run's clock, without afterStep.
Status logFailure(runlog::Run& run, runlog::Event ev);

// The identity of p, a final link not followed: "lstat PATH: cause".
Result<plan::Identity> identityAt(const Place& p);

// Exclusive rename between open folders: "rename FROM TO: cause".
Status renameExcl(const Place& from, const Place& to);

// Removes a file from a run folder (opened by makeRunDir or openRunDir)
// only when it still has the expected identity and is a regular file.
Status removeOwnFile(const Place& p, const plan::Identity& expected);

// Sets the wanted mode bits and modification time without following a link;
// returns the identity afterwards.
Result<plan::Identity> setModeAndMtime(const Place& p, const plan::Identity& want);

// Compares the item, found at at, with its kept copy, byte for byte,
// through descriptors whose device and inode are those the plan recorded.
Status checkSameContent(const plan::Item& item, const Place& at);

bool lettersAndDigits(std::string_view id);

// --- replay ------------------------------------------------------------------------

// One quarantine move rebuilt from a run's journal.
struct Move {
  std::string item;
  std::string from;  // the item's own path
  std::string to;    // its path in quarantine
  int64_t bytes = 0;
  bool failed = false;
  bool done = false;  // a move_done confirmed the move
  bool restored = false;
  // A restore_begin without its restore_done: where the item was going.
  std::optional<std::string> restoring;
  // The clone made to take from's place, from the move_begin that announced
  // it (it is made before the item moves) or from its clone_begin.
  std::optional<plan::Identity> clone;
  bool uncloning = false;  // the clone may sit at the hold path
};

struct Replay {
  std::vector<Move> moves;
  bool emptied = false;
};

Replay movesOf(const std::vector<runlog::Event>& events);
// The state folder's run folder, then the folder of every move's target.
std::vector<std::string> runDirs(const env::Env& e, const std::string& run, const std::vector<Move>& moves);
// The mount point of the volume of dir, when dir is the run's quarantine
// folder on a volume and that volume is not connected; nothing otherwise.
Result<std::optional<std::string>> awayMount(const env::Env& e, const std::string& run, const std::string& dir);
// ErrUnavailable when a volume that still holds items of the run is not
// mounted; ErrRefused when a quarantine path is not a run folder.
Status checkAvailable(const env::Env& e, const std::string& run, const std::vector<Move>& moves);

// What one run holds in quarantine.
struct Holding {
  bool holds = false;
  // The planned sizes of its held items; when its journal is damaged, what
  // its quarantine folders take on disk instead.
  int64_t bytes = 0;
  // Mount points of volumes that hold items and are not connected: those
  // items count at their planned sizes, since nothing there can be looked at.
  std::vector<std::string> away;
};
// What a run holds, from its replayed moves. With a damaged journal (lines
// that cannot be read) the moves are not the whole story: every quarantine
// folder of the run that exists is measured on disk instead.
Result<Holding> holdingOf(const env::Env& e, const std::string& run, const std::vector<Move>& moves, bool damaged);
// HeldRuns of a listing of the runs.
Result<std::vector<HeldRun>> heldOf(const env::Env& e, std::vector<runlog::Summary> runs);
// What is left in the run's quarantine folders that none of the moves names
// (the entries recorded on journal lines that cannot be read), as paths.
std::vector<std::string> unnamedEntries(const env::Env& e, const std::string& run, const std::vector<Move>& moves);
Status removeEmptyRunDirs(const env::Env& e, const std::string& run, const std::vector<Move>& moves);
Status removeRunDir(const env::Env& e, const std::string& run, const std::string& dir);

// Where an item comes back when its own path is taken.
std::string conflictName(const std::string& from, const std::string& run);
// Where a placed clone is taken aside, in the run folder open as dir.
Place holdPlace(const Move& m, int dir);

}  // namespace kirv::fsop
