/*
 * Tests the frame around the commands: how an error becomes an exit code, stderr lines and at most
 * one JSON envelope, and how terminals and help behave. Most tests build the real command tree,
 * add small fake commands that fail in a chosen way, and pass the tree to runTree with in-memory
 * streams. A fake command either returns its error directly or goes through `finish`, and the
 * tests pin which of the two layers reports it, so that a failure is told once. The later tests
 * bind a host of their own to a tree, to show that terminal and environment questions go to that
 * host and not to the process.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "cli/detail.hpp"
#include "env/env.hpp"
#include "fsop/errors.hpp"

namespace kirv::cli {
namespace {

// What a caller of the program would see: the exit code and the two streams, kept apart.
struct Outcome {
  int code;
  std::string out, err;
};

// Runs a command line on the real root with extra test commands added.
Outcome run(Args args, std::function<void(Command&)> extend = nullptr, Context ctx = Context::Background()) {
  // `extend` gets the finished root, so a test command stands beside the real ones and inherits
  // root flags such as --json.
  auto root = newRootCmd();
  if (extend) extend(*root);
  StringReader in("");
  StringWriter out, err;
  // runTree takes over the tree, so each call needs a new one. Stdin is empty, so a command that
  // asks a question reads the end of the input at once.
  int code = runTree(std::move(root), ctx, args, in, out, err);
  return {code, out.str(), err.str()};
}

// Builds a command with a name and an action and nothing else; tests that need flags use those of
// the root.
std::unique_ptr<Command> command(std::string use, cmdline::RunFunc fn) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Run = std::move(fn);
  return c;
}

TEST(ExitCodeOf, Table) {
  Context live = Context::Background();
  Context done = Context::Background().WithCancel();
  // Cancelled before the table runs, so its row shows that a cancelled context outweighs whatever
  // error came back.
  done.Cancel();
  // The context is held by pointer because the rows share the two made above.
  struct Case {
    const Context* ctx;
    Error err;
    int code;
    const char* word;
  } cases[] = {
      {&done, Error::New("anything"), 130, "cancelled"},
      {&live, usageErr(Error::New("x")), 2, "usage"},
      {&live, partialErr(Error::New("x")).Wrap("outer"), 3, "partial"},
      {&live, exitError(130, Error::New("cancelled")), 130, "error"},
      {&live, exitError(7, Error::New("x")), 7, "error"},
      {&live, cmdline::Usage("accepts 1 arg(s), received 2"), 2, "usage"},
      // A path that happens to read like a parser error is not one.
      {&live, Error::New("open /tmp/unknown command arg(s): no such file or directory"), 1, "error"},
      {&live, reported(partialErr(Error::New("2 items skipped or failed"))), 3, "partial"},
  };
  // The rows also show that the class of an error survives `Wrap` and `reported`, and that code
  // and word are separate: exitError(130) gives 130 with the word "error", while a cancelled
  // context gives 130 with "cancelled".
  for (const auto& c : cases) {
    ExitCode got = exitCodeOf(*c.ctx, c.err);
    EXPECT_EQ(got.code, c.code) << c.err.Message();
    EXPECT_EQ(got.word, c.word) << c.err.Message();
  }
}

TEST(ExitError, HidesItsChainFromSentinelTests) {
  Error e = usageErr(Error(ErrCanceled));
  // A usage error keeps its cause's message but not its identity; otherwise a wrapped cancellation
  // would be taken for the run's own.
  EXPECT_FALSE(e.Is(ErrCanceled));
  EXPECT_EQ(e.Message(), "context canceled");
  Error r = reported(Error(fsop::ErrLocked));
  // `reported` leaves the chain open, so that a lock failure can still be recognised through it.
  EXPECT_TRUE(r.Is(fsop::ErrLocked));
}

TEST(Frame, UnknownCommandPrintsNoEnvelope) {
  // The command is looked up before --json takes effect, so there is no envelope to write and
  // stdout stays empty.
  Outcome r = run({"nosuchcommand", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kirv: unknown command \"nosuchcommand\" for \"kirv\"\n");
}

TEST(Frame, FlagErrorAfterJsonGivesUsageEnvelope) {
  // Flags are read from left to right. Here --json was seen before the bad flag, so the error gets
  // an envelope; in the reversed order below, parsing stops before --json and it gets none.
  Outcome r = run({"config", "show", "--json", "--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: unknown flag: --bogus\n");
  EXPECT_EQ(r.out,
            "{\n  \"schema_version\": 1,\n  \"command\": \"config-show\",\n  \"ok\": false,\n  \"error\": {\n"
            "    \"code\": \"usage\",\n    \"message\": \"unknown flag: --bogus\"\n  }\n}\n");
  Outcome before = run({"config", "show", "--bogus", "--json"});
  EXPECT_EQ(before.code, 2);
  EXPECT_EQ(before.out, "");
  // An unexpected argument is judged after the flags are parsed, so --json counts even though it
  // comes last.
  Outcome args = run({"config", "show", "extra", "--json"});
  EXPECT_EQ(args.code, 2);
  EXPECT_NE(args.out.find("\"code\": \"usage\""), std::string::npos);
}

TEST(Frame, FinishWritesTheOnlyEnvelope) {
  auto extend = [](Command& root) {
    root.AddCommand(command("fake-clean", [](Command& c, const Args& args) -> Status {
      Status st;
      if (!args.empty()) st = Fail(usageErr(Error::Newf("unexpected argument {}", args[0])));
      // The envelope takes the name given to `finish`, "clean", not that of the command,
      // "fake-clean". The exact match on stdout also shows that the frame does not add an envelope
      // after it.
      return finish(c, "clean", st);
    }));
  };
  Outcome r = run({"fake-clean", "extra", "--json"}, extend);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kirv: unexpected argument extra\n");
  EXPECT_EQ(r.out,
            "{\n  \"schema_version\": 1,\n  \"command\": \"clean\",\n  \"ok\": false,\n  \"error\": {\n"
            "    \"code\": \"usage\",\n    \"message\": \"unexpected argument extra\"\n  }\n}\n");
}

TEST(Frame, ReportedErrorAfterDataDocument) {
  auto extend = [](Command& root) {
    root.AddCommand(command("fake-apply", [](Command& c, const Args&) -> Status {
      KIRV_TRY(printData(c, "apply", json::Value{{"moved", 1}}));
      // The data document is already out with "ok": true. Marking the error as reported makes the
      // exit code 3 and prints the stderr line, without a second document behind the first.
      return finish(c, "apply", Fail(reported(partialErr(Error::New("1 item skipped or failed")))));
    }));
  };
  Outcome r = run({"fake-apply", "--json"}, extend);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "kirv: 1 item skipped or failed\n");
  EXPECT_EQ(r.out,
            "{\n  \"schema_version\": 1,\n  \"command\": \"apply\",\n  \"ok\": true,\n  \"data\": {\n"
            "    \"moved\": 1\n  }\n}\n");
}

// Memory that runs out in a command (a huge file read whole, say) ends the
// run like any failure: one line, exit 1, and under --json one envelope,
// whether or not the command had started its document.
TEST(Frame, OutOfMemoryIsOneErrorLineNotAnAbort) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"hungry"}, ""},
      {{"hungry", "--json"},
       "{\n  \"schema_version\": 1,\n  \"command\": \"hungry\",\n  \"ok\": false,\n  \"error\": {\n"
       "    \"code\": \"error\",\n    \"message\": \"out of memory\"\n  }\n}\n"},
  };
  auto extend = [](Command& root) {
    // The exception leaves the command without passing through `finish`, so the frame itself has
    // to catch it and write the envelope.
    root.AddCommand(command("hungry", [](Command&, const Args&) -> Status { throw std::bad_alloc(); }));
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, extend);
    EXPECT_EQ(r.code, 1) << c.args.size();
    EXPECT_EQ(r.err, "kirv: out of memory\n");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Frame, CancelledRunsExit130) {
  auto cancelled = [](Command& root) {
    root.AddCommand(command("review", [](Command&, const Args&) -> Status {
      // Returned without `finish` and on a live context. The code 130 alone makes stderr say
      // "cancelled" in place of the error's text, while JSON keeps the word "error".
      return Fail(exitError(130, Error::New("stopped by the user")));
    }));
  };
  Outcome r = run({"review", "--json"}, cancelled);
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "kirv: cancelled\n");
  EXPECT_NE(r.out.find("\"code\": \"error\""), std::string::npos) << r.out;

  // A signal during a command that then fails: 130 whatever the error.
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of the context, yet cancelling that copy must reach the one given to
  // runTree: copies share their state.
  auto interrupted = [ctx](Command& root) {
    root.AddCommand(command("scan", [ctx](Command& c, const Args&) -> Status {
      ctx.Cancel();
      // This error alone would give 1; the cancelled context raises it to 130.
      return finish(c, "scan", Fail(Error::New("walk: something else")));
    }));
  };
  Outcome s = run({"scan", "--json"}, interrupted, ctx);
  EXPECT_EQ(s.code, 130);
  EXPECT_EQ(s.err, "kirv: cancelled\n");

  // A command that ran to its end succeeds even when a signal arrived.
  Context ctx2 = Context::Background().WithCancel();
  auto finished = [ctx2](Command& root) {
    root.AddCommand(command("quick", [ctx2](Command&, const Args&) -> Status {
      ctx2.Cancel();
      return {};
    }));
  };
  // A cancelled context matters only once there is an error. Turning this into 130 would report
  // finished work as stopped.
  EXPECT_EQ(run({"quick"}, finished, ctx2).code, 0);
}

TEST(Frame, FriendlyTexts) {
  auto locked = [](Command& root) {
    root.AddCommand(command("fake-undo", [](Command& c, const Args&) -> Status {
      // The wrapped text "take lock" must not show: a lock failure is recognised through its
      // wrapping and replaced by the sentence for people, with the code "locked".
      return finish(c, "undo", Fail(Error(fsop::ErrLocked).Wrap("take lock")));
    }));
    root.AddCommand(command("restore", [](Command&, const Args&) -> Status {
      // Returned without `finish`, so the envelope takes the name of the command itself,
      // "restore".
      return Fail(fsop::UnavailableError("/Volumes/Ext", "20260101-101010-abcd"));
    }));
  };
  Outcome r = run({"fake-undo", "--json"}, locked);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: Another kirv is working on this Mac right now. Try again when it finishes.\n");
  EXPECT_NE(r.out.find("\"code\": \"locked\""), std::string::npos) << r.out;
  Outcome u = run({"restore", "--json"}, locked);
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(u.err,
            "kirv: The volume /Volumes/Ext that holds quarantined items is not connected. Connect it and try again; "
            "its items can still be restored with kirv undo.\n");
  EXPECT_NE(u.out.find("\"command\": \"restore\""), std::string::npos) << u.out;
  EXPECT_NE(u.out.find("\"code\": \"unavailable\""), std::string::npos) << u.out;
  // The bare error carries no volume, so the sentence has to work without naming one.
  EXPECT_EQ(unavailableText(Error(fsop::ErrUnavailable)),
            "A volume that holds quarantined items is not connected. Connect it and try again; its items can still "
            "be restored with kirv undo.");
  // For an item stranded in quarantine the run's id goes into the text, giving an undo command
  // that can be typed as shown. Other errors pass through unchanged, as the last check shows.
  EXPECT_EQ(failureText("R1", Error::Of(fsop::ErrStranded, "/x")),
            "something replaced this item while it moved. It is in quarantine; `kirv undo R1` puts it back");
  EXPECT_EQ(failureText("R1", Error::New("permission denied")), "permission denied");
}

TEST(Frame, OutsideTextOnStderrCannotRewriteTheTerminal) {
  auto extend = [](Command& root) {
    root.AddCommand(command("bad", [](Command& c, const Args&) -> Status {
      // The path holds the sequence that clears a terminal and a line break that could pass for a
      // new message. Both must reach stderr as visible characters; 2 is the number of ENOENT.
      return finish(c, "bad", Fail(Error::Path("open", "/tmp/a\x1b[2Jb\nc", 2)));
    }));
  };
  Outcome r = run({"bad", "--json"}, extend);
  EXPECT_EQ(r.err, "kirv: open /tmp/a\\x1b[2Jb\\nc: no such file or directory\n");
  // JSON keeps the exact text.
  EXPECT_NE(r.out.find("/tmp/a\\u001b[2Jb\\nc"), std::string::npos) << r.out;
}

TEST(Frame, JoinedFailuresGetALineEach) {
  auto extend = [](Command& root) {
    root.AddCommand(command("fake-undo", [](Command& c, const Args&) -> Status {
      // The second path has a line break of its own. The joined parts must be split into lines
      // before or apart from the escaping of paths, so that the break between errors starts a new
      // "kirv:" line and the one inside the path does not.
      Error parts =
          Error::Join({Error::Path("lstat", "/h/a", ENOTDIR), Error::Path("lstat", "/h/b\x1b[2J\nc", ENOENT)});
      return finish(c, "undo", Fail(partialErr(parts.Wrap("restore"))));
    }));
  };
  Outcome r = run({"fake-undo"}, extend);
  EXPECT_EQ(r.code, 3);
  // The "restore" added around the joined errors stands on the first line only; the second starts
  // with its own part.
  EXPECT_EQ(r.err,
            "kirv: restore: lstat /h/a: not a directory\n"
            "kirv: lstat /h/b\\x1b[2J\\nc: no such file or directory\n");
  // JSON keeps the exact text, the joining newline included.
  Outcome js = run({"fake-undo", "--json"}, extend);
  EXPECT_NE(js.out.find("not a directory\\nlstat /h/b\\u001b[2J\\nc: no such"), std::string::npos) << js.out;
}

// A stream whose reader went away.
class BrokenPipe final : public Writer {
 public:
  // Refuses each write with the error of a pipe that nobody reads.
  Status Write(std::string_view) override { return Fail(Error::Path("write", "/dev/stdout", EPIPE)); }
};

TEST(Frame, LostOutputFailsTheCommandOnceItIsDone) {
  // Counts how often a command reached its end, to show that lost output neither stops it midway
  // nor makes it run twice.
  int ran = 0;
  auto extend = [&ran](Command& root) {
    // Ignores the results of its writes and returns success, so the frame has to remember the
    // failed write and turn it into an error.
    root.AddCommand(command("talk", [&ran](Command& c, const Args&) -> Status {
      // The command is not cut short by its output: it goes on to its end.
      (void)c.Out().Write("one\n");
      (void)c.Out().Write("two\n");
      ++ran;
      return {};
    }));
    root.AddCommand(command("skip", [&ran](Command& c, const Args&) -> Status {
      (void)c.Out().Write("receipt\n");
      ++ran;
      return Fail(reported(partialErr(Error::New("1 item skipped or failed"))));
    }));
    root.AddCommand(command("report", [&ran](Command& c, const Args&) -> Status {
      // Writes through humanOut, whose failures `finish` looks at. Both `finish` and the frame may
      // then know of the same failure, and it must still be printed once.
      humanOut(c).Put("one\n");
      humanOut(c).Putf("{}\n", "two");
      ++ran;
      return finish(c, "report", Ok());
    }));
    root.AddCommand(command("doc", [&ran](Command& c, const Args&) -> Status {
      ++ran;
      // printData fails on the broken pipe and `finish` then fails to write its error envelope
      // there too, which makes several failures from one cause.
      return finish(c, "doc", printData(c, "doc", json::Value{{"moved", 1}}));
    }));
  };
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"talk"}, "kirv: write /dev/stdout: broken pipe\n"},
      // A report that finish finds broken: still one line.
      {{"report"}, "kirv: write /dev/stdout: broken pipe\n"},
      // Skipped items are no longer the whole story: the receipt was lost.
      {{"skip"}, "kirv: 1 item skipped or failed\nkirv: write /dev/stdout: broken pipe\n"},
      // The document, then the error envelope, then the frame's own: one
      // failure, said once.
      {{"doc", "--json"}, "kirv: write /dev/stdout: broken pipe\n"},
  };
  // Does the work of run() by hand, because that helper always gives the command a stdout that
  // works.
  for (const Case& c : cases) {
    auto root = newRootCmd();
    extend(*root);
    StringReader in("");
    BrokenPipe out;
    StringWriter err;
    ran = 0;
    int code = runTree(std::move(root), Context::Background(), c.args, in, out, err);
    // "skip" would exit with 3 for its skipped item; the lost receipt makes it 1, like the others.
    EXPECT_EQ(code, 1) << c.args[0];
    EXPECT_EQ(ran, 1) << c.args[0];
    EXPECT_EQ(err.str(), c.err);
  }
}

// Checks `finish` without a frame around it: one bare command is given new streams for each case.
TEST(Finish, FailsACommandWhoseReportWasNotWritten) {
  Command c;
  StringReader in("");
  BrokenPipe broken;
  StringWriter fine;
  struct Case {
    Writer* out;
    Writer* err;
    Status result;
    std::string want;  // the error's text; empty for success
  } cases[] = {
      {&fine, &fine, Ok(), ""},
      {&broken, &fine, Ok(), "write /dev/stdout: broken pipe"},
      {&fine, &broken, Ok(), "write /dev/stdout: broken pipe"},
      // The command's own error is the one told.
      {&broken, &fine, Fail(Error::New("no such run")), "no such run"},
  };
  for (const Case& k : cases) {
    c.SetIn(&in);
    c.SetOut(k.out);
    c.SetErr(k.err);
    humanOut(c).Put("Restored 1 item.\n");
    // A warning lost on stderr counts as a failure as well, which is what the third case looks
    // for.
    c.ErrOut().Put("a warning\n");
    Status got = finish(c, "undo", k.result);
    // A success has no error to read a message from, so it is compared as an empty text.
    EXPECT_EQ(got ? "" : got.error().Message(), k.want);
  }
}

TEST(Frame, CommandsStillSeeTheFilesBehindTheirStreams) {
  // The terminal test looks at the descriptor; the frame's watch over the
  // streams must not hide it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both streams write to the same end of the pipe, so one number answers for both.
  FileWriter out(fds[1]), err(fds[1]);
  // -2 is no descriptor, so a command that was not run cannot look like a match.
  int seenOut = -2, seenErr = -2;
  auto root = newRootCmd();
  root->AddCommand(command("look", [&](Command& c, const Args&) -> Status {
    // c.Out() may be a wrapper that the frame put around the stream; asking it for the descriptor
    // must still reach the file beneath.
    seenOut = FdOf(c.Out());
    seenErr = FdOf(c.ErrOut());
    return {};
  }));
  StringReader in("");
  EXPECT_EQ(runTree(std::move(root), Context::Background(), {"look"}, in, out, err), 0);
  EXPECT_EQ(seenOut, fds[1]);
  EXPECT_EQ(seenErr, fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Frame, VersionAndProgressFlag) {
  Outcome r = run({"version", "--json"});
  EXPECT_EQ(r.code, 0);
  // The version is joined in from the constant, so a new release does not change the test.
  EXPECT_EQ(r.out, std::string("{\n  \"schema_version\": 1,\n  \"command\": \"version\",\n  \"ok\": true,\n"
                               "  \"data\": {\n    \"version\": \"") +
                       Version + "\"\n  }\n}\n");
  // The command shows no progress, yet must accept the flag, and the extra word too, without a
  // line on stderr.
  Outcome p = run({"version", "--progress", "json", "ignored"});
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, std::string("kirv ") + Version + "\n");
  EXPECT_EQ(p.err, "");
}

TEST(Frame, BareProgramNameInEnvelope) {
  Outcome r = run({"--json", "--bogus"});
  EXPECT_EQ(r.code, 2);
  // With no command on the line the envelope names "summary", not the program.
  EXPECT_NE(r.out.find("\"command\": \"summary\""), std::string::npos) << r.out;
}

// A setup whose host calls every descriptor a terminal.
RunSetup allTerminals() {
  // A copy of the system's host with one answer changed. Its Getenv still reads the process, which
  // is why the tests using it can steer with setenv.
  auto host = std::make_shared<env::Host>(env::SystemHost());
  host->IsTerminal = [](int) { return true; };
  RunSetup s;
  s.Host = host;
  return s;
}

TEST(Terminal, ColourNeedsMoreThanATerminal) {
  // The setup owns the host: it must outlive every use of h.
  const RunSetup setup = allTerminals();
  const env::Host& h = *setup.Host;
  StringWriter w;
  const char* old = std::getenv("TERM");
  ::setenv("TERM", "dumb", 1);
  ::unsetenv("NO_COLOR");
  // The writer is plain memory without a file behind it; it counts as a terminal purely because
  // the host says so.
  EXPECT_TRUE(isTerminal(h, w));
  // A terminal with TERM=dumb gets no colour, although the host calls it a terminal. The same
  // writer gets colour once TERM names a capable one.
  EXPECT_FALSE(colorOK(h, w));
  EXPECT_FALSE(isTerminal(env::SystemHost(), w));
  ::setenv("TERM", "xterm-256color", 1);
  EXPECT_TRUE(colorOK(h, w));
  // An unset variable and an empty one are different states, so the old state is put back by two
  // different calls.
  if (old)
    ::setenv("TERM", old, 1);
  else
    ::unsetenv("TERM");
}

TEST(Help, RootHelpBannerOnlyOnATerminal) {
  Outcome piped = run({"--help"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out.find("Kirv shows where your Mac's disk space went"), 0u) << piped.out;

  // The setup is tied to the root after the tree is built, and the help then asks this host about
  // the terminal.
  auto tty = [](Command& root) { bindRunSetup(root, allTerminals()); };
  ::unsetenv("KIRV_NO_TUI");
  ::setenv("NO_COLOR", "1", 1);
  Outcome banner = run({"--help"}, tty);
  // Position 0 means that the banner comes first. NO_COLOR is set so that the expected text holds
  // no colour codes.
  EXPECT_EQ(banner.out.find("\n                    .++.\n"), 0u) << banner.out;
  EXPECT_NE(banner.out.find("\nkirv / CLI / Open source: a careful Mac cleanup.\n\nKirv shows"), std::string::npos);
  // The banner belongs to the root's help; that of a subcommand starts with its own text even on a
  // terminal.
  Outcome sub = run({"version", "--help"}, tty);
  EXPECT_EQ(sub.out.find("Print the version"), 0u) << sub.out;
  ::setenv("KIRV_NO_TUI", "1", 1);
  EXPECT_EQ(run({"--help"}, tty).out.find("Kirv shows"), 0u);
  ::unsetenv("KIRV_NO_TUI");
  ::unsetenv("NO_COLOR");
}

// Two trees at once, as the menu's runs are: each asks only its own host,
// so a fake terminal of one is never the other's.
TEST(Help, TreesAtOnceEachAskTheirOwnHost) {
  ::unsetenv("KIRV_NO_TUI");
  // Both threads may set this flag, so it has to be atomic. It is checked after the join, on the
  // main thread.
  std::atomic<bool> wrong{false};
  std::thread t([&] {
    for (int i = 0; i < 50; i++)
      if (run({"--help"}, [](Command& root) { bindRunSetup(root, allTerminals()); }).out.find(".++.") ==
          std::string::npos)
        wrong = true;
  });
  // These trees have no fake terminal and must show no banner, the opposite of what the other
  // thread expects at the same moment. A host kept in a global would let the two mix.
  for (int i = 0; i < 50; i++)
    if (run({"--help"}).out.find(".++.") != std::string::npos) wrong = true;
  t.join();
  EXPECT_FALSE(wrong);
}

// KIRV_NO_TUI is read from each run's host: one tree's variable never turns
// off another's banner, nor does the process's.
TEST(Help, EachTreeReadsKIRV_NO_TUIFromItsHost) {
  ::setenv("KIRV_NO_TUI", "1", 1);
  // Returns a function that binds a terminal whose KIRV_NO_TUI has the given value. It holds the
  // setup by value, and through it the host, so both outlive this call.
  auto withNoTUI = [](std::string value) {
    RunSetup s = allTerminals();
    // The host is copied before the change, so the one that allTerminals made stays as it was.
    auto host = std::make_shared<env::Host>(*s.Host);
    // Just this one name gets the test's answer; other variables still come from the process.
    host->Getenv = [value](std::string_view name) {
      return name == "KIRV_NO_TUI" ? value : env::SystemHost().Getenv(name);
    };
    s.Host = host;
    return [s](Command& root) { bindRunSetup(root, s); };
  };
  std::atomic<bool> wrong{false};
  // The process has the variable set to 1, yet these trees must show the banner, because their own
  // host answers with an empty text. An empty value therefore counts as not set.
  std::thread t([&] {
    for (int i = 0; i < 20; i++)
      if (run({"--help"}, withNoTUI("")).out.find(".++.") == std::string::npos) wrong = true;
  });
  for (int i = 0; i < 20; i++)
    if (run({"--help"}, withNoTUI("1")).out.find(".++.") != std::string::npos) wrong = true;
  t.join();
  ::unsetenv("KIRV_NO_TUI");
  EXPECT_FALSE(wrong);
}

// A line of commands.def whose constructor makes another command, or that
// is forgotten when its command lands, shows here.
TEST(Tree, EveryLineOfTheTableIsItsCommand) {
  struct Line {
    std::string name, group, short_help;
    // False for a line that has a place in the table but no constructor yet.
    bool made;
  };
  // commands.def is included with both macros defined to produce one row each. The `make` argument
  // is dropped, so the table holds what the file says and not what the constructors built.
  const Line table[] = {
#define KIRV_COMMAND(name, group, short_help, make) {name, group, short_help, true},
#define KIRV_LATER(name, group, short_help) {name, group, short_help, false},
#include "cli/commands.def"
#undef KIRV_COMMAND
#undef KIRV_LATER
  };
  auto root = newRootCmd();
  size_t made = 0;
  for (const Line& l : table) {
    Command* c = root->FindChild(l.name);
    // Fails both ways: when a made command is missing from the tree, and when a command exists
    // while its line still says later.
    ASSERT_EQ(c != nullptr, l.made) << l.name;
    if (!c) continue;
    ++made;
    EXPECT_EQ(c->Name(), l.name);
    EXPECT_EQ(c->GroupID, l.group) << l.name;
    EXPECT_EQ(c->Short, l.short_help) << l.name;
    // "agent" is the one command of the table left out of the help listing.
    EXPECT_EQ(c->Hidden, l.name == "agent") << l.name;
  }
  // Nothing joins the tree past the table but the parser's own commands.
  size_t others = 0;
  for (const auto& c : root->Commands())
    if (c->Name() != "help" && c->Name() != "completion") ++others;
  // The loop has found each made line in the tree, so equal counts mean that no command was added
  // outside the table.
  EXPECT_EQ(others, made);
}

}  // namespace
}  // namespace kirv::cli
