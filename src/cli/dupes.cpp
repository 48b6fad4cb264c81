// kirv dupes: files with the same content, the extra copies of each set
// moved to quarantine, or replaced by clones of the kept copy. Unlike the
// other cleaning commands it shows its own group view instead of the plan
// table and asks its own question; the receipt is the shared one, which ends
// with the clone sections written here.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/path.hpp"
#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

// Groups the view lists without --verbose; also the clone lines of a receipt.
static constexpr size_t maxDupeGroups = 20;

// Counts only the copies that are to go, for the total and the question. Group heads use
// dupesCopies, whose number includes the kept file.
std::string extraCopies(int64_t n) { return n == 1 ? "1 extra copy" : fmt::format("{} extra copies", n); }

std::string dupesCopies(int64_t n) { return n == 1 ? "1 copy" : fmt::format("{} copies", n); }

// Reads the size from its end: an optional B, then a unit letter, then a plain number. Units are
// decimal, so 500KB gives 500 * 1000 = 500000 and 1.5G gives 1500000000. Letter case does not
// matter, and a fraction of a byte left after multiplying is cut off.
Result<int64_t> parseDupesMinSize(std::string_view s) {
  auto refused = [&] {
    return Fail(
        Error::Newf("{} is not a size of at least 1 byte; use a number with an optional unit such as KB, MB or GB",
                    text::Quote(s)));
  };
  std::string t = text::TrimSpace(s);
  for (char& ch : t)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (t.ends_with('B')) t.pop_back();
  double mult = 1;
  double unit = 1;
  // The unit grows by 1000 in each step, matched or not, so it is 1000 at K and 1000000 at M. mult
  // takes it over only on a match; without a letter it stays 1 and the number counts bytes.
  for (char letter : {'K', 'M', 'G', 'T'}) {
    unit *= 1000;
    if (t.ends_with(letter)) {
      t.pop_back();
      mult = unit;
    }
  }
  // "10 MB" has become "10 " by now, and the character check below refuses blanks.
  t = text::TrimSpace(t);
  // A plain decimal number: digits, one point, an exponent. strtod alone
  // would also take hexadecimal, "inf" and "nan".
  if (t.empty() || t.find_first_not_of("0123456789.E+-") != std::string::npos) return refused();
  char* end = nullptr;
  double n = std::strtod(t.c_str(), &end);
  // The character check lets "1.2.3" through, but strtod stops at the second point. Requiring it
  // to reach the end refuses such leftovers.
  if (end != t.c_str() + t.size()) return refused();
  double bytes = n * mult;
  // Written as negated comparisons so that NaN would be refused too. The upper bound keeps the
  // cast within int64_t and stops 1E999, which strtod turns into infinity. The test is on the
  // product: 0.5 is refused, while 0.5KB gives 500.
  if (!(bytes >= 1) || !(bytes < 1e18)) return refused();
  return static_cast<int64_t>(bytes);
}

json::Value toJSON(const DupeGroup& g) {
  auto file = [](const DupeFile& f) {
    json::Value v = json::Value::object();
    v["path"] = f.path;
    // Zero stands for a size that was not filled in. dupeGroupsOf leaves the kept file at 0, so
    // its entry has only a path.
    if (f.bytes != 0) v["bytes"] = f.bytes;
    return v;
  };
  json::Value extras = json::Value::array();
  for (const DupeFile& f : g.extras) extras.push_back(file(f));
  json::Value v = json::Value::object();
  v["keep"] = file(g.keep);
  v["extras"] = std::move(extras);
  v["bytes"] = g.bytes;
  return v;
}

