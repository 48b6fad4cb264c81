// What the user is working with: the files their processes hold open and the
// programs that run, so that nothing busy is moved.
//
// Snapshot takes one picture with lsof and ps. An Open never changes after it
// is made, so several readers may share one; whoever wants fresher facts takes
// a new snapshot. Every question an Open answers turns a problem into a busy
// answer with a reason, never into an error: what cannot be checked is not
// moved.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "rules/rules.hpp"

namespace kirv::inuse {

// One file a process holds open.
struct OpenFile {
  std::string path;     // absolute and cleaned, as lsof names it
  int pid = 0;          // the process holding it
  std::string command;  // lsof's command name; empty when none came first

  bool operator==(const OpenFile&) const = default;
};

// One running process.
struct Process {
  int pid = 0;
  std::string comm;  // as ps prints it: a full executable path or a bare name

  bool operator==(const Process&) const = default;
};

// The answer to "may this be moved?": busy with a reason, or free.
struct Verdict {
  bool busy = false;
  std::string reason;  // empty when not busy
};

class Open {
 public:
  Open() = default;
  // Files in any order (they are sorted here, by the name key of their
  // paths in byte order, ties kept in the given order); processes in the
  // order ps printed them.
  Open(std::vector<OpenFile> files, std::vector<Process> procs);

  // Whether path, or anything inside it, is open, comparing names by their
  // keys (text::NameKey) as the Mac's volumes do. The folders leading to the
  // path are resolved through their symbolic links, but the last element is
  // taken as it is: an item that is itself a link is the link, which is
  // what would be moved, not whatever it points at. A path whose folder
  // cannot be resolved is checked as written.
  Verdict Check(std::string_view path) const;
  // As Check, for a path whose folders the caller has resolved already.
  Verdict CheckResolved(std::string_view resolved) const;

  // The first of a rule's protect_if conditions that holds for path, in
  // order; not busy when none holds.
  Verdict CheckConditions(std::string_view path, const std::vector<rules::Condition>& conds, Time now) const;

  // Whether a running process is the program name: the last element of its
  // command is the name, or it runs from inside "<name>.app/". Case is
  // ignored.
  bool processRunning(std::string_view name) const;

  const std::vector<OpenFile>& files() const { return files_; }
  const std::vector<Process>& procs() const { return procs_; }

  // Index of the first open file whose path's key is not below the key of
  // p in byte order (files().size() when there is none).
  size_t firstAtLeast(std::string_view p) const;

 private:
  size_t firstAtLeastKey(std::string_view key) const;

  std::vector<OpenFile> files_;    // sorted by the keys of their paths, byte order
  std::vector<std::string> keys_;  // those keys, in the same order
  std::vector<Process> procs_;
};

// The time both programs of one snapshot share.
inline constexpr std::chrono::seconds SnapshotTimeout{30};

// One snapshot of the user's open files and of every running process.
// Fails with "lsof: <cause>" or "ps: <cause>". lsof exiting with status 1
// after writing something is accepted: it says so when some of the files it
// was asked about could not be listed, and the rest is still good. Both
// programs run through the host's Run.
Result<Open> Snapshot(const Context& ctx, const env::Host& host);

// A Snapshot taken while its caller goes on with other work: lsof and ps
// each run on a thread of their own; Wait, called once, gives what Snapshot
// would have. The host must outlive it. One dropped before Wait stops its
// programs and waits for them, so none outlives it. Without a thread to
// spare, Wait runs what did not start.
class Pending {
 public:
  Pending(const Context& ctx, const env::Host& host);
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  Result<Open> Wait();

 private:
  Context ctx_;      // cancelled when dropped before Wait
  Context limited_;  // the snapshot's time limit
  Context ps_ctx_;   // also cancelled when lsof fails: its listing is not wanted then
  const env::Host& host_;
  std::optional<Result<std::string>> lsof_, ps_;
  std::thread lsof_thread_, ps_thread_;
};

// Whether path or anything below it was modified after t. Symbolic links are
// not followed; a folder counts before its contents and the walk stops at the
// first change. Entries that vanish meanwhile are ignored, and a path that
// does not exist gives false. Any other failure (a folder that cannot be
// read) is returned.
Result<bool> ChangedSince(const std::string& path, Time t);

}  // namespace kirv::inuse
