// The search for build artifacts and stale linked worktrees.
//
// The walk reads every folder below a root once, in name order, and never
// enters an artifact, ".git" or "node_modules": dependency trees are read
// only when an artifact is offered, by the one walk that both measures it
// and looks for a repository or an unreadable folder inside it. The age test
// remembers each folder's answer for the root, so a monorepo's deep folders
// are read once however many projects lie above them; and git is asked about
// all candidates of one work tree in one run, at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/devtools.hpp"
#include "platform/dir.hpp"
#include "platform/platform.hpp"
#include "purge/detail.hpp"
#include "walk/walk.hpp"

namespace kirv::purge {
namespace detail {
namespace {

// The most of a ".git" file that is read: a real one is one short line.
constexpr size_t gitFileMax = 4096;
// The pathspecs of one git run, so that no argument list grows past what the
// system takes.
constexpr size_t pathspecsPerRun = 256;
// What git may print about one batch; a longer listing counts as tracked.
constexpr size_t gitOutputCap = size_t{64} << 20;

constexpr std::string_view worktreeExplain =
    "A git worktree, an extra checkout of {}, often left behind by coding agents. git removes it only when it has no "
    "uncommitted work. Folder: {}";

// One entry of a folder read by the walk or the age test.
struct Entry {
  std::string name;
  bool isDir = false;  // by its own metadata: a link is never one
  bool statOK = false;
  platform::FileInfo info;
};

// The entries of dir in byte order of their names, each with its own
// metadata; none when the folder cannot be opened or read.
std::optional<std::vector<Entry>> readFolder(const std::string& dir, platform::DirReader& reader, bool statAll) {
  auto fd = platform::OpenDir(dir);
  if (!fd) return std::nullopt;
  Status read = reader.ReadAll(*fd);
  std::vector<Entry> out;
  if (read) {
    out.reserve(reader.Count());
    for (size_t i = 0; i < reader.Count(); ++i) {
      Entry en;
      en.name = reader.NameView(i);
      platform::EntryType t = reader.Type(i);
      // Only what may be a folder needs its metadata for the walk; the age
      // test needs every entry's time.
      if (statAll || t == platform::EntryType::kDir || t == platform::EntryType::kUnknown) {
        auto info = platform::LstatAt(*fd, reader.Name(i));
        if (info) {
          en.statOK = true;
          en.info = *info;
          en.isDir = info->IsDir();
        }
      }
      out.push_back(std::move(en));
    }
  }
  (void)platform::CloseDir(*fd);
  if (!read) return std::nullopt;
  std::ranges::sort(out, {}, &Entry::name);
  return out;
}

// A folder's candidates: the artifact folders beside a matching marker,
// each claimed by the first type in id order that names it.
struct Candidate {
  const Type* typ;
  std::string name;
};

std::vector<Candidate> candidatesOf(const std::vector<Type>& types, const std::vector<Entry>& entries) {
  std::vector<Candidate> out;
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const Entry& en : entries) names.push_back(en.name);
  auto isSubfolder = [&](std::string_view name) {
    auto it = std::ranges::lower_bound(entries, name, {}, &Entry::name);
    return it != entries.end() && it->name == name && it->isDir;
  };
  for (const Type& t : types) {
    bool any = false;
    for (const std::string& a : t.Artifacts)
      if (isSubfolder(a)) any = true;
    if (!any || !t.hasMarker(names)) continue;
    for (const std::string& a : t.Artifacts) {
      if (!isSubfolder(a)) continue;
      if (std::ranges::any_of(out, [&](const Candidate& c) { return c.name == a; })) continue;
      out.push_back({&t, a});
    }
  }
  return out;
}

bool isCandidate(const std::vector<Candidate>& cands, std::string_view name) {
  return std::ranges::any_of(cands, [&](const Candidate& c) { return c.name == name; });
}

// An offered artifact that waits for git's word on whether it is tracked.
struct Pending {
  std::string rel;  // below the work tree's top
  plan::Item item;
};

class Finder {
 public:
  Finder(const Context& ctx, const env::Env& e, std::vector<Type> types, const Options& o, FindStats& stats,
         AgeMemo memo)
      : ctx_(ctx), e_(e), types_(std::move(types)), o_(o), stats_(stats), memo_(memo) {
    // The state folder as given may be relative or unclean (KIRV_HOME is
    // taken as set): compared as the walk's paths are written.
    auto abs = path::Abs(e.StateDir);
    stateDir_ = abs ? *abs : path::Clean(e.StateDir);
  }

