// The search: the walk that collects candidates, then the comparison that
// narrows them down by length, edge digest and full digest.
//
// The walk runs on the calling thread, in name order, so "the first path
// met" of a file with several links is the same on every run. The digests
// are computed on a few worker threads; each result lands in the slot of
// its candidate, and the groups are built from the slots afterwards in a
// fixed order, so the threads change how fast the answer comes, never what
// it is.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/path.hpp"
#include "dupes/detail.hpp"
#include "dupes/dupes.hpp"

namespace kirv::dupes {

namespace detail {

std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
int workers = 8;

}  // namespace detail

namespace {

using detail::Candidate;
using detail::DigestBytes;
using detail::FileHasher;
using SteadyClock = std::chrono::steady_clock;

constexpr auto spacing = std::chrono::milliseconds(100);

struct Inode {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const Inode&) const = default;
};

struct InodeHash {
  size_t operator()(const Inode& i) const { return std::hash<uint64_t>()(i.ino ^ (i.dev * 0x9E3779B97F4A7C15ULL)); }
};

// The scan reports and the status lines share one timer: together they
// come at most once per 100 ms, and never two at once.
class Reporter {
 public:
  explicit Reporter(const Options& o) : opts_(o) {}

  // From the walking thread. A final report is never held back.
  void scan(const std::string& p, int64_t files, int64_t bytes, bool final) {
    if (!opts_.Scan) return;
    std::lock_guard lock(mu_);
    if (!due() && !final) return;
    opts_.Scan(walk::Event{p, files, bytes, 0});
  }

  // From any worker; text() is made only when a line goes out. A worker
  // that finds another one reporting passes: a line is not due then anyway.
  template <typename Text>
  void status(Text&& text) {
    if (!opts_.Status) return;
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !due()) return;
    opts_.Status(text());
  }

 private:
  bool due() {
    const SteadyClock::time_point now = detail::clock();
    if (now < next_) return false;
    next_ = now + spacing;
    return true;
  }

  const Options& opts_;
  std::mutex mu_;
  SteadyClock::time_point next_{};
};

// Where the candidates' paths live: large blocks that never move, so that
// a view into them stays valid, instead of one allocation per path.
class PathArena {
 public:
  std::string_view add(std::string_view p) {
    if (used_ + p.size() > size_) {
      size_ = std::max(blockBytes, p.size());
      blocks_.push_back(std::make_unique<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, p.data(), p.size());
    used_ += p.size();
    return {at, p.size()};
  }

 private:
  static constexpr size_t blockBytes = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

// Runs job(hasher, i) for every i below n on up to detail::workers threads,
// the calling one included, each with a hasher of its own. A job that
// returns false stops the handing out of further jobs.
template <typename Job>
void onWorkers(size_t n, std::vector<std::unique_ptr<FileHasher>>& hashers, const Job& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&](FileHasher& h) {
    while (!stop.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (!job(h, i)) stop.store(true, std::memory_order_relaxed);
    }
  };
  const size_t want = std::clamp<size_t>(std::min<size_t>(n, static_cast<size_t>(detail::workers)), 1, hashers.size());
  std::vector<std::thread> threads;
  for (size_t t = 1; t < want; t++) {
    try {
      threads.emplace_back(work, std::ref(*hashers[t]));
    } catch (const std::system_error&) {
      break;  // fewer threads: the others still get through every job
    }
  }
  work(*hashers[0]);
  for (std::thread& t : threads) t.join();
}

class Scanner {
 public:
  Scanner(const Context& ctx, const env::Env& e, const Options& opts)
      : ctx_(ctx),
        opts_(opts),
        home_(path::Clean(e.Home)),
        excluded_(finders::MakeSkipRule(keepOut(e))),
        report_(opts) {
    minSize_ = std::max<int64_t>(opts.MinSize, 1);
  }