// Rebuilds the groups from the plan's items, not from the finder's result, so that the view and
// the JSON agree with the plan being saved or applied. Items that name the same kept path form one
// group; items without a kept copy are left out. A group's bytes are the sum of its extras: two
// extras of 3 MB give 6 MB, without the kept file.
std::vector<DupeGroup> dupeGroupsOf(const plan::Plan& p) {
  std::vector<DupeGroup> groups;
  std::map<std::string, size_t> byKeep;
  for (const plan::Item& it : p.Items) {
    if (!it.KeepCopy) continue;
    // The map holds a position in groups. A new kept path gets the current size, which is where
    // the push_back below puts its group; a known path keeps its earlier position.
    auto [at, added] = byKeep.try_emplace(it.KeepCopy->Path, groups.size());
    if (added) groups.push_back(DupeGroup{DupeFile{it.KeepCopy->Path, 0}, {}, 0});
    // Taken after the push_back, which can move the vector's storage and would leave an earlier
    // reference dangling.
    DupeGroup& g = groups[at->second];
    g.extras.push_back(DupeFile{it.Path, it.Bytes});
    g.bytes += it.Bytes;
  }
  // Sorting moves the groups, so the positions in byKeep are no longer valid from here on. Largest
  // groups come first; kept paths differ between groups, so breaking ties by path gives one fixed
  // order.
  std::sort(groups.begin(), groups.end(), [](const DupeGroup& a, const DupeGroup& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.keep.path < b.keep.path;
  });
  for (DupeGroup& g : groups)
    std::sort(g.extras.begin(), g.extras.end(), [](const DupeFile& a, const DupeFile& b) { return a.path < b.path; });
  return groups;
}

// The one way from roots to a plan, shared by the command, its review and dupesTool. Finds the
// groups, turns them into plan items, selects them and, for clone, marks each item with the file
// to clone. refused may be null when the caller does not report refusals.
Result<plan::Plan> planDupes(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                             const dupes::Options& opts, bool clone, finders::Refusals* refused) {
  dupes::Found found = KIRV_TRY(dupes::Find(ctx, e, roots, opts));
  // Handed over before planning, so the caller has the refusals even when engine::Plan fails.
  if (refused) refused->Add(found.Refused);
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "dupes", dupes::Items(found.Groups)));
  for (plan::Item& it : p.Items) {
    // Duplicates are selected here without regard to risk, unlike in the commands that use
    // selectItems.
    it.Selected = true;
    if (clone && it.KeepCopy) {
      // CloneFrom is what marks an extra for replacement; writeClones later relies on it to tell
      // which moved items were due a clone.
      it.CloneFrom = it.KeepCopy->Path;
      it.Explain = fmt::format(
          "Same content as {}. It is replaced by an APFS clone of that file, and this copy goes to quarantine.",
          it.CloneFrom);
    }
  }
  // An extra with other hard links, or of another user, is not replaced: a
  // clone would free nothing, or change its owner.
  if (clone) dupes::SkipUnclonable(p);
  return p;
}

// Prints the plan's groups, their total and the skipped paths. groups must come from the same
// plan, because the total's item count and bytes are taken from p and its group count from groups.
void writeDupes(const env::Host& h, Writer& w, const plan::Plan& p, const std::vector<DupeGroup>& groups,
                const ReasonFunc& why, bool verbose, bool clone) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  if (groups.empty()) w.Put("No duplicate files found.\n");
  // With 25 groups and no --verbose, 20 are listed and the line after them says 5 more. The total
  // below still covers the whole plan.
  size_t shown = verbose ? groups.size() : std::min(groups.size(), maxDupeGroups);
  for (size_t i = 0; i < shown; ++i) {
    const DupeGroup& g = groups[i];
    if (i > 0) w.Put("\n");
    // The added 1 is the kept file: two extras read as "3 copies". The size beside it covers the
    // extras alone.
    std::string head = output::Row(0, "Same content \u00b7 " + dupesCopies(static_cast<int64_t>(g.extras.size()) + 1),
                                   output::Bytes(g.bytes));
    w.Put(st.Bold(head) + "\n");
    w.Put("  keep  " + output::ShownPath(p.Home, g.keep.path) + "\n");
    for (const DupeFile& f : g.extras)
      w.Put(output::Row(2, (clone ? "clone " : "move  ") + output::Tilde(p.Home, f.path), output::Bytes(f.bytes)) +
            "\n");
  }
  if (shown < groups.size())
    w.Put(fmt::format("\n\u2026 and {} more {} (--verbose lists them all)\n", groups.size() - shown,
                      groups.size() - shown == 1 ? "group" : "groups"));
  if (!groups.empty()) {
    PlanSummary sum = summarize(p);
    w.Put("\n");
    std::string total = output::Row(0,
                                    fmt::format("Total \u00b7 {} in {}", extraCopies(sum.selectedItems),
                                                output::Plural(static_cast<int64_t>(groups.size()), "group")),
                                    output::Bytes(sum.selectedBytes));
    w.Put(st.Bold(total) + "\n");
    if (clone)
      w.Put(output::Wrapped(st, 0,
                            "Each extra copy is replaced by an APFS clone of the kept file. The file stays where it "
                            "is and opens the same, but the duplicate space is shared. Changing one copy later does "
                            "not change the other."));
    w.Put(output::Wrapped(st, 0,
                          "APFS clones share storage with the file they were copied from, and Kirv cannot tell "
                          "clones apart. The space you get back can be less than shown."));
  }
  // Runs even when there are no groups, so the user still learns of files that were left alone.
  writeSkips(w, st, p.Home, "Not touched", p.Skipped, why, verbose);
}

