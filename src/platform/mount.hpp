// Volumes: where the file system that holds a path is mounted, and
// copy-on-write clones within one file system. The quarantine keeps one
// folder per volume and clones duplicates back into place through these.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kirv::platform {

// The folder on which the file system that holds path is mounted, following
// symbolic links ("/" for the root file system). On macOS it is the mount-on
// name that statfs reports; elsewhere the highest folder above the path's
// real location that is still on the path's device. A failure is the bare
// errno text; callers add context.
Result<std::string> MountPoint(const std::string& path);

// Clones src to dst, which must not exist, sharing the data blocks. A
// symbolic link is cloned as a link and never followed. Where the file system
// cannot clone, it fails with "operation not supported" (or the system's own
// reason) and leaves nothing at dst. A failure is the bare errno text.
Status CloneFile(const std::string& src, const std::string& dst);

}  // namespace kirv::platform