  Status walkRoot(const std::string& given) {
    const std::string root = KIRV_TRY(path::Abs(given));
    auto fi = platform::Lstat(root);
    if (!fi) return Fail(finders::readError(home_, root, fi.error()));
    if (!fi->IsDir()) return Fail(Error::Newf("{} is not a folder", root));
    KIRV_TRY(checkRoot(root));
    if (isRepo(root)) return Ok();  // outside the home folder: nothing in it is searched

    const uint64_t dev = fi->Dev;
    auto skip = [this](const std::string& folder) { return excluded_(folder) || isRepo(folder); };
    auto visit = [&](const std::string& p, const platform::FileInfo& info) -> Status {
      if (info.Dev != dev || info.Size < minSize_) return Ok();
      if (!seen_.insert({info.Dev, info.Ino}).second) return Ok();
      cands_.push_back({paths_.add(p), info.Size, finders::allocated(info), info.MtimeNs, info.BtimeNs});
      files_++;
      bytes_ += info.Size;
      report_.scan(p, files_, bytes_, false);
      return Ok();
    };
    refused_.Add(KIRV_TRY(finders::walkFiles(ctx_, home_, root, skip, visit, finders::Devices::kRootOnly)));
    return Ok();
  }

  void lastScan() { report_.scan(cands_.empty() ? "" : std::string(cands_.back().path), files_, bytes_, true); }

  Result<std::vector<Group>> compare();

  finders::Refusals refused() const { return refused_; }

 private:
  static finders::KeepOut keepOut(const env::Env& e) {
    const std::string home = path::Clean(e.Home);
    finders::KeepOut k;
    k.Folders = {path::Join({home, "Library"}), path::Join({home, "Music", "Music"}),
                 path::Join({home, "Music", "iTunes"}), e.StateDir};
    k.Names = {".git", "node_modules"};
    k.Endings = {".app", ".photoslibrary", ".musiclibrary"};
    return k;
  }

  // A folder that holds an entry named .git, of any kind. The home folder
  // is never one: a repository of settings files there does not make the
  // user's documents tracked files.
  bool isRepo(const std::string& folder) const { return folder != home_ && finders::isRepo(folder); }

  // The root and every folder above it, as written and where links lead.
  Status checkRoot(const std::string& root) const {
    std::optional<finders::RootBar> bar = finders::FindRootBar(excluded_, home_, root);
    if (!bar) return Ok();
    if (!bar->Repo)
      return Fail(Error::Newf(
          "{} is never searched: it is, or is inside, a folder Kirv keeps out of duplicate searches", root));
    return Fail(
        Error::Newf("{} is never searched: it is, or is inside, the git repository {}; copies in code "
                    "projects are usually tracked files",
                    root, bar->Folder));
  }

