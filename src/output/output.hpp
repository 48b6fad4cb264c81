// Talking to people and to programs: the JSON envelope of --json, sizes for
// people, colour, plain-text tables, word wrapping at the report width,
// command lines a user can paste, the home folder shown as "~", and the
// text functions every plain-text report is laid out with.
// Nothing here holds state or reads files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"

namespace kirv::output {

inline constexpr int SchemaVersion = 1;
inline constexpr int ExitOK = 0;
inline constexpr int ExitError = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitPartial = 3;
inline constexpr int ExitCancelled = 130;
// The width of reports for people, in characters.
inline constexpr int Width = 80;

// An error with a process exit code. Opaque: tests for sentinels or for
// cancellation do not see through it. Jobs below the command layer give
// usage errors too (an app name that matches several apps).
struct CodedError {
  int code;
  Error err;
};
Error exitError(int code, Error err);
Error usageErr(Error err);
Error partialErr(Error err);

struct ErrorBody {
  std::string Code;
  std::string Message;
};

// The one document a command prints on stdout under --json.
struct Envelope {
  std::string Command;
  bool OK = false;
  std::optional<json::Value> Data;  // left out when absent
  std::optional<ErrorBody> Error;   // left out when absent
};

// The success envelope with data.
// The data is moved into the envelope, never copied: a run's document can
// hold every item of a large plan.
Status JSON(Writer& w, std::string_view command, json::Value data);
// The success envelope whose data the function writes into the stream, for
// data too large to hold as one tree: the same text as JSON.
Status JSONStream(Writer& w, std::string_view command, const std::function<void(json::Stream&)>& data);
// The error envelope: ok false, error {code, message}, no data.
Status JSONError(Writer& w, std::string_view command, std::string_view code, std::string_view message);
// Two-space indentation, HTML characters escaped, one final newline.
Status write(Writer& w, Envelope e);

// A size for people, decimal units: "—" below 0, "%d B" below 1000, then one
// decimal with KB, MB, GB, TB, PB or EB.
std::string Bytes(int64_t n);

// True when the descriptor's mode has the character-device bit. Any
// character device counts, the null device included: colour may follow
// this, but screens and questions need a real terminal test.
bool IsTerminal(int fd);
bool IsTTY(const Writer& w);
bool IsTTY(const Reader& r);

class Style {
 public:
  explicit Style(bool on) : on_(on) {}
  bool On() const { return on_; }
  std::string Bold(std::string_view s) const { return wrap(1, s); }
  std::string Dim(std::string_view s) const { return wrap(2, s); }
  std::string Red(std::string_view s) const { return wrap(31, s); }
  std::string Green(std::string_view s) const { return wrap(32, s); }
  std::string Yellow(std::string_view s) const { return wrap(33, s); }

 private:
  std::string wrap(int code, std::string_view s) const;
  bool on_;
};

// A variable of the environment, "" when unset: the run's, not necessarily
// the process's, so that two runs in one process each keep their own.
using Getenv = std::function<std::string(std::string_view name)>;

// On only for an open file that IsTerminal accepts, with NO_COLOR empty or
// unset and TERM not exactly "dumb".
Style NewStyle(const Writer& w, const Getenv& getenv);

// Prints rows with columns padded to their widest cell (in characters); the
// columns listed in right are aligned right; trailing spaces removed.
Status Table(Writer& w, const std::vector<std::vector<std::string>>& rows, const std::set<size_t>& right);

// Greedy word wrap; a word longer than width stands alone. No lines for an
// empty or blank text.
std::vector<std::string> Wrap(std::string_view text, int width);
// Wrap at Width minus the indent, each line written after the indent.
Status WrapIndent(Writer& w, std::string_view indent, std::string_view text);

// At most n characters; a cut text ends in "…".
std::string Truncate(std::string_view s, int n);

// The home folder shown as "~".
std::string Tilde(std::string_view home, std::string_view path);

// One command line that a user can paste into a shell: words outside
// [A-Za-z0-9_@%+=:,./-] (and empty ones) in single quotes.
std::string ShellCommand(const std::vector<std::string>& args);

// --- plain-text reports ---------------------------------------------------------
// Texts that come from outside (paths, names, plan fields, errors) may hold
// control characters. The layout functions below that show such texts (Row,
// Wrapped, ReportTable, ShownPath) pass them through text::Printable, so a
// file name cannot move the cursor or recolour what the user reads before
// answering a question. The pure text functions (Tilde, TildeText,
// ShellCommand, Wrap) keep the text exact.

// The right edge of report rows and the wrap width of dimmed text.
inline constexpr int RowEdge = 78;

// Bold and dim for a report, on only when the writer is an open file on a
// character device and NO_COLOR is unset or empty. Unlike NewStyle, TERM is
// not consulted: reports only ask whether a person is looking, and dumb
// terminals still show bold and dim.
Style ReportStyle(const Writer& w, const Getenv& getenv);

// "1 item", "0 items", "3 runs".
std::string Plural(int64_t n, std::string_view word);

// indent blanks, left, then blanks so that right ends in column RowEdge (at
// least two blanks when it does not fit). Control characters are made
// visible.
std::string Row(int indent, std::string_view left, std::string_view right);

// The text made safe to show, wrapped at RowEdge - indent, each line dimmed
// after indent blanks and ended by a newline. Nothing for a blank text.
std::string Wrapped(const Style& st, int indent, std::string_view text);

// Every "HOME/" inside a text shown as "~/" (explanations name paths). An
// empty home changes nothing.
std::string TildeText(std::string_view home, std::string_view text);

// A path shown with "~" for the home folder and made safe to show.
std::string ShownPath(std::string_view home, std::string_view path);

// Columns as wide as their widest cell (header included), joined by two
// blanks, right-aligned where listed, trailing blanks removed, each line
// ended by a newline; the header bold when styled. A row may have fewer
// cells than the header. Cells are made safe to show.
std::string ReportTable(const Style& st, const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows, const std::set<size_t>& right = {});

}  // namespace kirv::output