  Status root(const std::string& abs, uint64_t dev) {
    dev_ = dev;
    ages_.clear();
    std::vector<std::string> stack{abs};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      std::vector<std::string> next = KIRV_TRY(visit(dir));
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
    }
    return Ok();
  }

  // Asks git about the candidates inside work trees, then sorts.
  Result<std::vector<plan::Item>> finish() {
    for (auto& [top, list] : pending_) {
      std::set<std::string> tracked = KIRV_TRY(trackedOf(top, list));
      for (Pending& p : list)
        if (!tracked.contains(p.rel)) items_.push_back(std::move(p.item));
    }
    std::ranges::stable_sort(items_, {}, &plan::Item::Path);
    return std::move(items_);
  }

 private:
  // Reads one folder, offers what it holds, and gives the sub-folders to
  // walk next, in name order.
  Result<std::vector<std::string>> visit(const std::string& dir) {
    if (auto err = ctx_.Err()) return Fail(*err);
    auto entries = readFolder(dir, reader_, false);
    if (!entries) return std::vector<std::string>{};
    ++stats_.folders;
    std::vector<Candidate> cands = candidatesOf(types_, *entries);
    std::optional<std::string> main;
    auto git = std::ranges::lower_bound(*entries, std::string_view(".git"), {}, &Entry::name);
    if (git != entries->end() && git->name == ".git" && !git->isDir) main = worktreeOf(dir);
    if (!cands.empty() || main) KIRV_TRY(emit(dir, cands, main));

    std::vector<std::string> next;
    for (const Entry& en : *entries) {
      if (!en.isDir || en.info.Dev != dev_) continue;
      if (en.name == ".git" || en.name == "node_modules" || isCandidate(cands, en.name)) continue;
      std::string sub = path::Join({dir, en.name});
      if (sub == stateDir_) continue;
      next.push_back(std::move(sub));
    }
    return next;
  }

  Status emit(const std::string& dir, const std::vector<Candidate>& cands, const std::optional<std::string>& main) {
    if (o_.OlderThan > Duration::zero()) {
      bool newer = KIRV_TRY(newerThan(dir, o_.Now - o_.OlderThan));
      if (newer) return Ok();
    }
    for (const Candidate& c : cands) {
      std::string p = path::Join({dir, c.name});
      if (seen_.contains(p)) continue;
      std::optional<Measured> m = KIRV_TRY(measure(p, true));
      if (!m) continue;
      plan::Item it;
      it.Source = "purge:" + c.typ->ID;
      it.Path = p;
      it.Bytes = m->bytes;
      it.Risk = c.typ->Risk;
      it.Regenerates = true;
      it.Explain = fmt::format("{} Project: {}", c.typ->text(e_.Lang), dir);
      it.Action = rules::kQuarantine;
      it.Identity = m->id;
      seen_.insert(p);
      offer(dir, std::move(it));
    }
    if (main && !seen_.contains(dir)) {
      std::optional<Measured> m = KIRV_TRY(measure(dir, false));
      if (!m) return Ok();
      plan::Item it;
      it.Source = std::string(WorktreeSource);
      it.Path = dir;
      it.Bytes = m->bytes;
      it.Risk = rules::kModerate;
      it.Explain = fmt::format(fmt::runtime(worktreeExplain), *main, dir);
      it.Action = rules::kOfficialCommand;
      it.Command = WorktreeCommand(*main, dir);
      it.Identity = m->id;
      seen_.insert(dir);
      items_.push_back(std::move(it));
    }
    return Ok();
  }

  struct Measured {
    int64_t bytes = 0;
    plan::Identity id;
  };

