#include "optimize/optimize.hpp"

#include "base/path.hpp"
#include "platform/devtools.hpp"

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
    std::vector<std::string> line{a.program};
    line.insert(line.end(), a.args.begin(), a.args.end());
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<CommandShape> CommandShapes() {
  CommandShape s;
  s.Source = "optimize";
  s.Lines = Commands();
  return {s};
}

const std::vector<AdminAction> admin = {
    {"Flush the DNS cache", "sudo dscacheutil -flushcache; sudo killall -HUP mDNSResponder",
     "Forgets the website addresses macOS has looked up. Safe, because macOS looks them up again as you browse. You "
     "will notice nothing, except that a site whose address changed loads again. It fixes sites that fail to load "
     "after a network or DNS change."},
    {"Rebuild the Spotlight index", "sudo mdutil -E /",
     "Erases the Spotlight index of the startup disk so that macOS builds it again. Safe, because the index only "
     "helps search; your files are not touched. You will notice incomplete search results, and a busy Mac, for an "
     "hour or more while it rebuilds. It fixes searches that miss files you know are there."},
};

std::vector<plan::Item> Items(const env::Env& e) {
  const env::Host& h = e.Sys();
  // The engine's own look-up, so that an item is offered exactly when the
  // engine would run its command.
  platform::LookFunc look = platform::WithoutToolStubs(h.LookPath, h.Run, h.ToolStubs);
  std::vector<plan::Item> out;
  for (const Action& a : actions) {
    auto found = look(a.program);
    if (!found || !path::IsAbs(*found)) continue;
    std::string program = path::Clean(*found);
    auto id = plan::IdentityOf(program);
    if (!id) continue;
    plan::Item it;
    it.Source = "optimize";
    it.Path = program;
    it.Bytes = 0;
    it.Risk = rules::kSafe;
    it.Regenerates = true;
    it.Explain = a.explain;
    it.Action = rules::kOfficialCommand;
    std::vector<std::string> cmd{program};
    cmd.insert(cmd.end(), a.args.begin(), a.args.end());
    it.Command = std::move(cmd);
    it.Identity = *id;
    out.push_back(std::move(it));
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
