// The file-system calls through which the quarantine changes the user's
// files: renames that never replace anything, mode and time changes that do
// not follow a symbolic link, folders made and removed through descriptors,
// and the resolution of a path's symbolic links. Also the plain reading of
// a whole file and the making of a folder with its parents, which every
// module that keeps state uses.
//
// Unless a function says otherwise, a failure is the bare errno text and
// callers add the operation and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kirv::platform {

// Renames fromName in the open folder fromDir to toName in the open folder
// toDir, failing with "file exists" when anything is at the target (it is
// never replaced) and with "invalid cross-device link" between file systems.
// Naming both ends inside folders the caller opened and checked keeps a
// folder swapped for a link meanwhile from redirecting the rename. A file
// system that cannot rename exclusively makes it fail; there is no fallback
// to a plain rename. AT_FDCWD as a folder takes the name as a path.
Status RenameExclAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

// Whether the file system that holds path can rename without replacing
// what is at the target, the only rename the quarantine makes. macOS asks
// the volume's capabilities (exFAT, FAT, NTFS and SMB volumes lack it);
// Linux answers from the file system's type (NFS lacks it). A failure is
// the bare errno text.
Result<bool> RenamesExclusively(const std::string& path);

// realpath for one pass over many paths that share folders: a folder on
// the way to the last path asked is not resolved again (its parent's answer
// and a look at whether it is itself a link give the next one), instead of
// every path reading every folder on its way. Only that one chain of
// folders is kept, so paths asked in sorted order are each resolved with a
// look or two, in memory that does not grow with their number. A path
// whose last element is a link, or that is not clean and absolute, goes to
// realpath whole, so chains and loops of links are handled as realpath
// handles them. Make one per pass: what it keeps is not asked again.
// nullopt when any part is missing or unreadable.
class RealPaths {
 public:
  std::optional<std::string> Of(const std::string& path);

 private:
  // The folders from the top down to the last one resolved, with their
  // answers.
  std::vector<std::pair<std::string, std::optional<std::string>>> chain_;
};

// Whether the file system that holds path can make copy-on-write clones of
// files. macOS asks the volume's capabilities (APFS has them; HFS+, exFAT,
// FAT and SMB volumes do not); Linux answers from the file system's type
// (Btrfs, XFS, bcachefs and OCFS2 can reflink; XFS made without reflink
// still fails the clone itself). A failure is the bare errno text.
Result<bool> MakesClones(const std::string& path);

// The name under which the folder dir stores the entry that name reaches.
// A volume that ignores case and normalisation (APFS, HFS+) finds
// "com.apple.appstore" when it stores "com.apple.AppStore", and hands names
// back decomposed: a path put together from a rule would otherwise be
// recorded, and put back by undo, under the rule's spelling. macOS asks the
// entry itself (F_GETPATH); otherwise, or when that answer is another name,
// the folder's listing tells: name itself when it is listed, else the
// listed name with the same key (text::NameKey), else name unchanged.
std::string StoredName(const std::string& dir, const std::string& name);

// path with every element below the folder base spelled as stored
// (StoredName); base itself, and a path not below it, stay as they are.
std::string StoredPath(const std::string& base, const std::string& path);

// Exchanges the entries at paths a and b in one atomic step, whatever each
// is (a folder and a symbolic link alike), so that at every moment each name
// holds one of the two. The program never does this; the tests that race a
// folder against a link do. A system or file system without the call fails
// with "function not implemented" or "operation not supported".
Status RenameSwap(const std::string& a, const std::string& b);

// Sets the permission bits (07777) of name in the open folder dirfd without
// following a final symbolic link. macOS changes a link's own mode; Linux
// cannot, and a link fails with "operation not supported".
Status ChmodNoFollowAt(int dirfd, const std::string& name, uint32_t mode);

// Sets the access and modification times (nanoseconds since 1970) of name in
// the open folder dirfd without following a final symbolic link.
Status SetTimesNoFollowAt(int dirfd, const std::string& name, int64_t atimeNs, int64_t mtimeNs);

// The absolute path with every symbolic link resolved; the path must exist.
Result<std::string> RealPath(const std::string& path);

// What OpenFile and ReadFile refuse: anything but a regular file (a named
// pipe, a device, a socket). CloneFile refuses the same.
extern const Kind ErrNotRegular;  // "not a regular file"
// What ReadFile refuses: a file larger than its reader allows.
extern const Kind ErrTooLarge;  // "file too large"

// Opens the file at path for reading, following symbolic links. Nothing
// planted where a file was expected may hold the reader up for good (the
// open of a named pipe waits for a writer) or feed it without end (a
// device): the open never waits, and anything but a regular file fails with
// ErrNotRegular, "open PATH: not a regular file", before a byte is read. A
// folder opens, and its first read fails ("read PATH: is a directory").
Result<OwnedFd> OpenFile(const std::string& path);

// The whole file at path, opened by OpenFile. Every reader of a file from
// outside names the most its format may take: a larger file fails with
// ErrTooLarge, "read PATH: file too large (more than N bytes)", without
// being read whole. Other failures read "open PATH: cause" or "read PATH:
// cause".
Result<std::string> ReadFile(const std::string& path, size_t maxBytes);

// Makes path and any missing parents with mode perm, following symbolic
// links on the way (a state folder may be a link). A folder that is there
// already is fine. A failure reads "mkdir PATH: cause".
Status MakeDirAll(const std::string& path, uint32_t perm);

// Makes the folder name inside the open folder dirfd (mode perm, when it is
// missing) and opens it, refusing a symbolic link in its place. Returns the
// new descriptor, which the caller closes.
Result<int> MakeDirAt(int dirfd, const std::string& name, uint32_t perm);

// How far SyncFile forces a file's writes.
enum class SyncKind {
  // To the disk itself, as Go's File.Sync does: on macOS fsync leaves them
  // in the drive's cache, so F_FULLFSYNC is asked (plain fsync where the
  // file system refuses that, as SMB shares do).
  kFull,
  // Ahead of every write that follows: on macOS F_BARRIERFSYNC, which keeps
  // the order without waiting for the drive's cache (F_FULLFSYNC where the
  // file system refuses it). For the syncs inside a batch whose last sync
  // is full. Elsewhere the same as full.
  kBarrier,
};

// Flushes the open file's data as kind says.
Status SyncFile(int fd, SyncKind kind = SyncKind::kFull);

// Gives the open file bytes of allocated space and makes it that long,
// without writing them (tests make large files this way in no time).
Status Allocate(int fd, int64_t bytes);

// Whether the file system of the open descriptor keeps owners and modes.
// FAT, exFAT and NTFS volumes, and on macOS volumes mounted with ownership
// ignored, show every file as writable by everybody whatever is asked.
bool KeepsPermissions(int fd);

// Removes the folder dir with everything below it. The folder is opened
// without following a link and must still be the one whose device and inode
// the caller checked; below it nothing is followed, every folder is opened
// relative to its parent, and a folder on another device (something mounted
// inside) stops the removal before anything of it is touched. Folders that
// lack owner read, write or search permission get them added; files keep
// their modes. A folder that is already gone is no error. Failures name the
// path: "unlinkat PATH: cause", "open PATH: cause".
Status RemoveTree(const std::string& dir, uint64_t dev, uint64_t ino);

}  // namespace kirv::platform
