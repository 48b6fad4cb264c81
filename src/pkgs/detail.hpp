// Internals of the package search that its tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "pkgs/pkgs.hpp"

namespace kirv::pkgs::detail {

// A version manager whose old installs may go to quarantine.
struct Manager {
  std::string name;
  std::string versions;  // the folder of installs, "~/..."
  std::string lang;      // the language's name for people
  std::string hint;      // the project file through which a project picks a version
  std::string program;   // asked for the global version; empty for nvm
  std::string file;      // the global default file, "~/..."
};

// nvm, pyenv, rbenv.
extern const std::vector<Manager> managers;

// How long one query of a tool may take.
inline constexpr Duration queryTimeout = std::chrono::seconds(30);

// Runs program with args in dir through the run's host, with this process's
// environment plus HOME=dir and the tools' no-update and no-network
// switches; stdout trimmed. A start failure, a non-zero exit or the time
// limit is the error.
Result<std::string> output(const Context& ctx, const env::Env& e, const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args);
// The environment output gives its child.
std::vector<std::string> queryEnv(std::vector<std::string> base, const std::string& dir);

// What looking a program up gave: its path, or the note that the developer
// tools it stands for are missing, or neither (not installed).
struct Looked {
  std::string path;
  std::string note;
};
Looked lookUp(const env::Env& e, const std::string& program);

// The last line of a trimmed text, trimmed.
std::string lastLine(std::string_view text);

// The cache item of one tool row, or its note, or nothing.
void cacheItem(const Context& ctx, const env::Env& e, const Tool& t, Found& out);
// The unavailable simulators' item, or its note, or nothing.
void simulators(const Context& ctx, const env::Env& e, Found& out);
// Docker's prune, when docker is installed.
void dockerItem(const env::Env& e, Found& out);
// The installs of m that are not the user's default, or the note why none
// are offered; fails only when ctx ends.
Status oldVersions(const Context& ctx, const env::Env& e, const Manager& m, Found& out);

// The default version names of a manager, or why they cannot be known.
struct Defaults {
  std::vector<std::string> names;
  std::optional<std::string> reason;
};
Defaults defaultVersions(const Context& ctx, const env::Env& e, const Manager& m,
                         const std::vector<std::string>& installs);

// nvm's default alias with aliases followed: none without an alias file.
struct Alias {
  std::optional<std::string> value;
  std::optional<std::string> reason;
};
Alias nvmDefault(const env::Env& e);

// pyenv's or rbenv's global versions.
Result<std::vector<std::string>> globalVersions(const Context& ctx, const env::Env& e, const Manager& m);

// Whether the default version def picks the install named install.
bool matches(std::string_view install, std::string_view def);
// The install with the greatest version numbers; none when a name is not
// made of numbers.
std::optional<std::string> newestVersion(const std::vector<std::string>& installs);

}  // namespace kirv::pkgs::detail