  // The size and identity of path, or none when it does not qualify: gone,
  // on another device, unmeasurable, or (for an artifact) holding a
  // repository of its own or a folder the walk could not read. One walk
  // answers all of it.
  Result<std::optional<Measured>> measure(const std::string& p, bool artifact) {
    auto id = plan::IdentityOf(p);
    if (!id || id->Dev != dev_) return std::optional<Measured>{};
    if (!artifact) {
      walk::SizeResult s = walk::Size(ctx_, p);
      if (auto err = ctx_.Err()) return Fail(*err);
      if (s.Err) return std::optional<Measured>{};
      return std::optional<Measured>{Measured{s.Bytes, *id}};
    }
    walk::TreeResult t = walk::Tree(ctx_, p);
    if (auto err = ctx_.Err()) return Fail(*err);
    const walk::Node* top = t.Tree.Root();
    if (t.Err || !top || top->Errors() > 0 || holdsGit(*top)) return std::optional<Measured>{};
    return std::optional<Measured>{Measured{top->Bytes(), *id}};
  }

  static bool holdsGit(const walk::Node& top) {
    std::vector<const walk::Node*> stack{&top};
    while (!stack.empty()) {
      const walk::Node* n = stack.back();
      stack.pop_back();
      for (const walk::Node& c : n->Children()) {
        if (c.Name() == ".git") return true;
        if (c.IsDir()) stack.push_back(&c);
      }
    }
    return false;
  }

  // An artifact outside every work tree is offered at once; one inside a
  // work tree waits for git.
  void offer(const std::string& dir, plan::Item it) {
    std::optional<std::string> top = workTreeOf(dir);
    std::string rel;
    if (!top || !path::Rel(*top, it.Path, &rel)) {
      items_.push_back(std::move(it));
      return;
    }
    pending_[*top].push_back({std::move(rel), std::move(it)});
  }

  // The nearest folder at or above dir that holds an entry named ".git" of
  // any kind, up to the file system's root; each folder looked at once.
  std::optional<std::string> workTreeOf(const std::string& dir) {
    auto known = tops_.find(dir);
    if (known != tops_.end()) return known->second;
    std::optional<std::string> top;
    auto info = platform::Lstat(path::Join({dir, ".git"}));
    if (info) {
      top = dir;
    } else {
      std::string up = path::Dir(dir);
      if (up != dir) top = workTreeOf(up);
    }
    tops_.emplace(dir, top);
    return top;
  }

  // The pending paths of one work tree that git tracks, or that count as
  // tracked because git failed. git missing from the search path tracks
  // nothing.
  Result<std::set<std::string>> trackedOf(const std::string& top, const std::vector<Pending>& list) {
    std::set<std::string> out;
    if (!gitLooked_) {
      gitLooked_ = true;
      const env::Host& h = e_.Sys();
      auto found = platform::WithoutToolStubs(h.LookPath, h.Run, h.ToolStubs)("git");
      if (found && path::IsAbs(*found)) git_ = *found;
    }
    if (git_.empty()) return out;
    ++stats_.repos;
    for (size_t from = 0; from < list.size(); from += pathspecsPerRun) {
      size_t to = std::min(list.size(), from + pathspecsPerRun);
      proc::Cmd cmd;
      cmd.Program = git_;
      cmd.Args = {"--literal-pathspecs", "-C", top, "ls-files", "-z", "--"};
      std::set<std::string> asked;
      for (size_t i = from; i < to; ++i) {
        cmd.Args.push_back(list[i].rel);
        asked.insert(list[i].rel);
      }
      // The repository came from anywhere: git must not start a program its
      // config names, nor answer about another repository that a variable
      // of ours points at.
      cmd.Env = env::commandEnv(e_);
      cmd.OutputCap = gitOutputCap;
      ++stats_.gitRuns;
      auto r = e_.Sys().Run(ctx_, cmd);
      if (auto err = ctx_.Err()) return Fail(*err);
      if (!r || r->StdoutTruncated) {
        out.insert(asked.begin(), asked.end());
        continue;
      }
      // Each line a tracked file below top; it makes tracked the asked path
      // that it is, or lies inside.
      const std::string& listing = r->StdoutBytes;
      for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\0', at);
        if (end == std::string::npos) end = listing.size();
        std::string_view f(listing.data() + at, end - at);
        at = end + 1;
        while (!f.empty()) {
          if (auto hit = asked.find(std::string(f)); hit != asked.end()) {
            out.insert(*hit);
            break;
          }
          size_t slash = f.rfind('/');
          if (slash == std::string_view::npos) break;
          f = f.substr(0, slash);
        }
      }
    }
    return out;
  }

