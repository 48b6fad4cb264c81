// The tidy search: one walk per root through the finders' walker, with the
// emptiness of each folder decided when the walk leaves it.
#include "tidy/tidy.hpp"

#include <algorithm>
#include <cerrno>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"
#include "tidy/detail.hpp"

namespace kirv::tidy {

namespace {

int kindRank(std::string_view kind) {
  if (kind == EmptyFolder) return 0;
  if (kind == BrokenLink) return 1;
  return 2;
}

}  // namespace

namespace detail {

Walker::Walker(const Context& ctx, const env::Env& e) : ctx_(ctx), home_(path::Clean(e.Home)) {
  finders::KeepOut list;
  list.Folders = {path::Join({home_, "Library"}), e.StateDir};
  list.Names = {".git", "node_modules"};
  list.Endings = {".app", ".photoslibrary"};
  keptOut_ = finders::MakeSkipRule(std::move(list));
}

bool Walker::excluded(const std::string& folder) const { return keptOut_(folder); }

std::string Walker::refusal(const std::string& root) const {
  // Inside the home folder a repository is someone's project; elsewhere the
  // user may mean to tidy it.
  std::optional<finders::RootBar> bar = finders::FindRootBar(keptOut_, home_, root);
  if (!bar) return "";
  if (!bar->Repo)
    return fmt::format("{} is never searched: it is, or is inside, a folder Kirv keeps out of tidy searches", root);
  return fmt::format("{} is never searched: it is, or is inside, the git repository {}", root, bar->Folder);
}

Status Walker::walkRoot(const std::string& given) {
  const std::string root = KIRV_TRY(path::Abs(given));
  auto info = platform::Lstat(root);
  if (!info) return Fail(finders::readError(home_, root, info.error()));
  if (!info->IsDir()) return Fail(Error::Newf("{} is not a folder", root));
  if (std::string why = refusal(root); !why.empty()) return Fail(Error::New(why));
  if (!seen_.insert(root).second) return Ok();
  KIRV_TRY(scan(root));
  if (auto err = ctx_.Err()) return Fail(*err);
  return Ok();
}

Status Walker::scan(const std::string& root) {
  open_.clear();
  finders::WalkHooks hooks;
  hooks.Skip = [this](const std::string& folder) { return excluded(folder) || finders::isRepo(folder); };
  hooks.Entered = [this](const std::string& folder) -> Status {
    open_.push_back({folder, true, {}});
    return Ok();
  };
  hooks.Visit = [this](const std::string& p, const platform::FileInfo& info) -> Status {
    if (open_.empty()) return Ok();  // the root turned into a file meanwhile
    // Finder leaves .DS_Store files in folders it only looked at.
    if (path::Base(p) == ".DS_Store") return Ok();
    open_.back().empty = false;
    checkFile(p, info);
    return Ok();
  };
  hooks.PassedBy = [this](const std::string& p, finders::Passed what) -> Status {
    // Kept out, unreadable or anything but a file or folder: not empty.
    open_.back().empty = false;
    if (what == finders::Passed::kLink) checkLink(p);
    return Ok();
  };
  hooks.Left = [this](const std::string&) -> Status {
    left();
    return Ok();
  };
  found.Refused.Add(KIRV_TRY(finders::walkTree(ctx_, home_, root, hooks)));
  return Ok();
}

// Only the topmost empty folder is a finding: an empty folder leaves the
// decision to its parent, and a folder with something in it reports the
// empty folders it holds. The root reports its empty folders and never
// itself.
void Walker::left() {
  OpenFolder done = std::move(open_.back());
  open_.pop_back();
  if (!open_.empty() && done.empty) {
    open_.back().emptyChildren.push_back(std::move(done.path));
    return;
  }
  if (!open_.empty()) open_.back().empty = false;
  for (std::string& child : done.emptyChildren) add(std::move(child), EmptyFolder);
}

void Walker::checkLink(const std::string& path) {
  auto target = platform::Stat(path);
  if (target) return;
  // Only a target that is not there: a loop or a refused read says nothing
  // about whether it exists.
  const int no = target.error().Errno();
  if (no != ENOENT && no != ENOTDIR) return;
  auto text = platform::ReadLink(path);
  if (text) add(path, BrokenLink, std::move(*text));
}

void Walker::checkFile(const std::string& path, const platform::FileInfo& info) {
  const std::string name = path::Base(path);
  // Dotfiles, Finder's custom-icon file, lock and pid files are empty on
  // purpose.
  if (name.starts_with(".") || name == "Icon\r") return;
  const std::string lower = text::ToLower(name);
  if (lower.ends_with(".lock") || lower.ends_with(".pid")) return;
  if (info.Size == 0) add(path, EmptyFile);
}

void Walker::add(std::string path, std::string_view kind, std::string target) {
  if (recorded_.contains(path)) return;  // reached again through an overlapping root
  auto id = plan::IdentityOf(path);
  if (!id) return;
  recorded_.insert(path);
  found.Entries.push_back({std::move(path), std::string(kind), std::move(target), *id});
}

}  // namespace detail

std::vector<std::string> DefaultRoots(const env::Env& e) {
  std::vector<std::string> roots;
  for (const char* name : {"Downloads", "Desktop", "Documents"}) {
    std::string p = path::Join({e.Home, name});
    if (auto info = platform::Lstat(p); info && info->IsDir()) roots.push_back(std::move(p));
  }
  return roots;
}

Result<Found> Find(const Context& ctx, const std::vector<std::string>& roots, const env::Env& e) {
  detail::Walker w(ctx, e);
  for (const std::string& root : roots) KIRV_TRY(w.walkRoot(root));
  std::ranges::sort(w.found.Entries, [](const Entry& a, const Entry& b) {
    if (a.Kind != b.Kind) return kindRank(a.Kind) < kindRank(b.Kind);
    return a.Path < b.Path;
  });
  return std::move(w.found);
}

std::vector<plan::Item> Items(const std::vector<Entry>& entries) {
  std::vector<plan::Item> items;
  items.reserve(entries.size());
  for (const Entry& e : entries) {
    plan::Item it;
    it.Source = "tidy";
    it.Path = e.Path;
    it.Risk = rules::kRisky;
    it.Explain = explain(e);
    it.Action = rules::kQuarantine;
    it.Identity = e.Identity;
    items.push_back(std::move(it));
  }
  return items;
}

std::string explain(const Entry& entry) {
  if (entry.Kind == EmptyFolder)
    return "An empty folder (only Finder's .DS_Store files). Some apps expect their folders; undo puts it back.";
  if (entry.Kind == BrokenLink)
    return fmt::format("A link to {}, which does not exist any more. Only the link moves; undo puts it back.",
                       entry.Target);
  return "A file with nothing in it. An app may use it as a marker; undo puts it back.";
}

}  // namespace kirv::tidy
