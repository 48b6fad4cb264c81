/*
 * Turns a numbered list into a plan that moves only what the user picked, or prints the list and
 * moves nothing. A command parses its picks, checks its flags against them, builds a plan and a
 * list of paths, and passes all of it to runFound or runListed. Number N means the N-th path, so
 * the paths must be in the order the table printed. Both flows meet in applyPicks, which replaces
 * the plan's selection before the shared apply path runs. The rest turns flag errors into usage
 * errors and puts search warnings on stderr.
 */
#include "cli/picks.hpp"

#include <memory>

#include "base/text.hpp"
#include "output/output.hpp"
#include "platform/platform.hpp"

namespace kirv::cli {

// Looks at whether the flag was given, not at its text: an explicit empty --pick still goes to the
// parser instead of counting as absent.
Result<PickList> foundPicks(Command& c, std::string_view pick) {
  if (!c.Changed("pick")) return PickList{};
  auto picks = finders::ParsePick(pick);
  if (!picks) return Fail(usageErr(picks.error().Wrap("--pick")));
  return PickList{std::move(*picks)};
}

Status checkFoundFlags(Command& c, const CleanupFlags& flags, const PickList& picks) {
  // Tests that picks are present, not that any number is in them; the empty list of --pick-all
  // counts as picks as well.
  if (picks) return flags.check(c);
  if (!flags.planFile.empty()) return Fail(usageErr(Error::New("--plan needs --pick: choose the items first")));
  return {};
}

Status checkFoundDirs(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    auto info = platform::Stat(d);
    if (!info) return Fail(usageErr(info.error()));
    if (!info->IsDir()) return Fail(usageErr(Error::Newf("{} is not a folder", d)));
  }
  return {};
}

std::string foundDay(Time t) { return t == Time{} ? "unknown" : finders::day(t); }

void addListedPickFlags(Command& c, std::string* pick, bool* pickAll, std::string_view noun) {
  c.Flags().String(pick, "pick", "", "", "move these numbers from the list, e.g. 1,3,5 or 2-4");
  c.Flags().Bool(pickAll, "pick-all", "", false, "move every " + std::string(noun) + " in the list");
}

// The length of the list is not known yet at this point, so --pick-all becomes an empty Picks as a
// marker. runListed replaces it with the full range, which is why it needs pickAll as well.
Result<PickList> listedPicks(Command& c, std::string_view pick, bool pickAll) {
  if (pickAll && c.Changed("pick")) return Fail(usageErr(Error::New("use --pick or --pick-all, not both")));
  if (pickAll) return PickList{finders::Picks{}};
  return foundPicks(c, pick);
}

Status checkListedFlags(Command& c, const CleanupFlags& flags, const PickList& picks) {
  if (picks || !flags.planFile.empty()) return flags.check(c);
  return {};
}

Result<int64_t> sizeFlag(std::string_view flag, std::string_view text) {
  auto size = finders::ParseSize(text);
  if (!size) return Fail(usageErr(size.error().Wrap(flag)));
  return *size;
}

Result<Duration> ageFlag(std::string_view flag, std::string_view text) {
  auto age = finders::ParseAge(text);
  if (!age) return Fail(usageErr(age.error().Wrap(flag)));
  return *age;
}

void writeWarnings(Command& c, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) c.ErrOut().Put("kirv: warning: " + text::Printable(w) + "\n");
}

std::vector<std::string> refusedWarnings(const finders::Refusals& refused) {
  std::string line = refused.Warning();
  if (line.empty()) return {};
  return {std::move(line)};
}

void warnRefused(Command& c, const finders::Refusals& refused) { writeWarnings(c, refusedWarnings(refused)); }

// planFn gives a plan and warnings, but the review takes only a plan. The warnings leave the scan
// through a shared vector, which the closure co-owns, so it exists for as long as the closure
// does.
Status runWarnedReview(Command& c, const env::Env& e, std::string_view toolID,
                       std::function<Result<WarnedPlan>(const Context& ctx)> planFn) {
  // Written by the screen's scan task, read once the screen has closed and
  // that task has ended.
  auto warnings = std::make_shared<std::vector<std::string>>();
  Status st =
      runToolReview(c, e, toolID, [planFn, warnings](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
        // When planFn fails this returns before the vector is filled, so only the error is
        // reported and no warning lines follow.
        WarnedPlan planned = KIRV_TRY(planFn(ctx));
        *warnings = std::move(planned.warnings);
        return std::move(planned.plan);
      });
  // Runs whatever the review's status was, and only after runToolReview has returned, so the lines
  // do not land on its screen.
  writeWarnings(c, *warnings);
  return st;
}

