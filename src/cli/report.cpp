// The reasons behind skipped paths, and their list in a report.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "cli/detail.hpp"
#include "protect/protect.hpp"

namespace kirv::cli {

// The protection list is loaded once, and a load error is returned here, not during a report. The
// returned function shares ownership of the checker, so it can be copied and outlive this call. It
// strips the prefix, so "protected:x" asks for the reason of "x"; for other details it returns an
// empty string.
Result<ReasonFunc> protectWhy(const env::Env& e) {
  auto checker = std::make_shared<protect::Checker>(KIRV_TRY(protect::Load(e)));
  return ReasonFunc([checker](std::string_view detail) -> std::string {
    constexpr std::string_view prefix = "protected:";
    if (!detail.starts_with(prefix)) return "";
    return checker->Reason(detail.substr(prefix.size()));
  });
}

namespace {

// The fields are views that own no text, so whatever they point at has to outlive the entry.
struct SkipReason {
  std::string_view reason, name, why;
};

// The order here is the order of the groups in the report. An entry with an empty why prints just
// its count and name, without a dash.
constexpr SkipReason skipReasons[] = {
    {"protected", "protected", "on Kirv's protection list"},
    {"whitelisted", "whitelisted", "on your whitelist"},
    {"in_use", "in use", "open in a program, or used very recently"},
    {"duplicate", "duplicate", "already covered by another item"},
    {"changed", "changed", "changed since the plan was made"},
    {"unreadable", "unreadable", "couldn't read it (Full Disk Access may be needed; see kirv doctor)"},
    {"gone", "gone", "no longer there"},
    {"no_clone", "not replaced by a clone", ""},
};

}  // namespace

void writeSkips(Writer& w, const output::Style& st, std::string_view home, std::string_view title,
                const std::vector<plan::Skip>& skips, const ReasonFunc& why, bool verbose) {
  if (skips.empty()) return;
  w.Put("\n" + st.Bold(text::Printable(title)) + "\n");

  // Works on a copy of the table, so that reasons it doesn't know can be added at the end and no
  // skip goes unreported. Added entries are searched too, so two skips with the same unknown
  // reason form one group.
  std::vector<SkipReason> listed(std::begin(skipReasons), std::end(skipReasons));
  for (const plan::Skip& s : skips) {
    bool known = false;
    for (const SkipReason& r : listed) known = known || r.reason == s.Reason.Text();
    if (!known) listed.push_back({s.Reason.Text(), s.Reason.Text(), ""});
  }

  for (const SkipReason& r : listed) {
    std::vector<const plan::Skip*> of;
    for (const plan::Skip& s : skips)
      if (s.Reason.Text() == r.reason) of.push_back(&s);
    if (of.empty()) continue;
    std::string line = fmt::format("  {} {}", of.size(), text::Printable(r.name));
    if (!r.why.empty()) line += " " + st.Dim(fmt::format("\u2014 {}", r.why));
    w.Put(line + "\n");

    // A group of maxExamples + 3 paths prints the first maxExamples and then "and 3 more". With
    // verbose, all are printed and that last line is left out.
    size_t show = verbose || of.size() <= maxExamples ? of.size() : maxExamples;
    for (size_t i = 0; i < show; ++i) {
      const plan::Skip& s = *of[i];
      std::string detail = s.Detail;
      // The function may be empty, as when writeResult passes nullptr, and calling it then would
      // throw, so it is tested first. An empty answer keeps the recorded detail.
      if (s.Reason == plan::kProtected && why) {
        if (std::string reason = why(s.Detail); !reason.empty()) detail = reason;
      }
      std::string out = "    " + output::ShownPath(home, s.Path);
      if (!detail.empty() && s.Reason != plan::kDuplicate) out += " " + st.Dim("(" + text::Printable(detail) + ")");
      w.Put(out + "\n");
    }
    if (show < of.size()) w.Put(fmt::format("    \u2026 and {} more\n", of.size() - show));
  }
}

// Takes the rows by value so a caller can move them in. With nothing skipped, "skipped" is still
// an empty array.
json::Value foundList(json::Value rows, const plan::Plan& p) {
  json::Value skipped = json::Value::array();
  for (const plan::Skip& s : p.Skipped) skipped.push_back(plan::ToJSON(s));
  return json::Value{{"items", std::move(rows)}, {"skipped", std::move(skipped)}};
}

}  // namespace kirv::cli
