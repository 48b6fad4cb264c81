// The frame around every command: the values a command line sets, the
// errors that carry an exit code, the conventions every run function follows
// (text for people through humanOut, the data document through printData,
// the error through finish) and the entry that turns a command's outcome
// into an exit code. Every command file includes this.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "cmdline/cmdline.hpp"
#include "env/env.hpp"
#include "output/output.hpp"
#include "tui/tui.hpp"

namespace kirv::cli {

using cmdline::Args;
using cmdline::Command;

// --- the run's own flags ------------------------------------------------------------
// --json and --progress belong to one tree, so that runs in one process (the
// menu's page loads beside a launched screen) never see each other's.
struct RunFlags {
  bool json = false;
  std::string progress;  // "ndjson" or empty
};
// Adds --json and --progress to a root as persistent flags bound to vals,
// which must outlive the tree (newRootCmd keeps its own with the root).
void bindRunFlags(Command& root, RunFlags& vals);
// The flags of the tree c belongs to; the defaults outside a tree.
RunFlags runFlags(Command& c);
// runFlags(c).json.
bool wantJSON(Command& c);

// --- what a run is given -------------------------------------------------------------
// Where a tree's commands get their environment and which machine they ask
// (the terminal test, free space, the clock, outside programs), with the
// tools on offer and the review screen: the process's own unless the caller
// hangs another on the root. A test gives a tree its fakes, and the menu
// hands its own on to the commands it runs in-process, so no two trees in
// one process see each other's.
struct RunSetup;  // applypath.hpp
// Hangs s on a root; every command below it sees it.
void bindRunSetup(Command& root, const RunSetup& s);
// The setup of c's tree; the defaults on a tree without one.
const RunSetup& runSetup(Command& c);
// The environment of c's run, carrying the run's host. Without a LoadEnv
// of the setup it is the process's own, whose protection list takes in
// what the installed rule bundle and the settings add (protectExtra).
Result<env::Env> loadEnv(Command& c);
// The machine c's run asks.
const env::Host& hostOf(Command& c);

// The terminal test of every full-screen, question and banner decision.
bool isTerminal(const env::Host& h, const Writer& w);
bool isTerminal(const env::Host& h, const Reader& r);
// KIRV_NO_TUI, set and not empty, turns off the menu, the review screen and
// the banner, even on a terminal.
bool screensOff(const env::Host& h);

// Where a full-screen screen of c runs, the command's streams, and what it
// asks of the machine: the variables, terminal test and terminal size of
// c's host.
tui::Options screenOptions(Command& c);

// Colour and the accent may be used: a terminal, NO_COLOR unset or empty and
// TERM not "dumb".
bool colorOK(const env::Host& h, const Writer& w);

// The program's version: a seven-character commit id, or "dev".
extern const char* const Version;

// --- errors that carry an exit code -----------------------------------------------

using ExitError = output::CodedError;
using output::exitError;
using output::partialErr;
using output::usageErr;

// An error whose data document is already on stdout, so no error envelope
// follows. Its chain stays open, so the exit code and the friendly text still
// come from the error it marks.
struct Reported {};
Error reported(Error err);

// "no answer on stdin, ..." and "not confirmed, ..." (exit code 2).
const Error& errNoAnswer();
const Error& errDeclined();

// --- the command conventions ----------------------------------------------------------

// The command's stdout, or a writer that discards everything under --json.
Writer& humanOut(Command& c);
// Under --json, the success envelope on the command's stdout.
Status printData(Command& c, std::string_view name, json::Value data);
// Under --json, the error envelope for err unless it is reported; returns
// err. Without --json, a command that went well fails with the first write
// its report for people (humanOut, Put) or its stderr lines could not make.
Status finish(Command& c, std::string_view name, Status err);

struct ExitCode {
  int code;
  std::string word;  // "usage", "partial", "cancelled", "error"
};
ExitCode exitCodeOf(const Context& ctx, const Error& err);

struct Friendly {
  std::string text;
  std::string code;  // "locked", "unavailable" or empty
};
Friendly friendlyErr(const Error& err);
std::string unavailableText(const Error& err);
// The text for people of one failed item of an apply.
std::string failureText(std::string_view run_id, const Error& failure);

// Fails with "there is no run ID (see `kirv history`)" when id has the form
// of a run id and no such run exists.
Status checkRunExists(const env::Env& e, const std::string& id);

// --- entry ------------------------------------------------------------------------------

// Runs one command line on the given streams; returns the exit code. Builds
// a fresh tree every call, so it can also run in-process on buffers.
int runArgs(const Context& ctx, const Args& args, Reader& in, Writer& out, Writer& err);
// runArgs on a tree set up with s.
int runArgs(const Context& ctx, const Args& args, Reader& in, Writer& out, Writer& err, const RunSetup& s);
// runArgs on a given tree (tests drive the frame with trees of their own).
int runTree(std::unique_ptr<Command> root, const Context& ctx, const Args& args, Reader& in, Writer& out, Writer& err);
// The program: signals cancel the command's context; returns the exit code.
int Execute(int argc, char** argv);

// --- the tree ------------------------------------------------------------------------------

// The root with every command of commands.def.
std::unique_ptr<Command> newRootCmd();
cmdline::HelpFunc withMascot(cmdline::HelpFunc parserHelp);

// Labels that commands of several tools share, filled once.
extern const std::map<std::string, std::string> scopeNames;
extern const std::map<std::string, std::string> stateNames;
extern const std::map<std::string, std::string> tidyKindName;
extern const std::map<std::string, std::string> sourceNames;
extern const std::map<std::string, std::string> sourceLabels;

}  // namespace kirv::cli
