// The allow-list of official commands.
//
// A plan file is plain JSON that anyone could have edited, so an item's
// command is never trusted as it stands: the engine rebuilds the line it
// would have proposed itself from the item's source and runs a command only
// when the item's line is exactly that, program included.
#include <limits.h>
#include <stdlib.h>

#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/apps.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"
#include "optimize/optimize.hpp"
#include "pkgs/pkgs.hpp"
#include "platform/devtools.hpp"
#include "platform/fsops.hpp"
#include "purge/purge.hpp"

namespace kirv::engine {

std::vector<std::string> refusedPrograms =
    text::Fields("sudo su doas rm rmdir unlink srm mv osascript sh bash zsh dash ksh csh tcsh fish env xargs");

namespace {

constexpr std::string_view unknownCommand = "not a command Kirv knows";

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An argument the engine itself puts into a command line from the plan: it
// must reach the program as exactly the text that was checked (a NUL would
// cut it short), and must not read as an option.
bool plainArg(std::string_view s) { return !s.empty() && !holdsNul(s) && !s.starts_with('-'); }

// Every known command's program is found on the run's search path. A
// developer-tool stub (/usr/bin/git on a Mac without the command line tools)
// counts as not installed: running it would open an install dialog.
platform::LookFunc lookUp(const env::Host& h) { return platform::WithoutToolStubs(h.LookPath, h.Run, h.ToolStubs); }

}  // namespace

bool isRefused(std::string_view program) {
  std::string base = text::ToLower(path::Base(program));
  for (const std::string& r : refusedPrograms)
    if (base == r) return true;
  return false;
}

std::optional<std::vector<std::string>> sameArgs(const std::vector<std::string>& cmd,
                                                 const std::vector<std::vector<std::string>>& known) {
  if (cmd.empty()) return std::nullopt;
  for (const auto& line : known) {
    if (line.size() != cmd.size()) continue;
    if (path::Base(line[0]) != path::Base(cmd[0])) continue;
    if (std::equal(line.begin() + 1, line.end(), cmd.begin() + 1)) return line;
  }
  return std::nullopt;
}

std::optional<AllowedCall> knownCommand(const plan::Item& it, const std::vector<rules::Rule>& cleaners) {
  const std::vector<std::string>& cmd = it.Command;
  if (it.Source == "optimize") {
    auto line = sameArgs(cmd, optimize::Commands());
    if (!line) return std::nullopt;
    return AllowedCall{*line};
  }
  if (it.Source == "packages") {
    auto line = sameArgs(cmd, pkgs::Commands());
    if (!line) return std::nullopt;
    return AllowedCall{*line};
  }
  if (it.Source == "uninstall") {
    // The bundle id is the one word a plan supplies here.
    if (cmd.size() != 4 || !apps::ValidBundleID(cmd[3]) || !plainArg(cmd[3])) return std::nullopt;
    return AllowedCall{{"tccutil", "reset", "All", cmd[3]}};
  }
  if (it.Source == purge::WorktreeSource) {
    auto line = purge::WorktreeRemoval(cmd, it.Path);
    if (!line) return std::nullopt;
    return AllowedCall{std::move(*line)};
  }
  for (const rules::Rule& r : cleaners) {
    if (r.ID != it.Source || r.Action != rules::kOfficialCommand) continue;
    if (r.Command.empty()) return std::nullopt;
    return AllowedCall{r.Command};
  }
  return std::nullopt;
}

CommandCheck checkCommand(const env::Env& e, const plan::Item& it, const std::vector<rules::Rule>& cleaners) {
  const std::vector<std::string>& cmd = it.Command;
  if (cmd.empty() || cmd[0].empty()) return {"", "the item has no command"};
  const std::string& prog = cmd[0];
  if (isRefused(prog)) return {"", fmt::format("Kirv never runs {}", path::Base(prog))};
  if (prog.find('/') != std::string::npos && !prog.starts_with('/'))
    return {"", fmt::format("the program {} is a relative path", prog)};

  std::optional<AllowedCall> known = knownCommand(it, cleaners);
  bool matches = known && known->line.size() == cmd.size() && !known->line.empty() &&
                 path::Base(known->line[0]) == path::Base(prog) &&
                 std::equal(known->line.begin() + 1, known->line.end(), cmd.begin() + 1);
  if (!matches) return {"", fmt::format("{} for {}: {}", unknownCommand, text::Quote(it.Source), fmt::join(cmd, " "))};

  const std::string& knownProg = known->line[0];
  auto found = lookUp(e.Sys())(knownProg);
  // Not installed is not a refusal: the item is skipped as gone.
  if (!found || !path::IsAbs(*found)) return {"", ""};

  if (prog != knownProg && prog != *found)
    return {"", fmt::format("{}: the plan runs {}, but {} is {} now", unknownCommand, prog, knownProg, *found)};

  // A tool on the search path may be a link to a shell or to rm.
  auto real = platform::RealPath(*found);
  if (real && isRefused(*real)) return {"", fmt::format("{} is {}, which Kirv never runs", prog, *real)};
  return {*found, ""};
}

bool WouldRun(const env::Env& e, const plan::Item& it, const std::vector<rules::Rule>& cleaners) {
  return checkCommand(e, it, cleaners).refusal.empty();
}

}  // namespace kirv::engine
