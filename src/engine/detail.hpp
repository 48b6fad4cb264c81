// The apply step's inner parts: the checks each item passes again just
// before it moves or runs, and the allow-list and runner of official
// commands. Declared here for the engine's own files and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "env/env.hpp"
#include "fsop/fsop.hpp"
#include "inuse/inuse.hpp"
#include "plan/plan.hpp"
#include "protect/protect.hpp"
#include "rules/rules.hpp"
#include "runlog/runlog.hpp"

namespace kirv::engine {

// --- the gates, shared by planning and applying ------------------------------------

// Whether one item must not be touched, and the skip that says why.
struct GatedItem {
  bool blocked = false;
  plan::Skip skip;
};
// The item's folder as the apply step found it on the disk: the protection
// list's verdicts for its entries, and its path with every link resolved.
// Gated with it, an item's path is matched as written and as it resolves,
// as without it, but the folder's links are not resolved again.
struct FoundFolder {
  const protect::FolderCheck* protect = nullptr;
  std::string real;
};
GatedItem gate(const std::string& stateDir, const protect::Checker& checker, const inuse::Open& open,
               const plan::Item& it, Time now, const FoundFolder* folder = nullptr);

// The folders of the items of one pass, planning's or a run's, as found on
// the disk (fsop::Folders: each resolved and opened without following a
// link for its first item, found again as it was for every later one), and
// the protection list's verdicts for the entries of each.
class FoundFolders {
 public:
  // The folder of the item at p, found as it was, with its verdicts; nullopt
  // when it is not found so (then the item is judged by its path as
  // written, and a move of it is refused after). What it gives stays valid
  // until the next call.
  std::optional<FoundFolder> Find(const env::Env& e, const protect::Checker& checker, const std::string& p);

  // The folders found, which the moves of a run's items go through.
  fsop::Folders& Folders() { return folders_; }

 private:
  struct Verdicts {
    std::string real;
    protect::FolderCheck protect;
  };
  fsop::Folders folders_;
  // By the folder as the items' paths write it. Items come in path order,
  // so only the folders above the last item are kept.
  std::map<std::string, Verdicts, std::less<>> verdictsIn_;
};

// The path is the state folder, lies inside it, or contains it (case ignored).
bool overlapsState(const std::string& stateDir, const std::string& path);

// The accepted item that already covers path (the same path or a folder
// above it), from a map of accepted paths to item ids.
struct CoveringItem {
  std::string path;
  std::string id;
};
std::optional<CoveringItem> coveredBy(const std::map<std::string, std::string>& kept, const std::string& path);

plan::Skip skipOf(const plan::Item& it, plan::SkipReason reason, std::string detail);

// --- re-checking items while applying -------------------------------------------

// How old the open-files snapshot may grow during a run before the next
// item takes a new one: 3 s.
extern Duration snapshotMaxAge;

// The gates as they stand now. The snapshot is replaced, never changed, so
// a gate never sees half of an old and half of a new one.
struct Gatekeepers {
  std::string stateDir;
  protect::Checker protect;
  inuse::Open open;
  const env::Host* host = nullptr;  // the run's: the snapshot's clock and programs
  Time taken{};                     // when the snapshot was started
  const env::Env* env = nullptr;    // the run's
  // The folders on the items' way, shared with the moves.
  FoundFolders folders;

  // The gates of the planning step for one item at time t, with a fresh
  // snapshot when the current one is snapshotMaxAge old. Only a failure to
  // take that snapshot is an error.
  kirv::Result<GatedItem> check(const Context& ctx, const plan::Item& it, Time t);
};

// Which items a run moved, for the items that must follow another. Both
// point into the plan, which outlives them.
struct Requirements {
  std::map<std::string_view, std::string_view> paths;  // every plan item's id -> path
  std::set<std::string_view> moved;                    // ids moved by this run

  // The "requires" skip of an item whose required item was not moved; verb
  // is "moved" or "run".
  std::optional<plan::Skip> skip(const plan::Item& it, std::string_view verb) const;
};

// Appends a skip to the result and journals it.
Status recordSkip(runlog::Run& run, const Options& o, ApplyResult& res, plan::Skip s, const plan::Item& it);

// --- official commands -------------------------------------------------------------

// Programs a command may never be, whatever a plan says (last path element,
// case ignored).
extern std::vector<std::string> refusedPrograms;

// A command line the engine itself would run for an item.
struct AllowedCall {
  std::vector<std::string> line;
};

// How long one command may run (10 minutes), and how long to wait after
// the terminate signal, or for output after the program exited (5 s).
extern Duration commandTimeout;
extern Duration commandWaitDelay;

// The allow-list: the command line rebuilt from the item's source, given
// the shapes the features registered and the active cleanup rules.
std::optional<AllowedCall> knownCommand(const plan::Item& it, const std::vector<rules::Rule>& cleaners,
                                        const std::vector<CommandShape>& shapes);

// The first known line with as many elements as cmd, the same last path
// element of the program and exactly the same arguments.
std::optional<std::vector<std::string>> sameArgs(const std::vector<std::string>& cmd,
                                                 const std::vector<std::vector<std::string>>& known);

// Whether the program's last path element, lower-cased, is refused.
bool isRefused(std::string_view program);

// Whether an item's command may run. program: the absolute path to start,
// empty when the program is not installed; refusal: why it may not run,
// empty when it may.
struct CommandCheck {
  std::string program;
  std::string refusal;
};
CommandCheck checkCommand(const env::Env& e, const plan::Item& it, const std::vector<rules::Rule>& cleaners,
                          const std::vector<CommandShape>& shapes);

// Runs program with the item's arguments in the home folder, in a process
// group of its own, under commandTimeout.
CommandResult runOne(const Context& ctx, const env::Env& e, const std::string& program, const plan::Item& it);

// Runs the command items in order, filling res; an error ends the run.
Status runCommands(const Context& ctx, const env::Env& e, runlog::Run& run, Gatekeepers& gates, Requirements& req,
                   const std::vector<const plan::Item*>& items, const std::vector<rules::Rule>& cleaners,
                   const Options& o, ApplyResult& res);

// The output collector of one command: keeps the end, says when it cut.
class Tail {
 public:
  static constexpr size_t maxOutput = 8192;
  void write(std::string_view b);
  // Says that output before what was written has been dropped already.
  void markCut() { cut_ = true; }
  std::string string() const;

 private:
  std::string buf_;
  bool cut_ = false;
};

// A duration as Go prints it: "10m0s", "1.5s", "250ms".
std::string goDuration(Duration d);

}  // namespace kirv::engine
