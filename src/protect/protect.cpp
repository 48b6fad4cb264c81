#include "protect/protect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <tuple>

#include <fmt/ranges.h>

#include "base/glob.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "platform/fsops.hpp"
#include "protect/detail.hpp"
#include "rules/rules.hpp"
#include "safefile/safefile.hpp"

namespace kirv::protect {

namespace {

using SegmentList = std::vector<std::string>;

std::string q(std::string_view s) { return text::Quote(s); }

// ---- files ----

// A whitelist line is one path: tens of thousands of them fit.
constexpr size_t maxWhitelistBytes = size_t{4} << 20;

// The whitelist file's text; no file is the empty text.
Result<std::string> readWhitelistText(const env::Env& e) {
  auto data = platform::ReadFile(e.WhitelistFile(), maxWhitelistBytes);
  if (!data && IsNotExist(data.error())) return std::string();
  return data;
}

// The entries of a whitelist text: each line trimmed, blanks and comments
// left out.
std::vector<std::string> whitelistLines(std::string_view data) {
  std::vector<std::string> out;
  for (const std::string& raw : text::Split(data, "\n")) {
    std::string line = text::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    out.push_back(std::move(line));
  }
  return out;
}

// ---- symbolic links and spellings ----

// The path with every symbolic link resolved; fails when any part of it is
// missing or unreadable.
std::optional<std::string> realPath(const std::string& p) {
  auto r = platform::RealPath(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The segments of a cleaned path under their name keys, so that a pattern
// and a name on disk compare as the volume compares them (any case, composed
// or decomposed); "/" has none.
SegmentList splitPath(std::string_view p) {
  SegmentList out;
  for (std::string& seg : text::Split(path::Clean(p), "/"))
    if (!seg.empty()) out.push_back(text::NameKey(seg));
  return out;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The pattern with "~" standing for the home folder. The home folder is
// text, never a pattern: a home such as "/Volumes/Data [2]/Users/ann" must
// still be matched by every entry below it, so its characters are escaped.
std::string expandFor(const std::string& home, std::string_view pattern) {
  if (pattern == "~") return glob::Escape(home);
  if (pattern.starts_with("~/")) return path::Join({glob::Escape(home), pattern.substr(2)});
  return std::string(pattern);
}

// Resolves paths as realPath does while one protection list is built. The
// ~100 patterns share a few parent folders, and a fresh realpath reads every
// folder on the way again; here each distinct folder is resolved once. The
// answers live only as long as one load: a check of a user's item always
// asks the disk afresh.
class FolderResolver {
 public:
  explicit FolderResolver(detail::Resolving how) : how_(how) {}

  std::optional<std::string> realOf(const std::string& p) {
    if (how_ == detail::Resolving::kEachPath) return realPath(p);
    if (auto it = known_.find(p); it != known_.end()) return it->second;
    std::optional<std::string> real = resolve(p);
    known_.emplace(p, real);
    return real;
  }

 private:
  // realpath of p is realpath of its parent with p's own name appended,
  // unless that name is itself a link, which realpath then follows; such a
  // path is left to realpath whole, so that its handling of link chains and
  // loops is kept exactly. A path that is not clean and absolute (with a
  // "." or ".." in it) goes to realpath whole as well.
  std::optional<std::string> resolve(const std::string& p) {
    if (p == "/" || !p.starts_with("/") || path::Clean(p) != p) return realPath(p);
    const std::string base = path::Base(p);
    std::optional<std::string> parent = realOf(path::Dir(p));
    if (!parent) return std::nullopt;
    std::string joined = path::Join({*parent, base});
    auto c = path::CStr(joined);
    struct stat st;
    if (!c || ::lstat(*c, &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return realPath(p);
    return joined;
  }

  detail::Resolving how_;
  std::map<std::string, std::optional<std::string>, std::less<>> known_;
};

// The pattern with the symbolic links of its literal leading folders
// resolved, when that changes it. A path protected under a linked folder
// must also be protected where the link leads.
std::optional<std::string> resolvePrefix(std::string_view pattern, FolderResolver& folders) {
  const std::vector<std::string> segs = text::Split(path::Clean(pattern), "/");
  std::vector<std::string> literal;
  for (const std::string& seg : segs) {
    std::optional<std::string> name = glob::Literal(seg);
    if (!name) break;
    literal.push_back(std::move(*name));
  }
  const size_t n = literal.size();
  std::string prefix;
  for (size_t i = 0; i < n; i++) prefix += (i == 0 ? "" : "/") + literal[i];
  if (prefix.empty()) return std::nullopt;
  auto real = folders.realOf(prefix);
  if (!real || *real == prefix) return std::nullopt;
  std::vector<std::string> parts{glob::Escape(*real)};
  parts.insert(parts.end(), segs.begin() + static_cast<std::ptrdiff_t>(n), segs.end());
  return path::Join(parts);
}

// The names matching a pattern on disk, as Go's filepath.Glob finds them:
// folders on the way are followed even when they are links. Errors only
// mean fewer names.
void globList(const std::string& pattern, std::vector<std::string>* out);

void globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>* out) {
  auto c = path::CStr(dir);
  struct stat st;
  if (!c || ::stat(*c, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(*c);
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto m = glob::Match(pattern, name);
    if (!m) return;
    if (*m) out->push_back(path::Join({dir, name}));
  }
}

void globList(const std::string& pattern, std::vector<std::string>* out) {
  if (!glob::ValidatePattern(pattern)) return;
  if (!glob::HasMeta(pattern)) {
    auto c = path::CStr(pattern);
    struct stat st;
    if (c && ::lstat(*c, &st) == 0) out->push_back(pattern);
    return;
  }
  auto [dir, file] = path::Split(pattern);
  if (dir.empty())
    dir = ".";
  else if (dir.size() > 1)
    dir.pop_back();
  if (!glob::HasMeta(dir)) {
    globDir(dir, file, out);
    return;
  }
  if (dir == pattern) return;
  std::vector<std::string> dirs;
  globList(dir, &dirs);
  for (const std::string& d : dirs) globDir(d, file, out);
}

// ---- checks of the files ----

Status checkGlob(std::string_view p) {
  // The system would read the text only up to the NUL: another path.
  if (path::HasNUL(p)) return Fail(Error::Newf("{}: a path cannot hold a NUL byte", q(p)));
  if (p.find("**") != std::string_view::npos) return Fail(Error::Newf("{}: ** is not allowed", q(p)));
  for (const std::string& seg : text::Split(p, "/"))
    if (Status st = glob::ValidatePattern(seg); !st) return Fail(st.error().Wrap(q(p)));
  return Ok();
}

Status validate(const Entry& e) {
  if (e.ID.empty()) return Fail(Error::New("entry without id"));
  if (e.Paths.empty()) return Fail(Error::Newf("entry {} has no paths", q(e.ID)));
  for (const std::string& p : e.Paths) {
    if (!p.starts_with("~/")) return Fail(Error::Newf("entry {}: path {} must start with ~/", q(e.ID), q(p)));
    if (Status st = checkGlob(p); !st) return Fail(st.error().Wrapf("entry {}", q(e.ID)));
  }
  auto en = e.Reason.find("en");
  if (en == e.Reason.end() || en->second.empty()) return Fail(Error::Newf("entry {} has no reason.en", q(e.ID)));
  for (const protect::Allow& a : e.Allow) {
    if (std::find(rules::ReservedSources.begin(), rules::ReservedSources.end(), a.Source) ==
        rules::ReservedSources.end())
      return Fail(Error::Newf("entry {}: allow source {} must be a dedicated command (one of {}), never a rule id",
                              q(e.ID), q(a.Source), fmt::join(rules::ReservedSources, ", ")));
    if (a.Paths.empty()) return Fail(Error::Newf("entry {}: allow for {} has no paths", q(e.ID), q(a.Source)));
    for (const std::string& p : a.Paths) {
      if (!p.starts_with("~/")) return Fail(Error::Newf("entry {}: allow path {} must start with ~/", q(e.ID), q(p)));
      if (Status st = checkGlob(p); !st) return Fail(st.error().Wrapf("entry {}: allow", q(e.ID)));
    }
  }
  return Ok();
}

Result<std::vector<Entry>> loadEntries(const FileTree& tree) {
  std::vector<std::string> files;
  for (const FileTree::DirEntry& d : KIRV_TRY(tree.ReadDir(".")))
    if (auto m = glob::Match("*.yml", d.Name); m && *m) files.push_back(d.Name);
  if (files.empty()) return Fail(Error::New("protect: no protection files found"));

  std::vector<Entry> all;
  std::set<std::string, std::less<>> seen;
  for (const std::string& file : files) {
    std::vector<Entry> entries;
    auto presence = yaml::UnmarshalFile(tree, file, &entries);
    // A file without a document is an error here, as a stream decoder that
    // meets the end of its input at once reports it.
    if (presence && *presence == yaml::Presence::kAbsent) presence = Fail(Error::New("EOF"));
    if (!presence) return Fail(presence.error().Wrapf("protect: {}", file));
    for (Entry& e : entries) {
      if (Status st = validate(e); !st) return Fail(st.error().Wrapf("protect: {}", file));
      if (!seen.insert(e.ID).second) return Fail(Error::Newf("protect: {}: duplicate id {}", file, q(e.ID)));
      all.push_back(std::move(e));
    }
  }
  return all;
}

// Compares the leading segments the pattern and the path share: a pattern
// therefore covers its own path, everything inside it and every folder
// above it.
bool segmentsMatch(const SegmentList& pattern, const SegmentList& p) {
  const size_t n = std::min(pattern.size(), p.size());
  for (size_t i = 0; i < n; i++) {
    auto m = glob::Match(pattern[i], p[i]);
    if (!m) return true;
    if (!*m) return false;
  }
  return true;
}

}  // namespace

// Compiles entries and whitelist lines for one environment. Friend of
// Checker; the disk is consulted only here.
class checkerBuilder {
 public:
  checkerBuilder(const env::Env& e, detail::Resolving how) : folders_(how) {
    const std::string home = path::Clean(e.Home);
    homes_.push_back(home);
    if (auto real = folders_.realOf(home); real && *real != home) homes_.push_back(*real);
  }

  Result<Checker> build(const env::Env& e, const std::vector<Entry>& entries, const std::vector<std::string>& lines) {
    Checker c;
    c.lang_ = e.Lang;
    for (const Entry& entry : entries) c.reasons_.emplace(entry.ID, entry.Reason);
    for (const Entry& entry : entries) {
      std::vector<Checker::Allowed> allow;
      for (const protect::Allow& a : entry.Allow) {
        Checker::Allowed compiled{a.Source, {}};
        for (const std::string& p : a.Paths) add(&compiled.patterns, spelled(p));
        allow.push_back(std::move(compiled));
      }
      for (const std::string& p : entry.Paths) c.protected_.push_back(newMatch("protected:" + entry.ID, p, allow));
    }
    for (const std::string& line : lines) {
      if (Status st = CheckWhitelistEntry(line); !st) return Fail(st.error().Wrapf("whitelist {}", e.WhitelistFile()));
      c.whitelist_.push_back(newMatch("whitelisted:" + line, line, {}));
    }
    return c;
  }

 private:
  static void add(std::vector<SegmentList>* to, const std::vector<SegmentList>& from) {
    for (const SegmentList& s : from)
      if (std::find(to->begin(), to->end(), s) == to->end()) to->push_back(s);
  }

  // The pattern under each spelling of the home folder, and each of those
  // with its literal leading folders resolved.
  std::vector<SegmentList> spelled(std::string_view pattern) {
    std::vector<SegmentList> out;
    for (const std::string& home : homes_) {
      const std::string expanded = expandFor(home, pattern);
      add(&out, {splitPath(expanded)});
      if (auto resolved = resolvePrefix(expanded, folders_)) add(&out, {splitPath(*resolved)});
    }
    return out;
  }

  Checker::Match newMatch(std::string reason, std::string_view pattern, std::vector<Checker::Allowed> allow) {
    Checker::Match m{std::move(reason), spelled(pattern), std::move(allow)};
    // A wildcard can match a link (a photo library moved to another disk and
    // linked back); its target must be protected as well.
    // Only the pattern's own wildcards count: the home folder's characters
    // are escaped text.
    if (!hasWildcard(pattern)) return m;
    for (const std::string& home : homes_) {
      const std::string expanded = expandFor(home, pattern);
      std::vector<std::string> found;
      globList(expanded, &found);
      for (const std::string& f : found)
        if (auto real = folders_.realOf(f); real && *real != f) add(&m.patterns, {splitPath(*real)});
    }
    return m;
  }

  FolderResolver folders_;
  std::vector<std::string> homes_;
};

bool Checker::allows(const Match& m, std::string_view source, const SegmentList& p) {
  if (source.empty()) return false;
  for (const Allowed& a : m.allow) {
    if (a.source != source) continue;
    for (const SegmentList& pattern : a.patterns)
      if (pattern.size() == p.size() && segmentsMatch(pattern, p)) return true;
  }
  return false;
}

Verdict Checker::verdict(const std::vector<SegmentList>& spellings, std::string_view source,
                         const std::vector<size_t>* protectedAt, const std::vector<size_t>* whitelistAt) const {
  for (const auto& [list, at, by] : {std::tuple{&protected_, protectedAt, Blocker::kProtection},
                                     std::tuple{&whitelist_, whitelistAt, Blocker::kWhitelist}}) {
    const size_t n = at ? at->size() : list->size();
    for (size_t i = 0; i < n; i++) {
      const Match& m = (*list)[at ? (*at)[i] : i];
      for (const SegmentList& s : spellings)
        for (const SegmentList& pattern : m.patterns)
          if (segmentsMatch(pattern, s) && !allows(m, source, s)) return {true, m.reason, by};
    }
  }
  return {};
}

Verdict Checker::CheckSource(std::string_view p, std::string_view source) const {
  if (p.empty() || p[0] != '/') return {true, "protected:relative-path", Blocker::kProtection};
  const std::string cleaned = path::Clean(p);
  std::vector<SegmentList> spellings{splitPath(cleaned)};
  // Only the parent is resolved: the item itself may be a link, and it is
  // the link that would be moved, not what it points to.
  const std::string parent = path::Dir(cleaned);
  if (auto real = realPath(parent); real && *real != parent)
    spellings.push_back(splitPath(path::Join({*real, path::Base(cleaned)})));
  return verdict(spellings, source, nullptr, nullptr);
}

FolderCheck Checker::InFolder(std::string_view folder, std::string_view real) const {
  FolderCheck f;
  f.checker_ = this;
  f.spellings_.push_back(splitPath(folder));
  if (real != folder) f.spellings_.push_back(splitPath(real));
  // A pattern compared with an entry's path compares the folder's segments
  // first, in the same order: one that fails there fails for every entry.
  for (const auto& [list, at] : {std::pair{&protected_, &f.protected_}, std::pair{&whitelist_, &f.whitelist_}})
    for (size_t i = 0; i < list->size(); i++) {
      const Match& m = (*list)[i];
      bool can = false;
      for (const SegmentList& s : f.spellings_)
        for (const SegmentList& pattern : m.patterns) can = can || segmentsMatch(pattern, s);
      if (can) at->push_back(i);
    }
  return f;
}

Verdict FolderCheck::CheckSource(std::string_view name, std::string_view source) const {
  std::vector<Checker::SegmentList> spellings = spellings_;
  const std::string key = text::NameKey(name);
  for (Checker::SegmentList& s : spellings) s.push_back(key);
  return checker_->verdict(spellings, source, &protected_, &whitelist_);
}

std::string Checker::Reason(std::string_view id) const {
  auto it = reasons_.find(id);
  if (it == reasons_.end()) return "";
  for (const std::string& lang : {lang_, std::string("en")})
    if (auto t = it->second.find(lang); t != it->second.end() && !t->second.empty()) return t->second;
  return "";
}

Result<Checker> Load(const env::Env& e) { return detail::loadResolving(e, detail::Resolving::kCached); }

Result<Checker> detail::loadResolving(const env::Env& e, Resolving how) {
  FileTree builtinProtect = KIRV_TRY(builtin::FS().Sub("protect"));
  std::vector<Entry> entries = KIRV_TRY(loadEntries(builtinProtect));
  std::vector<std::string> lines = KIRV_TRY(ReadWhitelist(e));
  if (e.ProtectExtra) {
    ExtraFiles extra = KIRV_TRY(e.ProtectExtra(e));
    if (extra.Protect) {
      auto more = loadEntries(*extra.Protect);
      if (!more) return Fail(more.error().Wrap("rule bundle"));
      entries.insert(entries.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
    }
    lines.insert(lines.end(), extra.Whitelist.begin(), extra.Whitelist.end());
  }
  return checkerBuilder(e, how).build(e, entries, lines);
}

std::vector<std::string> detail::inspect::patterns(const Checker& c) {
  std::vector<std::string> out;
  auto joined = [](const SegmentList& s) { return fmt::format("{}", fmt::join(s, "/")); };
  for (const std::vector<Checker::Match>* list : {&c.protected_, &c.whitelist_})
    for (const Checker::Match& m : *list) {
      for (const SegmentList& s : m.patterns) out.push_back(m.reason + ": " + joined(s));
      for (const Checker::Allowed& a : m.allow)
        for (const SegmentList& s : a.patterns) out.push_back(m.reason + " allow " + a.source + ": " + joined(s));
    }
  return out;
}

Status CheckWhitelistEntry(std::string_view entry) {
  if (entry.empty()) return Fail(Error::New("empty whitelist entry"));
  if (entry.find_first_of("\r\n") != std::string_view::npos)
    return Fail(Error::Newf("{}: an entry is one line", q(entry)));
  if (entry.starts_with("#")) return Fail(Error::Newf("{}: an entry cannot start with #", q(entry)));
  if (entry != "~" && !entry.starts_with("~/") && !entry.starts_with("/"))
    return Fail(Error::Newf("{}: use an absolute path or one starting with ~/", q(entry)));
  return checkGlob(entry);
}

Result<std::vector<std::string>> ReadWhitelist(const env::Env& e) {
  std::string data = KIRV_TRY(readWhitelistText(e));
  return whitelistLines(data);
}

Status AddWhitelist(const env::Env& e, std::string_view entry) {
  const std::string line = text::TrimSpace(entry);
  KIRV_TRY(CheckWhitelistEntry(line));
  std::string data = KIRV_TRY(readWhitelistText(e));
  for (const std::string& have : whitelistLines(data))
    if (have == line) return Ok();
  if (!data.empty() && !data.ends_with("\n")) data += "\n";
  KIRV_TRY(platform::MakeDirAll(e.StateDir, 0700));
  return safefile::Write(e.StateDir, e.WhitelistFile(), data + line + "\n", 0600);
}

Status RemoveWhitelist(const env::Env& e, std::string_view entry) {
  const std::string line = text::TrimSpace(entry);
  if (line.empty()) return Fail(Error::New("empty whitelist entry"));
  const std::string data = KIRV_TRY(readWhitelistText(e));
  std::vector<std::string> kept;
  bool dropped = false;
  for (std::string& raw : text::Split(data, "\n")) {
    const std::string t = text::TrimSpace(raw);
    if (t == line && !t.starts_with("#")) {
      dropped = true;
      continue;
    }
    kept.push_back(std::move(raw));
  }
  if (!dropped) return Ok();
  return safefile::Write(e.StateDir, e.WhitelistFile(), fmt::format("{}", fmt::join(kept, "\n")), 0600);
}

Status ValidateFS(const FileTree& tree) {
  KIRV_TRY(loadEntries(tree));
  return Ok();
}

json::Value ToJSON(const Entry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  v["paths"] = e.Paths;
  json::Value reason = json::Value::object();
  for (const auto& [lang, t] : e.Reason) reason[lang] = t;
  v["reason"] = std::move(reason);
  if (!e.Allow.empty()) {
    json::Value allow = json::Value::array();
    for (const protect::Allow& a : e.Allow) {
      json::Value one = json::Value::object();
      one["source"] = a.Source;
      one["paths"] = a.Paths;
      allow.push_back(std::move(one));
    }
    v["allow"] = std::move(allow);
  }
  return v;
}

std::string TypeName(const Allow*) { return "allow"; }
std::string TypeName(const Entry*) { return "entry"; }

Status Decode(const yaml::Node& n, Allow* out) {
  return yaml::DecodeMapping(n, "allow", {yaml::Field("source", &out->Source), yaml::Field("paths", &out->Paths)});
}

Status Decode(const yaml::Node& n, Entry* out) {
  return yaml::DecodeMapping(n, "entry",
                             {yaml::Field("id", &out->ID), yaml::Field("paths", &out->Paths),
                              yaml::Field("reason", &out->Reason), yaml::Field("allow", &out->Allow)});
}

}  // namespace kirv::protect
