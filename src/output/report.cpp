// The text functions every plain-text report is laid out with: counted
// nouns, rows that end in column 78, dimmed wrapping, "~" for the home
// folder inside a text, and paths made safe to show.
#include <fmt/format.h>

#include "base/text.hpp"
#include "output/output.hpp"

namespace kirv::output {

Style ReportStyle(const Writer& w, const Getenv& getenv) { return Style(IsTTY(w) && getenv("NO_COLOR").empty()); }

std::string Plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string Row(int indent, std::string_view left, std::string_view right) {
  std::string l = text::Printable(left), r = text::Printable(right);
  long gap = RowEdge - indent - static_cast<long>(text::RuneCount(l)) - static_cast<long>(text::RuneCount(r));
  if (gap < 2) gap = 2;
  std::string out(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  out += l;
  out.append(static_cast<size_t>(gap), ' ');
  out += r;
  return out;
}

std::string Wrapped(const Style& st, int indent, std::string_view txt) {
  // Escaping before wrapping keeps the widths right for the text as shown.
  std::string safe;
  for (const std::string& word : text::Fields(txt)) {
    if (!safe.empty()) safe += ' ';
    safe += text::Printable(word);
  }
  std::string pad(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  std::string out;
  for (const std::string& line : Wrap(safe, RowEdge - indent)) out += pad + st.Dim(line) + "\n";
  return out;
}

std::string TildeText(std::string_view home, std::string_view txt) {
  std::string out(txt);
  if (home.empty()) return out;
  std::string from = std::string(home) + "/";
  for (size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += 2) out.replace(at, from.size(), "~/");
  return out;
}

std::string ShownPath(std::string_view home, std::string_view p) { return text::Printable(Tilde(home, p)); }

}  // namespace kirv::output