// The clone sections of the receipt. An item that was moved and has CloneFrom set, but is not in
// r.Cloned, lost its place to quarantine without a clone: three such moves and two clones give one
// "not placed". When no clones were placed or due, nothing is written.
void writeClones(const env::Host& h, Writer& w, std::string_view home, const engine::ApplyResult& r, bool verbose) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  const std::vector<const plan::Item*>& placed = r.Cloned;
  std::vector<const plan::Item*> notPlaced;
  for (const plan::Item* it : r.Moved) {
    if (it->CloneFrom.empty()) continue;
    // Compared by ID, so the two lists need not point at the same Item objects.
    bool isPlaced = std::any_of(placed.begin(), placed.end(), [&](const plan::Item* c) { return c->ID == it->ID; });
    if (!isPlaced) notPlaced.push_back(it);
  }
  if (!placed.empty()) {
    w.Put("\n" + st.Bold(fmt::format("Clones placed ({})", placed.size())) + "\n");
    size_t shown = verbose ? placed.size() : std::min(placed.size(), maxDupeGroups);
    for (size_t i = 0; i < shown; ++i)
      w.Put("  " + output::ShownPath(home, placed[i]->Path) + " " +
            st.Dim("(clone of " + output::ShownPath(home, placed[i]->CloneFrom) + ")") + "\n");
    if (shown < placed.size())
      w.Put(fmt::format("  \u2026 and {} more (--verbose lists them all)\n", placed.size() - shown));
  }
  if (!notPlaced.empty()) {
    w.Put("\n" + st.Bold(fmt::format("Clones not placed ({})", notPlaced.size())) + "\n");
    // This list is not shortened without --verbose, since each path in it now has no file and the
    // user may want to undo.
    for (const plan::Item* it : notPlaced) w.Put("  " + output::ShownPath(home, it->Path) + "\n");
    w.Put(st.Dim("  They are in quarantine with nothing in their place.") + "\n");
    w.Put(st.Dim("  To put them back: `kirv undo " + text::Printable(r.RunID) + "`") + "\n");
  }
  if ((!placed.empty() || !notPlaced.empty()) && !r.Moved.empty())
    w.Put("\n" + output::Wrapped(st, 0,
                                 "The quarantined originals still use space until the quarantine is emptied. The "
                                 "clones share their space with the kept files."));
}

