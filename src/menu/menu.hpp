// The full-screen menu of the bare program: seven choices (scan and review,
// storage, tools, quarantine, history, system check, settings), each opened
// from a home box with the mascot.
//
// The menu itself changes nothing on disk but through the quarantine
// manager's restore and delete, each behind its own question. Everything it
// reads or launches comes through a Backend, a table of functions the
// command layer fills; the menu never calls a command itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "tui/tui.hpp"

namespace kirv::menu {

// One entry of the tools screen.
struct Tool {
  std::string ID;
  std::string Title;
  std::string Short;
  bool Folders = false;  // the user may type one folder for it
  bool App = false;      // the user must pick an installed app
  // The default folders for people, the home folder written "~"; empty when
  // the tool has none.
  std::vector<std::string> Dirs;
};

// An installed app that the uninstall tool can remove.
struct App {
  std::string Name;
  std::string Path;
};

// One run held in quarantine.
struct Held {
  std::string ID;
  Time Started{};
  int64_t Bytes = 0;  // still held
  Time ExpiresAfter{};
  int64_t Items = 0;  // the items it moved; the restore question agrees with it
};

struct Quarantine {
  std::vector<Held> Runs;  // shown in this order
  std::string Retention;   // one sentence under the list; empty shows nothing
};

// What a page load, a restore or a delete gives back: a text, and an error
// beside it. Both may be set: a restore that stopped part way says what came
// back and why it stopped.
struct Report {
  std::string Text;
  std::optional<Error> Err;
};

// The functions that read data and launch work. Review, Analyze and RunTool
// run a screen of their own on the terminal, between two menu loops.
struct Backend {
  std::function<Status(const Context&)> Review;
  std::function<Status(const Context&)> Analyze;
  std::function<Report(const Context&)> Explain;
  std::function<Report(const Context&)> History;
  std::function<Report(const Context&)> Doctor;
  std::function<Report(const Context&)> Settings;
  std::function<Result<menu::Quarantine>()> Quarantine;
  std::function<Report(const std::string& id)> Restore;
  std::function<Report(const std::vector<std::string>& ids)> Delete;
  std::function<Result<std::vector<Tool>>()> Tools;
  // The typed path as an absolute folder, or why it cannot be used.
  std::function<Result<std::string>(const std::string& typed)> Folder;
  std::function<Result<std::vector<App>>(const Context&)> Apps;
  // dirs: empty for the tool's default folders, else one absolute folder;
  // app: the picked app's path, else empty.
  std::function<Status(const Context&, const std::string& id, const std::vector<std::string>& dirs,
                       const std::string& app)>
      RunTool;
};

// Shows the menu until the user quits, launching what the user picks in
// between and coming back to the same choice afterwards. color allows bold
// and the accent; without it the menu writes no escape of its own.
//
// Returns no error when the user quits; the terminal loop's error when a
// menu loop fails (the context ending while the menu is shown included); the
// context's error when it is found ended after a launched screen. io says
// where each menu loop runs and what it asks of the machine (see
// tui::Options).
Status Run(const Context& ctx, const Backend& b, bool color, const tui::Options& io = {});

}  // namespace kirv::menu
