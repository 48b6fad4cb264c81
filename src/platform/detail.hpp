// Internal parts of the platform module, shared by its source files. Nothing
// outside the module includes this.
#pragma once

#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif

#include <string>

#include "base/error.hpp"

namespace kirv::platform::detail {

// Opens the regular file at path for reading, without following a final
// symbolic link or waiting on a pipe, and fills st from the descriptor, so
// that what is judged is what is read. Anything but a regular file is
// ErrNotRegular; another failure is the bare errno text. The caller closes
// the descriptor.
Result<int> openRegular(const std::string& path, struct stat& st);

// Clears the flags that forbid removing or changing a file of the user's
// own (macOS: uchg and uappnd; Linux: immutable and append-only) on the
// open fd. True when it cleared any; nothing is touched on a file of
// another user or one without them, and a file system without the flags,
// or a refusal, leaves them as they are (false).
bool clearUserFlags(int fd);

// StoredName from the listing of dir alone.
std::string storedNameFromListing(const std::string& dir, const std::string& name);

// The file system that holds path, as statfs reports it; a call that a
// signal interrupts is made again. A failure is the bare errno text.
Result<struct statfs> statfsOf(const std::string& path);

}  // namespace kirv::platform::detail