namespace {

// What dupes adds to the run data.
json::Value dupesData(const std::vector<DupeGroup>& groups) {
  json::Value list = json::Value::array();
  for (const DupeGroup& g : groups) list.push_back(toJSON(g));
  return json::Value{{"groups", std::move(list)}};
}

// Writes the plan file and, with --json, prints one result document that includes the groups.
// CleanupFlags::check has already refused --json with --plan -, so in the JSON branch the file is
// a real path.
Status saveDupesPlan(Command& c, const plan::Plan& p, const std::string& file, const std::vector<DupeGroup>& groups) {
  CleanupFlags only;
  only.planFile = file;
  if (!wantJSON(c)) return savePlan(c, "dupes", p, only);

  // savePlan's own run data would be a second document: drop it and print
  // the command's, which adds the groups.
  Writer& previous = c.Out();
  DiscardWriter discard;
  c.SetOut(&discard);
  Status saved = savePlan(c, "dupes", p, only);
  // Restored before the error check: discard is a local, and an early return would leave the
  // command holding a pointer to a dead writer.
  c.SetOut(&previous);
  KIRV_TRY(saved);
  RunData run;
  run.planFile = KIRV_TRY(path::Abs(file));
  run.summary = summarize(p);
  return printRunData(c, "dupes", run, dupesData(groups));
}

// Applies a plan the user has already seen and agreed to, then writes the receipt and the run
// data. Nothing here asks again, so callers must confirm first.
Status applyDupes(Command& c, const env::Env& e, const plan::Plan& p, const std::vector<DupeGroup>& groups,
                  bool verbose) {
  // Loaded before anything is moved, so an unreadable config stops the command with the files
  // untouched.
  config::Config cfg = KIRV_TRY(config::Load(e));
  // Read before applying; the expiry and the receipt both count from this one moment.
  Time start = e.Sys().Now();
  Result<engine::Applied> applied = applyShown(c, e, p, cfg, false, false);
  // Two kinds of failure: an error here means there is no result to show, while Err arrives
  // together with a result. The second is kept in stopped, so the receipt for what was done is
  // still written before the error goes to appliedData.
  if (!applied) return Fail(applied.error());
  const engine::ApplyResult& res = applied->Result;
  const std::optional<Error>& stopped = applied->Err;

  RunData run;
  run.summary = summarize(p);
  run.result = &res;
  run.cancelled = c.Ctx().Done();
  // Without a run ID there is no quarantine run whose expiry could be given.
  if (!res.RunID.empty()) run.expiresAfter = expiresAfter(start, cfg);

  Writer& out = humanOut(c);
  out.Put("\n");
  writeResult(out, e, res, cfg, start, false, verbose);

  return appliedData(c, "dupes", run, dupesData(groups), res, stopped);
}

// Checks all options, scans, shows the groups, then saves the plan or asks and applies. The checks
// come first so that a mistyped option fails before a long scan.
Status runDupes(Command& c, const Args& args, const CleanupFlags& flags, const std::string& keep,
                const std::string& minSize, bool clone) {
  if (keep != dupes::Oldest && keep != dupes::Newest && keep != dupes::ShortestPath)
    return Fail(usageErr(Error::Newf("--keep must be oldest, newest or shortest-path, not {}", text::Quote(keep))));
  Result<int64_t> min = parseDupesMinSize(minSize);
  if (!min) return Fail(usageErr(min.error().Wrap("--min-size")));
  KIRV_TRY(flags.check(c));
  env::Env e = KIRV_TRY(loadEnv(c));

  std::vector<std::string> roots(args.begin(), args.end());
  if (roots.empty()) roots = dupes::DefaultRoots(e);
  dupes::Options opts;
  opts.MinSize = *min;
  opts.Keep = keep;

  // The review path takes over the whole command and plans for itself. It plans with clone off, so
  // --replace-with-clone always takes the path below.
  if (!clone && useReview(c, flags)) {
    // Captures copies, so the function does not depend on this call's locals. Each call copies
    // opts again because the progress callback differs per call.
    auto planned = [e, roots, opts](const Context& ctx, const walk::Progress& progress) -> Result<plan::Plan> {
      dupes::Options o = opts;
      o.Scan = progress;
      return planDupes(ctx, e, roots, o, false);
    };
    return runToolReview(c, e, "dupes", planned);
  }

  std::shared_ptr<output::Progress> reporter = newProgress(c);
  opts.Scan = [reporter](const walk::Event& ev) { reporter->Scan(ev.Path, ev.Files, ev.Bytes); };
  opts.Status = [reporter](const std::string& s) { reporter->Status("scan", s); };
  finders::Refusals refused;
  Result<plan::Plan> planned = planDupes(c.Ctx(), e, roots, opts, clone, &refused);
  // Called before the error return as well, so the progress display is finished before other text
  // follows.
  reporter->Done();
  if (!planned) return Fail(planned.error());
  const plan::Plan& p = *planned;
  warnRefused(c, refused);

  std::vector<DupeGroup> groups = dupeGroupsOf(p);
  ReasonFunc why = KIRV_TRY(protectWhy(e));
  // With --plan - the plan document alone goes to stdout, so the view goes
  // to stderr.
  Writer& view = flags.planFile == "-" ? c.ErrOut() : humanOut(c);
  writeDupes(e.Sys(), view, p, groups, why, flags.verbose, clone);

  if (!flags.planFile.empty()) return saveDupesPlan(c, p, flags.planFile, groups);

  PlanSummary sum = summarize(p);
  // Nothing to move, so there is no question to ask, but the run data is still printed, with
  // whatever groups there are.
  if (sum.selectedItems == 0) {
    RunData run;
    run.summary = sum;
    return printRunData(c, "dupes", run, dupesData(groups));
  }
  // With --json this is never entered: check demands --yes or --plan, and a plan has returned
  // above.
  if (!flags.yes) {
    humanOut(c).Put("\n");
    std::string what = fmt::format("{} ({})", extraCopies(sum.selectedItems), output::Bytes(sum.selectedBytes));
    std::string q = clone ? fmt::format("Replace {} by clones of the kept files? The originals go to quarantine.", what)
                          : fmt::format("Move {} to quarantine?", what);
    // A failed confirmation leaves through KIRV_TRY, before applyDupes can touch a file.
    KIRV_TRY(confirmYes(c, q));
  }
  return applyDupes(c, e, p, groups, flags.verbose);
}

}  // namespace

