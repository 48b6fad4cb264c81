// What the operating system offers that differs between macOS and Linux:
// terminal queries, the home folder, kernel values, file-system space and
// the user id. The rest of the program asks here and never tests the
// platform itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kirv::platform {

// Whether fd is a terminal: its terminal attributes can be read. The null
// device is not one.
bool IsTerminal(int fd);

// Whether fd is open on a character device; every terminal is one, and so is
// the null device.
bool IsCharDevice(int fd);

struct WindowSize {
  int Cols = 0;
  int Rows = 0;
};

// The terminal's window size as the kernel reports it (a count may be 0 when
// nobody set it); nullopt when fd is not a terminal.
std::optional<WindowSize> TerminalSize(int fd);

// The HOME variable; unset or empty is the error "$HOME is not defined".
Result<std::string> HomeDir();

// OSProductVersion's answer on a system that is not macOS.
extern const Kind ErrNotMacOS;  // "not macOS"

// The running macOS version as the kernel gives it (kern.osproductversion,
// for example "14.6.1"). Elsewhere it fails with ErrNotMacOS. A failing
// kernel query is its bare errno text; callers add context.
Result<std::string> OSProductVersion();

struct Space {
  uint64_t Total = 0;      // all blocks of the file system, in bytes
  uint64_t Available = 0;  // bytes an unprivileged user may still take
};

// The space of the file system that holds path. A failure is the bare errno
// text (as Go's syscall.Statfs gives it); callers add context.
Result<Space> DiskSpace(const std::string& path);

// The real user id of this process.
uint32_t UserID();

// A file's own metadata, the same fields on every system. Times are
// nanoseconds since 1970; Blocks counts allocated 512-byte blocks.
// BtimeNs is when the file was made: macOS keeps it for every file; Linux
// gives it through statx where the file system keeps it, and it is 0
// elsewhere.
struct FileInfo {
  uint64_t Dev = 0;  // a signed 32-bit device number is widened with its sign
  uint64_t Ino = 0;
  uint32_t Mode = 0;  // type bits included
  uint64_t Nlink = 0;
  int64_t Size = 0;
  int64_t Blocks = 0;
  int64_t MtimeNs = 0;
  int64_t AtimeNs = 0;
  int64_t CtimeNs = 0;
  int64_t BtimeNs = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// The path's own metadata, not following a final symbolic link. Errors read
// as Go's: "lstat PATH: no such file or directory".
Result<FileInfo> Lstat(const std::string& path);
// Following symbolic links: "stat PATH: ...".
Result<FileInfo> Stat(const std::string& path);
// Metadata of an open descriptor; a failure is the bare errno text.
Result<FileInfo> Fstat(int fd);
// Metadata of name inside the open folder dirfd, not following a final
// symbolic link; a failure is the bare errno text (hot path: no path built).
Result<FileInfo> LstatAt(int dirfd, const char* name);

// The text of the symbolic link at path. Errors read as Go's:
// "readlink PATH: invalid argument" for something that is not a link.
Result<std::string> ReadLink(const std::string& path);

}  // namespace kirv::platform
