// The command tree: the root, its persistent flags and help groups, and every
// command of the program in its group.
#include <cstdlib>

#include "cli/cli.hpp"
#include "mascot/mascot.hpp"
#include "output/output.hpp"

namespace kirv::cli {

namespace {

using Maker = std::unique_ptr<Command> (*)();

// One row per command in help: its group and its one-line help. A command
// joins the tree when its maker is set; the texts of the others wait here so
// they join without rework.
struct Entry {
  const char* name;
  const char* group;
  const char* short_help;
  Maker make;
};

std::unique_ptr<Command> newVersionCmd();

// history: made here, its run function beside the other run commands.
std::unique_ptr<Command> newHistoryCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "history";
  c->Run = [](Command& self, const Args& args) -> Status { return finish(self, "history", runHistory(self, args)); };
  return c;
}

const Entry commandTable[] = {
    {"clean", "clean", "Find caches and junk, then move the selected ones to quarantine", newCleanCmd},
    {"purge", "clean", "Find build artifacts (node_modules, target, ...) in projects", nullptr},
    {"apply", "clean", "Apply a saved plan; only the items in it are touched", newApplyCmd},
    {"undo", "clean", "Put back everything a run moved to quarantine", newUndoCmd},
    {"quarantine", "clean", "List, expire or empty the quarantine", newQuarantineCmd},
    {"uninstall", "clean", "Remove an app and the files it left in your Library", nullptr},
    {"large", "clean", "Find big files you have not opened in a long time", nullptr},
    {"backups", "clean", "List iPhone and iPad backups and remove the ones you pick", nullptr},
    {"messages", "clean", "Find large Messages attachments", nullptr},
    {"trash", "clean", "Empty the Trash through quarantine, hidden files included", nullptr},
    {"installer", "clean", "Find old installers (.dmg, .pkg, .iso) you no longer need", nullptr},
    {"dupes", "clean", "Find duplicate files and move the extra copies to quarantine", nullptr},
    {"packages", "clean", "Clean package manager caches with each tool's own command", nullptr},
    {"optimize", "clean", "Clear caches macOS rebuilds, to fix previews, fonts or DNS", nullptr},
    {"reset", "clean", "Reset an app: move its settings and caches to quarantine", nullptr},
    {"similar", "clean", "Find photos that look alike and keep the best one", nullptr},
    {"tidy", "clean", "Find empty folders, broken links and empty files", nullptr},
    {"analyze", "look", "Explore what takes space on disk", nullptr},
    {"explain", "look", "Break down System Data and how to reclaim each part", nullptr},
    {"history", "look", "List past runs", newHistoryCmd},
    {"doctor", "look", "Check Full Disk Access and other settings Kirv needs", newDoctorCmd},
    {"diff", "look", "Show which folders grew the most since an earlier day", nullptr},
    {"status", "look", "Disk, quarantine, last runs and schedule at a glance", nullptr},
    {"slim", "look", "Show how much Intel code and unused languages apps carry", nullptr},
    {"health", "look", "Battery, SSD and temperature, read-only", nullptr},
    {"updates", "look", "Check which apps have updates; Kirv never installs them", nullptr},
    {"whitelist", "settings", "Manage paths Kirv must never touch", newWhitelistCmd},
    {"version", "settings", "Print the version", newVersionCmd},
    {"login-items", "settings", "List what starts at login, flag leftovers, and turn items off", nullptr},
    {"schedule", "settings", "Clean safe caches on a schedule, always through quarantine", nullptr},
    {"alerts", "settings", "Get a notification when free space runs low or drops fast", nullptr},
    {"mcp", "settings", "Serve Kirv's read-only tools to AI agents over MCP (stdio)", nullptr},
    {"rules", "settings", "Show, install or reset signed rule updates", newRulesCmd},
    {"config", "settings", "Show the settings file (kirv.toml) or write an example", newConfigCmd},
};

// Added after the grouped commands: tools sets its own group; agent is hidden.
const Entry lateCommands[] = {
    {"tools", "look", "List the tools you can run from the menu", nullptr},
    {"agent", "", "Run the scheduled checks (launchd calls this)", nullptr},
};

std::unique_ptr<Command> newVersionCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "version";
  // Arguments are accepted and ignored.
  c->ArgRule = cmdline::ArbitraryArgs();
  c->Run = [](Command& self, const Args&) -> Status {
    if (jsonOut) return output::JSON(self.Out(), "version", json::Value{{"version", Version}});
    return self.Out().Write(fmt::format("kirv {}\n", Version));
  };
  return c;
}

}  // namespace

