/*
 * Keeps the cleanup commands in constant tables and flattens them into argument lists. Commands
 * builds a new list on each call, so callers may change the result without touching the tables.
 * The tables are filled during static initialization, so a global initializer in another source
 * file must not call Commands: it could run first.
 */
#include "pkgs/pkgs.hpp"

namespace kirv::pkgs {

// Fields are set by position, and clean and where share a type: swapping them still compiles, but
// Commands would then return the query that prints the folder. Each entry fills either where or
// folder, not both.
const std::vector<Tool> tools = {
    {"brew",
     {"cleanup", "--prune=all", "-s"},
     {"--cache"},
     "",
     rules::kModerate,
     "Homebrew's downloads, and old versions of the formulae and apps it installed. `brew cleanup` removes them; "
     "Homebrew downloads again whatever you reinstall."},
    {"npm",
     {"cache", "clean", "--force"},
     {},
     "~/.npm/_cacache",
     rules::kModerate,
     "npm's download cache. npm downloads packages again on the next install, so that install is slower."},
    {"pnpm",
     {"store", "prune"},
     {"store", "path"},
     "",
     rules::kModerate,
     "pnpm's package store. `pnpm store prune` removes only the packages that no project on this Mac uses any more."},
    {"yarn",
     {"cache", "clean"},
     {"cache", "dir"},
     "",
     rules::kModerate,
     "Yarn's download cache. Yarn downloads packages again on the next install, so that install is slower."},
    {"python3",
     {"-m", "pip", "cache", "purge"},
     {"-m", "pip", "cache", "dir"},
     "",
     rules::kModerate,
     "pip's download and wheel cache. pip downloads packages again the next time you install them."},
    {"uv",
     {"cache", "clean"},
     {"cache", "dir"},
     "",
     rules::kModerate,
     "uv's cache of Python packages and builds. uv downloads them again the next time you sync an environment."},
    {"go",
     {"clean", "-cache"},
     {"env", "GOCACHE"},
     "",
     rules::kModerate,
     "Go's build cache. The next build of each project is slower while it fills again."},
    {"go",
     {"clean", "-modcache"},
     {"env", "GOMODCACHE"},
     "",
     rules::kModerate,
     "Downloaded Go modules. They download again at the next build, so builds without a network fail until then."},
    {"pod",
     {"cache", "clean", "--all"},
     {},
     "~/Library/Caches/CocoaPods",
     rules::kModerate,
     "CocoaPods' downloaded pod sources. They download again the next time you run `pod install`."},
};

// Already a whole command line, program included, so Commands appends it unchanged.
const std::vector<std::string> simctlDelete = {"xcrun", "simctl", "delete", "unavailable"};

const std::vector<std::string> dockerPrune = {"docker", "system", "prune", "--force"};

std::vector<std::vector<std::string>> Commands() {
  std::vector<std::vector<std::string>> out;
  // Nine tools plus the two fixed commands make 11 lines, so out never reallocates.
  out.reserve(tools.size() + 2);
  for (const Tool& t : tools) {
    // The program comes first and each argument stays a separate element: brew gives {"brew",
    // "cleanup", "--prune=all", "-s"}.
    std::vector<std::string> line{t.program};
    line.insert(line.end(), t.clean.begin(), t.clean.end());
    out.push_back(std::move(line));
  }
  out.push_back(simctlDelete);
  out.push_back(dockerPrune);
  return out;
}

}  // namespace kirv::pkgs
