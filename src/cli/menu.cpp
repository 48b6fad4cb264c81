// The menu's back end: what the bare program's full-screen menu reads and
// launches. Its pages are the program's own commands run in-process on text
// buffers; the quarantine manager calls the quarantine functions; the tools
// come from the tool table and open the review screen.
#include <algorithm>
#include <mutex>

#include "apps/apps.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "cli/detail.hpp"
#include "config/config.hpp"
#include "fsop/fsop.hpp"
#include "menu/menu.hpp"
#include "output/output.hpp"
#include "platform/platform.hpp"

namespace kirv::cli {

namespace {

// Orders the page loads: each in-process run has its own flags and streams,
// but the pages are loaded one after the other, as a person reads them.
std::mutex textMu;

// Splits a result into the two halves of a report: a failure gives empty text and the error, a
// success gives the text and no error.
menu::Report reportOf(Result<std::string> r) {
  if (!r) return {"", r.error()};
  return {std::move(*r), std::nullopt};
}

// The folder for people: "~" for the home folder and what lies in it.
std::string homeText(std::string_view home, const std::string& p) {
  if (p == home) return "~";
  // The character after the prefix must be a slash. With home /Users/sam, /Users/sam/Downloads
  // becomes ~/Downloads, but /Users/samuel stays whole. The check for an empty home keeps every
  // absolute path from gaining a ~.
  if (!home.empty() && p.size() > home.size() && p.starts_with(home) && p[home.size()] == '/')
    return "~" + p.substr(home.size());
  return p;
}

}  // namespace

// The menu needs a terminal on both sides, one to read keys from and one to draw on; a pipe at
// either end, --json or KIRV_NO_TUI rules it out.
bool useMenu(Command& c) {
  if (wantJSON(c)) return false;
  const env::Host& h = hostOf(c);
  return !screensOff(h) && isTerminal(h, c.In()) && isTerminal(h, c.Out());
}

// The backend refers to c throughout, which holds because menu::Run is called here while the
// command is still running.
Status runMenu(Command& c) { return menu::Run(c.Ctx(), menuBackend(c), colorOK(hostOf(c), c.Out()), screenOptions(c)); }

// A launched screen that ended as partial or cancelled counts as a normal return to the menu.
// Other errors, a usage error among them, pass through unchanged.
Status menuError(Status st) {
  if (st) return st;
  if (const ExitError* x = st.error().As<ExitError>();
      x && (x->code == output::ExitPartial || x->code == output::ExitCancelled))
    return {};
  return st;
}

// Nearly every closure holds c by reference, so the backend must not outlive the command. The page
// loads run under the context the menu passes in, so one page can be cancelled without ending the
// command.
menu::Backend menuBackend(Command& c) {
  menu::Backend b;
  // The three that launch a screen use the command's own context, the one
  // runMenu gives the menu.
  b.Review = [&c](const Context&) { return menuError(runClean(c, {}, CleanupFlags{}, "", "", {}, {})); };
  b.Analyze = [](const Context&) -> Status {
    return Fail(Error::New("the folder browser (kirv analyze) is not available yet"));
  };
  b.Explain = [&c](const Context& ctx) { return reportOf(commandText(c, ctx, {"explain"})); };
  b.History = [&c](const Context& ctx) { return reportOf(commandText(c, ctx, {"history"})); };
  b.Doctor = [&c](const Context& ctx) { return reportOf(commandText(c, ctx, {"doctor"})); };
  b.Settings = [&c](const Context& ctx) { return reportOf(settingsText(c, ctx)); };
  b.Quarantine = [&c] { return menuQuarantine(c); };
  b.Restore = [&c](const std::string& id) { return menuRestore(c, id); };
  b.Delete = [&c](const std::vector<std::string>& ids) { return menuDelete(c, ids); };
  b.Tools = [&c] { return menuTools(c); };
  b.Folder = [&c](const std::string& typed) { return menuFolder(c, typed); };
  b.Apps = [&c](const Context& ctx) { return menuApps(c, ctx); };
  b.RunTool = [&c](const Context&, const std::string& id, const std::vector<std::string>& dirs,
                   const std::string& app) { return menuError(runTool(c, id, dirs, app)); };
  return b;
}

// The lock is held for the whole run and released on return. The mutex is not recursive, so a
// command run through here must not call back into this function on the same thread.
Result<std::string> commandText(Command& c, const Context& ctx, const Args& args) {
  std::lock_guard<std::mutex> lock(textMu);
  StringReader in("");
  StringWriter out, err;
  // A fresh tree on buffers: a plain run for people (its own flags at their
  // defaults), no terminal, and a question reads the end of its input; the
  // environment and the machine are the caller's.
  int code = runArgs(ctx, args, in, out, err, runSetup(c));
  // Anything written to stdout is dropped on failure, and the stderr lines become the error. They
  // keep the frame's prefix: "kirv: out of memory" plus its newline arrives as "kirv: out of
  // memory".
  if (code != output::ExitOK) return Fail(Error::New(text::TrimSpace(err.str())));
  return out.str();
}

// Takes the lock twice, once inside each commandText call, so it must not hold textMu itself. If
// the first command fails the second is not run, and no half page is returned.
Result<std::string> settingsText(Command& c, const Context& ctx) {
  std::string whitelist = KIRV_TRY(commandText(c, ctx, {"whitelist", "list"}));
  std::string settings = KIRV_TRY(commandText(c, ctx, {"config", "show"}));
  return "Protected paths (the whitelist)\n\n" + whitelist + "\nSettings\n\n" + settings;
}

std::string retentionText(const config::Config& cfg) {
  return fmt::format(
      "Quarantined files still use disk space. Runs can expire after {}, or earlier when quarantine exceeds {}. "
      "Restore them before expiry.",
      config::AgeWords(cfg.MaxAge), output::Bytes(cfg.MaxBytes));
}

// The same cfg supplies the retention sentence and the age given to HeldRuns, so the text and the
// expiry of each run rest on one setting.
Result<menu::Quarantine> menuQuarantine(Command& c) {
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<fsop::HeldRun> runs = KIRV_TRY(fsop::HeldRuns(e, cfg.MaxAge));
  menu::Quarantine q;
  q.Retention = retentionText(cfg);
  for (const fsop::HeldRun& h : runs) q.Runs.push_back({h.Run.ID, h.Run.Started, h.Bytes, h.ExpiresAfter, h.Run.Items});
  return q;
}

// Text and error can both be set: when the restore stops part-way, the report still says how many
// items came back, next to r.Err.
menu::Report menuRestore(Command& c, const std::string& id) {
  Result<env::Env> e = loadEnv(c);
  if (!e) return {"", e.error()};
  fsop::RestoreResult r = fsop::Restore(*e, id);
  // Conflicts are part of the restored total, not an addition to it. With 3 items restored and 1
  // conflict, the first line counts 3 and the second explains the 1.
  int64_t conflicts =
      std::count_if(r.Items.begin(), r.Items.end(), [](const fsop::Restored& it) { return it.Conflict; });
  std::string out =
      fmt::format("Restored {} from run {}.", output::Plural(static_cast<int64_t>(r.Items.size()), "item"), id);
  if (conflicts > 0)
    out += conflicts == 1
               ? std::string("\n1 item was already at the original place, so it was restored next to the original.")
               : fmt::format(
                     "\n{} items were already at the original place, so they were restored next to the "
                     "original.",
                     conflicts);
  return {std::move(out), r.Err};
}

// Deletes the runs in the order given and stops at the first failure, reporting what was already
// deleted along with the error. emptyRun does the deleting, so a caller can supply another
// function.
menu::Report menuDelete(Command& c, const std::vector<std::string>& ids, const EmptyFunc& emptyRun) {
  Result<env::Env> e = loadEnv(c);
  if (!e) return {"", e.error()};
  int64_t total = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    Result<int64_t> freed = emptyRun(*e, ids[i]);
    if (!freed) {
      // Later runs stay as they are.
      return {fmt::format("Deleted {} of {} for good ({}).", output::Plural(static_cast<int64_t>(i), "run"),
                          output::Plural(static_cast<int64_t>(ids.size()), "run"), output::Bytes(total)),
              freed.error().Wrapf("run {}", ids[i])};
    }
    total += *freed;
  }
  // A single run is named by its id; several, or none, are given as a count.
  if (ids.size() == 1) return {fmt::format("Deleted run {} for good. Freed {}.", ids[0], output::Bytes(total)), {}};
  return {fmt::format("Deleted {} for good. Freed {}.", output::Plural(static_cast<int64_t>(ids.size()), "run"),
                      output::Bytes(total)),
          {}};
}