// Offers dupes as a planning function with fixed choices: at least 1000000 bytes, the oldest copy
// kept, no clones. These match the command's flag defaults. The result holds its own copies of e
// and folders, so it may outlive the arguments; app has no effect.
PlanFunc dupesTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app) {
  (void)app;
  return [e, folders](const Context& ctx, const walk::Progress& progress) -> Result<plan::Plan> {
    int64_t min = KIRV_TRY(parseDupesMinSize("1MB"));
    // Resolved when the plan is made, not when the function is built.
    std::vector<std::string> roots = folders.empty() ? dupes::DefaultRoots(e) : folders;
    dupes::Options opts;
    opts.MinSize = min;
    opts.Keep = std::string(dupes::Oldest);
    opts.Scan = progress;
    return planDupes(ctx, e, roots, opts, false);
  };
}

std::unique_ptr<Command> newDupesCmd() {
  struct State {
    CleanupFlags flags;
    std::string keep, minSize;
    bool clone = false;
  };
  // The flags write into this object through raw pointers and Run reads it later. Run's captured
  // shared_ptr keeps it alive after this function returns; a plain local would leave the flags
  // pointing at dead memory.
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "dupes [DIR...]";
  c->Short = "Find duplicate files and move the extra copies to quarantine";
  c->Long =
      "Find files with the same content and move all but one copy of each to quarantine.\n\n"
      "Without DIR, Kirv looks in ~/Downloads, ~/Desktop, ~/Documents, ~/Pictures,\n"
      "~/Movies and ~/Music. It never looks inside ~/Library, app bundles, photo and\n"
      "music libraries, .git or node_modules. Hard links are not duplicates.\n\n"
      "With --replace-with-clone, each extra copy stays where it is: Kirv moves it to\n"
      "quarantine and puts an APFS clone of the kept file in its place, so the two\n"
      "share their space. `kirv undo` puts the original back.";
  c->ArgRule = cmdline::ArbitraryArgs();
  // Only --plan comes from the shared set. Without --permanent and --run-commands, those fields
  // keep their defaults in check.
  st->flags.addPlanFlag(*c);
  c->Flags().Bool(&st->flags.yes, "yes", "", false, "do not ask for confirmation");
  c->Flags().Bool(&st->flags.verbose, "verbose", "v", false, "list every group");
  c->Flags().String(&st->keep, "keep", "", "oldest", "which copy stays: oldest, newest or shortest-path");
  c->Flags().String(&st->minSize, "min-size", "", "1MB", "ignore files smaller than this, e.g. 500KB, 10MB, 1GB");
  c->Flags().Bool(&st->clone, "replace-with-clone", "", false,
                  "replace each extra copy by an APFS clone of the kept file instead of only moving it");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "dupes", runDupes(self, args, st->flags, st->keep, st->minSize, st->clone));
  };
  return c;
}

}  // namespace kirv::cli
