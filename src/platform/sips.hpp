// macOS's image tool, sips, which turns photos of any type the system knows
// into small PNG files and reports their pixel size.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kirv::platform {

// Runs the image tool with exactly these arguments and gives what it wrote
// on standard output. On macOS that is /usr/bin/sips, started without a
// shell and killed when ctx ends; its failures read as a child's do ("exit
// status 1"). Several calls may run at once, from threads of their own.
//
// Elsewhere there is no such tool, so a stand-in inside this process answers
// the two requests the photo search makes, for PNG files only:
//   -s format png -Z N FILE --out OUT   writes FILE as a PNG into OUT,
//       area-averaged so that its longer side is at most N pixels;
//   -g pixelWidth -g pixelHeight FILE   prints "pixelWidth: W" and
//       "pixelHeight: H" lines.
// Anything else, and a file that is not a readable PNG, fails without
// writing anything; ctx ending stops it between rows.
Result<std::string> Sips(const Context& ctx, const std::vector<std::string>& args);

}  // namespace kirv::platform
