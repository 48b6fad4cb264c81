// kirv similar: photos that look alike, shown as a numbered list of groups.
// Similar is not identical, so nothing is selected until the user picks
// numbers (the listed pick flow) or selects on the review screen.
#include <fmt/format.h>

#include <map>

#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

// Turns the list into its JSON form: each group has the photo to keep, the numbered extras and the
// bytes of those extras. The numbers are the ones shown in the text, so a script can pass them to
// --pick.
json::Value toJSON(const SimilarList& l) {
  json::Value groups = json::Value::array();
  for (const SimilarGroup& g : l.groups) {
    json::Value keep = json::Value::object();
    keep["path"] = g.keep.path;
    keep["pixels"] = g.keep.pixels;
    json::Value extras = json::Value::array();
    for (const SimilarExtra& x : g.extras) {
      json::Value v = json::Value::object();
      v["number"] = x.number;
      v["path"] = x.path;
      v["bytes"] = x.bytes;
      v["difference"] = x.difference;
      v["explain"] = x.explain;
      extras.push_back(std::move(v));
    }
    json::Value v = json::Value::object();
    v["keep"] = std::move(keep);
    v["extras"] = std::move(extras);
    v["bytes"] = g.bytes;
    groups.push_back(std::move(v));
  }
  json::Value skipped = json::Value::array();
  for (const plan::Skip& s : l.skipped) skipped.push_back(plan::ToJSON(s));
  json::Value v = json::Value::object();
  v["groups"] = std::move(groups);
  v["skipped"] = std::move(skipped);
  v["images"] = l.images;
  v["unreadable"] = l.unreadable;
  return v;
}

// Finds the groups and then makes a plan from their items. Both are returned, because the plan
// alone does not tell which photo is kept or how the extras are grouped; listSimilar joins the two
// again.
Result<SimilarPlanned> planSimilar(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                   const similar::Options& opts) {
  SimilarPlanned out;
  out.found = KIRV_TRY(similar::Find(ctx, e, roots, opts));
  out.plan = KIRV_TRY(engine::Plan(ctx, e, "similar", similar::Items(out.found.Groups)));
  // Clears whatever selection the planning step made, so nothing is chosen before the user picks.
  // Both the review screen and the listed flow get their plan from here and rely on this.
  for (plan::Item& it : out.plan.Items) it.Selected = false;
  return out;
}

// Joins the groups with the plan by path and numbers the extras across all groups. When paths is
// given, the photo with number n is appended as entry n - 1, so numbers and paths must grow
// together. Pass null when only the list is needed.
SimilarList listSimilar(const plan::Plan& p, const similar::Found& found, std::vector<std::string>* paths) {
  std::map<std::string, std::string> explain;
  for (const plan::Item& it : p.Items) explain[it.Path] = it.Explain;
  SimilarList l;
  l.skipped = p.Skipped;
  l.images = found.Images;
  l.unreadable = found.Unreadable;
  int number = 0;
  for (const similar::Group& g : found.Groups) {
    SimilarGroup sg;
    sg.keep = SimilarKeep{g.Keep.Path, g.Keep.Pixels};
    for (const similar::Photo& x : g.Extras) {
      auto at = explain.find(x.Path);
      // An extra that the plan does not hold gets no number, so it cannot be picked. If the first
      // group has a1 and a2, the second has b1, and the plan lacks a2, then a1 is 1, b1 is 2 and
      // paths holds a1, b1.
      if (at == explain.end()) continue;
      sg.extras.push_back(SimilarExtra{++number, x.Path, x.Bytes, g.Distance(x), at->second});
      sg.bytes += x.Bytes;
      if (paths) paths->push_back(x.Path);
    }
    // A group that lost all its extras to the plan has nothing left to move, so it is not listed,
    // not even with its kept photo.
    if (!sg.extras.empty()) l.groups.push_back(std::move(sg));
  }
  return l;
}

// Writes the list for people: a block for each group, then the total, then the count of unreadable
// images. That last count is printed even when no group was found.
void writeSimilar(const env::Host& h, Writer& w, std::string_view home, const SimilarList& l) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  if (l.groups.empty()) {
    w.Put(fmt::format("No similar photos found among {}.\n", output::Plural(l.images, "image")));
  }
  int64_t extras = 0, bytes = 0;
  for (size_t i = 0; i < l.groups.size(); ++i) {
    const SimilarGroup& g = l.groups[i];
    if (i > 0) w.Put("\n");
    extras += static_cast<int64_t>(g.extras.size());
    bytes += g.bytes;
    // The kept photo is not among the extras, hence the 1 added to the count: three extras give "4
    // photos". The bytes beside it cover the extras only, as that is the space a move would
    // concern.
    w.Put(st.Bold(
              output::Row(0, "Looks alike \u00b7 " + output::Plural(static_cast<int64_t>(g.extras.size()) + 1, "photo"),
                          output::Bytes(g.bytes))) +
          "\n");
    std::string keep = "  keep  " + output::Tilde(home, g.keep.path);
    // A pixel count of 0 or less gets no size column. Otherwise it is shown in millions with one
    // decimal, so 12,192,768 pixels read "12.2 MP".
    if (g.keep.pixels > 0)
      w.Put(output::Row(0, keep, fmt::format("{:.1f} MP", static_cast<double>(g.keep.pixels) / 1e6)) + "\n");
    else
      w.Put(text::Printable(keep) + "\n");
    for (const SimilarExtra& x : g.extras)
      w.Put(output::Row(0, fmt::format("{:>3}  move  {}", x.number, output::Tilde(home, x.path)),
                        fmt::format("{}/{} {}", x.difference, similar::hashBits, output::Bytes(x.bytes))) +
            "\n");
  }
  if (!l.groups.empty()) {
    w.Put("\n");
    w.Put(st.Bold(output::Row(0,
                              fmt::format("Total \u00b7 {} in {}", output::Plural(extras, "extra photo"),
                                          output::Plural(static_cast<int64_t>(l.groups.size()), "group")),
                              output::Bytes(bytes))) +
          "\n");
    w.Put(output::Wrapped(st, 0,
                          "Similar is not identical. Look at each group before you pick. The number after each "
                          "photo is how different it is, out of 64."));
  }
  if (l.unreadable > 0)
    w.Put(fmt::format("\n{} could not be read and {} left out.\n", output::Plural(l.unreadable, "image"),
                      l.unreadable == 1 ? "was" : "were"));
}

