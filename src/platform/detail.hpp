// Internal parts of the platform module, shared by its source files. Nothing
// outside the module includes this.
#pragma once

#ifdef __APPLE__

#include <sys/mount.h>
#include <sys/param.h>

#include <string>

#include "base/error.hpp"

namespace kirv::platform::detail {

// The file system that holds path, as statfs reports it; a call that a
// signal interrupts is made again. A failure is the bare errno text.
Result<struct statfs> Statfs(const std::string& path);

}  // namespace kirv::platform::detail

#endif  // __APPLE__
