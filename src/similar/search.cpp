// The search: walk the roots, hash every photo (on several workers), group,
// measure, order.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/finders.hpp"
#include "platform/platform.hpp"
#include "similar/detail.hpp"

namespace kirv::similar {

namespace {

using SteadyClock = std::chrono::steady_clock;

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
class Walker {
 public:
  Walker(const Context& ctx, const env::Env& e, const Options& opts)
      : ctx_(ctx),
        opts_(opts),
        home_(path::Clean(e.Home)),
        excluded_(finders::MakeSkipRule(keptOut(home_, e.StateDir))) {}

  Status walkRoot(const std::string& given);
  // Tells Options::Status, at most once per 100 ms.
  template <typename... Args>
  void status(fmt::format_string<Args...> f, Args&&... args);

  finders::Refusals refused;
  std::vector<File> files;  // in walk order

 private:
  Status visit(const std::string& p, const platform::FileInfo& info);

  const Context& ctx_;
  const Options& opts_;
  std::string home_;
  finders::SkipRule excluded_;
  std::set<std::pair<uint64_t, uint64_t>> seen_;
  SteadyClock::time_point next_{};
};

template <typename... Args>
void Walker::status(fmt::format_string<Args...> f, Args&&... args) {
  if (!opts_.Status) return;
  const auto now = SteadyClock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(100);
  opts_.Status(fmt::format(f, std::forward<Args>(args)...));
}

Status Walker::walkRoot(const std::string& given) {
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

Status Walker::visit(const std::string& p, const platform::FileInfo& info) {
  const std::string ext = text::ToLower(path::Ext(p));
  if (std::ranges::find(imageTypes, ext) == imageTypes.end()) return Ok();
  if (info.Size < MinBytes) return Ok();
  // A photo reached by two hard links, or under two roots, counts once:
  // the first path met wins.
  if (!seen_.emplace(info.Dev, info.Ino).second) return Ok();
  files.push_back(File{p, info.Blocks * 512, info.MtimeNs});
  const int count = static_cast<int>(files.size());
  if (count > MaxImages)
    return Fail(Error::WithPayload(fmt::format("found more than {} images ({} so far); look at a narrower folder, for "
                                               "example kirv similar ~/Pictures/2024",
                                               MaxImages, count),
                                   TooManyError{count}, Error::Chain::kOpaque));
  status("Looking for photos… {} found", count);
  return Ok();
}

// How many workers a search of n photos uses when asked for `asked` (0: as
// many as the machine has cores): 1 to MaxWorkers, and never more than n.
size_t workerCount(int asked, size_t n) {
  size_t want = asked > 0 ? static_cast<size_t>(asked) : std::thread::hardware_concurrency();
  return std::clamp<size_t>(std::min<size_t>(want, n), 1, MaxWorkers);
}

// Runs job(w, i) for every i below n on up to `workers` threads, the calling
// one included as worker 0; each worker takes the next i when it is free,
// so jobs start in the order of i. Before each job of its own the calling
// thread calls taken(k) with the number of jobs handed out so far (k counts
// that job), so that only the search's own thread reports. Once ctx ends, or
// a job throws, no further job is handed out. Every thread started is joined
// before this returns, and the first exception a job threw is then thrown
// again. A thread that cannot be started leaves its share to the others.
void onWorkers(const Context& ctx, size_t n, size_t workers, const std::function<void(size_t w, size_t i)>& job,
               const std::function<void(size_t k)>& taken = {}) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::exception_ptr thrown;
  auto work = [&](size_t w) {
    while (!stop.load(std::memory_order_relaxed) && !ctx.Done()) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (w == 0 && taken) taken(i + 1);
      try {
        job(w, i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!thrown) thrown = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer threads: the others still get through every job
    }
  }
  work(0);
  for (std::thread& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

Result<Found> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots, const Options& opts) {
  Walker w(ctx, e, opts);
  for (const std::string& root : roots) KIRV_TRY(w.walkRoot(root));
  Found found;
  found.Refused = w.refused;
  found.Images = static_cast<int>(w.files.size());
  if (w.files.size() < 2) return found;

  const ImageTool tool = opts.Tool ? opts.Tool : ImageTool(Sips);
  const size_t n = w.files.size();
  const size_t workers = workerCount(opts.Workers, n);
  const Scratch s = KIRV_TRY(Scratch::make(e.Sys(), workers));
  // Each photo's result has a slot of its own, so the photos keep the walk's
  // order however the workers finish.
  std::vector<std::optional<Photo>> hashed(n);
  if (auto err = ctx.Err()) return Fail(*err);
  onWorkers(
      ctx, n, workers,
      [&](size_t worker, size_t i) {
        if (auto p = hashPhoto(ctx, w.files[i], s, worker, tool)) hashed[i] = std::move(*p);
      },
      [&](size_t k) { w.status("Looking at photos… {} of {}", k, n); });
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<Photo> photos;
  for (std::optional<Photo>& p : hashed) {
    if (p)
      photos.push_back(std::move(*p));
    else
      ++found.Unreadable;
  }
  found.Images = static_cast<int>(photos.size());

  // Only photos in groups are measured, all groups' members at once.
  std::vector<std::vector<Photo>> sets = cluster(photos, opts.Threshold);
  std::vector<Photo*> members;
  for (auto& set : sets)
    for (Photo& m : set) members.push_back(&m);
  onWorkers(ctx, members.size(), workerCount(opts.Workers, members.size()), [&](size_t, size_t i) {
    if (auto px = pixelCount(ctx, members[i]->Path, tool)) members[i]->Pixels = *px;
  });
  // A count that failed because the search was stopped is no count.
  if (auto err = ctx.Err()) return Fail(*err);

  for (auto& set : sets) {
    std::ranges::sort(set, keepsBefore);
    Group g{std::move(set.front()), {}};
    g.Extras.assign(std::make_move_iterator(set.begin() + 1), std::make_move_iterator(set.end()));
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