  const Context& ctx_;
  const Options& opts_;
  const std::string home_;
  const finders::SkipRule excluded_;
  int64_t minSize_ = 1;
  Reporter report_;
  std::unordered_set<Inode, InodeHash> seen_;
  PathArena paths_;
  std::vector<Candidate> cands_;  // in walk order
  int64_t files_ = 0;
  int64_t bytes_ = 0;
  finders::Refusals refused_;
};

// Splits items (in a fixed order) into runs of equal key, keeping only
// runs of two or more; each run keeps the order of items.
template <typename Key>
std::vector<std::vector<uint32_t>> runsOf(std::vector<uint32_t> items, const Key& key) {
  std::stable_sort(items.begin(), items.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  std::vector<std::vector<uint32_t>> runs;
  for (size_t i = 0; i < items.size();) {
    size_t j = i + 1;
    while (j < items.size() && key(items[j]) == key(items[i])) j++;
    if (j - i >= 2)
      runs.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return runs;
}

// The positions 0..n-1.
std::vector<uint32_t> positions(size_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

Result<std::vector<Group>> Scanner::compare() {
  // Candidates of equal lengths, in ascending order of length and in walk
  // order within one length. Results go into slots by job, not by
  // candidate: most candidates never get one.
  const std::vector<std::vector<uint32_t>> bySize =
      runsOf(positions(cands_.size()), [&](uint32_t i) { return cands_[i].size; });
  std::vector<uint32_t> edgeJobs;
  for (const auto& run : bySize) edgeJobs.insert(edgeJobs.end(), run.begin(), run.end());
  const size_t total = edgeJobs.size();

  std::vector<std::unique_ptr<FileHasher>> hashers;
  for (int i = 0; i < std::max(detail::workers, 1); i++) hashers.push_back(std::make_unique<FileHasher>());

  std::vector<std::optional<DigestBytes>> edges(edgeJobs.size());
  std::atomic<size_t> done{0};
  onWorkers(edgeJobs.size(), hashers, [&](FileHasher& h, size_t j) {
    if (ctx_.Done()) return false;
    done.fetch_add(1, std::memory_order_relaxed);
    report_.status([&] {
      return fmt::format("Comparing the start and end of files\u2026 {} of {}", done.load(std::memory_order_relaxed),
                         total);
    });
    // A file whose edges cannot be read is left out.
    if (auto d = h.edges(cands_[edgeJobs[j]])) edges[j] = *d;
    return true;
  });
  if (auto err = ctx_.Err()) return Fail(*err);

  // The members of equal edge digests, one length after the other, laid out
  // group after group: group g holds flat[starts[g]] to flat[starts[g+1]].
  std::vector<uint32_t> flat;
  std::vector<size_t> starts;
  size_t at = 0;
  for (const auto& run : bySize) {
    std::vector<uint32_t> read;
    for (size_t k = at; k < at + run.size(); k++)
      if (edges[k]) read.push_back(static_cast<uint32_t>(k));
    at += run.size();
    for (const auto& g : runsOf(read, [&](uint32_t k) { return *edges[k]; })) {
      starts.push_back(flat.size());
      for (uint32_t k : g) flat.push_back(edgeJobs[k]);
    }
  }
  starts.push_back(flat.size());
  edges = {};

  // Larger files first, so that no thread is left with a long read at the
  // end while the others wait.
  std::vector<uint32_t> order = positions(flat.size());
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return cands_[flat[a]].size > cands_[flat[b]].size; });
  std::vector<std::optional<std::pair<DigestBytes, File>>> contents(flat.size());
  onWorkers(order.size(), hashers, [&](FileHasher& h, size_t j) {
    const uint32_t q = order[j];
    const Candidate& c = cands_[flat[q]];
    if (ctx_.Done()) return false;
    report_.status([&] { return fmt::format("Reading {}\u2026", path::Base(c.path)); });
    // A file that cannot be read, or changed while it was, is left out.
    if (auto r = h.content(ctx_, c)) contents[q] = std::move(*r);
    return !ctx_.Done();
  });
  if (auto err = ctx_.Err()) return Fail(*err);

  std::vector<Group> groups;
  for (size_t g = 0; g + 1 < starts.size(); g++) {
    std::vector<uint32_t> read;
    for (size_t q = starts[g]; q < starts[g + 1]; q++)
      if (contents[q]) read.push_back(static_cast<uint32_t>(q));
    for (const auto& same : runsOf(read, [&](uint32_t q) { return contents[q]->first; })) {
      std::vector<File> files;
      for (uint32_t q : same) files.push_back(std::move(contents[q]->second));
      sortCopies(files, opts_.Keep);
      Group grp{std::move(files.front()), {}};
      grp.Extras.assign(std::make_move_iterator(files.begin() + 1), std::make_move_iterator(files.end()));
      groups.push_back(std::move(grp));
    }
  }
  return groups;
}

}  // namespace

Result<Found> Find(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots, const Options& opts) {
  Scanner s(ctx, e, opts);
  for (const std::string& root : roots) KIRV_TRY(s.walkRoot(root));
  s.lastScan();
  Found found;
  found.Groups = KIRV_TRY(s.compare());
  found.Refused = s.refused();
  for (Group& g : found.Groups) sortCopies(g.Extras, ShortestPath);
  std::sort(found.Groups.begin(), found.Groups.end(), [](const Group& a, const Group& b) {
    const int64_t x = extraBytes(a), y = extraBytes(b);
    if (x != y) return x > y;
    return a.Keep.Path < b.Keep.Path;
  });
  return found;
}

}  // namespace kirv::dupes
