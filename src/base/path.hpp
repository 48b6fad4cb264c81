// Path handling with Go's path/filepath semantics on a Unix system. These are
// lexical operations on strings; nothing here touches the disk.
// (std::filesystem differs on trailing slashes, "." and ".."; do not mix.)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kirv::path {

// filepath.Clean: one "/" between elements, "." removed, ".." resolved
// lexically, no trailing slash; "" becomes "."; "/.." becomes "/".
std::string Clean(std::string_view p);

// filepath.Join: the non-empty parts joined with "/" and cleaned; "" when all
// parts are empty.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);

// filepath.Dir, Base, Ext, IsAbs.
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

// filepath.Abs: p cleaned, joined to the working folder first when it is
// relative. The one function here that asks the system (for the working
// folder); its failure reads "getwd: <errno text>".
Result<std::string> Abs(std::string_view p);

// filepath.Split: everything up to and including the last "/", and the rest.
std::pair<std::string, std::string> Split(std::string_view p);

// True when child is base itself or lies below it, compared after cleaning
// both (so "/a/bc" is not within "/a/b"). "/" holds every absolute path and
// "." every relative path that does not climb out with "..".
bool Within(std::string_view base, std::string_view child);

// True when child lies strictly below folder, compared as written, without
// cleaning: child is folder, a "/" and at least one more byte. A folder
// written with a final "/" ("/" itself included) counts without it, so "/"
// holds every other absolute path.
bool Below(std::string_view folder, std::string_view child);

// filepath.Rel for two absolute (or two relative) paths; empty and false
// when no relative path exists.
bool Rel(std::string_view base, std::string_view target, std::string* out);

// Whether p holds a NUL byte. Such a text names one file to every comparison
// and another to the system, which stops reading at the NUL; readers of
// paths from outside refuse it with a message of their own.
bool HasNUL(std::string_view p);

// The NUL-terminated text that a system call takes for p: every path on its
// way to the system goes through here. A NUL byte inside p would end that
// text early, and the call would act on another file than the one checked,
// so such a path fails with EINVAL ("invalid argument"), as Go's system calls
// refuse it. The second form words the failure as Go's *PathError does:
// "op p: invalid argument". The pointer lives as long as p.
Result<const char*> CStr(const std::string& p);
Result<const char*> CStr(const std::string& p, std::string_view op);
// A temporary would be gone before the call that uses its text.
Result<const char*> CStr(std::string&& p) = delete;
Result<const char*> CStr(std::string&& p, std::string_view op) = delete;

}  // namespace kirv::path
