// Installed apps and what they leave in the Library.
#pragma once

#include <string_view>

namespace kirv::apps {

// Whether id may stand as a bundle id in a command line: it holds a ".",
// neither "/" nor a blank, and does not begin with ".". The empty id is not
// valid.
bool ValidBundleID(std::string_view id);

}  // namespace kirv::apps
