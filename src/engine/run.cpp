// Running one official command.
//
// The command runs directly (never through a shell) in a process group of
// its own, so that stopping it also stops whatever it started. Its two
// output streams share one pipe, read into a tail that keeps only the end.
// It is stopped politely first (the terminate signal to the group) and for
// good 5 seconds later; a helper it left behind that keeps the pipe open
// does not keep us waiting longer than those 5 seconds either.
#include <chrono>
#include <utility>

#include "base/process.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"

namespace kirv::engine {

Duration commandTimeout = std::chrono::minutes(10);
Duration commandWaitDelay = std::chrono::seconds(5);

// --- the output tail ------------------------------------------------------------

void Tail::write(std::string_view b) {
  buf_.append(b);
  // Trimming only once the buffer holds twice what is kept keeps the
  // copying rare for a chatty command.
  if (buf_.size() > 2 * maxOutput) {
    buf_ = buf_.substr(buf_.size() - maxOutput);
    cut_ = true;
  }
}

std::string Tail::string() const {
  std::string_view b = buf_;
  bool cut = cut_;
  if (b.size() > maxOutput) {
    b = b.substr(b.size() - maxOutput);
    cut = true;
  }
  // A character cut in half at the start, or any other invalid bytes, are
  // dropped rather than shown as garbage.
  std::string out;
  out.reserve(b.size() + 24);
  if (cut) out = "[earlier output cut]\n";
  while (!b.empty()) {
    size_t w = 0;
    char32_t r = text::DecodeRune(b, &w);
    if (!(r == U'\uFFFD' && w == 1)) out.append(b.substr(0, w));
    b.remove_prefix(w);
  }
  return out;
}

// --- durations ------------------------------------------------------------------

namespace {

// The digits of the last prec places of u, trailing zeros dropped, with a
// leading "." when any digit is left; u loses those places.
std::string fracPart(uint64_t& u, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(u % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    u /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string goDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f = fracPart(u, prec);
    out = std::to_string(u) + f + unit;
  } else {
    std::string f = fracPart(u, 9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// --- the child ------------------------------------------------------------------

CommandResult runOne(const Context& ctx, const env::Env& e, const std::string& program, const plan::Item& it) {
  CommandResult res;
  res.Item = &it;
  res.ExitCode = -1;
  proc::Cmd cmd;
  cmd.Program = program;
  if (it.Command.size() > 1) cmd.Args.assign(it.Command.begin() + 1, it.Command.end());
  cmd.Env = env::commandEnv(e);
  cmd.Dir = e.Home;
  cmd.MergeOutput = true;
  cmd.OutputCap = Tail::maxOutput;
  cmd.Keep = proc::Cmd::Kept::kTail;
  cmd.StopGrace = commandWaitDelay;
  cmd.WaitDelay = commandWaitDelay;

  Tail out;
  auto start = Context::Clock::now();
  bool stopped = ctx.Done();
  std::optional<Error> stop;  // what ended a command that was stopped
  if (!stopped) {
    Result<proc::Output> r = e.Sys().Run(ctx.WithTimeout(commandTimeout), cmd);
    const proc::Output* o = r ? &*r : proc::OutputOf(r.error());
    stopped = !r && (r.error().Is(ErrCanceled) || r.error().Is(ErrDeadlineExceeded));
    if (stopped) stop = r.error();
    if (o) {
      out.write(o->StdoutBytes);
      if (o->StdoutTruncated) out.markCut();
      res.ExitCode = o->ExitCode;
    }
    // A status other than 0 is told by the exit code alone; a command that
    // never started, was killed by a signal or whose status was lost says why.
    if (!stopped && res.ExitCode == -1)
      res.Err = o && o->Signal ? Error::New("signal: " + proc::SignalName(o->Signal)) : r.error();
  }
  res.Duration = std::chrono::duration_cast<Duration>(Context::Clock::now() - start);
  // The cause stays in the chain, so a cancelled command still tests as
  // cancelled.
  if (stopped && ctx.Done())
    res.Err = Error::WithCauses("stopped: cancelled", {ctx.Err().value_or(stop.value_or(Error(ErrCanceled)))});
  else if (stopped)
    res.Err = Error::WithCauses("stopped: still running after " + goDuration(commandTimeout),
                                {stop.value_or(Error(ErrDeadlineExceeded))});
  res.Output = out.string();
  return res;
}

}  // namespace kirv::engine
