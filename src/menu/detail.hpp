// Internal parts of the menu, shared by its source files and its tests: the
// model of one menu loop, its messages, the outer loop and the text
// functions of the views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "menu/menu.hpp"
#include "tui/tui.hpp"

namespace kirv::menu::detail {

enum ScreenId {
  kScreenMenu = 0,
  kScreenHelp,
  kScreenExplore,
  kScreenPage,
  kScreenQuarantine,
  kScreenTools,
  kScreenFolders,
  kScreenApps
};
// The quarantine question.
enum AskId { kAskRestore = 0, kAskDelete, kAskDeleteAll };
// What runs when a menu loop ends.
enum LaunchId { kLaunchNone = 0, kLaunchReview, kLaunchAnalyze, kLaunchTool };

// The home choices, numbered 1 to 7 on screen.
inline constexpr std::array<std::string_view, 7> choices = {"Scan & review", "Explore storage", "Tools",   "Quarantine",
                                                            "History",       "System check",    "Settings"};
inline constexpr std::array<std::string_view, 2> exploreChoices = {"Folder explorer", "System Data"};

// Appended to the settings page, whether or not its load failed.
inline constexpr std::string_view settingsHelp =
    "\nThis screen only shows your settings. To change them:\n\n"
    "  kirv whitelist add PATH      Never touch this path\n"
    "  kirv whitelist remove PATH   Allow Kirv to touch it again\n"
    "  kirv config init             Write an example kirv.toml\n"
    "  kirv config path             Print where Kirv reads kirv.toml from\n";

// A tool to run once the menu loop has ended.
struct ToolRun {
  std::string id;
  std::vector<std::string> dirs;  // empty: the tool's default folders
  std::string app;                // the picked app's path, else empty
};

// Results of background loads, each under the seq it was started with.
struct PageMsg {
  uint64_t seq = 0;
  Report r;
};
struct QuarantineMsg {
  uint64_t seq = 0;
  Quarantine q;
  std::optional<Error> err;
};
struct AppsMsg {
  uint64_t seq = 0;
  std::vector<App> apps;
  std::optional<Error> err;
};
struct DoneMsg {
  uint64_t seq = 0;
  Report r;
};

// What one update asks of the loop: nothing, the end of the loop, or one
// function to run off it. Tests run the function themselves.
struct Effect {
  bool quit = false;
  std::function<tui::Msg(const Context&)> task;
};

// The state of one menu loop. The fields are public so that tests can set
// up a screen and look at what a key did.
class Model : public tui::Model {
 public:
  // A fresh home screen with the given choice highlighted and notice shown.
  Model(Context ctx, Backend b, bool color, int cursor = 0, std::string notice = {});

  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::vector<std::string> View() override;

  Effect update(const tui::Msg& msg);

  // Box width: 80 when the terminal reports no size, else its width kept
  // within 24 to 80.
  int boxWidth() const;
  // Body lines of a framed screen.
  int bodyHeight() const;
  // The highlighted tool, or an empty one.
  Tool tool() const;
  // The apps that match the filter, in the back end's order.
  std::vector<App> shownApps() const;

  Context ctx;  // page, quarantine and app loads run under the loop's child of it
  Backend b;
  bool color = false;
  int width = 80, height = 24;
  ScreenId screen = kScreenMenu;
  int cursor = 0;  // highlighted home choice
  int sub = 0;     // highlighted row on the explore, quarantine and apps screens
  int offset = 0;  // first body line shown on a framed screen
  uint64_t seq = 0;
  std::string title, text;
  bool loading = false;
  std::optional<Error> err;
  Quarantine q;
  bool confirming = false;
  AskId ask = kAskRestore;
  bool busy = false;
  std::string note;
  std::vector<Tool> tools;
  int toolCursor = 0;
  std::string folder;      // the typed folder the back end accepted
  std::string folderPath;  // and the absolute path it gave for it
  bool editing = false;
  std::string input, inputErr;
  std::vector<App> apps;
  std::string appFilter;
  LaunchId launch = kLaunchNone;
  ToolRun run;
  std::string notice;

 private:
  Effect key(const tui::Key& k);
  void paste(const std::string& s);
  Effect end(LaunchId l);
  Effect menuKey(const tui::Key& k);
  Effect open(int i);
  Effect showPage(std::string t, std::string wait, std::function<Report(const Context&)> load);
  Effect loadQuarantine();
  Effect exploreKey(const tui::Key& k);
  Effect exploreOpen();
  Effect pageKey(const tui::Key& k);
  Effect quarantineKey(const tui::Key& k);
  void askAbout(AskId a);
  Effect act();
  Effect toolsKey(const tui::Key& k);
  Effect openTool();
  Effect runTool();
  Effect foldersKey(const tui::Key& k);
  void useFolder();
  Effect appsKey(const tui::Key& k);
  void leaveFor(ScreenId to);
  void back();
  void backToTools();

  std::vector<std::string> frame(std::string_view title, const std::vector<std::string>& body, int focus,
                                 std::string_view keys);
  std::vector<std::string> menuView() const;
  std::vector<std::string> exploreView();
  std::vector<std::string> textPageView();
  std::vector<std::string> quarantineView();
  std::vector<std::string> confirmView() const;
  std::vector<std::string> toolsView();
  std::vector<std::string> foldersView();
  std::vector<std::string> appsView();
};

// One menu loop on a model; the terminal's loop in the program, a fake that
// presses keys in the tests.
using LoopFn = std::function<Status(const Context&, Model&)>;

// The outer loop: a menu loop, then what it launched, then the menu again.
Status run(const Context& ctx, const Backend& b, bool color, const LoopFn& loop);

// --- text functions of the views -----------------------------------------------

// Display width in terminal cells.
int width(std::string_view s);
// s followed by blanks up to n bytes.
std::string pad(std::string_view s, size_t n);
// Outside text made safe to show: controls and invalid bytes become "?".
std::string printable(std::string_view s);
// s when it fits n cells, else cut to n - 3 cells followed by "...".
std::string truncate(std::string_view s, int n);
// Where to cut s so that the part before fits budget cells: after the last
// blank that follows some text, else at the first character that does not
// fit (at least one whole character); the length of s when all of it fits.
size_t breakPoint(std::string_view s, int budget);
// Where a second column starts in s (after two blanks that follow text), in
// bytes; 0 when there is none.
size_t secondColumn(std::string_view s);
// s wrapped at n cells (at least 8); continuation lines are indented under
// the second column, or a little deeper than s itself.
std::vector<std::string> wrapLine(std::string_view s, int n);
// text without its final newlines, split at "\n".
std::vector<std::string> lines(std::string_view text);
// The title with its first letter lower-cased when it starts a plain word.
std::string toolTitle(const Tool& t);
// A run's start and expiry in local time: "Mon 2 Jan 15:04" and "Mon 2 Jan".
std::string startText(Time t);
std::string dayText(Time t);

}  // namespace kirv::menu::detail
