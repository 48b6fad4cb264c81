// kirv tools: the scriptable face of the menu's Tools page. It lists the
// tools with the folders each looks in by default, the apps the uninstall
// tool may remove, and runs one tool's plan producer to print its plan,
// changing nothing.
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"
#include "output/output.hpp"

namespace kirv::cli {

namespace {

Status runTools(Command& c) {
  env::Env e = KIRV_TRY(loadEnv(c));
  json::Value list = json::Value::array();
  std::vector<std::vector<std::string>> rows;
  for (const Tool& t : toolRows(c)) {
    std::vector<std::string> dirs;
    if (t.defaultDirs) dirs = KIRV_TRY(t.defaultDirs(e));
    json::Value dirList = json::Value::array();
    for (const std::string& d : dirs) dirList.push_back(d);
    list.push_back(json::Value{{"id", t.id},
                               {"title", t.title},
                               {"short", t.shortText},
                               {"folders", t.folders},
                               {"app", t.app},
                               {"default_dirs", std::move(dirList)}});
    std::string where;
    if (t.app) {
      where = "an app you pick";
    } else if (t.folders) {
      std::vector<std::string> shown;
      for (const std::string& d : dirs) shown.push_back(output::Tilde(e.Home, d));
      where = shown.empty() ? "(no default folder exists)" : fmt::format("{}", fmt::join(shown, ", "));
    }
    rows.push_back({t.id, t.shortText, where});
  }
  Writer& w = humanOut(c);
  w.Put(output::ReportTable(output::ReportStyle(w, hostOf(c).Getenv), {"Tool", "What it finds", "Looks in"}, rows));
  w.Put("\nPick them in the menu (kirv), or run kirv ID, e.g. kirv purge ~/Projects.\n");
  return printData(c, "tools", json::Value{{"tools", std::move(list)}});
}

Status runToolsApps(Command& c) {
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<apps::App> list = KIRV_TRY(removableApps(c.Ctx(), e));
  json::Value data = json::Value::array();
  std::vector<std::vector<std::string>> rows;
  for (const apps::App& a : list) {
    data.push_back(json::Value{{"name", a.Name}, {"bundle_id", a.ID}, {"path", a.Path}});
    rows.push_back({a.Name, a.ID, output::Tilde(e.Home, a.Path)});
  }
  Writer& w = humanOut(c);
  if (rows.empty()) {
    w.Put("No apps Kirv can remove.\n");
  } else {
    w.Put(output::ReportTable(output::ReportStyle(w, hostOf(c).Getenv), {"App", "Bundle id", "Path"}, rows));
    w.Put("\nRemove one with: kirv uninstall PATH\n");
  }
  return printData(c, "tools-apps", json::Value{{"apps", std::move(data)}});
}

Status runToolsPlan(Command& c, const std::string& id, const std::vector<std::string>& dirs, const std::string& app) {
  if (wantJSON(c)) return Fail(usageErr(Error::New("kirv tools plan already prints the plan as JSON; drop --json")));
  std::optional<Tool> t = toolByID(c, id);
  if (!t) {
    std::vector<std::string> ids;
    for (const Tool& r : toolRows(c)) ids.push_back(r.id);
    return Fail(usageErr(Error::Newf("no tool {}; the tools are {}", text::Quote(id), fmt::join(ids, ", "))));
  }
  if (!dirs.empty() && !t->folders) return Fail(usageErr(Error::Newf("{} takes no folders", id)));
  if (!app.empty() && !t->app) return Fail(usageErr(Error::Newf("--app is only for uninstall, not {}", id)));
  if (t->app && app.empty())
    return Fail(usageErr(Error::New("uninstall needs --app: the app to remove (kirv tools apps lists them)")));
  KIRV_TRY(checkFoundDirs(dirs));

  env::Env e = KIRV_TRY(loadEnv(c));
  std::shared_ptr<output::Progress> reporter = newProgress(c);
  PlanFunc producer = t->plan(e, dirs, app);
  Result<plan::Plan> p =
      producer(c.Ctx(), [reporter](const walk::Event& ev) { reporter->Scan(ev.Path, ev.Files, ev.Bytes); });
  reporter->Done();
  if (!p) return Fail(p.error());
  CleanupFlags flags;
  flags.planFile = "-";
  return savePlan(c, "tools-plan", *p, flags);
}

}  // namespace

std::unique_ptr<Command> newToolsCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "tools";
  c->Short = "List the tools you can run from the menu";
  c->GroupID = "look";
  c->Long =
      "Lists the tools you can also run by picking them in the menu (plain kirv):\n"
      "the commands that work on an app or on folders you choose.\n"
      "\n"
      "\"kirv tools apps\" lists the apps \"kirv uninstall\" can remove. \"kirv tools plan\n"
      "ID\" runs one tool with its defaults and prints the plan as JSON, like\n"
      "\"kirv clean --plan -\". It changes nothing; \"kirv apply -\" applies the plan.";
  c->Run = [](Command& self, const Args&) -> Status { return finish(self, "tools", runTools(self)); };

  auto apps = std::make_unique<Command>();
  apps->Use = "apps";
  apps->Short = "List the apps kirv uninstall can remove";
  apps->ArgRule = cmdline::NoArgs();
  apps->Run = [](Command& self, const Args&) -> Status { return finish(self, "tools-apps", runToolsApps(self)); };
  c->AddCommand(std::move(apps));

  auto app = std::make_shared<std::string>();
  auto plan = std::make_unique<Command>();
  plan->Use = "plan ID [DIR...]";
  plan->Short = "Run one tool and print its plan as JSON; changes nothing";
  plan->Long =
      "Runs one tool with its defaults and prints the plan to stdout as JSON, the\n"
      "same document \"kirv clean --plan -\" prints (schema/v1/plan.json). DIR replaces\n"
      "the tool's default folders. --app names the app for uninstall, as\n"
      "\"kirv uninstall APP\" takes it: a path is the safest. It only reads; apply the\n"
      "plan with \"kirv apply -\".";
  plan->ArgRule = cmdline::MinimumNArgs(1);
  plan->Flags().String(app.get(), "app", "", "", "the app to remove (uninstall only): a path, a name or a bundle id");
  plan->Run = [app](Command& self, const Args& args) -> Status {
    std::vector<std::string> dirs(args.begin() + 1, args.end());
    return finish(self, "tools-plan", runToolsPlan(self, args[0], dirs, *app));
  };
  c->AddCommand(std::move(plan));
  return c;
}

}  // namespace kirv::cli
