// Child processes: outside programs started with an explicit argument list,
// never through a shell.
//
// Each child runs in a process group of its own, so that stopping it also
// stops whatever it started. Its output is captured up to a cap and its input
// is fed from memory or is the null device; it inherits no descriptor of ours
// besides 0, 1 and 2.
//
// Errors read as Go's os/exec words them. A child that ran but failed (a
// non-zero exit status, a signal, a context that ended) gives an error that
// carries the child's Output as its payload, so a caller that propagates the
// error loses nothing and a caller that wants the output anyway asks for it:
//
//   auto r = proc::Run(ctx, cmd);
//   if (!r) {
//     if (const proc::Output* out = proc::OutputOf(r.error())) ... out->StdoutBytes ...
//   }
//
// No payload means the program never started (not found, not executable, a
// working folder that does not exist, or a context already done).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace kirv::proc {

// The end of a PATH search that found nothing (Go's exec.ErrNotFound).
extern const Kind ErrNotFound;  // "executable file not found in $PATH"

inline constexpr size_t DefaultOutputCap = size_t{1} << 20;  // 1 MiB

struct Cmd {
  // A name searched on PATH (LookPath), or a path holding a "/" used as it is
  // (a relative one counts from Dir).
  std::string Program;
  // The arguments after the program; the child's argv[0] is Program.
  std::vector<std::string> Args;
  // The child's whole environment as "K=V" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> Env;
  // The child's working folder; empty inherits ours.
  std::string Dir;
  // Bytes written to the child's standard input, which is then closed;
  // nullopt gives it the null device.
  std::optional<std::string> Input;
  // Bytes kept of standard output and of standard error, each. The rest is
  // still read (so the child never blocks on a full pipe) and dropped.
  size_t OutputCap = DefaultOutputCap;
  // Which bytes of a longer stream are kept: its first OutputCap (the
  // start of a listing) or its last (where a failing tool says why).
  enum class Kept { kHead, kTail };
  Kept Keep = Kept::kHead;
  // Standard error goes into the pipe of standard output, so the two stay
  // in the order they were written; StdoutBytes then holds both and
  // StderrBytes stays empty.
  bool MergeOutput = false;
  // How the child's group is stopped when ctx ends first: zero sends it
  // SIGKILL at once; more sends SIGTERM first, waits that long for the
  // child to end (and for its output), and then sends SIGKILL.
  Duration StopGrace{};
  // How long output is still read after the child has exited: a helper it
  // left running may hold the pipes open. Once the child has exited, ctx no
  // longer stops anything and the rest is given up after this delay.
  // nullopt reads to the end of the output (or until ctx ends).
  std::optional<Duration> WaitDelay;
};

struct Output {
  std::string StdoutBytes;
  std::string StderrBytes;
  // Set when the child wrote more than the cap to that stream.
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  // The exit status, or -1 when a signal ended the child or Run stopped it
  // because ctx ended.
  int ExitCode = -1;
  // The signal that ended the child; 0 when it exited.
  int Signal = 0;
  // From the start of the child to the end of the wait for it.
  Duration Wall{};
};

// Runs cmd to its end and returns what it wrote.
//
// Fails with:
// - LookPath's error when Program is a name not found on PATH;
// - "chdir DIR: <errno text>" when Dir cannot be reached;
// - "fork/exec PATH: <errno text>" when the program (PATH is what LookPath
//   found, or Program itself) cannot be started: a path that does not
//   exist, a file that is not executable;
// - "exit status N" for a non-zero exit, "signal: NAME" (Go's signal names,
//   "killed", "terminated", ...) for a child ended by a signal; both carry
//   the Output (OutputOf);
// - when ctx ends first: the whole process group is stopped as StopGrace
//   says (by default killed with SIGKILL, and the call returns at once with
//   the output read so far), and the error (the child's end, "signal:
//   killed") also matches ctx's ErrCanceled or ErrDeadlineExceeded. A
//   context already done starts nothing and returns its error;
// - "wait: no child processes" (carrying the Output) when the exit status was
//   lost because this program lets the system reap its children.
Result<Output> Run(const Context& ctx, const Cmd& cmd);

// The Output a failed Run carries; nullptr when the program never ran.
const Output* OutputOf(const Error& e);

// Go's name of a signal: "killed", "terminated", "segmentation fault", ...
std::string SignalName(int sig);

// Go's exec.LookPath, except that empty and relative PATH entries are
// skipped: a program is only ever found in an absolute folder, never in one
// that depends on the current folder. A name with a "/" is checked as it is.
// The file must be a regular file that we may execute.
// Errors: exec: "NAME": executable file not found in $PATH (matches
// ErrNotFound), or exec: "NAME": <why the file cannot run>, for example
// exec: "/x/y": stat /x/y: no such file or directory.
Result<std::string> LookPath(std::string_view name);

// The current process environment as "K=V" entries, in its order.
std::vector<std::string> ProcessEnv();

// env with the variable key set to value: the first entry for key is
// replaced and later duplicates are dropped; a missing one is appended.
std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view key, std::string_view value);

// env without the entries whose key the predicate accepts.
std::vector<std::string> WithoutEnv(std::vector<std::string> env,
                                    const std::function<bool(std::string_view key)>& drop);

}  // namespace kirv::proc
