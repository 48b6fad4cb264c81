// The loop driven through pipes: keys in, frames out, commands, ticks and
// every way the loop ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/screens.hpp"
#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {
namespace {

using namespace std::chrono_literals;

// A screen whose behaviour each test sets; it records the keys and pastes
// it was given.
class Probe : public Model {
 public:
  // Tests set these hooks before Run. An empty init starts no command, and an empty update leaves
  // the default in Update, where "q" quits.
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::vector<std::string> lines = {"probe"};
  std::vector<std::string> got;
  // Counts the frames asked for, so a test can compare them with the number of messages.
  int views = 0;

  Cmd Init() override { return init ? init() : Cmd{}; }
  // Records first and calls the hook after, so got also holds the key on which a hook quits or
  // throws. A hook replaces the default "q" entirely: a test that sets update must return
  // Cmd::Quit() itself or its loop goes on.
  Cmd Update(const Msg& m) override {
    if (const Key* k = m.As<Key>()) got.push_back(k->Name);
    if (const Paste* p = m.As<Paste>()) got.push_back("paste:" + p->Text);
    if (const std::string* s = m.As<std::string>()) got.push_back("msg:" + *s);
    if (update) return update(m);
    if (const Key* k = m.As<Key>(); k && k->Name == "q") return Cmd::Quit();
    return {};
  }
  std::vector<std::string> View() override {
    views++;
    return lines;
  }
};

// False for messages that are not keys, so hooks can call it on whatever arrives.
bool isKey(const Msg& m, std::string_view name) {
  const Key* k = m.As<Key>();
  return k && k->Name == name;
}

// Pipes in place of a terminal, with everything written out collected.
class Pipes : public testkit::Pipes {
 public:
  Options Opts() const {
    Options o;
    o.In = In();
    o.Out = Out();
    return o;
  }
};

// Counts matches that do not overlap, since the search resumes after each one. The text looked for
// must not be empty: the position would never advance.
size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t i = 0; (i = s.find(what, i)) != std::string::npos; i += what.size()) n++;
  return n;
}

TEST(Program, KeysAndPastesReachTheModelAndQuitEndsIt) {
  Pipes p;
  Probe m;
  // Typed before the loop starts, so the bytes wait in the pipe. The "y" between the paste markers
  // must arrive as text of a paste, and \x03 as a key.
  p.Type("a \x1b[A\x1b[200~y\x1b[201~\x03q");
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  EXPECT_EQ(m.got, (std::vector<std::string>{"a", " ", "up", "paste:y", "ctrl+c", "q"}));

  const std::string& out = p.Written();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(out.rfind(detail::enterSeq, 0), 0u) << "the alternate screen comes first";
  EXPECT_TRUE(out.ends_with(detail::leaveSeq));
  EXPECT_EQ(count(out, detail::leaveSeq), 1u);
  EXPECT_NE(out.find("probe"), std::string::npos);
}

// The size comes from the options' terminal size, the output's first: a
// screen run for a command asks its run's host, not the process's terminal.
TEST(Program, TheSizeComesFromTheOptions) {
  Pipes p;
  Probe m;
  Options o = p.Opts();
  std::vector<int> asked;
  o.TerminalSize = [&](int fd) -> std::optional<WindowSize> {
    asked.push_back(fd);
    return WindowSize{123, 45};
  };
  std::optional<WindowSize> got;
  // The size has to be delivered before "q" ends the loop, or got stays empty.
  m.update = [&](const Msg& msg) {
    if (const WindowSize* w = msg.As<WindowSize>()) got = *w;
    return isKey(msg, "q") ? Cmd::Quit() : Cmd{};
  };
  p.Type("q");
  ASSERT_TRUE(tui::Run(Context::Background(), m, o));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Width, 123);
  EXPECT_EQ(got->Height, 45);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), o.Out);
}

TEST(Program, LoneEscapeArrivesAfterAPause) {
  Pipes p;
  Probe m;
  m.update = [](const Msg& msg) { return isKey(msg, "esc") ? Cmd::Quit() : Cmd{}; };
  // Nothing follows the escape and the input stays open, so only the pause can settle it as a key
  // of its own.
  p.Type("\x1b");
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  EXPECT_EQ(m.got, std::vector<std::string>{"esc"});
}

TEST(Program, CommandsDeliverOneMessageEach) {
  Pipes p;
  Probe m;
  m.init = [] {
    return Cmd::Batch({
        Cmd::Tick(5ms, [](Clock::time_point) { return Msg(std::string("tick")); }),
        Cmd([](const Context&) { return Msg(std::string("fn")); }),
        Cmd([](const Context&) { return Msg(); }),  // a task that delivers nothing
        Cmd(),
    });
  };
  // Four commands go in but only two carry a message. The loop quits at the second, so a lost
  // message would keep it running.
  int seen = 0;
  m.update = [&seen](const Msg& msg) {
    if (msg.Is<std::string>()) seen++;
    return seen == 2 ? Cmd::Quit() : Cmd{};
  };
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  // The commands finish in no fixed order, so the messages are sorted before the comparison.
  std::sort(m.got.begin(), m.got.end());
  EXPECT_EQ(m.got, (std::vector<std::string>{"msg:fn", "msg:tick"}));
}

