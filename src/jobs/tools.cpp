// The tools that the menu's Tools page and `kirv tools` offer: one static
// table, so both list the same tools in the same order with the same texts.
//
// A row's plan producer comes from the finder that does the tool's work.
// Rows whose finder is not part of this build have none (and no default
// folders beyond the home folder): the command layer leaves them out of
// every list until their finder lands.
#include "base/path.hpp"
#include "jobs/jobs.hpp"
#include "tui/tui.hpp"

namespace kirv::jobs {

Result<std::vector<std::string>> homeDir(const env::Env& e) { return std::vector<std::string>{e.Home}; }

DirsFunc rootsOf(std::function<std::vector<std::string>(const env::Env&)> roots) {
  return [roots = std::move(roots)](const env::Env& e) -> Result<std::vector<std::string>> { return roots(e); };
}

const std::vector<Tool> tools = {
    {"uninstall", "Uninstall an app", "Remove an app and the files it left behind", false, true, {}, uninstallTool},
    {"purge", "Build folders", "Find build folders in your projects (node_modules, target, ...)", true, false,
     purgeDefaultDirs, purgeTool},
    {"large", "Large old files", "Find big files you have not opened in a long time", true, false, homeDir, largeTool},
    {"dupes", "Duplicate files", "Find extra copies of the same file", true, false, rootsOf(dupes::DefaultRoots),
     dupesTool},
    {"similar", "Similar photos", "Find photos that look alike and keep the best one", true, false,
     rootsOf(similar::DefaultRoots), similarTool},
    {"installer", "Old installers", "Find old .dmg, .pkg and .iso files", true, false,
     rootsOf(finders::installerDefaultDirs), installerTool},
    {"tidy", "Empty folders and broken links", "Find empty folders, broken links and empty files", true, false,
     rootsOf(tidy::DefaultRoots), tidyTool},
    {"trash",
     "Empty the Trash",
     "Empty the Trash through quarantine, hidden files included",
     false,
     false,
     {},
     trashTool},
    {"backups", "iPhone and iPad backups", "Find old device backups", false, false, {}, backupsTool},
    {"login-items", "Login items", "Stop things from starting at login", false, false, {}, {}},
};

std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string toolTitle(const Tool& t, std::string_view app) {
  if (!t.app || app.empty()) return lowerFirst(t.title);
  std::string name = path::Base(app);
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  // The folder's name is outside text, shown as the screen's title.
  return "uninstall " + tui::Clean(name);
}

}  // namespace kirv::jobs
