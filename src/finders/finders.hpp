// File finders: large old files and Messages attachments, and the pieces
// every finder shares.
//
// The shared pieces are the parsers of what users type on the command line
// (sizes, ages, item numbers), one walker over the regular files below a
// folder with a rule for the folders a finder keeps out of, the measures of
// a file (allocated size, last use), the maker of the plan item through
// which a finder hands a path to the planning engine, the error that turns a
// read macOS refused into a hint about Full Disk Access, and replaceable
// hooks that ask outside programs for a property-list value and for the
// attached disk images.
//
// Nothing here keeps state between calls, starts a thread or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "platform/platform.hpp"
#include "rules/rules.hpp"

namespace kirv::finders {

// --- what users type ----------------------------------------------------------

// A size such as "500MB", "0.5G", "500 mb" or "2KB": a finite decimal
// number with an optional unit K, M, G or T (decimal, never powers of
// 1,024) and an optional final B, in any case; the fraction of a byte is
// dropped. Anything else, a negative number or a size beyond int64 gives
// "invalid size %q: use a number with an optional K, M, G or T, like 500MB"
// quoting the text as typed.
Result<int64_t> ParseSize(std::string_view s);

// An age: a whole number of years ("1y", 365 days each) or what the rules'
// age parser takes ("90d", "26w"), with its errors. Years that a duration
// cannot hold give "invalid age %q".
Result<Duration> ParseAge(std::string_view s);

// One part of a --pick text: the numbers First to Last (one number when
// they are equal), both at least 1.
struct PickRange {
  int64_t First = 0;
  int64_t Last = 0;
  bool operator==(const PickRange&) const = default;
};

// Item numbers as typed, in order, repeats kept. Ranges stay ranges, so a
// range far beyond any list costs nothing.
struct Picks {
  std::vector<PickRange> Ranges;

  // The first number, in pick order, that a list of n items does not have;
  // nullopt when every number is on the list.
  std::optional<int64_t> FirstBeyond(int64_t n) const;
  // Which of a list's n positions (0 for number 1) the picks mark; numbers
  // beyond the list mark nothing. A number given twice marks once.
  std::vector<bool> Marked(size_t n) const;
};

// "1,3,5", "2-4" or both mixed. A part that is not a whole number of at
// least 1 gives "%q is not an item number; use numbers like 1,3,5 or a range
// like 2-4"; a range whose last number is missing, not a number or smaller
// than the first gives "%q is not a range; use 2-4, smallest number first"
// (the part, trimmed). A number too large to hold is not a number.
Result<Picks> ParsePick(std::string_view s);

// --- walking ------------------------------------------------------------------

// A read that macOS refused. Path is the path with the home folder written
// as "~".
struct AccessError {
  std::string Path;

  // "macOS did not let Kirv read %s. Your terminal app probably needs Full
  // Disk Access; `kirv doctor` shows how to turn it on"
  std::string Text() const;
};

// The error value of an AccessError: its text, carrying it (Error::As
// finds it) and wrapping the refusal it stands for.
Error MakeAccessError(AccessError a, const Error& cause);

// err unchanged unless it stands for a refused permission; then the
// AccessError for path, written with "~" for home.
Error readError(std::string_view home, std::string_view path, const Error& err);

// The sub-folders a walk could not enter because the system refused.
struct Refusals {
  int64_t Count = 0;
  std::string First;  // the first one refused, with "~" for the home folder

