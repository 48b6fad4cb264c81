// The readers of lsof's and ps's output, the reason of an open file, and
// the folder read behind ChangedSince. Declared for the module's own files
// and its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inuse/inuse.hpp"

namespace kirv::inuse {

// "open in <command> (pid <pid>)".
std::string openReason(const OpenFile& f);

// lsof's field output (-F pcfn): open files named by absolute paths, cleaned,
// each with the process id and command name that came before it.
std::vector<OpenFile> parseLsof(std::string_view out);

// ps's "pid=,comm=" output: one process per line that starts with a number.
std::vector<Process> parsePs(std::string_view out);

// The names a folder holds, "." and ".." left out, in byte order; the folder
// itself is opened without following a symbolic link in its place. Errors
// read "open DIR: <cause>". ChangedSince reads every folder through it; only
// tests replace it, to count the reads or to make one fail or vanish as
// neither the superuser nor a quiet disk would.
extern std::function<Result<std::vector<std::string>>(const std::string& dir)> readNames;

}  // namespace kirv::inuse
