// The text functions every plain-text report of the command layer is laid
// out with: counted nouns, rows that end in column 78, wrapping, command
// lines, "~" for the home folder, column tables and the list of skipped
// paths.
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/cli.hpp"
#include "protect/protect.hpp"

namespace kirv::cli {

output::Style newStyle(const Writer& w) {
  // Reports only ask whether a person is looking; TERM=dumb terminals still
  // show bold and dim, unlike the full-screen screens.
  const char* no_color = std::getenv("NO_COLOR");
  return output::Style(output::IsTTY(w) && !(no_color && *no_color));
}

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string row(int indent, std::string_view left, std::string_view right) {
  std::string l = text::Printable(left), r = text::Printable(right);
  long gap = tableWidth - indent - static_cast<long>(text::RuneCount(l)) - static_cast<long>(text::RuneCount(r));
  if (gap < 2) gap = 2;
  std::string out(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  out += l;
  out.append(static_cast<size_t>(gap), ' ');
  out += r;
  return out;
}

std::vector<std::string> wrapText(std::string_view txt, int width) { return output::Wrap(txt, width); }

void writeWrapped(Writer& w, const output::Style& st, int indent, std::string_view txt) {
  // Escaping before wrapping keeps the widths right for the text as shown.
  std::string safe;
  for (const std::string& word : text::Fields(txt)) {
    if (!safe.empty()) safe += ' ';
    safe += text::Printable(word);
  }
  std::string pad(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  for (const std::string& line : wrapText(safe, tableWidth - indent)) (void)w.Write(pad + st.Dim(line) + "\n");
}

std::string shellJoin(const std::vector<std::string>& words) { return output::ShellCommand(words); }

std::string tilde(std::string_view home, std::string_view p) { return output::Tilde(home, p); }

std::string tildeText(std::string_view home, std::string_view txt) {
  std::string from = std::string(home) + "/";
  std::string out;
  size_t at = 0;
  while (true) {
    size_t hit = txt.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(txt.substr(at, hit - at));
    out += "~/";
    at = hit + from.size();
  }
  out.append(txt.substr(at));
  return out;
}

std::string shown(std::string_view s) { return text::Printable(s); }
std::string shownPath(std::string_view home, std::string_view p) { return text::Printable(tilde(home, p)); }

void writeTable(Writer& w, const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                const std::set<size_t>& right) {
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
  StringWriter laid;
  (void)output::Table(laid, all, right);
  // Bold goes on after the layout, so the escapes never count as width.
  const std::string& s = laid.str();
  size_t nl = s.find('\n');
  output::Style st = newStyle(w);
  (void)w.Write(st.Bold(s.substr(0, nl)) + "\n");
  if (nl + 1 < s.size()) (void)w.Write(s.substr(nl + 1));
}

Result<ReasonFunc> protectWhy(const env::Env& e) {
  auto checker = std::make_shared<protect::Checker>(KIRV_TRY(protect::Load(e)));
  return ReasonFunc([checker](std::string_view detail) -> std::string {
    constexpr std::string_view prefix = "protected:";
    if (!detail.starts_with(prefix)) return "";
    return checker->Reason(detail.substr(prefix.size()));
  });
}

namespace {

struct skipReason {
  std::string_view reason, name, why;
};

constexpr skipReason skipReasons[] = {
    {"protected", "protected", "on Kirv's protection list"},
    {"whitelisted", "whitelisted", "on your whitelist"},
    {"in_use", "in use", "open in a program, or used very recently"},
    {"duplicate", "duplicate", "already covered by another item"},
    {"changed", "changed", "changed since the plan was made"},
    {"unreadable", "unreadable", "couldn't read it (Full Disk Access may be needed; see kirv doctor)"},
    {"gone", "gone", "no longer there"},
};

}  // namespace

void writeSkips(Writer& w, const output::Style& st, std::string_view home, std::string_view title,
                const std::vector<plan::Skip>& skips, const ReasonFunc& why, bool verbose) {
  if (skips.empty()) return;
  (void)w.Write("\n" + st.Bold(text::Printable(title)) + "\n");

  std::vector<skipReason> listed(std::begin(skipReasons), std::end(skipReasons));
  for (const plan::Skip& s : skips) {
    bool known = false;
    for (const skipReason& r : listed) known = known || r.reason == s.Reason;
    if (!known) listed.push_back({s.Reason, s.Reason, ""});
  }

  for (const skipReason& r : listed) {
    std::vector<const plan::Skip*> of;
    for (const plan::Skip& s : skips)
      if (s.Reason == r.reason) of.push_back(&s);
    if (of.empty()) continue;
    std::string line = fmt::format("  {} {}", of.size(), text::Printable(r.name));
    if (!r.why.empty()) line += " " + st.Dim(fmt::format("\u2014 {}", r.why));
    (void)w.Write(line + "\n");

    size_t show = verbose || of.size() <= maxExamples ? of.size() : maxExamples;
    for (size_t i = 0; i < show; ++i) {
      const plan::Skip& s = *of[i];
      std::string detail = s.Detail;
      if (s.Reason == "protected" && why) {
        if (std::string reason = why(s.Detail); !reason.empty()) detail = reason;
      }
      std::string out = "    " + shownPath(home, s.Path);
      if (!detail.empty() && s.Reason != "duplicate") out += " " + st.Dim("(" + text::Printable(detail) + ")");
      (void)w.Write(out + "\n");
    }
    if (show < of.size()) (void)w.Write(fmt::format("    \u2026 and {} more\n", of.size() - show));
  }
}

}  // namespace kirv::cli
