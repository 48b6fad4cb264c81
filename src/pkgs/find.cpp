// The package search: each tool is asked where its cache lives, the cache is
// measured, and the tool's own cleanup becomes the item's command. Every
// answer of a tool and every name on disk is outside input: a folder a tool
// prints is used only when it is absolute and cannot be the whole disk or
// the home folder, and an alias of nvm is read only inside its alias folder.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "output/output.hpp"
#include "pkgs/detail.hpp"
#include "platform/devtools.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "walk/walk.hpp"

namespace kirv::pkgs {

namespace detail {

// Find goes through the rows in this order. nvm is a shell function, so it has no program to ask;
// defaultVersions tells it apart by the name "nvm", and a renamed row would be sent to
// globalVersions with an empty program.
const std::vector<Manager> managers = {
    {"nvm", "~/.nvm/versions/node", "Node.js", ".nvmrc", "", "~/.nvm/alias/default"},
    {"pyenv", "~/.pyenv/versions", "Python", ".python-version", "pyenv", "~/.pyenv/version"},
    {"rbenv", "~/.rbenv/versions", "Ruby", ".ruby-version", "rbenv", "~/.rbenv/version"},
};

namespace {

// The most a version or alias file may hold; they name a version or two.
constexpr size_t maxVersionFile = 64 * 1024;

// A folder measured: its identity and allocated size.
struct Measured {
  plan::Identity identity;
  int64_t bytes = 0;
};

// Gives nothing when the identity cannot be read or the sizing reports an error, so no item is
// built on a size known to be incomplete.
std::optional<Measured> measure(const Context& ctx, const std::string& dir) {
  auto id = plan::IdentityOf(dir);
  if (!id) return std::nullopt;
  walk::SizeResult sz = walk::Size(ctx, dir);
  if (sz.Err) return std::nullopt;
  return Measured{*id, sz.Bytes};
}

// The line must hold at least one word, since its first is replaced by the path that was looked
// up. It is taken by value, so the command passed in keeps its bare program name.
std::vector<std::string> withProgram(std::vector<std::string> line, const std::string& program) {
  line[0] = program;
  return line;
}

// A folder that no tool's cache can be: the root, the home folder, or a
// folder that holds the home folder. Measuring it would offer the whole disk
// or home as a cache.
bool tooWide(const std::string& dir, const std::string& home) { return path::Within(dir, path::Clean(home)); }

// The names in a folder, sorted; the folder itself may be a link.
Result<std::vector<std::string>> names(const std::string& dir) {
  int fd = KIRV_TRY(platform::OpenDir(dir));
  platform::DirReader r;
  Status st = r.ReadAll(fd);
  std::vector<std::string> out;
  // The names are copied out of the reader, and not at all after a failed read. The error is
  // returned only once the descriptor is closed, so neither path leaks it.
  for (size_t i = 0; st && i < r.Count(); i++) out.emplace_back(r.NameView(i));
  (void)platform::CloseDir(fd);
  if (!st) return Fail(st.error().Wrapf("readdirent {}", dir));
  std::sort(out.begin(), out.end());
  return out;
}

// A missing or unreadable folder counts as having no entries.
bool hasEntries(const std::string& dir) {
  auto got = names(dir);
  return got && !got->empty();
}

std::string dropV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// The numbers of a version name, as digit texts without leading zeros, so
// that any length compares without overflow.
std::optional<std::vector<std::string>> versionParts(std::string_view name) {
  std::vector<std::string> out;
  // v18.02.0 gives 18, 2, 0. A part that is empty or holds anything but digits, as in 3.13-dev,
  // rejects the whole name.
  for (const std::string& part : text::Split(dropV(name), ".")) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    size_t nz = part.find_first_not_of('0');
    // A part made only of zeros keeps one, so it still compares as a number.
    out.push_back(nz == std::string::npos ? "0" : part.substr(nz));
  }
  return out;
}

// Needs digits without leading zeros: then the longer text is the larger number (9 before 10), and
// texts of equal length compare as their numbers do (18 before 20).
int compareNumber(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The first differing number decides, so 3.9 comes before 3.10. When all shared numbers are equal
// the shorter name is less: 3.12 before 3.12.1.
bool lessVersion(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (int c = compareNumber(a[i], b[i]); c != 0) return c < 0;
  return a.size() < b.size();
}

// The udids of every runtime's devices in xcrun simctl's JSON listing; none
// when the listing has another shape.
std::optional<std::vector<std::string>> listedUdids(std::string_view listing) {
  auto doc = json::Parse(listing);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto all = doc->find("devices");
  if (all == doc->end() || !all->is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& runtime : *all) {
    if (!runtime.is_array()) return std::nullopt;
    for (const json::Value& dev : runtime) {
      if (!dev.is_object()) return std::nullopt;
      auto udid = dev.find("udid");
      // A device without a udid is passed over, but one of the wrong type rejects the listing,
      // because its shape is then not the one expected.
      if (udid == dev.end()) continue;
      if (!udid->is_string()) return std::nullopt;
      out.push_back(udid->get<std::string>());
    }
  }
  return out;
}

Result<std::string> readSmall(const std::string& file) { return platform::ReadFile(file, maxVersionFile); }

}  // namespace

std::vector<std::string> queryEnv(std::vector<std::string> base, const std::string& dir) {
  static const std::pair<const char*, const char*> quiet[] = {
      {"GOTOOLCHAIN", "local"},
      {"COREPACK_ENABLE_NETWORK", "0"},
      {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
      {"HOMEBREW_NO_AUTO_UPDATE", "1"},
      {"npm_config_update_notifier", "false"},
      {"YARN_DISABLE_SELF_UPDATE_CHECK", "true"},
  };
  // With HOME set to dir, a tool that derives its folders from HOME answers for the home being
  // examined, even when this process runs with another.
  base = proc::WithEnv(std::move(base), "HOME", dir);
  for (const auto& [k, v] : quiet) base = proc::WithEnv(std::move(base), k, v);
  return base;
}

Result<std::string> output(const Context& ctx, const env::Env& e, const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = queryEnv(proc::ProcessEnv(), dir);
  cmd.Dir = dir;
  // The limit sits on a context derived from ctx, so each query gets its own 30 seconds and still
  // ends when the run is cancelled.
  proc::Output out = KIRV_TRY(e.Sys().Run(ctx.WithTimeout(queryTimeout), cmd));
  return text::TrimSpace(out.StdoutBytes);
}

Looked lookUp(const env::Env& e, const std::string& program) {
  const env::Host& h = e.Sys();
  // The stubs' rule of the engine, so that an item is offered exactly when
  // the engine would run its command.
  auto found = platform::WithoutToolStubs(h.LookPath, h.Run, h.ToolStubs)(program);
  // A relative path is treated as not installed: commands run in a folder of their own, where it
  // could name another file.
  if (found && path::IsAbs(*found)) return {path::Clean(*found), ""};
  if (!found && found.error().Is(platform::ErrNoDeveloperTools))
    return {"", fmt::format("{}: the Xcode command line tools are not installed, so Kirv did not ask it.", program)};
  return {};
}

std::string lastLine(std::string_view s) {
  // Trimmed first, so that a final newline does not make the last line empty. A warning printed
  // ahead of the answer is dropped: "warning", newline, "/a/b" gives /a/b.
  std::string t = text::TrimSpace(s);
  size_t nl = t.rfind('\n');
  return text::TrimSpace(nl == std::string::npos ? t : t.substr(nl + 1));
}

// Finds the program, learns the cache folder by asking it or from the table, measures the folder
// and adds one item. A tool that is not installed adds nothing; a query that fails or gives an
// unusable answer adds a note, so the user learns why the tool is absent.
void cacheItem(const Context& ctx, const env::Env& e, const Tool& t, Found& out) {
  Looked prog = lookUp(e, t.program);
  if (!prog.note.empty()) out.Notes.push_back(prog.note);
  if (prog.path.empty()) return;

  std::string dir;
  if (!t.where.empty()) {
    std::string query = fmt::format("{} {}", t.program, fmt::join(t.where, " "));
    auto printed = output(ctx, e, e.Home, prog.path, t.where);
    if (!printed) {
      out.Notes.push_back(fmt::format("{}: `{}` failed, so Kirv left this tool out.", t.program, query));
      return;
    }
    std::string line = lastLine(*printed);
    if (!line.starts_with('/') || path::HasNUL(line)) {
      out.Notes.push_back(
          fmt::format("{}: `{}` did not print a folder, so Kirv left this tool out.", t.program, query));
      return;
    }
    // Cleaned before the test, so that dots cannot hide a wide folder: with home /Users/me, the
    // answer /Users/me/.. becomes /Users and is refused, while /Users/me/Library/Caches/x passes.
    dir = path::Clean(line);
    if (tooWide(dir, e.Home)) {
      out.Notes.push_back(fmt::format("{}: `{}` printed {}, which is not a cache folder, so Kirv left this tool out.",
                                      t.program, query, output::Tilde(path::Clean(e.Home), dir)));
      return;
    }
  } else {
    // A row without a query names its own folder. That comes from the table and not from a tool,
    // so the checks above do not apply.
    dir = path::Clean(e.Expand(t.folder));
  }

  std::optional<Measured> m = measure(ctx, dir);
  // A folder that is missing, cannot be measured or takes no space gives neither an item nor a
  // note.
  if (!m || m->bytes == 0) return;
  plan::Item it;
  it.Source = "packages";
  it.Path = dir;
  it.Bytes = m->bytes;
  it.Risk = t.risk;
  it.Regenerates = true;
  it.Action = rules::kOfficialCommand;
  // The command starts with the path found above, so it names the same program that was asked for
  // the folder.
  std::vector<std::string> cmd{prog.path};
  cmd.insert(cmd.end(), t.clean.begin(), t.clean.end());
  it.Command = std::move(cmd);
  it.Explain = t.explain;
  it.Identity = m->identity;
  out.Items.push_back(std::move(it));
}

void simulators(const Context& ctx, const env::Env& e, Found& out) {
  std::string devices = path::Clean(e.Expand("~/Library/Developer/CoreSimulator/Devices"));
  // Tested before the lookup, so a Mac without simulator devices gets no note about missing
  // developer tools.
  if (!platform::Lstat(devices)) return;
  Looked xcrun = lookUp(e, "xcrun");
  if (!xcrun.note.empty()) out.Notes.push_back(xcrun.note);
  if (xcrun.path.empty()) return;

  auto listed = output(ctx, e, e.Home, xcrun.path, {"simctl", "list", "devices", "unavailable", "-j"});
  if (!listed) {
    out.Notes.push_back("xcrun simctl: listing the simulators failed, so Kirv left them out.");
    return;
  }
  // An empty list is a valid answer and ends quietly at the count below; only a listing of another
  // shape gives the note.
  std::optional<std::vector<std::string>> udids = listedUdids(*listed);
  if (!udids) {
    out.Notes.push_back("xcrun simctl: Kirv could not read its list of simulators, so it left them out.");
    return;
  }

  int64_t count = 0, bytes = 0;
  for (const std::string& udid : *udids) {
    // A udid names one folder of the devices folder, nothing else.
    if (udid.empty() || udid.find_first_of("/.") != std::string::npos || path::HasNUL(udid)) continue;
    walk::SizeResult sz = walk::Size(ctx, devices + "/" + udid);
    // A device that cannot be measured is left out of both count and bytes, so the two describe
    // the same set.
    if (sz.Err) continue;
    count++;
    bytes += sz.Bytes;
  }
  if (count == 0) return;
  auto id = plan::IdentityOf(devices);
  if (!id) return;
  plan::Item it;
  it.Source = "packages";
  // Path and identity are those of the whole devices folder, while the bytes are the sum of the
  // unavailable devices alone.
  it.Path = devices;
  it.Bytes = bytes;
  it.Risk = rules::kModerate;
  it.Regenerates = false;
  it.Action = rules::kOfficialCommand;
  it.Command = withProgram(simctlDelete, xcrun.path);
  it.Explain = fmt::format(
      "{} simulators whose iOS, watchOS or tvOS version is no longer installed, so they cannot start. "
      "`xcrun simctl delete unavailable` deletes them with the apps and data inside them.",
      count);
  it.Identity = *id;
  out.Items.push_back(std::move(it));
}

void dockerItem(const env::Env& e, Found& out) {
  Looked docker = lookUp(e, "docker");
  if (docker.path.empty()) return;
  // There is no folder to measure, so the item is tied to the docker program itself and its size
  // is given as 0.
  auto id = plan::IdentityOf(docker.path);
  if (!id) return;
  plan::Item it;
  it.Source = "packages";
  it.Path = docker.path;
  it.Bytes = 0;
  it.Risk = rules::kRisky;
  it.Regenerates = false;
  it.Action = rules::kOfficialCommand;
  it.Command = withProgram(dockerPrune, docker.path);
  it.Explain =
      "Docker's leftovers: `docker system prune` removes every stopped container (with any data inside it that is "
      "not in a volume), every network no container uses, dangling images and the build cache. Named volumes are "
      "kept. A stopped container you meant to start again is gone for good. Kirv never selects this; it runs with "
      "--force, which removes all of this without asking, so run it yourself in Terminal if you are sure.";
  it.Identity = *id;
  out.Items.push_back(std::move(it));
}

// Compares whole parts after dropping a leading v from both: the default 18 picks v18.2.0 but not
// v180.1.0, because of the added dot. It works one way only: 18.2.0 does not pick an install named
// 18. An empty default picks nothing.
bool matches(std::string_view install, std::string_view def) {
  std::string i = dropV(install), d = dropV(def);
  if (d.empty()) return false;
  return i == d || i.starts_with(d + ".");
}

std::optional<std::string> newestVersion(const std::vector<std::string>& installs) {
  std::vector<std::string> sorted = installs;
  // Sorted by name first, so that equal versions such as 18.0 and v18.0 give the same winner
  // whatever order they came in: the first one stays, as only a greater version replaces it.
  std::sort(sorted.begin(), sorted.end());
  std::optional<std::string> best;
  std::vector<std::string> bestParts;
  for (const std::string& name : sorted) {
    auto parts = versionParts(name);
    // One name that cannot be ranked might be the newest, so the whole question goes unanswered.
    if (!parts) return std::nullopt;
    if (!best || lessVersion(bestParts, *parts)) {
      best = name;
      bestParts = std::move(*parts);
    }
  }
  return best;
}

Alias nvmDefault(const env::Env& e) {
  std::string aliases = path::Clean(e.Expand("~/.nvm/alias"));
  auto first = readSmall(aliases + "/default");
  if (!first) {
    // No alias file leaves both fields empty. defaultVersions then names no default and no reason,
    // and oldVersions treats no install as the default.
    if (IsNotExist(first.error())) return {};
    return {std::nullopt, "Kirv could not read ~/.nvm/alias/default"};
  }
  // If default holds lts/iron and the file lts/iron holds v20.11.0, the value becomes v20.11.0; no
  // alias file has that name, so the next read fails and it stands. The limit of five rounds ends
  // aliases that point at each other.
  std::string value = text::TrimSpace(*first);
  // An alias may name another alias, as lts/iron names a version. Joined
  // the way Go joins, a value that starts with "/" still names a file of the
  // alias folder, and one with ".." is not followed at all, so no file
  // outside the folder is ever read.
  for (int i = 0; i < 5 && !value.empty() && value.find("..") == std::string::npos && !path::HasNUL(value); i++) {
    auto next = readSmall(path::Join({aliases, value}));
    if (!next) break;
    value = text::TrimSpace(*next);
  }
  if (value.empty()) return {std::nullopt, "~/.nvm/alias/default is empty"};
  return {value, std::nullopt};
}

Result<std::vector<std::string>> globalVersions(const Context& ctx, const env::Env& e, const Manager& m) {
  Looked prog = lookUp(e, m.program);
  if (!prog.path.empty()) {
    // A failed query is not an error here; the version file is read instead.
    if (auto got = output(ctx, e, e.Home, prog.path, {"global"})) return text::Fields(*got);
  }
  auto file = readSmall(e.Expand(m.file));
  if (!file) {
    // With neither an answer nor a file the result is "system", which defaultVersions skips, so no
    // install counts as the default.
    if (IsNotExist(file.error())) return std::vector<std::string>{"system"};
    return Fail(file.error());
  }
  return text::Fields(*file);
}

// Each name returned picks at least one install; otherwise a reason is set and the caller must
// offer nothing. No names and no reason is a valid answer too: none of the installs is the
// default.
Defaults defaultVersions(const Context& ctx, const env::Env& e, const Manager& m,
                         const std::vector<std::string>& installs) {
  std::vector<std::string> defs;
  if (m.name == "nvm") {
    Alias a = nvmDefault(e);
    if (a.reason) return {{}, a.reason};
    if (!a.value) return {};
    // nvm uses node and stable for the newest installed version, which is not written in any alias
    // file, so it is worked out from the installs.
    if (*a.value == "node" || *a.value == "stable") {
      auto newest = newestVersion(installs);
      if (!newest)
        return {{}, fmt::format("its default is {} and Kirv cannot tell which install that is", text::Quote(*a.value))};
      defs = {*newest};
    } else {
      defs = {*a.value};
    }
  } else {
    auto global = globalVersions(ctx, e, m);
    if (!global) return {{}, fmt::format("Kirv could not read {}", m.file)};
    defs = std::move(*global);
  }
  std::vector<std::string> out;
  for (const std::string& d : defs) {
    // "system" stands for a version outside the manager, so it protects none of the installs.
    if (d == "system") continue;
    // A default that picks no install means the one in use is unknown. Going on would offer every
    // install as old, so the reason stops the manager altogether.
    if (std::none_of(installs.begin(), installs.end(), [&](const std::string& i) { return matches(i, d); }))
      return {{}, fmt::format("its default version {} matches none of the installs", text::Quote(d))};
    out.push_back(d);
  }
  return {out, std::nullopt};
}

// Settles the defaults first, then resolves where they really live, and only then goes through the
// folders. An install is offered for quarantine when it is a real folder, is not a default, holds
// no default and holds no virtualenvs.
Status oldVersions(const Context& ctx, const env::Env& e, const Manager& m, Found& out) {
  std::string versions = path::Clean(e.Expand(m.versions));
  auto entries = names(versions);
  if (!entries) {
    // A missing folder means the manager has no installs here and passes silently; other failures
    // are told to the user.
    if (!IsNotExist(entries.error()))
      out.Notes.push_back(
          fmt::format("{}: Kirv could not read {}, so it offers none of its versions.", m.name, m.versions));
    return Ok();
  }
  std::vector<std::string> installs;
  for (const std::string& n : *entries)
    if (!n.starts_with('.')) installs.push_back(n);

  Defaults defs = defaultVersions(ctx, e, m, installs);
  if (defs.reason) {
    out.Notes.push_back(fmt::format("{}: {}, so Kirv offers none of its versions.", m.name, *defs.reason));
    return Ok();
  }
  auto isDefault = [&](const std::string& name) {
    return std::any_of(defs.names.begin(), defs.names.end(), [&](const std::string& d) { return matches(name, d); });
  };
  // Real paths, because a default may be a link into another install, as pyenv's virtualenvs are.
  // The install behind the link must stay even though its own name is not the default.
  std::vector<std::string> kept;
  for (const std::string& n : installs)
    if (isDefault(n))
      if (auto real = platform::RealPath(versions + "/" + n)) kept.push_back(*real);

  std::vector<std::string> heldBack;
  for (const std::string& n : *entries) {
    if (isDefault(n) || n.starts_with('.')) continue;
    std::string dir = versions + "/" + n;
    auto info = platform::Lstat(dir);
    // Only real folders are offered. A link is passed over, since what it points to is judged
    // under its own name or lies elsewhere.
    if (!info || info->IsSymlink() || !info->IsDir()) continue;
    auto real = platform::RealPath(dir);
    // Without a real path it cannot be compared with the kept ones, so it is not offered.
    if (!real) continue;
    // A kept 3.12.1/envs/work holds back 3.12.1. The added slash stops 3.1 from being taken for a
    // parent of 3.12.
    bool holdsKept = std::any_of(kept.begin(), kept.end(),
                                 [&](const std::string& k) { return k == *real || k.starts_with(*real + "/"); });
    if (holdsKept) continue;
    if (hasEntries(dir + "/envs")) {
      heldBack.push_back(n);
      continue;
    }
    std::optional<Measured> size = measure(ctx, dir);
    // Asked before size is looked at: a cancelled measurement can look like a folder that could
    // not be read, and the loop would otherwise go on to the next one.
    if (auto err = ctx.Err()) return Fail(*err);
    if (!size) continue;
    plan::Item it;
    it.Source = "packages";
    it.Path = dir;
    it.Bytes = size->bytes;
    it.Risk = rules::kRisky;
    it.Regenerates = false;
    it.Action = rules::kQuarantine;
    it.Explain = fmt::format(
        "{} {}, installed with {}. It is not your default version, but a project may still use it through {}; {} can "
        "install it again.",
        m.lang, n, m.name, m.hint, m.name);
    it.Identity = size->identity;
    out.Items.push_back(std::move(it));
  }
  if (!heldBack.empty())
    out.Notes.push_back(fmt::format("{}: kept {}, which holds virtualenvs.", m.name, fmt::join(heldBack, ", ")));
  return Ok();
}

}  // namespace detail

// Collects in a fixed order: the tools' caches, the simulators, docker, then the old versions. The
// first three return nothing, so a cancelled query inside them looks like a failing tool; checking
// ctx after the steps drops the partial result instead of handing back misleading notes.
Result<Found> Find(const Context& ctx, const env::Env& e) {
  Found out;
  for (const Tool& t : tools) {
    detail::cacheItem(ctx, e, t, out);
    if (auto err = ctx.Err()) return Fail(*err);
  }
  detail::simulators(ctx, e, out);
  if (auto err = ctx.Err()) return Fail(*err);
  detail::dockerItem(e, out);
  for (const detail::Manager& m : detail::managers) {
    KIRV_TRY(detail::oldVersions(ctx, e, m, out));
    if (auto err = ctx.Err()) return Fail(*err);
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return out;
}

// Judged by the last part of the program's path, because dockerItem puts the full path in place of
// the bare name. The size is tested before the first word is read, so an item without a command is
// simply not matched.
bool NeverSelected(const plan::Item& it) {
  const std::vector<std::string>& cmd = it.Command;
  return it.Source == "packages" && it.Action == rules::kOfficialCommand && cmd.size() >= 2 &&
         path::Base(cmd[0]) == "docker";
}

}  // namespace kirv::pkgs
