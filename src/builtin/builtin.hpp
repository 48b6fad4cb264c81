// The rule files compiled into the program: every file under the
// repository's rules folder (cleaners, protect, purge), at the same paths.
#pragma once

#include "base/filetree.hpp"

namespace kirv::builtin {

// The compiled-in tree, built once on first use.
const FileTree& FS();

}  // namespace kirv::builtin
