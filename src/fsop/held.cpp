// What the quarantine holds: which runs still hold items, and how much.
//
// A run's journal says what it holds, at the sizes the plan recorded;
// nothing in quarantine is measured again. Two cases need more than that,
// so that no run ever holds space while nothing shows it:
// - a volume that is not connected cannot be looked at, so its items count
//   at their recorded sizes until it comes back;
// - a journal damaged in the middle no longer says everything the run
//   moved, so its quarantine folders are measured on disk instead.
#include <algorithm>
#include <set>

#include "base/context.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "fsop/detail.hpp"
#include "fsop/fsop.hpp"
#include "fsop/lock.hpp"
#include "platform/dir.hpp"
#include "platform/platform.hpp"
#include "walk/walk.hpp"

namespace kirv::fsop {

namespace {

// The entries of a quarantine folder of the run, or nothing when the folder
// is missing or is not a real run folder of this user (nothing there is
// the run's to count or to name).
std::optional<std::vector<std::string>> runDirEntries(const env::Env& e, const std::string& run,
                                                      const std::string& dir) {
  if (!platform::Lstat(dir)) return std::nullopt;
  if (!checkRealRunDir(e, run, dir)) return std::nullopt;
  auto fd = platform::OpenDir(dir);
  if (!fd) return std::nullopt;
  OwnedFd owned(*fd);
  platform::DirReader r;
  (void)r.ReadAll(*fd);  // what could be read is what is named
  std::vector<std::string> out;
  for (size_t i = 0; i < r.Count(); i++) out.push_back(path::Join({dir, r.NameView(i)}));
  return out;
}

}  // namespace

Result<std::optional<std::string>> awayMount(const env::Env& e, const std::string& run, const std::string& dir) {
  if (dir == path::Join({e.QuarantineDir(), run})) return std::nullopt;
  const std::string mount = path::Dir(path::Dir(path::Dir(dir)));
  if (dir != volumeRunDir(mount, run)) return std::nullopt;
  // A folder that is its own parent ("/") counts as mounted.
  const bool mounted = KIRV_TRY(e.Sys().IsMountPoint(mount));
  if (mounted) return std::nullopt;
  return mount;
}

Result<Holding> holdingOf(const env::Env& e, const std::string& run, const std::vector<Move>& moves, bool damaged) {
  Holding h;
  for (const Move& m : moves) {
    if (m.failed || m.restored) continue;
    std::optional<std::string> away = KIRV_TRY(awayMount(e, run, path::Dir(m.to)));
    if (away) {
      h.holds = true;
      h.bytes += m.bytes;
      if (std::find(h.away.begin(), h.away.end(), *away) == h.away.end()) h.away.push_back(*away);
      continue;
    }
    if (damaged) continue;  // measured with its folder below
    if (auto fi = platform::Lstat(m.to); !fi) {
      if (IsNotExist(fi.error())) continue;
      return Fail(fi.error());
    }
    h.holds = true;
    h.bytes += m.bytes;
  }
  if (!damaged) return h;

  // The walker never follows a link and stays on the folder's device.
  for (const std::string& dir : runDirs(e, run, moves)) {
    std::optional<std::string> away = KIRV_TRY(awayMount(e, run, dir));
    if (away) continue;
    auto entries = runDirEntries(e, run, dir);
    if (!entries || entries->empty()) continue;
    h.holds = true;
    h.bytes += walk::Size(Context::Background(), dir).Bytes;
  }
  return h;
}

std::vector<std::string> unnamedEntries(const env::Env& e, const std::string& run, const std::vector<Move>& moves) {
  std::set<std::string> named;
  for (const Move& m : moves) {
    named.insert(m.to);
    named.insert(holdPlace(m, -1).path);
  }
  std::vector<std::string> out;
  for (const std::string& dir : runDirs(e, run, moves)) {
    auto entries = runDirEntries(e, run, dir);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end());
    for (std::string& p : *entries)
      if (!named.contains(p)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<HeldRun>> heldOf(const env::Env& e, std::vector<runlog::Summary> runs) {
  std::vector<HeldRun> out;
  for (runlog::Summary& s : runs) {
    if (s.Status == "emptied") continue;
    // A journal that cannot be read at all is damaged as a whole, and so is
    // a missing one of a broken run: only the disk can tell what it holds.
    runlog::Salvaged read;
    bool damaged = false;
    if (auto got = runlog::Salvage(e, s.ID)) {
      read = std::move(*got);
      damaged = !read.Unread.empty();
    } else if (IsNotExist(got.error()) && s.Status != "broken") {
      continue;  // a run without a journal never moved anything
    } else {
      damaged = true;
    }
    Replay r = movesOf(read.Events);
    if (r.emptied) continue;
    Holding h = KIRV_TRY(holdingOf(e, s.ID, r.moves, damaged));
    if (!h.holds) continue;
    out.push_back(HeldRun{std::move(s), h.bytes, std::move(h.away), {}});
  }
  return out;
}

Result<std::vector<HeldRun>> HeldRuns(const env::Env& e, Duration maxAge) {
  std::vector<HeldRun> runs = KIRV_TRY(heldOf(e, KIRV_TRY(runlog::List(e))));
  for (HeldRun& h : runs) h.ExpiresAfter = h.Run.Started + maxAge;
  return runs;
}

Result<std::map<std::string, int64_t>> QuarantineSize(const env::Env& e) {
  std::map<std::string, int64_t> sizes;
  for (const HeldRun& h : KIRV_TRY(HeldRuns(e))) sizes[h.Run.ID] = h.Bytes;
  return sizes;
}

Result<bool> HoldsItems(const env::Env& e, std::string_view runID) {
  std::vector<HeldRun> runs = KIRV_TRY(HeldRuns(e));
  return std::any_of(runs.begin(), runs.end(), [&](const HeldRun& h) { return h.Run.ID == runID; });
}

Result<std::optional<std::string>> LastUndoable(const env::Env& e) {
  std::vector<HeldRun> runs = KIRV_TRY(HeldRuns(e));
  if (runs.empty()) return std::optional<std::string>();
  return std::optional<std::string>(runs.front().Run.ID);
}

std::string HeldRun::Problem() const {
  if (!Broken()) return "";
  return Run.Problem.empty() ? "its journal or plan copy cannot be read" : Run.Problem;
}

json::Value ToJSON(const HeldRun& h) {
  json::Value v = json::Value::object();
  v["id"] = h.Run.ID;
  v["kind"] = h.Run.Kind;
  v["started"] = timefmt::RFC3339Nano(h.Run.Started);
  v["bytes"] = h.Bytes;
  v["expires_after"] = timefmt::RFC3339Nano(h.ExpiresAfter);
  if (std::string problem = h.Problem(); !problem.empty()) v["problem"] = problem;
  return v;
}

}  // namespace kirv::fsop
