// Deleting quarantined items for good, and how much the quarantine holds.
//
// What a run holds is rebuilt from its journal alone, and its size is what
// the plan said when the items moved: nothing in quarantine is measured
// again. Emptying deletes nothing until every check has passed, and writes
// its "empty" step only after all of the run's folders are gone, so a run
// that failed half-way still counts what survived and can be emptied again.
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fsop/detail.hpp"
#include "fsop/errors.hpp"
#include "fsop/fsop.hpp"
#include "fsop/lock.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::fsop {

Status removeRunDir(const env::Env& e, const std::string& run, const std::string& dir) {
  auto fi = platform::Lstat(dir);
  if (!fi) {
    if (IsNotExist(fi.error())) return Ok();
    return Fail(fi.error());
  }
  if (!fi->IsDir()) return Fail(Error::Of(ErrRefused, fmt::format("{} is not a folder", dir)));
  KIRV_TRY(checkRealRunDir(e, run, dir));
  // The removal opens the folder without following a link and only when it
  // is still the folder just checked; nothing below it is followed, and
  // nothing on another device is entered.
  return platform::RemoveTree(dir, fi->dev, fi->ino);
}

Result<int64_t> Empty(const env::Env& e, const std::string& runID) {
  Unlock unlock = KIRV_TRY(Lock(e));
  std::vector<runlog::Event> events = KIRV_TRY(runlog::Events(e, runID));
  replay r = movesOf(events);
  if (r.emptied) return 0;

  // Every check before the first deletion.
  KIRV_TRY(checkAvailable(e, runID, r.moves));
  const std::vector<std::string> dirs = runDirs(e, runID, r.moves);
  for (const std::string& dir : dirs) {
    if (auto fi = platform::Lstat(dir); !fi && IsNotExist(fi.error())) continue;
    KIRV_TRY(checkRealRunDir(e, runID, dir));
  }
  int64_t freed = 0;
  for (const move& m : KIRV_TRY(held(r.moves))) freed += m.bytes;

  std::unique_ptr<runlog::Run> run = KIRV_TRY(runlog::Open(e, runID));
  for (const std::string& dir : dirs) {
    if (Status s = removeRunDir(e, runID, dir); !s) {
      Status c = run->Close(SystemNow(), false);
      if (!c) return Fail(Error::Join({s.error(), c.error()}));
      return Fail(s.error());
    }
  }
  runlog::Event ev;
  ev.Time = SystemNow();
  ev.Type = runlog::kEmpty;
  ev.Bytes = freed;
  Status logged = run->Log(ev);
  Status closed = run->Close(SystemNow(), false);
  std::vector<Error> errs;
  if (!logged) errs.push_back(logged.error());
  if (!closed) errs.push_back(closed.error());
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  return freed;
}

Result<std::map<std::string, int64_t>> QuarantineSize(const env::Env& e) {
  std::vector<runlog::Summary> runs = KIRV_TRY(runlog::List(e));
  std::map<std::string, int64_t> sizes;
  for (const runlog::Summary& s : runs) {
    // A run whose journal cannot be read is listed as broken: what it holds
    // is unknown, so it is never counted, expired or emptied on a guess, and
    // it does not stop the other runs from being measured.
    if (s.Status == "emptied" || s.Status == "broken") continue;
    auto events = runlog::Events(e, s.ID);
    if (!events) {
      if (IsNotExist(events.error())) continue;
      return Fail(events.error());
    }
    std::vector<move> h = KIRV_TRY(held(movesOf(*events).moves));
    if (h.empty()) continue;
    int64_t sum = 0;
    for (const move& m : h) sum += m.bytes;
    sizes[s.ID] = sum;
  }
  return sizes;
}

ExpireResult Expire(const env::Env& e, Time now, Duration maxAge, int64_t maxBytes) {
  if (auto fi = platform::Lstat(e.RunsDir()); !fi && IsNotExist(fi.error())) return {};
  auto unlock = Lock(e);
  if (!unlock) return {0, unlock.error()};
  auto runs = runlog::List(e);
  if (!runs) return {0, runs.error()};
  auto sizes = QuarantineSize(e);
  if (!sizes) return {0, sizes.error()};
  int64_t total = 0;
  for (const auto& [id, bytes] : *sizes) total += bytes;

  const Time cutoff = now - maxAge;
  ExpireResult res;
  std::vector<Error> errs;
  // The list is newest first: walk it from the end, oldest first.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    auto size = sizes->find(it->ID);
    if (size == sizes->end()) continue;
    if (!(it->Started < cutoff) && !(total > maxBytes)) continue;
    auto freed = Empty(e, it->ID);
    if (!freed) {
      // A volume that is not connected keeps its run, and its bytes still
      // count: newer runs go in its place.
      if (!freed.error().Is(ErrUnavailable)) errs.push_back(freed.error());
      continue;
    }
    total -= size->second;
    res.Freed += *freed;
  }
  if (!errs.empty()) res.Err = Error::Join(std::move(errs));
  return res;
}

Status RemoveOwnLaunchAgent(const env::Env& e, const std::string& label) {
  constexpr std::string_view prefix = "dev.kirv.";
  if (!label.starts_with(prefix) || label.size() <= prefix.size() || label.find('/') != std::string::npos ||
      label.find('\0') != std::string::npos)
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not a Kirv agent label", text::Quote(label))));
  const std::string p = path::Join({e.Home, "Library", "LaunchAgents", label + ".plist"});
  auto fi = platform::Lstat(p);
  if (!fi) {
    if (IsNotExist(fi.error())) return Ok();
    return Fail(fi.error());
  }
  if (!fi->IsRegular() || fi->uid != platform::UserID())
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not a regular file owned by you", p)));
  if (::unlink(p.c_str()) != 0) return Fail(Error::Path("remove", p, errno));
  return Ok();
}

}  // namespace kirv::fsop
