// Talking to people and to programs: the JSON envelope of --json, sizes for
// people, colour, plain-text tables, word wrapping at the report width,
// command lines a user can paste, and the home folder shown as "~".
// Nothing here holds state or reads files.
#pragma once

#include <cstdint>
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
Status JSON(Writer& w, std::string_view command, const json::Value& data);
// The error envelope: ok false, error {code, message}, no data.
Status JSONError(Writer& w, std::string_view command, std::string_view code, std::string_view message);
// Two-space indentation, HTML characters escaped, one final newline.
Status write(Writer& w, const Envelope& e);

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

// On only for an open file that IsTerminal accepts, with NO_COLOR empty or
// unset and TERM not exactly "dumb".
Style NewStyle(const Writer& w);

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

// One command line that a user can paste into a shell.
std::string ShellCommand(const std::vector<std::string>& args);

}  // namespace kirv::output
