// Finding what an app left in ~/Library, and resolving what a user typed to
// installed apps.
#include <algorithm>
#include <set>

#include "apps/apps.hpp"
#include "apps/detail.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace kirv::apps {

// Compares byte for byte, so the suffixes below are in lower case to suit the lowered n. The id
// must not be empty; leftovers() skips the id pass in that case.
bool matchID(std::string_view folder, std::string_view n, std::string_view id) {
  // The exact length leaves no room between id and suffix: for id "com.a.b" (7) and ".plist" (6)
  // only a 13-byte name passes, so "com.a.b.helper.plist" is not taken from Preferences.
  auto is = [&](std::string_view suffix) {
    return n.size() == id.size() + suffix.size() && n.starts_with(id) && n.ends_with(suffix);
  };
  // Begins with the id and a ".", ends with ".plist": a helper's launch
  // agent, or the per-host settings "ID.HOSTUUID.plist".
  auto dotted = [&] {
    // The "." demanded right after the id keeps "com.a.bc.plist" from matching "com.a.b". The
    // suffix is looked for from that "." on, so plain "com.a.b.plist" matches too.
    return n.size() > id.size() + 1 && n.starts_with(id) && n[id.size()] == '.' &&
           n.substr(id.size()).ends_with(".plist");
  };
  if (folder == "Cookies") return is(".binarycookies");
  if (folder == "Preferences") return is(".plist");
  if (folder == "HTTPStorages") return n == id || is(".binarycookies");
  if (folder == "LaunchAgents" || folder == "Preferences/ByHost") return dotted();
  if (folder == "Group Containers") {
    // A team or group prefix and the id: "ABCDE12345.com.vendor.app".
    if (n.size() < id.size() + 2 || !n.ends_with(id) || n[n.size() - id.size() - 1] != '.') return false;
    // For id "com.vendor.app", "group.com.vendor.app" leaves the prefix "group" and matches;
    // "x.y.com.vendor.app" leaves "x.y", whose "." rules it out.
    std::string_view prefix = n.substr(0, n.size() - id.size() - 1);
    return prefix.find('.') == std::string_view::npos;
  }
  if (folder == "Saved Application State") return is(".savedstate");
  return n == id;
}

namespace {

// State shared by all the scans of one search. Paths in taken are skipped by later scans, so the
// first scan to find an entry decides its Folder and ByName.
struct Search {
  std::string library;
  std::set<std::string> taken;
  LeftoverSearch out;

  // One sub-folder: every entry for which match is true, not taken before.
  template <typename Match>
  Status scan(std::string_view folder, bool byName, const Match& match) {
    std::string dir = path::Join({library, folder});
    Result<std::vector<Entry>> entries = readDir(dir);
    if (!entries) {
      if (IsNotExist(entries.error())) return Ok();
      if (IsPermission(entries.error())) {
        // A folder such as "Caches" is scanned once by id and again by name, so a refusal can come
        // up twice; the lookup keeps it listed once.
        if (std::ranges::find(out.Unreadable, dir) == out.Unreadable.end()) out.Unreadable.push_back(dir);
        return Ok();
      }
      return Fail(entries.error());
    }
    for (const Entry& en : *entries) {
      std::string p = path::Join({dir, en.name});
      // Only the copy handed to match is lowered; the recorded path keeps the spelling on disk.
      if (taken.contains(p) || !match(text::ToLower(en.name))) continue;
      taken.insert(p);
      out.Found.push_back({p, std::string(folder), byName});
    }
    return Ok();
  }
};

// The id pass must run before the name pass, since that order is what makes an entry found both
// ways a by-id one. KIRV_TRY leaves this function at the first failing scan, dropping what was
// found so far.
template <size_t N>
Result<LeftoverSearch> leftovers(const env::Env& e, const std::array<std::string_view, N>& folders, std::string_view id,
                                 std::string_view name) {
  Search s{path::Join({e.Home, "Library"}), {}, {}};
  if (!id.empty()) {
    const std::string lid = text::ToLower(id);
    for (std::string_view folder : folders)
      KIRV_TRY(s.scan(folder, false, [&](const std::string& n) { return matchID(folder, n, lid); }));
  }
  if (!name.empty()) {
    const std::string lname = text::ToLower(name);
    for (std::string_view folder : nameFolders)
      KIRV_TRY(s.scan(folder, true, [&](const std::string& n) { return n == lname; }));
  }
  std::ranges::sort(s.out.Found, {}, &Leftover::Path);
  return std::move(s.out);
}

bool sameFold(std::string_view a, std::string_view b) { return text::ToLower(a) == text::ToLower(b); }

}  // namespace

Result<LeftoverSearch> Leftovers(const env::Env& e, std::string_view id, std::string_view name) {
  return leftovers(e, idFolders, id, name);
}

Result<LeftoverSearch> DataLeftovers(const env::Env& e, std::string_view id, std::string_view name) {
  return leftovers(e, dataFolders, id, name);
}

bool Movable(const env::Host& host, const std::string& p) { return host.Writable(p) && host.Writable(path::Dir(p)); }

std::vector<App> Find(const std::vector<App>& all, std::string_view query) {
  std::vector<App> out;
  if (query.empty()) return out;
  if (query.find('/') != std::string_view::npos) {
    Result<std::string> abs = path::Abs(query);
    if (!abs) return out;
    for (const App& a : all)
      if (sameFold(a.Path, *abs)) out.push_back(a);
    return out;
  }
  std::string_view name = query;
  // "Foo.app" is looked up as "Foo", while the ID is still compared with the whole query, so an id
  // like "com.vendor.app" can be found. A query of just ".app" leaves an empty name, which the
  // test below keeps from matching apps with an empty Name.
  if (name.size() >= 4 && sameFold(name.substr(name.size() - 4), ".app")) name.remove_suffix(4);
  for (const App& a : all)
    if (sameFold(a.ID, query) || (!name.empty() && (sameFold(a.Name, name) || sameFold(a.FileName(), name))))
      out.push_back(a);
  return out;
}

Namesakes Others(const std::vector<App>& all, const App& app) {
  Namesakes out;
  for (const App& a : all) {
    if (a.Path == app.Path) continue;
    // Without the test for an empty ID, all apps lacking one would count as sharing it.
    if (!app.ID.empty() && sameFold(a.ID, app.ID)) out.SameID.push_back(a);
    if (!app.Name.empty() && sameFold(a.Name.empty() ? a.FileName() : a.Name, app.Name)) out.SameName.push_back(a);
  }
  return out;
}

}  // namespace kirv::apps