namespace {

// The picked paths selected, every other item not: the engine's own
// selection never survives, so nothing unpicked can move.
Status applyPicks(Command& c, std::string_view name, const env::Env& e, plan::Plan p,
                  const std::vector<std::string>& paths, const finders::Picks& picks, CleanupFlags flags) {
  // Checked before the selection is touched, so one number too high refuses the whole pick and
  // moves nothing: --pick 5 on a list of 3 fails, even if 1 was picked as well.
  if (auto beyond = picks.FirstBeyond(static_cast<int64_t>(paths.size())))
    return Fail(usageErr(Error::Newf("--pick {}: the list has {}", *beyond,
                                     output::Plural(static_cast<int64_t>(paths.size()), "item"))));
  // Positions here count from 0 and the user's numbers from 1, so marked[0] belongs to number 1.
  std::vector<bool> marked = picks.Marked(paths.size());
  std::set<std::string> chosen;
  for (size_t i = 0; i < paths.size(); ++i)
    if (marked[i]) chosen.insert(paths[i]);
  // Matched by path, not by position, as the plan's items may stand in another order than the
  // printed list. Every item is assigned, which also clears what the engine had selected.
  for (plan::Item& it : p.Items) it.Selected = chosen.contains(it.Path);
  flags.selectedOnly = true;
  return runPlan(c, name, e, p, std::move(flags));
}

// The list and the skips the engine left out of it, on w.
Status showList(Writer& w, const env::Env& e, const plan::Plan& p, const CleanupFlags& flags, const ShowFunc& show) {
  // Fetched before anything is written, so a failure here leaves no half-printed list.
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  show(w);
  writeSkips(w, output::ReportStyle(w, e.Sys().Getenv), e.Home, "Not shown", p.Skipped, why, flags.verbose);
  return {};
}

}  // namespace

Status runFound(Command& c, std::string_view name, const env::Env& e, plan::Plan p,
                const std::vector<std::string>& paths, const PickList& picks, CleanupFlags flags, const ShowFunc& show,
                const json::Value& data) {
  // Unlike runListed, picks are applied even to an empty list, where any number is beyond the end
  // and gives the usage error.
  if (picks) return applyPicks(c, name, e, std::move(p), paths, *picks, std::move(flags));
  Writer& w = humanOut(c);
  KIRV_TRY(showList(w, e, p, flags, show));
  if (!paths.empty()) w.Put("Nothing was changed. Pick with --pick 1,3, or mark them in kirv analyze.\n");
  return printData(c, name, data);
}

Status runListed(Command& c, std::string_view name, const env::Env& e, plan::Plan p,
                 const std::vector<std::string>& paths, const PickList& picks, bool pickAll, CleanupFlags flags,
                 const ShowFunc& show, const json::Value& data) {
  // With nothing listed, picks are dropped and the run goes on to the empty list below, so
  // --pick-all on a clean machine is no error.
  if (!paths.empty()) {
    if (pickAll) {
      finders::Picks every;
      // Ranges count from 1 and include both ends: with 4 paths this is 1 to 4.
      every.Ranges.push_back({1, static_cast<int64_t>(paths.size())});
      return applyPicks(c, name, e, std::move(p), paths, every, std::move(flags));
    }
    if (picks) return applyPicks(c, name, e, std::move(p), paths, *picks, std::move(flags));
  }
  // With --plan - stdout carries the plan document alone, so the list goes
  // where the questions go.
  Writer& w = flags.planFile == "-" ? c.ErrOut() : humanOut(c);
  KIRV_TRY(showList(w, e, p, flags, show));
  // Reached only without applied picks, so the plan is saved with the selection it came with. It
  // returns here, so neither the hint nor the data follows.
  if (!flags.planFile.empty()) return savePlan(c, name, p, flags);
  if (!paths.empty()) w.Put("Nothing was changed. Pick with --pick 1,3 or --pick-all.\n");
  return printData(c, name, data);
}

}  // namespace kirv::cli
