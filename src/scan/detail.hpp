// The steps of the rule scan: a rule's patterns expanded in the home folder,
// its excludes, and its minimum macOS version. Declared for the module's own
// files and its tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "env/env.hpp"
#include "rules/rules.hpp"
#include "scan/scan.hpp"

namespace kirv::scan {

// The matches of a rule's paths, excludes left out.
Result<std::vector<std::string>> matches(const env::Env& e, const rules::Rule& r);
Result<std::vector<std::string>> expand(const std::string& home, const std::string& pattern);
Result<bool> excluded(const std::string& home, const std::string& path, const std::vector<std::string>& excludes);
bool pointsInside(const std::string& home, const std::string& exclude, const std::string& path);
Result<bool> versionBefore(const std::string& running, const std::string& minimum);

}  // namespace kirv::scan
