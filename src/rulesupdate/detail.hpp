// The pieces of the rule-set choice: the state folder's rules folder, version
// numbers and the trusted keys. Declared for the module's own files and its
// tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "env/env.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::rulesupdate {

// The version named by the "active" file: "embedded" when it is missing.
Result<std::string> activeVersion(const env::Env& e);

// The keys of PublicKeys without the placeholder; the first that does not
// parse fails the whole list.
Result<std::vector<PublicKey>> trustedKeys();

// One to four dot-separated numbers of 1 to 9 digits each
// (^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$): how bundle versions and min_kirv look.
bool validVersion(std::string_view v);

// Dotted versions compared number by number; a missing or non-numeric part
// counts as 0, so 1.2 equals 1.2.0. Negative when a is older than b.
int compareVersions(std::string_view a, std::string_view b);

// A program version's number: one leading "v" dropped, cut at the first "-"
// or "+". The flag says whether that is a dotted version number.
std::pair<std::string, bool> kirvNumber(std::string_view version);

// Whether a program of this version may use rules that need min. A version
// that is not a number (a development build, a commit id) may use any.
bool kirvAtLeast(std::string_view version, std::string_view min);

std::string rulesDir(const env::Env& e);
std::string activeFile(const env::Env& e);
std::string bundleFile(const env::Env& e, std::string_view version);

}  // namespace kirv::rulesupdate
