// The readers of lsof's and ps's output, and the reason of an open file.
// Declared for the module's own files and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inuse/inuse.hpp"

namespace kirv::inuse {

// "open in <command> (pid <pid>)".
std::string openReason(const openFile& f);

// lsof's field output (-F pcfn): open files named by absolute paths, cleaned,
// each with the process id and command name that came before it.
std::vector<openFile> parseLsof(std::string_view out);

// ps's "pid=,comm=" output: one process per line that starts with a number.
std::vector<process> parsePs(std::string_view out);

}  // namespace kirv::inuse
