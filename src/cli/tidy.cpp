// kirv tidy: empty folders, broken links and empty files, numbered. An app
// may expect any of them, so nothing is selected until the user picks
// numbers or takes the whole list.
#include <map>
#include <memory>

#include "cli/detail.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

Result<TidyPlan> planTidy(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots) {
  tidy::Found found = KIRV_TRY(tidy::Find(ctx, roots, e));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "tidy", tidy::Items(found.Entries)));
  return TidyPlan{std::move(p), std::move(found.Entries), found.Refused};
}

PlanFunc tidyTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    return KIRV_TRY(planTidy(ctx, e, folders.empty() ? tidy::DefaultRoots(e) : folders)).plan;
  };
}

std::vector<tidy::Entry> tidyListed(const TidyPlan& planned) {
  return keepFound(planned.plan, planned.entries, [](const tidy::Entry& f) { return f.Path; });
}

void writeTidy(const env::Host& h, Writer& w, std::string_view home, const std::vector<tidy::Entry>& listed) {
  if (listed.empty()) {
    w.Put("No empty folders, broken links or empty files found.\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, int64_t> counts;
  for (size_t i = 0; i < listed.size(); ++i) {
    const tidy::Entry& f = listed[i];
    rows.push_back({std::to_string(i + 1), tidyKindName.at(f.Kind), output::ShownPath(home, f.Path)});
    ++counts[f.Kind];
  }
  w.Put(output::ReportTable(output::ReportStyle(w, h.Getenv), {"#", "What", "Path"}, rows));
  w.Putf("\n{}, {}, {}.\n", output::Plural(counts[std::string(tidy::EmptyFolder)], "empty folder"),
         output::Plural(counts[std::string(tidy::BrokenLink)], "broken link"),
         output::Plural(counts[std::string(tidy::EmptyFile)], "empty file"));
}

json::Value tidyRows(const TidyPlan& planned, const std::vector<tidy::Entry>& listed) {
  std::map<std::string_view, std::string_view> explainOf;
  for (const plan::Item& it : planned.plan.Items) explainOf.emplace(it.Path, it.Explain);
  json::Value rows = json::Value::array();
  for (size_t i = 0; i < listed.size(); ++i) {
    const tidy::Entry& f = listed[i];
    rows.push_back({{"number", i + 1}, {"path", f.Path}, {"kind", f.Kind}, {"explain", explainOf[f.Path]}});
  }
  return rows;
}

namespace {

struct TidyState {
  CleanupFlags flags;
  std::string pick;
  bool pickAll = false;
};

Status runTidy(Command& c, const Args& args, const TidyState& st) {
  PickList picks = KIRV_TRY(listedPicks(c, st.pick, st.pickAll));
  KIRV_TRY(checkListedFlags(c, st.flags, picks));
  KIRV_TRY(checkFoundDirs(args));
  env::Env e = KIRV_TRY(loadEnv(c));
  const std::vector<std::string> roots = args.empty() ? tidy::DefaultRoots(e) : args;
  if (!picks && useReview(c, st.flags))
    return runWarnedReview(c, e, "tidy", [e, roots](const Context& ctx) -> Result<WarnedPlan> {
      TidyPlan planned = KIRV_TRY(planTidy(ctx, e, roots));
      return WarnedPlan{std::move(planned.plan), refusedWarnings(planned.refused)};
    });
  TidyPlan planned = KIRV_TRY(planTidy(c.Ctx(), e, roots));
  warnRefused(c, planned.refused);
  auto listed = std::make_shared<std::vector<tidy::Entry>>(tidyListed(planned));
  std::vector<std::string> paths;
  for (const tidy::Entry& f : *listed) paths.push_back(f.Path);
  json::Value data = foundList(tidyRows(planned, *listed), planned.plan);
  return runListed(
      c, "tidy", e, planned.plan, paths, picks, st.pickAll, st.flags,
      [listed, home = e.Home, &h = e.Sys()](Writer& w) { writeTidy(h, w, home, *listed); }, data);
}

}  // namespace

std::unique_ptr<Command> newTidyCmd() {
  auto st = std::make_shared<TidyState>();
  auto c = std::make_unique<Command>();
  c->Use = "tidy [DIR...]";
  c->Short = "Find empty folders, broken links and empty files";
  c->Long =
      "Lists empty folders, symlinks whose target is gone and files with nothing in\n"
      "them. A folder counts as empty when it holds only Finder's .DS_Store files and\n"
      "other empty folders; only the topmost one is listed.\n\n"
      "Without DIR, Kirv looks in ~/Downloads, ~/Desktop and ~/Documents. It never\n"
      "looks inside ~/Library, app bundles, git repositories or node_modules. Dotfiles\n"
      "and files such as *.lock and *.pid are not listed as empty files.\n\n"
      "Nothing is chosen for you, because an app may expect a folder or a marker file.\n"
      "Pick numbers with --pick, e.g. --pick 1,3 or --pick 2-4, or take everything with\n"
      "--pick-all. Kirv asks before it moves them to quarantine; undo puts them back.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  addListedPickFlags(*c, &st->pick, &st->pickAll, "item");
  c->Run = [st](Command& self, const Args& args) -> Status { return finish(self, "tidy", runTidy(self, args, *st)); };
  return c;
}

}  // namespace kirv::cli
