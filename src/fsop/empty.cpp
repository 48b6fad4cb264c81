// Deleting quarantined items for good, and how much the quarantine holds.
//
// What a run holds is rebuilt from its journal alone, and its size is what
// the plan said when the items moved: nothing in quarantine is measured
// again. Emptying deletes nothing until every check has passed, and writes
// its "empty" step only after all of the run's folders are gone, so a run
// that failed half-way still counts what survived and can be emptied again.
#include <unistd.h>

#include <algorithm>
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
  return platform::RemoveTree(dir, fi->Dev, fi->Ino);
}

Result<int64_t> Empty(const env::Env& e, const std::string& runID) {
  Unlock unlock = KIRV_TRY(Lock(e));
  runlog::Salvaged read = KIRV_TRY(runlog::Salvage(e, runID));
  Replay r = movesOf(read.Events);
  if (r.emptied) return 0;
  // Read under the lock: a run that an undo put back while this caller
  // waited holds nothing, and an "empty" step would mark it emptied.
  Holding h = KIRV_TRY(holdingOf(e, runID, r.moves, !read.Unread.empty()));
  if (!h.holds) return 0;

  // Every check before the first deletion.
  KIRV_TRY(checkAvailable(e, runID, r.moves));
  const std::vector<std::string> dirs = runDirs(e, runID, r.moves);
  for (const std::string& dir : dirs) {
    if (auto fi = platform::Lstat(dir); !fi && IsNotExist(fi.error())) continue;
    KIRV_TRY(checkRealRunDir(e, runID, dir));
  }
  const int64_t freed = h.bytes;

  std::unique_ptr<runlog::Run> run = KIRV_TRY(runlog::Open(e, runID));
  for (const std::string& dir : dirs) {
    if (Status s = removeRunDir(e, runID, dir); !s) {
      Status c = run->Close(run->Now(), false);
      if (!c) return Fail(Error::Join({s.error(), c.error()}));
      return Fail(s.error());
    }
  }
  runlog::Event ev;
  ev.Time = run->Now();
  ev.Type = runlog::kEmpty;
  ev.Bytes = freed;
  Status logged = run->Log(ev);
  Status closed = run->Close(run->Now(), false);
  std::vector<Error> errs;
  if (!logged) errs.push_back(logged.error());
  if (!closed) errs.push_back(closed.error());
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  return freed;
}

namespace {

// A broken run whose plan copy was cut off before anything moved would
// stay "broken" for good; when its quarantine folder holds nothing, its
// run folder goes. Anything held in the quarantine folder keeps it.
Status discardDead(const env::Env& e, const std::string& runID) {
  const std::string dir = path::Join({e.QuarantineDir(), runID});
  const bool there = static_cast<bool>(platform::Lstat(dir));
  if (there) {
    KIRV_TRY(checkRealRunDir(e, runID, dir));
    if (::rmdir(KIRV_TRY(path::CStr(dir, "rmdir"))) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return Ok();
      return Fail(Error::Path("rmdir", dir, errno));
    }
  }
  KIRV_TRY(runlog::Discard(e, runID));
  return Ok();
}

}  // namespace

ExpireResult Expire(const env::Env& e, Time now, Duration maxAge, int64_t maxBytes) {
  if (auto fi = platform::Lstat(e.RunsDir()); !fi && IsNotExist(fi.error())) return {};
  auto unlock = Lock(e);
  if (!unlock) return {0, unlock.error()};
  auto all = runlog::List(e);
  if (!all) return {0, all.error()};
  auto runs = heldOf(e, *all);
  if (!runs) return {0, runs.error()};
  int64_t total = 0;
  for (const HeldRun& h : *runs) total += h.Bytes;

  const Time cutoff = now - maxAge;
  ExpireResult res;
  std::vector<Error> errs;
  // The list is newest first: walk it from the end, oldest first. A broken
  // run and a run on a volume that is away stay, and their bytes still
  // count: newer runs go in their place.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    if (it->Broken() || !it->Away.empty()) continue;
    if (!(it->Run.Started < cutoff) && !(total > maxBytes)) continue;
    auto freed = Empty(e, it->Run.ID);
    if (!freed) {
      if (!freed.error().Is(ErrUnavailable)) errs.push_back(freed.error());
      continue;
    }
    total -= it->Bytes;
    res.Freed += *freed;
  }

  for (const runlog::Summary& s : *all) {
    if (s.Status != "broken") continue;
    bool held = std::any_of(runs->begin(), runs->end(), [&](const HeldRun& h) { return h.Run.ID == s.ID; });
    if (held) continue;
    if (Status st = discardDead(e, s.ID); !st) errs.push_back(st.error());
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
  if (!fi->IsRegular() || fi->Uid != platform::UserID())
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not a regular file owned by you", p)));
  const char* c = KIRV_TRY(path::CStr(p, "remove"));
  if (::unlink(c) != 0) return Fail(Error::Path("remove", p, errno));
  return Ok();
}

}  // namespace kirv::fsop
