// The engine: the one door through which candidates become a plan, and the
// one step that applies a plan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/shape.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "inuse/inuse.hpp"
#include "plan/plan.hpp"
#include "protect/protect.hpp"
#include "rules/rules.hpp"

namespace kirv::engine {

// Gates the candidates (the state folder, the protection list and whitelist,
// files open in running programs, the rules' own conditions), turns refused
// ones into skips, turns a candidate covered by an accepted item into a
// "duplicate" skip, numbers the rest "0001"... in path order and selects the
// safe and moderate ones. The candidates are not changed. Without candidates
// nothing is open to check, so lsof and ps are not run.
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates);
// The same with the candidates taken over, for a caller that has no more use
// for them: they become the plan's items without a copy.
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        std::vector<plan::Item>&& candidates);
// The same with the open-files snapshot already under way, for a caller that
// lets lsof run while it searches; it is not waited for without candidates.
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, inuse::Pending& open);
// Both with the protection list the run already loaded (protect::Load of
// e), so that a run reads its whitelist and settings once.
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, const protect::Checker& checker);
Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, inuse::Pending& open,
                        const protect::Checker& checker);

// --- applying a plan ------------------------------------------------------------

// How one apply runs. Start from DefaultOptions.
struct Options {
  bool Permanent = false;     // delete the run's quarantine at the end
  bool RunCommands = false;   // run official commands; otherwise they are only suggested
  bool SkipExpire = false;    // do not expire old quarantine runs first
  Duration MaxAge{};          // runs older than this are expired; above 0
  int64_t MaxBytes = 0;       // the quarantine is expired down to this; above 0
  std::function<Time()> Now;  // the run's clock: journal times, expiry, conditions
  // After each move candidate is handled (skipped and failed ones too).
  std::function<void(int done, int total, const plan::Item&)> Progress;
  // Just before each official command starts.
  std::function<void(const plan::Item&)> Command;
  // The protection list the run already loaded (protect::Load of the run's
  // Env); none: the apply loads it.
  std::shared_ptr<const protect::Checker> Protect;
  // The official commands the features may run, besides the cleanup rules'
  // own; an item's command that none of them accepts is refused.
  std::vector<CommandShape> Shapes;
};

// 7 days, 20 GB, the system clock, no callbacks.
Options DefaultOptions();

// An item that could not be handled, and the error that stopped it (its
// kind tells, for one, an item stranded in quarantine). Item points into
// the plan, as in ApplyResult.
struct Failure {
  const plan::Item* Item = nullptr;
  kirv::Error Err;
};

// One official command that ran. Item points into the plan, as in
// ApplyResult.
struct CommandResult {
  const plan::Item* Item = nullptr;
  int ExitCode = 0;                // -1 when the process did not exit by itself
  std::string Output;              // the tail of its standard output and error together
  std::optional<kirv::Error> Err;  // why it was stopped or could not start; none when it exited by itself
  kirv::Duration Duration{};       // wall-clock time of the run

  bool Failed() const { return Err || ExitCode != 0; }
};

// What one apply did. Its items are not copies: they point at the items of
// the plan given to Apply, because a plan can hold many thousands of them.
// Whoever reads a result keeps that plan alive, and its Items unchanged (no
// item added or removed, the plan not copied over), until the result is gone.
// Moving the plan is fine: its items stay where they are.
struct ApplyResult {
  std::string RunID;  // empty when no run was started
  std::vector<const plan::Item*> Moved;
  std::vector<plan::Skip> Skipped;
  std::vector<engine::Failure> Failed;
  std::vector<const plan::Item*> Suggested;  // commands not run because commands were not allowed
  std::vector<const plan::Item*> Cloned;     // moved duplicates whose place now holds a clone
  std::vector<CommandResult> Commands;
  int64_t Bytes = 0;  // planned bytes of the moved items
  int64_t Freed = 0;  // deleted for good by the expiry and a permanent run's emptying
};

// What an apply did, and the error that stopped it part-way, if one did:
// the caller must show both.
struct [[nodiscard]] Applied {
  ApplyResult Result;
  std::optional<kirv::Error> Err;
};

// The only way from a plan to a change on disk. Checks the plan, expires old
// quarantine runs, and under the state-folder lock moves each selected item
// into the run's quarantine after checking it again, runs the allowed
// official commands, and empties the run's quarantine in a permanent run.
// Cancelling ctx stops the run after the item being handled. A failure
// before the run journal started is the error alone: nothing moved. The
// result points into p (see ApplyResult): p must outlive it, so a plan that
// ends with the call is refused when the program is compiled.
kirv::Result<Applied> Apply(const Context& ctx, const env::Env& e, const plan::Plan& p, const Options& o);
kirv::Result<Applied> Apply(const Context& ctx, const env::Env& e, const plan::Plan&& p, const Options& o) = delete;

// Whether the allow-list lets the item's official command run: the engine
// rebuilds the same line from the item's source and the program is neither
// refused nor another than the run's search path gives. A program that is not
// installed is not refused (the run skips it as gone). cleaners are the
// active cleanup rules, shapes the features' commands (Options::Shapes).
bool WouldRun(const env::Env& e, const plan::Item& it, const std::vector<rules::Rule>& cleaners,
              const std::vector<CommandShape>& shapes);

// JSON forms. ApplyResult: run_id, moved, skipped, failed, suggested,
// cloned (left out when empty), commands (left out when empty), bytes,
// freed. Failure: item, error. CommandResult: item, exit_code, output, error
// (left out when empty), duration_ns.
json::Value ToJSON(const ApplyResult& r);
// The same as ToJSON, into a stream (one item at a time) or a tree.
void Write(json::Stream& s, const ApplyResult& r);
void Write(json::Tree& t, const ApplyResult& r);
json::Value ToJSON(const Failure& f);
json::Value ToJSON(const CommandResult& c);

}  // namespace kirv::engine