// Turns the tool table into menu entries. A tool without default folders gets an empty Dirs.
Result<std::vector<menu::Tool>> menuTools(Command& c) {
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<menu::Tool> out;
  for (const Tool& t : toolRows(c)) {
    menu::Tool m{t.id, t.title, t.shortText, t.folders, t.app, {}};
    if (t.defaultDirs) {
      Result<std::vector<std::string>> dirs = t.defaultDirs(e);
      // One tool whose folders cannot be worked out fails the whole list, and its title is put on
      // the error to tell which one.
      if (!dirs) return Fail(dirs.error().Wrap(t.title));
      for (const std::string& d : *dirs) m.Dirs.push_back(homeText(e.Home, d));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Turns what was typed into an absolute path and returns that, so later steps do not depend on the
// form the user typed. The errors are short phrases without the path.
Result<std::string> menuFolder(Command& c, const std::string& typed) {
  env::Env e = KIRV_TRY(loadEnv(c));
  std::string p = KIRV_TRY(path::Abs(e.Expand(typed)));
  Result<platform::FileInfo> fi = platform::Stat(p);
  if (!fi) {
    // A missing folder gets plain words of its own; other failures, such as a denied permission,
    // keep the system's reason.
    if (IsNotExist(fi.error())) return Fail(Error::New("it does not exist"));
    return Fail(fi.error().Wrap("cannot open it"));
  }
  if (!fi->IsDir()) return Fail(Error::New("it is a file, not a folder"));
  return p;
}

Result<std::vector<apps::App>> removableApps(const Context& ctx, const env::Env& e) {
  std::vector<apps::App> all = KIRV_TRY(apps::List(ctx, e));
  std::vector<apps::App> out;
  // The loop variable is a non-const reference so that kept apps can be moved out. The full list
  // is left with emptied entries and must not be read afterwards.
  for (apps::App& a : all)
    if (!apps::IsApple(a.ID)) out.push_back(std::move(a));
  // Names are compared in lower case, so "iTerm" comes before "Zoom", which plain byte order would
  // reverse. Two copies of one app share a name, and the path then gives them a fixed order.
  std::stable_sort(out.begin(), out.end(), [](const apps::App& a, const apps::App& b) {
    std::string la = text::ToLower(a.Name), lb = text::ToLower(b.Name);
    if (la != lb) return la < lb;
    return a.Path < b.Path;
  });
  return out;
}

Result<std::vector<menu::App>> menuApps(Command& c, const Context& ctx) {
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<apps::App> list = KIRV_TRY(removableApps(ctx, e));
  std::vector<menu::App> out;
  for (const apps::App& a : list) out.push_back({a.Name, a.Path});
  return out;
}

// Only prepares the launch: plan returns a function, and the search happens when the review screen
// calls it. For tools such as large and installer, an empty dirs means their default folders.
Result<ToolLaunch> toolScreen(Command& c, const env::Env& e, const std::string& id,
                              const std::vector<std::string>& dirs, const std::string& app) {
  std::optional<Tool> t = toolByID(c, id);
  if (!t) return Fail(Error::Newf("no tool {}", text::Quote(id)));
  return ToolLaunch{toolTitle(*t, app), t->plan(e, dirs, app)};
}

// Loads the environment anew for each launch and hands the same one to the plan and to the review,
// so both work from the same view of the machine.
Status runTool(Command& c, const std::string& id, const std::vector<std::string>& dirs, const std::string& app) {
  env::Env e = KIRV_TRY(loadEnv(c));
  ToolLaunch launch = KIRV_TRY(toolScreen(c, e, id, dirs, app));
  return runTitledReview(c, e, launch.title, launch.plan);
}

}  // namespace kirv::cli