  // Whether anything in dir changed after cut: dir itself, or any entry but
  // ".git" and dir's own artifacts, below it on this device.
  Result<bool> newerThan(const std::string& dir, Time cut) {
    if (auto err = ctx_.Err()) return Fail(*err);
    if (memo_ == AgeMemo::kPerFolder) {
      auto known = ages_.find(dir);
      if (known != ages_.end()) return known->second;
    }
    bool newer = KIRV_TRY(ageOf(dir, cut));
    if (memo_ == AgeMemo::kPerFolder) ages_.emplace(dir, newer);
    return newer;
  }

  Result<bool> ageOf(const std::string& dir, Time cut) {
    const int64_t cutNs = UnixNano(cut);
    auto self = platform::Lstat(dir);
    if (!self || self->MtimeNs > cutNs) return true;
    platform::DirReader reader;
    auto entries = readFolder(dir, reader, true);
    ++stats_.ageReads;
    if (!entries) return true;
    std::vector<Candidate> cands = candidatesOf(types_, *entries);
    for (const Entry& en : *entries) {
      if (en.name == ".git" || isCandidate(cands, en.name)) continue;
      if (!en.statOK || en.info.MtimeNs > cutNs) return true;
      if (en.isDir && en.info.Dev == dev_) {
        bool newer = KIRV_TRY(newerThan(path::Join({dir, en.name}), cut));
        if (newer) return true;
      }
    }
    return false;
  }

  const Context& ctx_;
  const env::Env& e_;
  std::vector<Type> types_;
  const Options& o_;
  FindStats& stats_;
  AgeMemo memo_;
  std::string stateDir_;
  uint64_t dev_ = 0;
  platform::DirReader reader_;
  std::set<std::string> seen_;
  std::vector<plan::Item> items_;
  std::map<std::string, std::vector<Pending>> pending_;
  std::unordered_map<std::string, std::optional<std::string>> tops_;
  std::unordered_map<std::string, bool> ages_;
  bool gitLooked_ = false;
  std::string git_;
};

}  // namespace

std::optional<std::string> worktreeOf(const std::string& dir) {
  std::string gitFile = path::Join({dir, ".git"});
  auto c = path::CStr(gitFile);
  if (!c) return std::nullopt;
  // No link, and no named pipe that would block the read.
  int fd = ::open(*c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(gitFileMax, '\0');
  ssize_t n = -1;
  auto info = platform::Fstat(fd);
  if (info && info->IsRegular()) n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  std::string_view first = buf;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  std::string line = text::TrimSpace(first);
  if (!line.starts_with("gitdir:") || path::HasNUL(line)) return std::nullopt;
  std::string gitdir = text::TrimSpace(std::string_view(line).substr(7));
  if (gitdir.empty()) return std::nullopt;
  if (!path::IsAbs(gitdir)) gitdir = path::Join({dir, gitdir});
  gitdir = path::Clean(gitdir);
  std::string worktrees = path::Dir(gitdir);
  if (path::Base(worktrees) != "worktrees") return std::nullopt;
  auto st = platform::Stat(gitdir);
  if (!st || !st->IsDir()) return std::nullopt;
  std::string dotGit = path::Dir(worktrees);
  if (path::Base(dotGit) != ".git") return std::nullopt;
  std::string main = path::Dir(dotGit);
  if (!IsMainRepo(main)) return std::nullopt;
  return main;
}

Result<std::vector<plan::Item>> find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                     const Options& o, FindStats* stats, AgeMemo memo) {
  auto loaded = o.Types ? loadTypes(*o.Types) : embeddedTypes();
  if (!loaded) return Fail(loaded.error().Wrap("load purge types"));
  FindStats local;
  Finder f(ctx, e, std::move(*loaded), o, stats ? *stats : local, memo);
  for (const std::string& r : roots) {
    std::string abs = KIRV_TRY(path::Abs(r));
    platform::FileInfo info = KIRV_TRY(platform::Lstat(abs));
    if (!info.IsDir()) return Fail(Error::Newf("{} is not a folder", abs));
    KIRV_TRY(f.root(abs, info.Dev));
  }
  return f.finish();
}

}  // namespace detail

Result<std::vector<plan::Item>> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                     const Options& o) {
  return detail::find(ctx, e, roots, o, nullptr);
}

}  // namespace kirv::purge