// Makes the planning function for a caller that runs it later, so the environment and the folders
// are captured by copy. It uses the default threshold and does not use app. The plan it returns
// has nothing selected, as planSimilar leaves it.
PlanFunc similarTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app) {
  (void)app;
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    std::vector<std::string> roots = folders.empty() ? similar::DefaultRoots(e) : folders;
    similar::Options opts;
    opts.Threshold = similar::DefaultThreshold;
    SimilarPlanned planned = KIRV_TRY(planSimilar(ctx, e, roots, opts));
    return std::move(planned.plan);
  };
}

namespace {

// Runs in one of two ways: the review screen when no numbers were picked and the terminal allows
// it, else the numbered list. Flags, picks and folders are checked before the search, so a mistake
// in the call shows up at once and not after a long wait.
Status runSimilar(Command& c, const Args& args, const CleanupFlags& flags, int64_t threshold, const std::string& pick,
                  bool pickAll) {
  // The range is checked on the 64-bit value, before the cast to int below, so a huge number
  // cannot wrap into the valid range.
  if (threshold < 0 || threshold > similar::hashBits)
    return Fail(usageErr(Error::Newf("--threshold must be between 0 and 64, not {}", threshold)));
  PickList picks = KIRV_TRY(listedPicks(c, pick, pickAll));
  KIRV_TRY(checkListedFlags(c, flags, picks));
  std::vector<std::string> roots(args.begin(), args.end());
  KIRV_TRY(checkFoundDirs(roots));
  env::Env e = KIRV_TRY(loadEnv(c));
  // The default folders depend on the environment, so they can only be filled in after it is
  // loaded and are not part of the folder check above.
  if (roots.empty()) roots = similar::DefaultRoots(e);

  similar::Options opts;
  opts.Threshold = static_cast<int>(threshold);
  if (!picks && useReview(c, flags)) {
    // The review gets copies of everything it needs and does its own search. This branch comes
    // before opts.Status is set, so that search does not write to the progress reporter of the
    // listed flow.
    auto planned = [e, roots, opts](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
      SimilarPlanned got = KIRV_TRY(planSimilar(ctx, e, roots, opts));
      return std::move(got.plan);
    };
    return runToolReview(c, e, "similar", planned);
  }

  std::shared_ptr<output::Progress> reporter = newProgress(c);
  opts.Status = [reporter](const std::string& s) { reporter->Status("similar", s); };
  Result<SimilarPlanned> planned = planSimilar(c.Ctx(), e, roots, opts);
  // Progress ends before the result is looked at, so it is finished on failure too and does not
  // mix with the error or the list.
  reporter->Done();
  if (!planned) {
    // Too many photos is something the user can change by naming other folders, so it is reported
    // as a usage error; other failures pass through as they are.
    if (planned.error().As<similar::TooManyError>()) return Fail(usageErr(planned.error()));
    return Fail(planned.error());
  }
  warnRefused(c, planned->found.Refused);

  std::vector<std::string> paths;
  // The list must be made before the plan is moved into runListed below, since it reads the plan's
  // items and skips.
  SimilarList list = listSimilar(planned->plan, planned->found, &paths);
  // The home path and the list are copied into the function, but the host is held by reference, so
  // it must still exist when show is called.
  ShowFunc show = [home = e.Home, list, &h = e.Sys()](Writer& w) { writeSimilar(h, w, home, list); };
  return runListed(c, "similar", e, std::move(planned->plan), paths, picks, pickAll, flags, show, toJSON(list));
}

}  // namespace

std::unique_ptr<Command> newSimilarCmd() {
  // Holds the values the flags write to. They are bound by address, so the run function shares
  // ownership of this state and keeps it alive after newSimilarCmd returns.
  struct State {
    CleanupFlags flags;
    int64_t threshold = similar::DefaultThreshold;
    std::string pick;
    bool pickAll = false;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "similar [DIR...]";
  c->Short = "Find photos that look alike and keep the best one";
  c->Long =
      "Finds photos that look alike (burst shots, edits, screenshots of the same\n"
      "thing), keeps the biggest and newest of each group and lists the others.\n\n"
      "Without DIR, Kirv looks in ~/Pictures, ~/Downloads and ~/Desktop. It never\n"
      "looks inside a Photos library, ~/Library, app bundles or git repositories, and\n"
      "it skips files under 50 KB. Videos are not handled.\n\n"
      "Similar is not identical, so nothing is chosen for you. Look at the list, then\n"
      "pick numbers with --pick, e.g. --pick 1,3 or --pick 2-4, or take every photo\n"
      "that is not kept with --pick-all. Kirv asks before it moves them to quarantine.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().Int(&st->threshold, "threshold", "", similar::DefaultThreshold,
                 "how different photos may be, 0 to 64; lower is stricter");
  addListedPickFlags(*c, &st->pick, &st->pickAll, "photo");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "similar", runSimilar(self, args, st->flags, st->threshold, st->pick, st->pickAll));
  };
  return c;
}

}  // namespace kirv::cli
