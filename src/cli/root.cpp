// The command tree: the root, its persistent flags and help groups, and every
// command of the program in its group.

#include "cli/detail.hpp"
#include "cli/frame.hpp"
#include "mascot/mascot.hpp"
#include "output/output.hpp"

namespace kirv::cli {

// Every command's constructor, declared from the table.
#define KIRV_COMMAND(name, group, short_help, make) std::unique_ptr<Command> make();
#define KIRV_LATER(name, group, short_help)
#include "cli/commands.def"
#undef KIRV_COMMAND
#undef KIRV_LATER

namespace {

using MakerFunc = std::unique_ptr<Command> (*)();

// One row per command in help: its group and its one-line help. A command
// joins the tree when its maker is set; the texts of the others wait in the
// table so they join without rework.
struct TableEntry {
  const char* name;
  const char* group;
  const char* short_help;
  MakerFunc make;
};

const TableEntry commandTable[] = {
#define KIRV_COMMAND(name, group, short_help, make) {name, group, short_help, make},
#define KIRV_LATER(name, group, short_help) {name, group, short_help, nullptr},
#include "cli/commands.def"
#undef KIRV_COMMAND
#undef KIRV_LATER
};

}  // namespace

cmdline::HelpFunc withMascot(cmdline::HelpFunc parserHelp) {
  return [parserHelp](Command& c, const Args& args) -> Status {
    bool banner = c.Parent() == nullptr && !wantJSON(c) && !screensOff(hostOf(c)) && isTerminal(hostOf(c), c.Out());
    if (banner) {
      bool color = colorOK(hostOf(c), c.Out());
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
  // The flag values live as long as the tree: the root's run function keeps
  // them.
  auto vals = std::make_shared<RunFlags>();
  bindRunFlags(*root, *vals);
  root->Run = [vals](Command& c, const Args& args) { return runSummary(c, args); };
  root->SetHelpFunc(withMascot(cmdline::DefaultHelp));
  root->AddGroup({"clean", "Clean:"});
  root->AddGroup({"look", "Look:"});
  root->AddGroup({"settings", "Settings:"});

  auto add = [&root](const TableEntry& e) {
    if (!e.make) return;
    std::unique_ptr<Command> c = e.make();
    if (c->Short.empty()) c->Short = e.short_help;
    if (c->GroupID.empty()) c->GroupID = e.group;
    if (std::string_view(e.name) == "agent") c->Hidden = true;
    root->AddCommand(std::move(c));
  };
  for (const TableEntry& e : commandTable) add(e);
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