cmdline::HelpFunc withMascot(cmdline::HelpFunc parserHelp) {
  return [parserHelp](Command& c, const Args& args) -> Status {
    const char* no_tui = std::getenv("KIRV_NO_TUI");
    bool banner = c.Parent() == nullptr && !jsonOut && !(no_tui && *no_tui) && isTerminal(c.Out());
    if (banner) {
      bool color = colorOK(c.Out());
      std::string out = "\n";
      for (const std::string& line : mascot::Render(color)) out += line + "\n";
      out += mascot::Accent("kirv", color) + " / CLI / Open source: a careful Mac cleanup.\n\n";
      KIRV_TRY(c.Out().Write(out));
    }
    return parserHelp(c, args);
  };
}

std::unique_ptr<Command> newRootCmd() {
  auto root = std::make_unique<Command>();
  root->Use = "kirv";
  root->Short = "A Mac cleaner that never deletes anything you can't undo";
  root->Long =
      "Kirv shows where your Mac's disk space went and cleans it safely.\n\n"
      "Safety: cleaned items go to a quarantine folder first, so \"kirv undo\"\n"
      "can bring them back.\n\n"
      "Run \"kirv\" on its own for the menu. In a script or a pipe it prints a summary\n"
      "and the next steps instead.";
  root->Run = runSummary;
  root->SetHelpFunc(withMascot(cmdline::DefaultHelp));
  root->PersistentFlags().Bool(&jsonOut, "json", "", false, "print one JSON document on stdout");
  root->PersistentFlags().String(&progress, "progress", "", "", "progress events on stderr: \"ndjson\"");
  root->AddGroup({"clean", "Clean:"});
  root->AddGroup({"look", "Look:"});
  root->AddGroup({"settings", "Settings:"});

  auto add = [&root](const Entry& e) {
    if (!e.make) return;
    std::unique_ptr<Command> c = e.make();
    if (c->Short.empty()) c->Short = e.short_help;
    if (c->GroupID.empty()) c->GroupID = e.group;
    if (std::string_view(e.name) == "agent") c->Hidden = true;
    root->AddCommand(std::move(c));
  };
  for (const Entry& e : commandTable) add(e);
  for (const Entry& e : lateCommands) add(e);
  root->AddHelpAndCompletion();
  return root;
}

const std::map<std::string, std::string> scopeNames = {
    {"user", "Yours"},
    {"all_users", "For every user \u00b7 needs an admin account to change"},
    {"system", "System helpers \u00b7 need an admin account to change"},
};
const std::map<std::string, std::string> stateNames = {{"loaded", "loaded"}, {"not_loaded", "not loaded"}};
const std::map<std::string, std::string> tidyKindName = {
    {"empty-folder", "empty folder"}, {"broken-link", "broken link"}, {"empty-file", "empty file"}};
const std::map<std::string, std::string> sourceNames = {
    {"homebrew", "Homebrew"}, {"app-store", "Mac App Store"}, {"sparkle", "Apps with their own updater"}};
const std::map<std::string, std::string> sourceLabels = {
    {"homebrew", "Homebrew"}, {"app-store", "App Store"}, {"sparkle", "In-app updater"}};

}  // namespace kirv::cli
