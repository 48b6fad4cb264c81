// The developer tools that macOS ships as stubs: /usr/bin/python3,
// /usr/bin/git and /usr/bin/xcrun exist on every Mac, and without the Xcode
// command line tools each opens an install dialog instead of running. A
// program found at one of them counts as present only when
// `xcode-select -p` succeeds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace kirv::platform {

// The look-up's answer for a stub while the tools are missing.
extern const Kind ErrNoDeveloperTools;  // "the Xcode command line tools are not installed"

// The stubs' paths on this system: the three above on macOS, none elsewhere.
std::vector<std::string> DeveloperToolStubs();

using LookFunc = std::function<Result<std::string>(std::string_view)>;
using RunFunc = std::function<Result<proc::Output>(const Context&, const proc::Cmd&)>;

// look, except that a program it finds at one of stubs is given only when
// xcode-select (found through look) run through run with "-p" succeeds;
// otherwise it fails with "NAME: " and ErrNoDeveloperTools, and the stub
// is never run.
LookFunc WithoutToolStubs(LookFunc look, RunFunc run, std::vector<std::string> stubs = DeveloperToolStubs());

}  // namespace kirv::platform
