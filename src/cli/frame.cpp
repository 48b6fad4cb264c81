// The frame around every command: exit codes, the stderr lines of a failure,
// and the rule that stdout carries exactly one document under --json.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/text.hpp"
#include "cli/frame.hpp"
#include "fsop/errors.hpp"
#include "output/output.hpp"
#include "runlog/runlog.hpp"

namespace kirv::cli {

void bindRunFlags(Command& root, RunFlags& vals) {
  root.PersistentFlags().Bool(&vals.json, "json", "", false, "print one JSON document on stdout");
  root.PersistentFlags().String(&vals.progress, "progress", "", "", "progress events on stderr: \"ndjson\"");
}

RunFlags runFlags(Command& c) {
  RunFlags f;
  cmdline::FlagSet& set = c.Root().PersistentFlags();
  if (cmdline::Flag* j = set.Lookup("json"); j && j->BoolValue) f.json = *j->BoolValue;
  if (cmdline::Flag* p = set.Lookup("progress"); p && p->StringValue) f.progress = *p->StringValue;
  return f;
}

bool wantJSON(Command& c) { return runFlags(c).json; }

bool isTerminal(const env::Host& h, const Writer& w) { return h.IsTerminal(FdOf(w)); }
bool isTerminal(const env::Host& h, const Reader& r) { return h.IsTerminal(FdOf(r)); }
bool screensOff(const env::Host& h) { return !h.Getenv("KIRV_NO_TUI").empty(); }

tui::Options screenOptions(Command& c) {
  const env::Host& h = hostOf(c);
  tui::Options io;
  io.In = FdOf(c.In());
  io.Out = FdOf(c.Out());
  io.TerminalSize = [size = h.TerminalSize](int fd) -> std::optional<tui::WindowSize> {
    auto s = size(fd);
    if (!s) return std::nullopt;
    return tui::WindowSize{s->Cols, s->Rows};
  };
  io.Getenv = h.Getenv;
  io.IsTerminal = h.IsTerminal;
  return io;
}

bool colorOK(const env::Host& h, const Writer& w) {
  return isTerminal(h, w) && h.Getenv("NO_COLOR").empty() && h.Getenv("TERM") != "dumb";
}

// --- errors -------------------------------------------------------------------------------

Error reported(Error err) {
  std::string text = err.Message();
  return Error::WithPayload(std::move(text), Reported{}, Error::Chain::kOpen, {std::move(err)});
}

const Error& errNoAnswer() {
  static const Error e =
      usageErr(Error::New("no answer on stdin, so nothing was changed; use --yes to go ahead without asking"));
  return e;
}

const Error& errDeclined() {
  static const Error e = usageErr(Error::New("not confirmed, so nothing was changed; use --yes to skip the question"));
  return e;
}

// --- conventions -------------------------------------------------------------------------

Writer& humanOut(Command& c) {
  static DiscardWriter discard;
  if (wantJSON(c)) return discard;
  return c.Out();
}

Status printData(Command& c, std::string_view name, json::Value data) {
  if (!wantJSON(c)) return {};
  return output::JSON(c.Out(), name, std::move(data));
}

Status finish(Command& c, std::string_view name, Status result) {
  // A report for people that could not be written in full fails a command
  // that went well otherwise. (Under --json the document is the report, and
  // a failed write of it is the frame's to tell.)
  bool json = wantJSON(c);
  if (result && !json) {
    if (const std::optional<Error>& lost = humanOut(c).Kept()) return Fail(*lost);
    if (const std::optional<Error>& lost = c.ErrOut().Kept()) return Fail(*lost);
  }
  if (result || !json) return result;
  const Error& err = result.error();
  if (err.As<Reported>()) return result;
  std::string word = "error";
  if (err.Is(ErrCanceled)) {
    word = "cancelled";
  } else if (const ExitError* x = err.As<ExitError>(); x && x->code == output::ExitUsage) {
    word = "usage";
  }
  Friendly f = friendlyErr(err);
  if (!f.code.empty()) word = f.code;
  if (auto st = output::JSONError(c.Out(), name, word, f.text); !st) return Fail(Error::Join({err, st.error()}));
  return result;
}

ExitCode exitCodeOf(const Context& ctx, const Error& err) {
  if (ctx.Done()) return {output::ExitCancelled, "cancelled"};
  if (const ExitError* x = err.As<ExitError>()) {
    if (x->code == output::ExitUsage) return {output::ExitUsage, "usage"};
    if (x->code == output::ExitPartial) return {output::ExitPartial, "partial"};
    return {x->code, "error"};
  }
  // The parser marks its own errors (unknown command or flag, bad value,
  // wrong number of arguments) instead of leaving them to be told by text.
  if (err.As<cmdline::UsageError>()) return {output::ExitUsage, "usage"};
  return {output::ExitError, "error"};
}

Friendly friendlyErr(const Error& err) {
  if (err.Is(fsop::ErrLocked))
    return {"Another kirv is working on this Mac right now. Try again when it finishes.", "locked"};
  if (err.Is(fsop::ErrUnavailable)) return {unavailableText(err), "unavailable"};
  return {err.Message(), ""};
}

std::string unavailableText(const Error& err) {
  const fsop::Unavailable* away = err.As<fsop::Unavailable>();
  std::string volume = away ? "The volume " + away->Volume : "A volume";
  return volume +
         " that holds quarantined items is not connected. Connect it and try again; its items can still be "
         "restored with kirv undo.";
}

std::string failureText(std::string_view run_id, const Error& failure) {
  if (failure.Is(fsop::ErrStranded))
    return fmt::format("something replaced this item while it moved. It is in quarantine; `kirv undo {}` puts it back",
                       run_id);
  return failure.Message();
}

Status checkRunExists(const env::Env& e, const std::string& id) {
  if (!runlog::validID(id) || runlog::Exists(e, id)) return Ok();
  return Fail(Error::Newf("there is no run {} (see `kirv history`)", id));
}

// --- entry --------------------------------------------------------------------------------

namespace {

// Remembers whether any byte reached stdout, so the frame knows whether a
// document was already written.
class WriteTracker final : public Writer {
 public:
  explicit WriteTracker(Writer& w) : w_(w) {}
  Status Write(std::string_view s) override {
    if (!s.empty()) wrote_ = true;
    return w_.Write(s);
  }
  bool wrote() const { return wrote_; }

