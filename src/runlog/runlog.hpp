// The run journal: one per applying run, the only record of what a run did.
//
// History, undo, emptying, expiry and the size held in quarantine are all
// rebuilt from the journals, so every step that changes the user's files is
// written and forced to disk before and after it happens: a line always
// precedes the change it announces and follows the change it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/named.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "platform/fsops.hpp"
#include "safefile/safefile.hpp"

namespace kirv::runlog {

// The type of a journal line. A line of another type is read as it is and
// counts for nothing.
struct EventTypeNames {
  enum Value : uint8_t {
    kStart,
    kEnd,
    kMoveBegin,
    kMoveDone,
    kMoveFailed,
    kCloneBegin,
    kCloneDone,
    kCloneFailed,
    kRestoreBegin,
    kRestoreDone,
    kUncloneBegin,
    kUncloneDone,
    kUncloneFailed,
    kEmpty,
    kSkip,
    kCommandBegin,
    kCommand,
  };
  static constexpr std::array<std::string_view, 17> Words = {
      "start",          "end",          "move_begin",    "move_done",     "move_failed",   "clone_begin",
      "clone_done",     "clone_failed", "restore_begin", "restore_done",  "unclone_begin", "unclone_done",
      "unclone_failed", "empty",        "skip",          "command_begin", "command"};
};
using EventType = Named<EventTypeNames>;
using enum EventTypeNames::Value;

// One journal line.
struct Event {
  kirv::Time Time{};  // qualified: the member shares the type's name
  EventType Type;
  std::string Item;
  std::string From;
  std::string To;
  int64_t Bytes = 0;
  std::string Reason;
  std::vector<std::string> Command;
  std::optional<int> ExitCode;
  std::optional<plan::Identity> Identity;
};

// One run as the history shows it. Items and Bytes count what moved in the
// run, also what was later put back or emptied, and a move that was
// announced and then cut off (no move_done, no move_failed), since its item
// may sit in quarantine; such a move also keeps the run from being "undone"
// until it is restored.
struct Summary {
  std::string ID;
  std::string Kind;
  std::string Status;  // "done", "undone", "emptied", "interrupted" or "broken"
  Time Started{};
  int64_t Items = 0;
  int64_t Bytes = 0;
  // Why a "broken" run could not be read (its plan copy or its journal);
  // empty for every other run.
  std::string Problem;
};

// An open journal, used by one apply, restore or emptying. Steps logged from
// several threads land as whole lines, one after the other.
class Run {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Dir() const { return dir_; }
  // The clock of the host the run was started or opened with, which stamps
  // the lines of its steps: a fake clock given to one run never stamps
  // another's.
  Time Now() const { return host_ ? host_->Now() : env::SystemHost().Now(); }

  // Appends one line and forces it to disk. After a failed write or sync
  // the run is broken and every later Log returns that same error.
  Status Log(const Event& e);
  // Appends the lines in one write and forces them to disk, with whatever
  // Append wrote before, in one sync before it returns: as with Log, each
  // line is there before anything it announces happens. A barrier sync
  // (for the lines inside a batch whose last sync is full) only puts them
  // on the disk ahead of every later write. Broken as Log.
  Status LogAll(std::span<const Event> events, platform::SyncKind kind = platform::SyncKind::kFull);
  // Appends one line without forcing it to disk, for a line that announces
  // no change (a skip): the next Log, LogAll or Close puts it there.
  Status Append(const Event& e);
  // Writes the end line when end is true, then closes the journal.
  Status Close(Time now, bool end);
  // The failure that broke the journal, if a write or sync failed: nothing
  // that changes the user's files may happen after it.
  std::optional<Error> Broken();

  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  friend Result<std::unique_ptr<Run>> Start(const env::Env&, const plan::Plan&, Time);
  friend Result<std::unique_ptr<Run>> Open(const env::Env&, const std::string&);
  Run(std::string id, std::string kind, std::string dir, safefile::File f, std::shared_ptr<const env::Host> host);
  // Writes bytes, then syncs as kind says (nothing when absent).
  Status write(std::string_view bytes, std::optional<platform::SyncKind> kind = platform::SyncKind::kFull);

  std::string id_, kind_, dir_;
  std::shared_ptr<const env::Host> host_;  // none is the real machine
  std::mutex mu_;
  std::optional<safefile::File> f_;  // empty once closed
  std::optional<Error> broken_;
  bool unsynced_ = false;  // lines appended since the last sync
};

// Starts a run: its folder, plan copy and journal, and the start line.
Result<std::unique_ptr<Run>> Start(const env::Env& e, const plan::Plan& p, Time now);
// Reopens an existing run's journal for appending (repairing a torn end).
// The plan copy must exist; one that cannot be read leaves the kind empty,
// so that a damaged copy never keeps a run from being undone or emptied.
Result<std::unique_ptr<Run>> Open(const env::Env& e, const std::string& id);
// The run's events in file order. A line that cannot be read fails the
// whole journal: "run ID: journal line N: cause".
Result<std::vector<Event>> Events(const env::Env& e, const std::string& id);

// What can be read of a journal damaged in the middle: the events of every
// line that reads, in file order, and one error for each line that does not
// (as Events words it). A whole journal has no errors. Only a journal that
// cannot be opened or read at all fails.
struct Salvaged {
  std::vector<Event> Events;
  std::vector<Error> Unread;
};
Result<Salvaged> Salvage(const env::Env& e, const std::string& id);

// The run's copy of its plan, read as strictly as any plan file.
Result<plan::Plan> PlanCopy(const env::Env& e, const std::string& id);

// Whether the folder of run id is there (false only when it is known to be
// missing, or id is not a run id).
bool Exists(const env::Env& e, std::string_view id);

// Removes the folder of a run that never got going (the disk filled up, or
// the program was stopped, while its plan copy was written): the plan copy
// is there but cannot be read, and the folder holds nothing but it and a
// whole journal that records no step besides the start and the end. Any
// other run is left as it is. Returns whether the folder was removed.
// The caller holds the state-folder lock and has made sure that the run's
// quarantine folder holds nothing.
Result<bool> Discard(const env::Env& e, const std::string& id);
// Every run, newest first (later start first, equal starts larger id
// first). A run whose plan copy or journal cannot be read does not stop the
// listing: it comes back with the status "broken", the kind when the plan
// copy could be read, no items, and the reason in Problem. Only a failure
// to read the runs folder itself is an error.
Result<std::vector<Summary>> List(const env::Env& e);

// Whether id has the form of a run id (20260101-101010-abcd).
bool validID(std::string_view id);

// JSON forms. An event leaves out its empty fields (exit_code and identity
// only when absent) and is one compact journal line once encoded; a summary
// leaves out "problem" when it is empty. Decode reads one journal line and
// ignores keys it does not know, so older programs read newer journals.
json::Value ToJSON(const Event& e);
json::Value ToJSON(const Summary& s);
Status Decode(const json::Value& v, const std::string& path, Event* out);

}  // namespace kirv::runlog
