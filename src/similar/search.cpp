// The search: walk the roots, hash every photo, group, measure, order.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/finders.hpp"
#include "platform/platform.hpp"
#include "similar/detail.hpp"

namespace kirv::similar {

namespace {

using steadyClock = std::chrono::steady_clock;

// The places a photo search never enters: the home folder's Library, the
// state folder, .git and node_modules folders, app bundles and Photos
// libraries (which Photos itself manages).
finders::KeepOut keptOut(const std::string& home, const std::string& stateDir) {
  finders::KeepOut k;
  k.Folders = {path::Join({home, "Library"}), stateDir};
  k.Names = {".git", "node_modules"};
  k.Endings = {".app", ".photoslibrary"};
  return k;
}

// The state of one search.
class walker {
 public:
  walker(const Context& ctx, const env::Env& e, const Options& opts)
      : ctx_(ctx),
        opts_(opts),
        home_(path::Clean(e.Home)),
        excluded_(finders::MakeSkipRule(keptOut(home_, e.StateDir))) {}

  Status walkRoot(const std::string& given);
  // Tells Options::Status, at most once per 100 ms.
  template <typename... Args>
  void status(fmt::format_string<Args...> f, Args&&... args);

  finders::Refusals refused;
  std::vector<file> files;  // in walk order

 private:
  Status visit(const std::string& p, const platform::FileInfo& info);

  const Context& ctx_;
  const Options& opts_;
  std::string home_;
  finders::SkipRule excluded_;
  std::set<std::pair<uint64_t, uint64_t>> seen_;
  steadyClock::time_point next_{};
};

template <typename... Args>
void walker::status(fmt::format_string<Args...> f, Args&&... args) {
  if (!opts_.Status) return;
  const auto now = steadyClock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(100);
  opts_.Status(fmt::format(f, std::forward<Args>(args)...));
}

Status walker::walkRoot(const std::string& given) {
  const std::string root = KIRV_TRY(path::Abs(given));
  auto info = platform::Lstat(root);
  if (!info) return Fail(finders::readError(home_, root, info.error()));
  if (!info->IsDir()) return Fail(Error::Newf("{} is not a folder", root));
  if (std::optional<finders::RootBar> bar = finders::FindRootBar(excluded_, home_, root)) {
    if (!bar->Repo)
      return Fail(
          Error::Newf("{} is never searched: it is, or is inside, a folder Kirv keeps out of photo searches", root));
    return Fail(Error::Newf("{} is never searched: it is, or is inside, the git repository {}", root, bar->Folder));
  }
  // A root outside the home folder that is a repository is passed over like
  // any repository met on the way.
  if (root != "/" && finders::isRepo(root)) return Ok();
  auto skip = [this](const std::string& folder) { return excluded_(folder) || finders::isRepo(folder); };
  auto visitFn = [this](const std::string& p, const platform::FileInfo& fi) { return visit(p, fi); };
  refused.Add(KIRV_TRY(finders::walkFiles(ctx_, home_, root, skip, visitFn)));
  return Ok();
}

Status walker::visit(const std::string& p, const platform::FileInfo& info) {
  const std::string ext = text::ToLower(path::Ext(p));
  if (std::ranges::find(imageTypes, ext) == imageTypes.end()) return Ok();
  if (info.Size < MinBytes) return Ok();
  // A photo reached by two hard links, or under two roots, counts once:
  // the first path met wins.
  if (!seen_.emplace(info.Dev, info.Ino).second) return Ok();
  files.push_back(file{p, info.Blocks * 512, info.MtimeNs});
  const int count = static_cast<int>(files.size());
  if (count > MaxImages)
    return Fail(Error::WithPayload(fmt::format("found more than {} images ({} so far); look at a narrower folder, for "
                                               "example kirv similar ~/Pictures/2024",
                                               MaxImages, count),
                                   TooManyError{count}, Error::Chain::kOpaque));
  status("Looking for photos… {} found", count);
  return Ok();
}

}  // namespace

Result<Found> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots, const Options& opts) {
  walker w(ctx, e, opts);
  for (const std::string& root : roots) KIRV_TRY(w.walkRoot(root));
  Found found;
  found.Refused = w.refused;
  found.Images = static_cast<int>(w.files.size());
  if (w.files.size() < 2) return found;

  const ImageTool tool = opts.Tool ? opts.Tool : ImageTool(Sips);
  const scratch s = KIRV_TRY(scratch::make(e.Sys()));
  std::vector<Photo> photos;
  for (size_t i = 0; i < w.files.size(); ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    w.status("Looking at photos… {} of {}", i + 1, w.files.size());
    auto p = hashPhoto(ctx, w.files[i], s, tool);
    if (auto err = ctx.Err()) return Fail(*err);
    if (p)
      photos.push_back(std::move(*p));
    else
      ++found.Unreadable;
  }
  found.Images = static_cast<int>(photos.size());

  for (auto& members : cluster(photos, opts.Threshold)) {
    for (Photo& m : members) {
      if (auto err = ctx.Err()) return Fail(*err);
      auto n = pixelCount(ctx, m.Path, tool);
      if (!n) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      m.Pixels = n.value_or(0);
    }
    std::ranges::sort(members, keepsBefore);
    Group g{std::move(members.front()), {}};
    g.Extras.assign(std::make_move_iterator(members.begin() + 1), std::make_move_iterator(members.end()));
    std::ranges::sort(g.Extras, {}, &Photo::Path);
    found.Groups.push_back(std::move(g));
  }
  std::ranges::sort(found.Groups, [](const Group& a, const Group& b) {
    const int64_t x = extraBytes(a), y = extraBytes(b);
    if (x != y) return x > y;
    return a.Keep.Path < b.Keep.Path;
  });
  return found;
}

}  // namespace kirv::similar