  void Add(const Refusals& more);
  // One line for people, without the "kirv: warning: " before it: the
  // AccessError text of the first folder and how many could not be read.
  // Empty when none was refused.
  std::string Warning() const;
};

// Whether a walk leaves out a folder, given its full path.
using SkipRule = std::function<bool(const std::string& folder)>;
// Called for each regular file with its path and own metadata; an error
// ends the walk.
using VisitFn = std::function<Status(const std::string& path, const platform::FileInfo& info)>;

// Calls visit for every regular file at or below root, depth first, each
// folder's entries in name order (byte order). Symbolic links are neither
// followed nor visited, the root included; a root that is one regular file
// is visited itself. Folders below the root for which skip is true are not
// entered; the root is never passed to skip.
//
// The context is checked before each entry; once it ends, so does the walk,
// with its error. A missing root is no error and gives nothing; a root that
// cannot be read fails the walk. A sub-folder that cannot be read is left
// out with all it holds and the walk goes on; those that the system refused
// come back in the Refusals (one that vanished meanwhile does not count).
// An error that says a path does not exist ends the walk without an error
// while the context is live; any other error goes through readError with
// the root, so a refused read that ends the walk names the root.
//
// With Devices::kRootOnly the walk stays on the root's file system: a
// folder on which another one is mounted is not entered.
enum class Devices { kAll, kRootOnly };
Result<Refusals> walkFiles(const Context& ctx, std::string_view home, const std::string& root, const SkipRule& skip,
                           const VisitFn& visit, Devices devices = Devices::kAll);

// What a walk passes by: the entries below the root that it neither visits
// nor enters.
enum class Passed {
  kLink,     // a symbolic link, never followed
  kOther,    // a device, a pipe, a socket
  kKeptOut,  // a folder the skip rule keeps out of, or on another file system (Devices::kRootOnly)
  kUnread,   // a folder that could not be entered (refused, or gone)
};

// Called when the walk enters or leaves a folder, the root included.
using FolderFn = std::function<Status(const std::string& folder)>;
// Called for an entry the walk passes by.
using PassFn = std::function<Status(const std::string& path, Passed what)>;

// Everything a finder can follow of one walk. A finder that needs more than
// the regular files (whether a folder is empty, say) sets the hooks it
// needs; an unset hook costs nothing.
struct WalkHooks {
  SkipRule Skip;
  VisitFn Visit;
  // Before the first entry of each folder entered; paths as the visits
  // give them, the root cleaned.
  FolderFn Entered;
  // After the last entry of each folder entered, so deeper folders are left
  // before their parents.
  FolderFn Left;
  // Each entry below the root that is not visited and not entered. An entry
  // that vanished between the listing and its metadata read is not passed.
  PassFn PassedBy;
  // Whether folders on other file systems than the root's are entered.
  Devices OnDevices = Devices::kAll;
};

// walkFiles with every hook: the same order, rules, refusals and errors. An
// error from any hook ends the walk as one from visit does.
Result<Refusals> walkTree(const Context& ctx, std::string_view home, const std::string& root, const WalkHooks& hooks);

// The folders a finder keeps out of: one list per finder, one walker for
// all of them.
struct KeepOut {
  // Special folders (the home folder's Library, the state folder): a folder
  // is one of them when its last element equals theirs, case ignored, and
  // both paths lead to the same folder, links followed. A Library folder
  // elsewhere is still searched.
  std::vector<std::string> Folders;
  // Last elements never entered, compared in lower case: whole names...
  std::vector<std::string> Names;
  // ... and endings.
  std::vector<std::string> Endings;
  // When set: a folder strictly below this one that holds an entry named
  // ".git" (of any kind) is a repository and is not entered.
  std::string ReposBelow;
};

// The skip rule of a KeepOut list, for walkFiles and for checking roots.
SkipRule MakeSkipRule(KeepOut list);

// Whether the folder holds an entry named ".git" of any kind (a worktree's
// .git is a file): a git repository.
bool isRepo(const std::string& folder);

// What stops a search at one of its roots: the folder, the root or one
// above it, and whether it is a repository rather than a folder kept out.
struct RootBar {
  std::string Folder;
  bool Repo = false;
};

// The first of an absolute path and the folders above it, up to "/", that
// excluded keeps out or that lies strictly inside the home folder and is a
// repository; at the same folder the kept-out rule comes first. A
// repository outside the home folder, or the home folder itself, stops
// nothing. The path is checked as written, then as its links resolve.
// nullopt when nothing does.
std::optional<RootBar> FindRootBar(const SkipRule& excluded, std::string_view home, const std::string& absPath);

// The names no finder of this module enters: lower-cased, ending in ".app"
// or ".photoslibrary", or exactly ".git".
bool skipFolder(std::string_view name);

// --- measuring and handing over ----------------------------------------------

// Allocated 512-byte blocks times 512: sparse and compressed files count
// what they occupy on disk.
int64_t allocated(const platform::FileInfo& info);

// The modification time, or the access time when that is later.
Time lastUsed(const platform::FileInfo& info);

// The YYYY-MM-DD of a time in the local zone; every date a finder writes
// into an explanation goes through it.
std::string day(Time t);

// The plan item of one path: measured with the disk-usage walker (allocated
// bytes of everything below it, on its own volume), its identity taken
// without following a link, action "quarantine", no id and not selected.
// nullopt when the path vanished since it was listed; other failures are
// errors.
Result<std::optional<plan::Item>> newItem(const Context& ctx, std::string source, std::string path, rules::Risk risk,
                                          bool regenerates, std::string explain);

// --- outside programs ---------------------------------------------------------

// One value of a property-list file: `plutil -extract KEY raw -o - FILE`
// run by host, stopped when ctx ends, its output trimmed. Callers treat any
// error as no value.
Result<std::string> PlistValue(const Context& ctx, const env::Host& host, const std::string& file,
                               const std::string& key);

// The files of the attached disk images: the host's own list where the
// system keeps one (the loop devices of Linux), else `hdiutil info -plist`
// run by host (a failure reads "hdiutil info: %w").
Result<std::vector<std::string>> MountedImages(const Context& ctx, const env::Host& host);

// The image-path values of hdiutil's property-list output, in order, with
// their character references decoded.
std::vector<std::string> imagePaths(std::string_view out);

// --- large old files ----------------------------------------------------------

struct LargeOptions {
  int64_t MinSize = 0;       // smallest allocated size, in bytes
  Duration OlderThan{};      // a file qualifies when unused at least this long
  std::string Type = "any";  // any, video, archive or disk-image
  Time Now{};
};

// One large old file.
struct File {
  plan::Item Item;   // source "large", risk "risky"
  Time Used{};       // lastUsed
  std::string Type;  // the lower-cased extension without ".", or empty
};

struct LargeFound {
  std::vector<File> Files;  // largest first, equal sizes in path order
  Refusals Refused;
  // Files that qualified by their listing but could not be measured (a path
  // longer than the system takes, a read error): passed over while the
  // search goes on. The first one's error says why.
  int64_t Unmeasured = 0;
  std::string FirstUnmeasured;