 private:
  Writer& w_;
  bool wrote_ = false;
};

// One of the command line's own streams. A write that fails (a reader that
// went away, a full disk) must not end the command part-way, least of all an
// apply between a move and its journal line: the failure is passed on to the
// writer's caller as usual, and the first one is kept for the frame to
// report once the command is done. Otherwise it is the stream itself, a
// terminal included.
class KeepsFirstFailure final : public Writer {
 public:
  KeepsFirstFailure(Writer& w, std::optional<Error>& first) : w_(w), first_(first) {}
  Status Write(std::string_view s) override {
    Status st = w_.Write(s);
    if (!st && !first_) first_ = st.error();
    return st;
  }
  int Fd() const override { return w_.Fd(); }

 private:
  Writer& w_;
  std::optional<Error>& first_;
};

// The stderr lines of a failed command: one per joined failure, each made
// safe to show, and each only once (a stream that broke fails every write
// with the same words).
class ErrorLines {
 public:
  explicit ErrorLines(Writer& w) : w_(w) {}
  void add(const Error& err) {
    for (const std::string& line : err.Lines()) {
      if (std::find(said_.begin(), said_.end(), line) != said_.end()) continue;
      said_.push_back(line);
      w_.Put("kirv: " + text::Printable(line) + "\n");
    }
  }

 private:
  Writer& w_;
  std::vector<std::string> said_;
};

// Runs the command line. Memory running out in the command's own task (a
// listing far larger than anything expected, say) ends it like any other
// failure, with one line and exit code 1, rather than with an abort that
// skips every destructor on the way out.
Status executeTree(Command& root, const Args& args) {
  try {
    return root.Execute(args);
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("out of memory"));
  }
}

std::string envelopeName(const Command* c) {
  std::string path = c ? c->CommandPath() : "";
  if (path.starts_with("kirv")) path.erase(0, 4);
  path = text::TrimSpace(path);
  for (char& ch : path)
    if (ch == ' ') ch = '-';
  return path.empty() ? "summary" : path;
}

}  // namespace

int runArgs(const Context& ctx, const Args& args, Reader& in, Writer& out, Writer& err) {
  return runTree(newRootCmd(), ctx, args, in, out, err);
}

int runArgs(const Context& ctx, const Args& args, Reader& in, Writer& out, Writer& err, const RunSetup& s) {
  std::unique_ptr<Command> root = newRootCmd();
  bindRunSetup(*root, s);
  return runTree(std::move(root), ctx, args, in, out, err);
}

int runTree(std::unique_ptr<Command> root, const Context& ctx, const Args& args, Reader& in, Writer& realOut,
            Writer& realErr) {
  std::optional<Error> lost;
  KeepsFirstFailure out(realOut, lost), err(realErr, lost);
  root->SetIn(&in);
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetContext(ctx);
  std::unique_ptr<WriteTracker> tracker;
  root->PersistentPreRun = [&tracker](Command& c, const Args&) -> Status {
    if (wantJSON(c)) {
      tracker = std::make_unique<WriteTracker>(c.Out());
      c.SetOut(tracker.get());
    }
    return {};
  };

  Status result = executeTree(*root, args);
  // Taken now: the lines below may fail to be written as well.
  std::optional<Error> broken = lost;
  if (result && !broken) return output::ExitOK;

  // Output that could not be written fails the command once it has done its
  // work (an apply has finished, or stopped between items, with its journal
  // closed), and is named after the command's own error.
  Error failure = result ? *broken : result.error();
  ExitCode code = exitCodeOf(ctx, failure);
  if (broken && code.code == output::ExitPartial) code = {output::ExitError, "error"};
  Friendly f = code.code == output::ExitCancelled ? friendlyErr(Error::New("cancelled")) : friendlyErr(failure);
  ErrorLines lines(err);
  lines.add(code.code == output::ExitCancelled || !f.code.empty() ? Error::New(f.text) : failure);
  if (broken) lines.add(*broken);
  if (!wantJSON(*root) || (tracker && tracker->wrote())) return code.code;

  output::Envelope env{envelopeName(root->Executed()), false, std::nullopt,
                       output::ErrorBody{f.code.empty() ? code.word : f.code, f.text}};
  if (auto st = output::write(out, std::move(env)); !st) lines.add(st.error());
  return code.code;
}

int Execute(int argc, char** argv) {
  Context ctx = Context::Background().WithCancel();
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FileReader in(0);
  FileWriter out(1), err(2);
  // A reader of stdout or stderr that goes away must not end the program
  // mid-run: writes then fail with EPIPE and the frame reports it at the
  // end. Programs we start get the default handling back (see proc::Run).
  ::signal(SIGPIPE, SIG_IGN);
  SignalWatch watch(ctx);
  return runArgs(ctx, args, in, out, err);
}

}  // namespace kirv::cli
