// The terminal UI runtime of the full-screen screens (review, menu, folder
// browser): a model/update/view loop in the terminal's alternate screen.
//
// The loop hands every event (a key, a paste, the window size, a timer tick,
// or the message of a background command) to the model's Update, which
// changes the model and may return one command. A command runs off the loop
// and delivers one message back into it; quitting is a command too. After
// messages the loop asks the model for its View, a list of lines, and draws
// what changed, at most about 60 times a second.
//
// The screens are exact line strings, so there is no layout engine here:
// only the display width of text, an escape-aware cut (Fit), a few styles,
// the sanitiser for outside text (Clean), and the plumbing through which
// background tasks talk to the loop (Queue, Done, Either, Spinner).
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kirv::tui {

using Clock = std::chrono::steady_clock;

// --- messages ------------------------------------------------------------------

// One message for Update: a key, a paste, a window size, a tick, or any value
// of the screen's own. Empty means "nothing to deliver".
class Msg {
 public:
  Msg() = default;
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg>>>
  Msg(T value) : v_(std::move(value)) {}  // NOLINT: any value is a message

  bool Empty() const { return !v_.has_value(); }
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::any v_;
};

// A key press. Names: the typed character itself ("a", "é", " " for the
// space bar), "enter", "esc", "backspace", "tab", "delete", "insert", "up",
// "down", "left", "right", "home", "end", "pgup", "pgdown", "f1" to "f12",
// "ctrl+a" to "ctrl+z" (ctrl+i and ctrl+m are "tab" and "enter", ctrl+h is
// "backspace"), "ctrl+@", "ctrl+\", "ctrl+]", "ctrl+^", "ctrl+_".
// Modifiers come first in the order alt, ctrl, shift: "shift+up",
// "ctrl+pgdown", "alt+x" (escape then x), "shift+tab". Raw mode keeps
// ctrl+c a key: it never becomes a signal while the loop runs.
struct Key {
  std::string Name;
  // The characters the key types ("a", " "); empty for every other key, the
  // ones with alt included.
  std::string Text;

  bool Typed() const { return !Text.empty(); }
};

// Text pasted into the terminal (bracketed paste), delivered whole and as it
// came (newlines, escapes and invalid bytes included). A paste is never a
// key: a screen puts it into a text field (after Clean) or ignores it.
struct Paste {
  std::string Text;
};

// The terminal's size in cells, reported when the loop starts (when the
// terminal tells it) and whenever it changes.
struct WindowSize {
  int Width = 0;
  int Height = 0;
};

// --- commands ------------------------------------------------------------------

class eventLoop;

// What Update asks the loop to do next: nothing, quit, run a function off the
// loop, fire a timer, or several of these at once.
class Cmd {
 public:
  // Runs on a thread of the loop's own. ctx is done when the loop ends (or
  // the caller's context does): a function that waits must wait on it, since
  // Run waits for every function before it returns, and whatever it then
  // returns is dropped. It may return an empty Msg to deliver nothing: that
  // is how a screen runs a background task (a scan, an apply) that must not
  // outlive the screen; such a task makes its own contexts from ctx, or
  // cancels them when ctx ends (Context::OnDone). An exception it throws
  // ends the loop and comes out of Run.
  using Fn = std::function<Msg(const Context& ctx)>;

  Cmd() = default;  // no command
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cmd> &&
                                                    std::is_invocable_r_v<Msg, F&, const Context&>>>
  Cmd(F fn) : kind_(Kind::kFn), fn_(std::move(fn)) {}  // NOLINT: a function is a command

  // Ends the loop once this Update returns; Run then returns no error.
  static Cmd Quit();
  // All of cmds (empty ones are skipped).
  static Cmd Batch(std::vector<Cmd> cmds);
  // After d, on the loop itself, delivers fn(the time it fired). No thread.
  static Cmd Tick(Clock::duration d, std::function<Msg(Clock::time_point)> fn);

  explicit operator bool() const { return kind_ != Kind::kNone; }

 private:
  friend class eventLoop;
  enum class Kind { kNone, kQuit, kBatch, kFn, kTick };
  Kind kind_ = Kind::kNone;
  Fn fn_;
  std::vector<Cmd> batch_;
  Clock::duration delay_{};
  std::function<Msg(Clock::time_point)> tick_;
};

// --- the loop ------------------------------------------------------------------

// A screen. Only the loop calls these, one at a time, so the model needs no
// lock; background functions get copies of what they need and talk back
// through their messages (or a Queue the model owns).
class Model {
 public:
  virtual ~Model() = default;
  // Once, before the first message; its command starts the screen's tasks.
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  // The screen as lines, each at most as wide as the terminal (Fit). Lines
  // past the terminal's height are not drawn.
  virtual std::vector<std::string> View() = 0;
};

// How a loop ended other than by Quit.
extern const Kind ErrInterrupted;  // "program was interrupted": the context ended
extern const Kind ErrKilled;       // "program was killed": the terminal went away
extern const Kind ErrBusy;         // "another screen is running"

struct Options {
  int In = 0;   // keys are read here: the command's stdin
  int Out = 1;  // the screen is drawn here: the command's stdout
  // What the screen asks of the machine: the size of the terminal at fd
  // (none when fd is no terminal; a count may be 0), a variable of the
  // environment ("" when unset) and the terminal test. Each one left empty
  // asks the process; the screen of a command gets its run's.
  std::function<std::optional<WindowSize>(int fd)> TerminalSize;
  std::function<std::string(std::string_view name)> Getenv;
  std::function<bool(int fd)> IsTerminal;
};

// Runs the model until it quits (no error), the context ends (ErrInterrupted,
// which also holds the context's error), or the input reaches its end or
// fails (ErrKilled: the terminal is gone; the loop never spins on it). Only
// one loop runs at a time; another call meanwhile fails with ErrBusy.
//
// While it runs the input terminal is in raw mode with signals off (ctrl+c is
// a key), and the output shows the alternate screen with the cursor hidden,
// bracketed paste on and autowrap off. Every way out puts the terminal back
// as it was: a return, an error, an exception from the model (passed on once
// the terminal is restored), and a fatal signal (the handler restores it,
// then the signal takes its former course). Run returns only after the
// input reader and every command function have ended, so no keystroke meant
// for whatever comes next is read here, and no thread outlives the loop.
// Runs may follow each other: the menu draws loop after loop, with receipts
// printed on the normal screen in between.
Status Run(const Context& ctx, Model& model, const Options& options = {});

// --- text and styles -----------------------------------------------------------

// Cells that s takes on the terminal: escape sequences 0, wide characters 2,
// combining marks 0 (the base library's widths).
int Width(std::string_view s);

// line unchanged when it is at most w cells wide; else cut to at most w
// cells (a wide character that would cross the edge is left out), keeping
// every escape sequence, those after the cut too, so styles still end. No
// ellipsis; w below 0 counts as 0.
std::string Fit(std::string_view line, int w);

// Outside text (paths, names, errors, pasted or typed text) made safe to
// show: every control character (C0, DEL, C1) and every byte that is not
// valid UTF-8 becomes "?". Screens pass every text they did not write
// themselves through it.
std::string Clean(std::string_view s);

// What the output terminal can show. Plain when NO_COLOR is set (not empty),
// TERM is "dumb" or the output is no terminal; then no style writes escapes.
enum class Profile { kPlain, kANSI, kANSI256, kTrueColor };

struct Look {
  tui::Profile Profile = tui::Profile::kPlain;
  // The background is dark: from COLORFGBG, dark when it does not say. The
  // terminal itself is never asked, since its answer would arrive as keys.
  bool Dark = true;
};

// The look of the terminal at io.Out, from the environment io reads.
Look DetectLook(const Options& io);

// A foreground colour: an entry of the 256-colour palette or a 24-bit one.
// A terminal with fewer colours gets the nearest one it has.
class Color {
 public:
  static Color Index(uint8_t n);
  static Color RGB(uint8_t r, uint8_t g, uint8_t b);

 private:
  friend class Style;
  Color(bool rgb, uint32_t v) : rgb_(rgb), v_(v) {}
  bool rgb_;
  uint32_t v_;
};

// One colour for light backgrounds and one for dark ones.
struct Adaptive {
  Color Light;
  Color Dark;
};

// Bold, faint and a foreground colour, rendered for one Look. Cheap to copy;
// screens make theirs once.
class Style {
 public:
  explicit Style(Look look = {}) : look_(look) {}
  Style Bold() const;
  Style Faint() const;
  Style Foreground(Color c) const;
  Style Foreground(Adaptive c) const;

  // s between the style's escapes and a reset; s alone on a plain terminal,
  // for an empty s, or for a style that sets nothing.
  std::string Render(std::string_view s) const;
  std::string operator()(std::string_view s) const { return Render(s); }

 private:
  Look look_;
  bool bold_ = false;
  bool faint_ = false;
  std::optional<Color> fg_;
};

// --- task plumbing -------------------------------------------------------------

namespace detail {

// One wait on several sources: woken whenever one of them changes.
class Waiter {
 public:
  void wake();
  void sleep();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Something a waiter can wait on.
class Waitable {
 public:
  void attach(Waiter* w);
  void detach(Waiter* w);

 protected:
  void notify();
  mutable std::mutex mu_;

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace detail

// A queue of fixed room between a background task and the loop. Offers never
// wait: when the queue is full the value is dropped, so a slow screen never
// slows the task that feeds it. Any thread may offer and take.
template <typename T>
class Queue : public detail::Waitable {
 public:
  using Item = T;

  explicit Queue(size_t room) : room_(room) {}

  // False (and value dropped) when the queue is full.
  bool Offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= room_) return false;
      items_.push_back(std::move(value));
    }
    notify();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  size_t room_;
  std::deque<T> items_;
};

// A signal that a task has ended: closed once, seen by every waiter after.
class Done : public detail::Waitable {
 public:
  struct Item {};

  // Later calls do nothing.
  void Close();
  bool Closed() const;
  // Item once closed; taking does not reopen it.
  std::optional<Item> TryTake() const;
  // True once closed; false when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  bool closed_ = false;
};

// Waits until a or b has something, or ctx ends, and takes it: index 1 holds
// a's item, index 2 b's, index 0 (monostate) means ctx ended. When both are
// ready, a's item comes first.
template <typename A, typename B>
std::variant<std::monostate, typename A::Item, typename B::Item> Either(const Context& ctx, A& a, B& b) {
  using Outcome = std::variant<std::monostate, typename A::Item, typename B::Item>;
  detail::Waiter w;
  a.attach(&w);
  b.attach(&w);
  auto wake = ctx.OnDone([&w] { w.wake(); });
  Outcome out;
  for (;;) {
    if (auto x = a.TryTake()) {
      out.template emplace<1>(std::move(*x));
      break;
    }
    if (auto y = b.TryTake()) {
      out.template emplace<2>(std::move(*y));
      break;
    }
    if (ctx.Done()) break;
    w.sleep();
  }
  a.detach(&w);
  b.detach(&w);
  return out;
}

// The tick of one spinner.
struct SpinnerTick {
  uint64_t ID = 0;
  uint64_t Tag = 0;
};

// A spinner: frames shown in turn, one every interval, driven by ticks on
// the loop. Only the newest tick of a spinner counts, so a second Tick()
// never makes it spin faster.
class Spinner {
 public:
  Spinner(std::vector<std::string> frames, Clock::duration interval);

  // The next tick of this spinner.
  Cmd Tick() const;
  // A tick of this spinner moves it on a frame and returns the next tick;
  // any other message changes nothing and returns no command.
  Cmd Update(const Msg& msg);
  // The current frame ("(error)" should there be no frames).
  std::string View() const;

 private:
  std::vector<std::string> frames_;
  Clock::duration interval_;
  uint64_t id_;
  uint64_t tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace kirv::tui