  // One line for people, without the "kirv: warning: " before it, on the
  // files that could not be measured; empty when there were none.
  std::string UnmeasuredWarning() const;
};

// True for "any", "video", "archive" and "disk-image".
bool ValidLargeType(std::string_view type);

// The folders Large keeps out of: app bundles, Photos libraries, .git
// folders, the home folder's Library folder and the state folder.
SkipRule skipper(const env::Env& e);

// Files of at least MinSize not used for OlderThan below the roots. A root
// that is, or lies inside, a folder skipper keeps out of (also once its
// links are resolved) fails with "kirv large does not look inside %s"
// naming that folder; an unknown type with "unknown type %q: use video,
// archive, disk-image or any".
Result<LargeFound> Large(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                         const LargeOptions& opts);

// --- Messages attachments -----------------------------------------------------

struct MessagesOptions {
  int64_t MinSize = 0;   // smallest allocated size, in bytes
  Duration OlderThan{};  // a file qualifies when not modified for at least this
  Time Now{};
};

struct Attachment {
  std::string Path;   // absolute
  int64_t Bytes = 0;  // allocated
  Time Modified{};
  std::string Type;  // the lower-cased extension without ".", or empty
};

struct MessagesFound {
  std::vector<Attachment> Attachments;  // largest first, equal sizes in path order
  Refusals Refused;
};

// The attachments below ~/Library/Messages/Attachments of at least MinSize
// whose modification is at least OlderThan before Now (the access time plays
// no part). No such folder gives none; a refused one the AccessError naming
// "~/Library/Messages/Attachments".
Result<MessagesFound> Messages(const Context& ctx, const env::Env& e, const MessagesOptions& opts);

// --- old installers -----------------------------------------------------------

struct InstallerOptions {
  Duration OlderThan{};  // a file qualifies when not modified for at least this
  Time Now{};
};

struct InstallersFound {
  std::vector<plan::Item> Items;  // largest first, equal sizes in path order
  std::vector<plan::Skip> Skips;  // the mounted disk images, in the order found
};

// The installer files (.dmg, .pkg, .mpkg, .iso, .xip, in any case) directly
// inside each root, not in its sub-folders, not modified for OlderThan;
// items of source "installer", "moderate", regenerating. A missing root
// gives nothing; a refused one the AccessError naming it. A disk image
// (.dmg, .iso) that is attached right now is the skip "in_use" with the
// detail "mounted disk image": MountedImages of e's host is asked once, at the first
// image old enough, and its failure ends the search with "cannot tell which
// disk images are mounted, so no image is offered: %w".
Result<InstallersFound> Installers(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                   const InstallerOptions& opts);

// Whether file is the same file (device and inode) as one of the images.
bool isMounted(const platform::FileInfo& file, const std::vector<platform::FileInfo>& images);

// Downloads and Desktop in the home folder, in that order, whether or not
// they exist.
std::vector<std::string> installerDefaultDirs(const env::Env& e);

// --- device backups -----------------------------------------------------------

// One iPhone or iPad backup folder.
struct Backup {
  plan::Item Item;                 // source "backups", risk "risky"
  std::string Device;              // "Device Name", empty when unknown
  std::string Model;               // "Product Type", empty when unknown
  std::optional<Time> LastBackup;  // "Last Backup Date", when it reads as RFC 3339
  bool Newest = false;             // no backup of the same device is later
};

// The backups in ~/Library/Application Support/MobileSync/Backup: every
// folder in it whose name does not start with ".", described by four keys
// of its Info.plist (one plutil run each). Latest first, undated ones last,
// equal dates in path order. No backup folder gives none; a refused read
// (the folder, an Info.plist, a backup) the AccessError naming that path.
// Each device's latest backups are Newest (all of them when none is dated);
// the device is the first non-empty of "Unique Identifier", the device name
// and the folder name.
Result<std::vector<Backup>> Backups(const Context& ctx, const env::Env& e);

// "Backup of %q (Model)." with the date and whether it is the newest.
std::string backupExplain(const Backup& b);

// PlistValue of the file and key, or "" when it fails.
std::string plistText(const Context& ctx, const env::Host& host, const std::string& file, const std::string& key);

// --- the Trash ----------------------------------------------------------------

struct TrashFound {
  // Every entry of the Trash folders, hidden ones included, in folder order
  // and within a folder in name order; source "trash", "moderate".
  std::vector<plan::Item> Items;
  // Trash folders passed over because they are not plainly the user's, one
  // line each for "kirv: warning: ".
  std::vector<std::string> Warnings;
};

// The entries of ~/.Trash, then of .Trashes/<uid> on each folder of the
// host's VolumesDir (name order; links among them are never looked into). A Trash
// folder is listed only when no step from the home folder or from the
// volume down to it is a symbolic link, and, on a volume, when it belongs
// to the user; any other one is a warning. A missing one adds nothing. A
// refused listing is the AccessError naming the folder; another failure
// "read %s: %w".
Result<TrashFound> Trash(const Context& ctx, const env::Env& e);

}  // namespace kirv::finders
