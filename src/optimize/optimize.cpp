/*
 * Holds the cache resets as constant data and flattens them into plain word lists; nothing is run
 * here. Commands reads the table anew on each call and returns copies, so a caller may change the
 * result without touching the table. ToJSON stands apart: it serves the administrator resets,
 * which are not in the table.
 */
#include "optimize/optimize.hpp"

namespace kirv::optimize {

const std::vector<Action> actions = {
    {"qlmanage",
     {"-r", "cache"},
     "Resets the QuickLook cache: the thumbnails and previews Finder shows for your files. Safe, because it holds "
     "only pictures made from your files, and macOS makes them again. You will notice thumbnails taking a moment to "
     "appear in each folder the first time. It fixes previews that are stale, blank or wrong."},
    {"atsutil",
     {"databases", "-removeUser"},
     "Removes your user font caches. Safe, because your fonts stay installed and macOS rebuilds the caches from them. "
     "You will notice apps opening slowly the first time; log out and back in so every app uses the new caches. It "
     "fixes fonts that look garbled, go missing or show as the wrong font."},
};

std::vector<std::vector<std::string>> Commands() {
  std::vector<std::vector<std::string>> out;
  out.reserve(actions.size());
  for (const Action& a : actions) {
    // Starts as a one-word list, so the arguments land behind the program: qlmanage, -r, cache.
    std::vector<std::string> line{a.program};
    line.insert(line.end(), a.args.begin(), a.args.end());
    out.push_back(std::move(line));
  }
  return out;
}

json::Value ToJSON(const AdminAction& a) {
  json::Value v = json::Value::object();
  v["title"] = a.Title;
  v["command"] = a.Command;
  v["explain"] = a.Explain;
  return v;
}

}  // namespace kirv::optimize
