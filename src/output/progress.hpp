// Telling people and programs what a long command is doing: one redrawn
// status line on a terminal, or one JSON event per line for a program
// (--progress ndjson), or nothing at all.
//
// One reporter serves a whole command and may be called from several
// threads at once (a walk's workers, the apply loop, the command itself);
// every write is whole. It does not throttle: callers decide how often to
// report (the walker does so at most every 100 ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/io.hpp"

namespace kirv::output {

class Progress {
 public:
  // Use NewProgress; the writer must outlive the reporter.
  Progress(Writer& w, bool ndjson, bool terminal);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A scan's running totals: "Scanning… 120 files, 4.1 MB", or the event
  // {"type":"progress","phase":"scan","files":..,"bytes":..,"path":..}.
  // Takes the walker's counts rather than its event so that this layer
  // stays below the walker; the error count is never shown.
  void Scan(std::string_view path, int64_t files, int64_t bytes);

  // The apply loop working on item done of total, at path: "Moving to
  // quarantine… 3 of 10", or {"type":"progress","phase":"apply",
  // "done":..,"total":..,"path":..}.
  void Apply(int64_t done, int64_t total, std::string_view path);

  // Any other phase: the text as it is on the status line (control
  // characters made visible), or {"type":"progress","phase":..,"text":..}.
  void Status(std::string_view phase, std::string_view text);

  // Blanks the status line and returns to its start; nothing otherwise.
  void Done();

 private:
  struct Fields;
  void emit(std::string_view text, const Fields& f);

  Writer& w_;
  const bool ndjson_;
  const bool line_;   // never together with ndjson_
  std::mutex mu_;     // serialises writes and guards shown_
  size_t shown_ = 0;  // characters of the status text now on screen
};

// The reporter of one command: ndjson writes JSON events; otherwise a
// terminal gets the status line; neither is silent. Shared by whoever
// reports through it (the walker's and the engine's callbacks hold it).
std::shared_ptr<Progress> NewProgress(Writer& w, bool ndjson, bool terminal);

}  // namespace kirv::output
