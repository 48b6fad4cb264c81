/*
 * Builds the text that commands print: JSON envelopes, sizes, styled and aligned text, wrapped
 * paragraphs and quoted command lines. Success and error envelopes alike open through head, so
 * their first keys keep one order whether the data is a finished value or streamed by a callback.
 * Column and wrap widths are counted in characters, not bytes. No state is kept between calls, and
 * the functions that write report failure through their Status.
 */
#include "output/output.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace kirv::output {

Error exitError(int code, Error err) {
  std::string text = err.Message();
  // The text and this copy are taken before err is moved into the payload. Arguments are evaluated
  // in no fixed order, so reading err inside the call could meet a moved-from value.
  Error inner = err;
  return Error::WithPayload(std::move(text), CodedError{code, std::move(err)}, Error::Chain::kOpaque, {inner});
}

Error usageErr(Error err) { return exitError(ExitUsage, std::move(err)); }
Error partialErr(Error err) { return exitError(ExitPartial, std::move(err)); }

namespace {

// The envelope's keys before its data.
void head(json::Stream& s, std::string_view command, bool ok) {
  s.BeginObject();
  s.Key("schema_version");
  s.Put(SchemaVersion);
  s.Key("command");
  s.Put(std::string(command));
  s.Key("ok");
  s.Put(ok);
}

}  // namespace

Status write(Writer& w, Envelope e) {
  json::Stream s(w);
  head(s, e.Command, e.OK);
  if (e.Data) {
    s.Key("data");
    s.Put(*e.Data);
  }
  if (e.Error) {
    s.Key("error");
    s.Put(json::Value{{"code", e.Error->Code}, {"message", e.Error->Message}});
  }
  s.EndObject();
  return s.Finish();
}

Status JSON(Writer& w, std::string_view command, json::Value data) {
  return write(w, Envelope{std::string(command), true, std::move(data), std::nullopt});
}

Status JSONStream(Writer& w, std::string_view command, const std::function<void(json::Stream&)>& data) {
  json::Stream s(w);
  head(s, command, true);
  s.Key("data");
  // The callback must put exactly one complete value: its key is already written and the object is
  // closed right after.
  data(s);
  s.EndObject();
  return s.Finish();
}

Status JSONError(Writer& w, std::string_view command, std::string_view code, std::string_view message) {
  return write(w,
               Envelope{std::string(command), false, std::nullopt, ErrorBody{std::string(code), std::string(message)}});
}

std::string Bytes(int64_t n) {
  if (n < 0) return "\u2014";
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n);
  for (const char* unit : units) {
    v /= 1000;
    // From 999.95 on, one decimal would round to 1000.0, so the value moves to the next unit:
    // 999949 bytes give 999.9 KB, 999950 give 1.0 MB.
    if (v < 999.95) return fmt::format("{:.1f} {}", v, unit);
  }
  // v is in PB here. The largest int64_t is about 9.2 EB, so no further unit is needed.
  return fmt::format("{:.1f} EB", v / 1000);
}

bool IsTerminal(int fd) { return fd >= 0 && platform::IsCharDevice(fd); }
bool IsTTY(const Writer& w) { return IsTerminal(FdOf(w)); }
bool IsTTY(const Reader& r) { return IsTerminal(FdOf(r)); }

std::string Style::wrap(int code, std::string_view s) const {
  if (!on_) return std::string(s);
  // Code 0 ends every style at once, so text that follows a nested styled piece is plain again.
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

Style NewStyle(const Writer& w, const Getenv& getenv) {
  return Style(IsTTY(w) && getenv("NO_COLOR").empty() && getenv("TERM") != "dumb");
}

namespace {

// The rows laid out in columns, one line each.
std::string tableText(const std::vector<std::vector<std::string>>& rows, const std::set<size_t>& right) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The widths grow with the longest row, so rows may differ in length.
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text::RuneCount(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string& cell = row[i];
      // Cannot go below zero: the width is the maximum over this same column. With column 1
      // right-aligned, the rows (a, 10) and (bcd, 5) have widths 3 and 2, and both lines come out
      // 7 characters long.
      size_t pad = widths[i] - text::RuneCount(cell);
      bool last = i + 1 == row.size();
      if (right.contains(i)) {
        line.append(pad, ' ').append(cell);
      } else {
        line.append(cell);
        if (!last) line.append(pad, ' ');
      }
      if (!last) line.append("  ");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

Status Table(Writer& w, const std::vector<std::vector<std::string>>& rows, const std::set<size_t>& right) {
  return w.Write(tableText(rows, right));
}

std::string ReportTable(const Style& st, const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows, const std::set<size_t>& right) {
  std::vector<std::vector<std::string>> all;
  all.reserve(rows.size() + 1);
  std::vector<std::string> head;
  for (const std::string& cell : header) head.push_back(text::Printable(cell));
  all.push_back(std::move(head));
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const std::string& cell : r) cells.push_back(text::Printable(cell));
    all.push_back(std::move(cells));
  }
  // Bold goes on after the layout, so the escapes never count as width.
  std::string s = tableText(all, right);
  // Each row ends in a newline and the header is the first row, so one is found even when the
  // header is empty.
  size_t nl = s.find('\n');
  std::string out = st.Bold(s.substr(0, nl)) + "\n";
  if (nl + 1 < s.size()) out += s.substr(nl + 1);
  return out;
}

std::vector<std::string> Wrap(std::string_view txt, int width) {
  std::vector<std::string> lines;
  std::string cur;
  size_t cur_len = 0;
  for (const std::string& word : text::Fields(txt)) {
    size_t n = text::RuneCount(word);
    // An empty line takes its word unchecked, which is how an overlong word gets a line of its
    // own. At width 7, "ab cde fg" gives "ab cde" (6), then "fg", as 6 + 1 + 2 is too wide.
    if (cur.empty()) {
      cur = word;
      cur_len = n;
    } else if (static_cast<long>(cur_len + 1 + n) <= width) {
      cur += ' ';
      cur += word;
      cur_len += 1 + n;
    } else {
      lines.push_back(std::move(cur));
      cur = word;
      cur_len = n;
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

Status WrapIndent(Writer& w, std::string_view indent, std::string_view txt) {
  int width = Width - static_cast<int>(text::RuneCount(indent));
  for (const std::string& line : Wrap(txt, width)) {
    KIRV_TRY(w.Write(fmt::format("{}{}\n", indent, line)));
  }
  return {};
}

std::string Truncate(std::string_view s, int n) {
  if (static_cast<long>(text::RuneCount(s)) <= n) return std::string(s);
  // One place goes to the ellipsis: "abcdef" at 4 becomes "abc…". At 1 there is no room for both,
  // so the first character stands alone.
  if (n > 1) return text::FirstRunes(s, static_cast<size_t>(n - 1)) + "\u2026";
  if (n <= 0) return "";
  return text::FirstRunes(s, static_cast<size_t>(n));
}

std::string Tilde(std::string_view home, std::string_view p) {
  if (p == home) return "~";
  // The slash test keeps a sibling out: with home /Users/me, /Users/mel/x stays whole. The size
  // test comes first so that the index is in range.
  if (p.size() > home.size() && p.starts_with(home) && p[home.size()] == '/')
    return "~" + std::string(p.substr(home.size()));
  return std::string(p);
}

namespace {
bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}
}  // namespace

std::string ShellCommand(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    // Starts false for an empty argument, which is then printed as '' and not lost. A leading ~ is
    // outside the plain set too, so it is quoted and the shell does not expand it.
    bool bare = !a.empty();
    for (char c : a) bare = bare && plainChar(c);
    if (bare) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace kirv::output
