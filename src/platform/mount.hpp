// Volumes: where the file system that holds a path is mounted, and
// copy-on-write clones within one file system. The quarantine keeps one
// folder per volume and clones duplicates back into place through these.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/fsops.hpp"

namespace kirv::platform {

// The folder on which the file system that holds path is mounted, following
// symbolic links ("/" for the root file system). On macOS it is the mount-on
// name that statfs reports; elsewhere the highest folder above the path's
// real location that is still on the path's device. A failure is the bare
// errno text; callers add context.
Result<std::string> MountPoint(const std::string& path);

// Clones the regular file src to dst, which must not exist, sharing the
// data blocks. Anything else at src (a symbolic link, which is never
// followed, a folder, which macOS would clone whole, a pipe) fails with
// ErrNotRegular (fsops.hpp). Where the file system cannot clone, it fails with
// "operation not supported" (or the system's own reason) and leaves nothing
// at dst. A failure is the bare errno text.
Status CloneFile(const std::string& src, const std::string& dst);

// MountedImages' answer where the system keeps no list of attached disk
// images of its own (macOS: only hdiutil knows, and the caller asks it).
extern const Kind ErrNoImageList;  // "the system keeps no list of attached disk images"

// The files behind the disk images attached through loop devices, as the
// kernel lists them under sysBlock (loopN/loop/backing_file), in the byte
// order of the devices' names; a file deleted since keeps the kernel's
// " (deleted)" mark. A system without the folder has no images. A failure
// names what could not be read. On macOS it fails with ErrNoImageList.
Result<std::vector<std::string>> MountedImages(const std::string& sysBlock = "/sys/block");

}  // namespace kirv::platform
