// The flag set every plan-and-apply command shares, the choice of the
// highest risk to select, the selection itself, and the command's progress
// reporter.
#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "rules/rules.hpp"

namespace kirv::cli {

void CleanupFlags::addPlanFlag(Command& c) {
  c.Flags().String(&planFile, "plan", "", "", "write the plan to FILE and change nothing (- for stdout)");
}

void CleanupFlags::addConfirmFlags(Command& c) {
  c.Flags().Bool(&yes, "yes", "", false, "do not ask for confirmation");
  c.Flags().Bool(&verbose, "verbose", "v", false, "list every path");
}

void CleanupFlags::addApplyFlags(Command& c) {
  addConfirmFlags(c);
  c.Flags().Bool(&permanent, "permanent", "", false, "delete for good instead of keeping the items in quarantine");
}

void CleanupFlags::addRunCommandsFlag(Command& c) {
  c.Flags().Bool(&runCommands, "run-commands", "", false,
                 "also run the selected official cleanup commands (not undoable)");
}

Status CleanupFlags::check(Command& c) const {
  bool json = wantJSON(c);
  if (!planFile.empty() && permanent)
    return Fail(
        usageErr(Error::New("--plan changes nothing, so --permanent has no effect; give --permanent to "
                            "apply or to the command that applies the plan")));
  if (!planFile.empty() && runCommands)
    return Fail(
        usageErr(Error::New("--plan changes nothing, so --run-commands has no effect; give --run-commands to apply")));
  if (planFile == "-" && json)
    return Fail(usageErr(Error::New("--plan - already prints the plan as JSON; drop --json")));
  // The plan file's place is checked before the scan, so a refusal does not
  // come after minutes of work.
  if (!planFile.empty() && planFile != "-") KIRV_TRY(planTarget(planFile));
  if (!planFile.empty()) return {};
  if (json && !yes)
    return Fail(usageErr(
        Error::New("--json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan")));
  return {};
}

void addProfileFlags(Command& c, std::string* risk, std::string* profile) {
  c.Flags().String(risk, "risk", "", "", "highest risk to select: safe, moderate or risky (wins over --profile)");
  c.Flags().String(profile, "profile", "", "", "conservative, standard (the default) or aggressive; see kirv config");
}

int riskRank(const rules::Risk& risk) { return rules::RiskRank(risk); }

Result<std::string> parseRisk(std::string_view risk) {
  if (rules::Risk::Parse(risk).Known()) return std::string(risk);
  return Fail(usageErr(Error::Newf("--risk must be safe, moderate or risky, not {}", text::Quote(risk))));
}

Result<std::string> maxRiskOf(std::string_view risk, std::string_view profile, const config::Config& cfg) {
  if (!risk.empty()) return parseRisk(risk);
  std::string p = profile.empty() ? cfg.Profile : std::string(profile);
  rules::Risk r = config::ProfileRisk(p);
  if (!r.Known())
    return Fail(
        usageErr(Error::Newf("--profile must be conservative, standard or aggressive, not {}", text::Quote(p))));
  return std::string(r.Text());
}

namespace {

bool matches(const plan::Item& it, const std::vector<std::string>& names,
             const std::map<std::string, std::string>& categoryOf) {
  std::string category;
  if (auto at = categoryOf.find(it.Source); at != categoryOf.end()) category = at->second;
  for (const std::string& n : names)
    if (n == it.Source || (!category.empty() && n == category)) return true;
  return false;
}

}  // namespace

void selectItems(plan::Plan& p, std::string_view maxRisk, const std::vector<std::string>& only,
                 const std::vector<std::string>& exclude, const std::map<std::string, std::string>& categoryOf) {
  int highest = riskRank(rules::Risk::Parse(maxRisk));
  for (plan::Item& it : p.Items) {
    bool sel = riskRank(it.Risk) <= highest && riskRank(it.Risk) < 3;
    if (sel && !only.empty()) sel = matches(it, only, categoryOf);
    if (sel) sel = !matches(it, exclude, categoryOf);
    it.Selected = sel;
  }
}

std::shared_ptr<output::Progress> newProgress(Command& c) {
  // The live line goes only to the run's own stderr when that is a
  // terminal: an in-process run on a buffer never gets one, even when the
  // process sits on a terminal; --json never gets it.
  RunFlags f = runFlags(c);
  int fd = FdOf(c.ErrOut());
  bool terminal = !f.json && fd >= 0 && output::IsTerminal(fd);
  return output::NewProgress(c.ErrOut(), f.progress == "ndjson", terminal);
}

}  // namespace kirv::cli
