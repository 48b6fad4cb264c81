// Internal parts of the terminal UI runtime, shared by its source files and
// its tests: the key decoder, the renderer, the terminal's modes and the
// threads that run commands.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "tui/tui.hpp"

namespace kirv::tui::detail {

// --- keys ----------------------------------------------------------------------

using DecodedInput = std::variant<Key, Paste>;

// Turns the bytes a terminal sends into keys and pastes. Reads may split
// anywhere, so bytes that could still become more (an escape, part of a
// sequence or of a character) wait for the next feed; when no byte comes
// for a while (escWait) the reader calls flush. Sequences it does not know
// are dropped whole; nothing it cannot name is ever typed.
class KeyDecoder {
 public:
  void feed(std::string_view bytes, std::vector<DecodedInput>& out);
  // Bytes wait for more, and a flush would settle them. A paste in progress
  // waits for its end however long that takes.
  bool pending() const { return !pasting_ && !buf_.empty(); }
  // Nothing came for a while: a lone escape is "esc", an unfinished
  // sequence or character is dropped. A paste goes on waiting for its end.
  void flush(std::vector<DecodedInput>& out);

 private:
  void run(bool final, std::vector<DecodedInput>& out);
  std::string buf_;
  bool pasting_ = false;
  std::string paste_;
  bool skipping_ = false;  // inside an overlong sequence that is being dropped
};

// How long a lone escape waits for the rest of a sequence.
inline constexpr auto escWait = std::chrono::milliseconds(50);

// --- text ----------------------------------------------------------------------

// Bytes of the escape sequence that starts at s[i] (CSI, OSC and the like, up
// to their end; an unfinished one runs to the end of s); 0 when s[i] is not
// an escape.
size_t escapeLen(std::string_view s, size_t i);

// The look for these environment values and whether the output is a
// terminal (DetectLook reads them through its options).
Look lookFrom(std::string_view no_color, std::string_view term, std::string_view colorterm, std::string_view colorfgbg,
              bool terminal);

// --- drawing -------------------------------------------------------------------

// Turns views into the bytes that bring the screen from the last frame to the
// next: only lines that changed are written, each cut to the width and
// cleared to its end, never more lines than the height. The cursor is
// placed absolutely, so nothing depends on the terminal's newline mode.
class FrameRenderer {
 public:
  // The bytes for this view; empty when nothing changed.
  std::string frame(const std::vector<std::string>& lines, int width, int height);
  // The terminal's contents are unknown (a new size): the next frame clears
  // the screen and writes every line.
  void invalidate() { valid_ = false; }

 private:
  std::vector<std::string> shown_;
  int width_ = 0;
  bool valid_ = false;
};

// At most this many frames a second.
inline constexpr int framesPerSecond = 60;

// --- the terminal --------------------------------------------------------------

// Written when the loop starts and when it ends.
inline constexpr std::string_view enterSeq =
    "\x1b[?1049h"  // alternate screen
    "\x1b[?25l"    // cursor hidden
    "\x1b[?2004h"  // bracketed paste
    "\x1b[?7l"     // autowrap off
    "\x1b[2J\x1b[H";
inline constexpr std::string_view leaveSeq =
    "\x1b[0m"
    "\x1b[?7h"
    "\x1b[?2004l"
    "\x1b[?25h"
    "\x1b[?1049l";

// The raw mode of the loop: no echo, no line editing, no signals from keys,
// no translation of input or output, bytes delivered one at a time.
termios rawMode(const termios& from);

// The terminal taken over for one loop. enter saves the input's modes (when
// it is a terminal), sets raw mode, writes enterSeq and installs the
// window-size and fatal-signal handlers; leave (or the destructor) undoes
// all of it once. A fatal signal while entered restores the terminal from
// its handler, with async-signal-safe calls only.
class RawTerminal {
 public:
  RawTerminal() = default;
  ~RawTerminal() { leave(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // resize_fd: the write end of a pipe that gets one byte per SIGWINCH.
  Status enter(int in, int out, int resize_fd);
  void leave();

 private:
  bool entered_ = false;
};

// --- commands ------------------------------------------------------------------

// The threads that run command functions. A thread is started when no idle
// one can take a job and stays for the next; stop cancels the commands'
// context, lets the queued jobs run (they see the context ended) and joins
// every thread.
class Workers {
 public:
  explicit Workers(Context ctx) : ctx_(std::move(ctx)) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  const Context& ctx() const { return ctx_; }
  void submit(std::function<void()> job);
  void stop();

 private:
  void work();
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kirv::tui::detail