TEST(Program, RunWaitsForEveryCommandBeforeItReturns) {
  Pipes p;
  Probe m;
  // Set 20 ms after the loop has ended. If Run returned without waiting for the command, this
  // would still be false at the check below.
  std::atomic<bool> finished{false};
  m.init = [&finished] {
    return Cmd::Batch({
        Cmd([&finished](const Context& ctx) {
          ctx.Wait();  // until the loop ends
          std::this_thread::sleep_for(20ms);
          finished = true;
          return Msg(std::string("late"));
        }),
        Cmd([](const Context&) { return Msg(std::string("now")); }),
    });
  };
  m.update = [](const Msg& msg) { return msg.Is<std::string>() ? Cmd::Quit() : Cmd{}; };
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  EXPECT_TRUE(finished);
  EXPECT_EQ(m.got, std::vector<std::string>{"msg:now"}) << "a message after the end is dropped";
}

TEST(Program, EndOfInputEndsAsKilled) {
  Pipes p;
  Probe m;
  p.Type("a");
  // The "a" is already in the pipe, so it is read before the end of input is seen.
  p.CloseInput();
  auto st = tui::Run(Context::Background(), m, p.Opts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrKilled)) << st.error().Message();
  EXPECT_EQ(m.got, std::vector<std::string>{"a"});
  EXPECT_TRUE(p.Written().ends_with(detail::leaveSeq));
}

TEST(Program, CancelledContextEndsAsInterrupted) {
  Pipes p;
  Probe m;
  Context ctx = Context::Background().WithCancel();
  // The copy of ctx shares its cancellation with the one given to Run. The delay gives the loop
  // time to enter the alternate screen, which the check for leaveSeq relies on.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto st = tui::Run(ctx, m, p.Opts());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInterrupted));
  // One error answers to both: the loop's own kind and the context's cancellation.
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(st.error().Message(), "program was interrupted");
  EXPECT_TRUE(p.Written().ends_with(detail::leaveSeq));

  // Cancelled before it starts: the terminal is not touched at all.
  Pipes q;
  auto again = tui::Run(ctx, m, q.Opts());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrInterrupted));
  EXPECT_EQ(q.Written(), "");
}

TEST(Program, ExceptionsRestoreTheTerminalAndPassOn) {
  {
    Pipes p;
    Probe m;
    m.update = [](const Msg& msg) -> Cmd {
      if (isKey(msg, "t")) throw std::runtime_error("update failed");
      return {};
    };
    p.Type("t");
    EXPECT_THROW((void)tui::Run(Context::Background(), m, p.Opts()), std::runtime_error);
    EXPECT_TRUE(p.Written().ends_with(detail::leaveSeq));
  }
  {
    Pipes p;
    Probe m;
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception starts in a command, yet must come out of Run.
    m.init = [] { return Cmd([](const Context&) -> Msg { throw std::runtime_error("command failed"); }); };
    EXPECT_THROW((void)tui::Run(Context::Background(), m, p.Opts()), std::runtime_error);
    EXPECT_TRUE(p.Written().ends_with(detail::leaveSeq));
  }
}

TEST(Program, OneLoopAtATimeAndLoopAfterLoop) {
  Pipes p;
  Probe m;
  // Empty until the inner Run has returned, which tells "never tried" apart from "refused".
  std::optional<Status> nested;
  m.update = [&](const Msg& msg) {
    if (isKey(msg, "n")) {
      Probe inner;
      nested = tui::Run(Context::Background(), inner, p.Opts());
    }
    return isKey(msg, "q") ? Cmd::Quit() : Cmd{};
  };
  p.Type("nq");
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(*nested);
  EXPECT_TRUE(nested->error().Is(ErrBusy));

  // The next loop reads the keys typed after the first one ended.
  Probe second;
  p.Type("zq");
  ASSERT_TRUE(tui::Run(Context::Background(), second, p.Opts()));
  EXPECT_EQ(second.got, (std::vector<std::string>{"z", "q"}));
  const std::string& out = p.Written();
  // Two loops ran, so two of each: the refused inner one must not enter or leave the screen.
  EXPECT_EQ(count(out, detail::enterSeq), 2u);
  EXPECT_EQ(count(out, detail::leaveSeq), 2u);
}

TEST(Program, ManyMessagesMakeFewFrames) {
  Pipes p;
  Probe m;
  p.Type(std::string(2000, 'j') + "q");
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  // 2000 times "j" and the "q": no key may be lost, though many of them share a frame.
  EXPECT_EQ(m.got.size(), 2001u);
  EXPECT_LT(m.views, 100);
}

TEST(Program, SpinnerKeepsOneChainOfTicks) {
  Pipes p;
  Probe m;
  Spinner s({"a", "b", "c"}, 2ms);
  int ticks = 0, moved = 0;
  // Two first ticks: only one chain may go on.
  m.init = [&] { return Cmd::Batch({s.Tick(), s.Tick()}); };
  // Both first ticks arrive, but Update returns a next command for only one of them. Ten ticks
  // that move and one refused make the 11 expected below. The tenth move returns Quit in place of
  // next, so the chain stops there.
  m.update = [&](const Msg& msg) -> Cmd {
    if (!msg.Is<SpinnerTick>()) return {};
    ticks++;
    Cmd next = s.Update(msg);
    if (next) moved++;
    if (moved == 10) return Cmd::Quit();
    return next;
  };
  ASSERT_TRUE(tui::Run(Context::Background(), m, p.Opts()));
  EXPECT_EQ(ticks, 11);
  // 10 mod 3 is 1, the index of "b".
  EXPECT_EQ(s.View(), "b");  // ten frames on from "a" among three
}

}  // namespace
}  // namespace kirv::tui
