// Undoing a run: every item that the run's journal says moved, and that is
// still in quarantine, goes back by an exclusive rename, newest move first.
//
// The journal is the only record of what a run holds; what is on disk only
// decides whether a journaled move can still be undone. A move counts from
// its move_begin alone, so a run cut off between a rename and its move_done
// is restorable too; and a rename announced but never confirmed, of which
// nothing is left in quarantine, gets the outcome that the disk shows.
//
// Both ends of every rename are names inside folders opened without
// following a link once they were checked: the run folder, and the folder
// the item goes back into. Neither path is looked up again to act on it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fsop/detail.hpp"
#include "fsop/errors.hpp"
#include "fsop/fsop.hpp"
#include "fsop/lock.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::fsop {

namespace {

// The outcome of one unclone step: fatal means the journal or the step hook
// failed and the whole restore stops.
struct StepResult {
  bool fatal = false;
  std::optional<Error> err;
};

StepResult fatal(Error e) { return {true, std::move(e)}; }
StepResult soft(Error e) { return {false, std::move(e)}; }

bool goodItemID(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// A run folder opened for the items that come out of it, and its device.
struct RunFolder {
  OwnedFd fd;
  Result<uint64_t> dev;
};

// The folder an item goes back into, opened (its missing parents made) the
// first time it is needed, so that a move with nothing left to put back
// makes no folders. Its opening is tried once per move.
class HomeFolder {
 public:
  HomeFolder(const env::Env& e, const Move& m, const RunFolder& runDir, policyCache* cache = nullptr)
      : e_(e), m_(m), runDir_(runDir), cache_(cache) {}

  // The item's own path inside the opened folder.
  Result<Place> from() {
    if (!fd_) {
      // Missing folders are made on the quarantine's own device only.
      if (runDir_.dev)
        fd_ = openRestoreFolder(e_, m_.from, *runDir_.dev, cache_);
      else
        fd_ = Fail(Error::Path("stat", path::Dir(m_.to), runDir_.dev.error().Errno()));
    }
    if (!*fd_) return Fail(fd_->error());
    return Place{(*fd_)->get(), path::Base(m_.from), m_.from};
  }

 private:
  const env::Env& e_;
  const Move& m_;
  const RunFolder& runDir_;
  policyCache* cache_;
  std::optional<Result<OwnedFd>> fd_;
};

// Settles whatever sits at the hold path: the placed clone is deleted,
// anything else that was taken aside goes back to the item's path.
StepResult settleHold(runlog::Run& run, const Move& m, const Place& hold, HomeFolder& home) {
  auto id = identityAt(hold);
  if (!id) {
    if (IsNotExist(id.error())) return {};
    return soft(id.error());
  }
  if (m.clone && *id == *m.clone) {
    if (Status s = removeOwnFile(hold, *m.clone); !s) return soft(s.error());
    if (!m.uncloning) return {};
    if (Status s = logStep(run, event(runlog::kUncloneDone, m.item, m.from, hold.path)); !s) return fatal(s.error());
    return {};
  }
  if (!m.uncloning) return {};  // not ours: a later rename onto it fails and says so
  auto from = home.from();
  Status back = from ? renameExcl(hold, *from) : Status(Fail(from.error()));
  if (!back)
    return soft(Error::WithCauses(fmt::format("{}: {} is now {} in run {} (putting it back failed: {})",
                                              ErrStranded.Text, m.from, hold.path, run.ID(), back.error().Message()),
                                  {Error(ErrStranded)}));
  if (Status s = afterStep(); !s) return fatal(s.error());
  runlog::Event ev = event(runlog::kUncloneFailed, m.item, m.from, hold.path);
  ev.Reason = "it was not the clone; put back";
  if (Status s = logFailure(run, std::move(ev)); !s) return fatal(s.error());
  return {};
}

// Takes the placed clone away from the item's path, deleting it only when
// it is still exactly the clone that was placed.
StepResult unclone(runlog::Run& run, const Move& m, const Place& held, HomeFolder& home) {
  const Place hold = holdPlace(m, held.dir);
  if (StepResult r = settleHold(run, m, hold, home); r.fatal || r.err) return r;
  if (auto fi = identityAt(held); !fi) {
    if (IsNotExist(fi.error())) return {};  // nothing goes back, so the clone stays
    return soft(fi.error());
  }
  // A folder that cannot be opened holds no clone to take away; the item's
  // own rename back says why.
  auto from = home.from();
  if (!from) return {};
  auto id = identityAt(*from);
  if (!id) {
    if (IsNotExist(id.error())) return {};
    return soft(id.error());
  }
  if (*id != *m.clone) return {};  // changed by the user: it stays, the item comes back beside it
  if (Status s = logStep(run, event(runlog::kUncloneBegin, m.item, m.from, hold.path)); !s) return fatal(s.error());
  if (Status s = renameExcl(*from, hold); !s) {
    runlog::Event ev = event(runlog::kUncloneFailed, m.item, m.from, hold.path);
    ev.Reason = s.error().Message();
    if (Status l = logFailure(run, std::move(ev)); !l) return fatal(l.error());
    return {};
  }
  if (Status s = afterStep(); !s) return fatal(s.error());
  Move taken = m;
  taken.uncloning = true;
  return settleHold(run, taken, hold, home);
}

// A move of which nothing is in quarantine, though its journal never said
// how its last rename ended: the run, or an earlier undo, stopped between
// announcing the rename and confirming it. When the item is where that
// rename would have left it, the journal gets the missing outcome, so that
// the history does not count the item as held for ever.
Status settleCutOff(runlog::Run& run, const Move& m) {
  auto there = [](const std::string& p) { return static_cast<bool>(platform::Lstat(p)); };
  if (m.restoring) {
    // The rename back happened: the item is at its target.
    if (!there(*m.restoring)) return Ok();
    return logStep(run, event(runlog::kRestoreDone, m.item, m.to, *m.restoring));
  }
  // A confirmed move left quarantine some other way; an item missing from
  // its place too is not accounted for. Neither is settled here.
  if (m.done || !there(m.from)) return Ok();
  runlog::Event ev = event(runlog::kMoveFailed, m.item, m.from, m.to);
  ev.Reason = "stopped before its rename; it never left its place";
  return logFailure(run, std::move(ev));
}

std::optional<Error> joinAll(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  return Error::Join(std::move(errs));
}

// One item on its way back, checked and with both folders open.
struct GoingBack {
  const Move* m = nullptr;
  std::shared_ptr<RunFolder> runDir;
  std::unique_ptr<HomeFolder> home;
  Place held, target;
  std::string to;
  bool conflict = false;
  bool renamed = false;
};

// Puts the moves back, newest first. Failures of one item are collected and
// the walk goes on; a journal or hook failure stops it at once.
//
// Items go back in batches, as they moved: the restore_begin lines of a
// batch are forced to disk together before its first rename, and its
// restore_done lines together after its last. An item whose clone must be
// taken away first goes back alone.
class Restorer {
 public:
  Restorer(const env::Env& e, runlog::Run& run) : e_(e), run_(run) {}

  RestoreResult run(const std::vector<Move>& moves);

 private:
  // Stops the whole restore with err.
  RestoreResult stop(Error err) {
    errs_.push_back(std::move(err));
    res_.Err = joinAll(std::move(errs_));
    return std::move(res_);
  }
  // The checked and opened run folder dir, once per batch.
  Result<std::shared_ptr<RunFolder>> runDir(const std::string& dir);
  // Puts back the items of the batch; an error stops the restore.
  Status flush();

  const env::Env& e_;
  runlog::Run& run_;
  RestoreResult res_;
  std::vector<Error> errs_;
  std::vector<GoingBack> batch_;
  std::map<std::string, std::shared_ptr<RunFolder>> runDirs_;
  // For the whole undo: each folder items go back into is resolved and
  // judged for its first item and found again for the others.
  policyCache cache_;
};

Result<std::shared_ptr<RunFolder>> Restorer::runDir(const std::string& dir) {
  if (auto found = runDirs_.find(dir); found != runDirs_.end()) return found->second;
  OwnedFd fd = KIRV_TRY(openRunDir(e_, run_.ID(), dir));
  auto fi = platform::Fstat(fd.get());
  Result<uint64_t> dev = fi ? Result<uint64_t>(fi->Dev) : Result<uint64_t>(Fail(fi.error()));
  auto opened = std::make_shared<RunFolder>(RunFolder{std::move(fd), std::move(dev)});
  runDirs_.emplace(dir, opened);
  return opened;
}

Status Restorer::flush() {
  if (batch_.empty()) {
    runDirs_.clear();
    return Ok();
  }
  struct Cleared {
    Restorer& r;
    ~Cleared() {
      r.batch_.clear();
      r.runDirs_.clear();
    }
  } clearAfter{*this};
  auto lineOf = [this](const GoingBack& g, runlog::EventType type) {
    runlog::Event ev = event(type, g.m->item, g.m->to, g.to);
    ev.Time = run_.Now();
    return ev;
  };
  std::vector<runlog::Event> begins;
  for (const GoingBack& g : batch_) begins.push_back(lineOf(g, runlog::kRestoreBegin));
  // Inside the batch a barrier is enough: the lines reach the disk before
  // the renames do. The sync of the closing lines is a full one.
  KIRV_TRY(run_.LogAll(begins, platform::SyncKind::kBarrier));
  for (size_t i = 0; i < batch_.size(); i++) KIRV_TRY(afterStep());

  // The lines of the items put back so far, and those items.
  auto confirm = [&](bool steps) -> Status {
    std::vector<runlog::Event> dones;
    for (const GoingBack& g : batch_)
      if (g.renamed) dones.push_back(lineOf(g, runlog::kRestoreDone));
    if (dones.empty()) return Ok();
    KIRV_TRY(run_.LogAll(dones));
    for (const GoingBack& g : batch_) {
      if (!g.renamed) continue;
      if (steps) KIRV_TRY(afterStep());
      res_.Items.push_back({g.m->to, g.to, g.conflict});
    }
    return Ok();
  };
  for (GoingBack& g : batch_) {
    if (Status s = renameExcl(g.held, g.target); !s) {
      errs_.push_back(Error::WithCauses(fmt::format("restore {}: {}", g.m->from, s.error().Message()), {s.error()}));
      continue;
    }
    if (Status s = afterStep(); !s) {
      // What went back before this item is confirmed; this one and the
      // rest are settled by the next undo.
      if (Status c = confirm(false); !c) return Fail(Error::Join({s.error(), c.error()}));
      return s;
    }
    g.renamed = true;
  }
  return confirm(true);
}

RestoreResult Restorer::run(const std::vector<Move>& moves) {
  for (size_t i = moves.size(); i-- > 0;) {
    const Move& m = moves[i];
    if (m.failed || m.restored) continue;

    // The journal names both ends of the rename back; neither may lead
    // anywhere the quarantine could not have taken the item from.
    if (!goodItemID(m.item)) {
      errs_.push_back(Error::Of(ErrRefused, "bad item id " + text::Quote(m.item)));
      continue;
    }
    const std::string dir = path::Dir(m.to);
    if (!path::IsAbs(m.to) || path::Clean(m.to) != m.to) {
      errs_.push_back(
          Error::Of(ErrRefused, fmt::format("{} is not a path in a quarantine folder of run {}", m.to, run_.ID())));
      continue;
    }
    // Each item's checks must see the items before it back: one whose place
    // lies in or around the place of an item of the batch waits for it, and
    // so does one that takes clones away.
    const bool overlaps =
        std::any_of(batch_.begin(), batch_.end(), [&](const GoingBack& g) { return Overlap(g.m->from, m.from); });
    if (overlaps || m.clone || batch_.size() >= Batching.Items || batch_.size() + runDirs_.size() >= Batching.Folders)
      if (Status s = flush(); !s) return stop(s.error());

    // A run folder this batch opened was there; one that went since reads
    // as empty below.
    if (!runDirs_.contains(dir))
      if (auto fi = platform::Lstat(dir); !fi) {
        if (!IsNotExist(fi.error())) {
          errs_.push_back(fi.error());
        } else if (Status s = settleCutOff(run_, m); !s) {
          return stop(s.error());
        }
        continue;  // a folder that is gone holds nothing to put back
      }
    // Everything taken out of the run folder is taken through the folder
    // that was checked, never through the path again.
    auto opened = runDir(dir);
    if (!opened) {
      errs_.push_back(opened.error());
      continue;
    }
    if (Status s = checkRestorePlace(e_, m.from); !s) {
      errs_.push_back(s.error());
      continue;
    }
    GoingBack g;
    g.m = &m;
    g.runDir = *opened;
    g.held = Place{g.runDir->fd.get(), path::Base(m.to), m.to};
    g.home = std::make_unique<HomeFolder>(e_, m, *g.runDir, &cache_);

    if (m.clone) {
      StepResult r = unclone(run_, m, g.held, *g.home);
      if (r.fatal) return stop(*r.err);
      if (r.err) {
        bool stranded = r.err->Is(ErrStranded);
        errs_.push_back(*r.err);
        if (stranded) continue;
      }
    }

    if (auto fi = identityAt(g.held); !fi) {
      if (!IsNotExist(fi.error())) {
        errs_.push_back(fi.error());
      } else if (Status s = settleCutOff(run_, m); !s) {
        return stop(s.error());
      }
      continue;
    }
    auto from = g.home->from();
    if (!from) {
      errs_.push_back(from.error());
      continue;
    }
    if (auto fi = identityAt(*from); fi) {
      g.conflict = true;
    } else if (!IsNotExist(fi.error())) {
      errs_.push_back(fi.error());
      continue;
    }
    g.to = g.conflict ? conflictName(m.from, run_.ID()) : m.from;
    g.target = Place{from->dir, path::Base(g.to), g.to};
    batch_.push_back(std::move(g));
    // A clone's item goes back alone, right after its clone was taken away.
    if (m.clone)
      if (Status s = flush(); !s) return stop(s.error());
  }
  if (Status s = flush(); !s) return stop(s.error());
  if (!errs_.empty()) {
    res_.Err = joinAll(std::move(errs_));
    return std::move(res_);
  }
  if (Status s = removeEmptyRunDirs(e_, run_.ID(), moves); !s) res_.Err = s.error();
  return std::move(res_);
}

// A clone made for an item whose announcement never reached the journal:
// the run was stopped between making the clone and writing the item's first
// line. No line names it, so it is proven ours only by where it is and what
// it is called: a regular file in one of the run's own folders, named
// "<id>.clone" for an item of the run's plan that is replaced by a clone
// and of which the journal says nothing. No user file is ever at that name;
// it goes, so that an undone run leaves nothing behind.
std::vector<Error> removeOrphanClones(const env::Env& e, const std::string& run,
                                      const std::vector<runlog::Event>& events, const std::vector<Move>& moves) {
  auto copy = runlog::PlanCopy(e, run);
  if (!copy) return {};  // without the plan nothing proves a file ours: it stays
  std::set<std::string> named;
  for (const runlog::Event& ev : events) named.insert(ev.Item);
  std::vector<std::string> ids;
  for (const plan::Item& it : copy->Items)
    if (!it.CloneFrom.empty() && lettersAndDigits(it.ID) && !named.contains(it.ID)) ids.push_back(it.ID);
  if (ids.empty()) return {};
  std::vector<Error> errs;
  for (const std::string& dir : runDirs(e, run, moves)) {
    if (auto fi = platform::Lstat(dir); !fi) {
      if (!IsNotExist(fi.error())) errs.push_back(fi.error());
      continue;
    }
    auto fd = openRunDir(e, run, dir);
    if (!fd) {
      errs.push_back(fd.error());
      continue;
    }
    for (const std::string& id : ids) {
      const std::string name = id + ".clone";
      const Place at{fd->get(), name, path::Join({dir, name})};
      auto found = identityAt(at);
      if (!found) {
        if (!IsNotExist(found.error())) errs.push_back(found.error());
        continue;
      }
      if (!S_ISREG(found->Mode)) continue;  // no clone of ours: left where it is
      if (Status s = removeOwnFile(at, *found); !s) errs.push_back(s.error());
    }
  }
  return errs;
}

RestoreResult restoreMoves(const env::Env& e, runlog::Run& run, const std::vector<Move>& moves) {
  return Restorer(e, run).run(moves);
}

}  // namespace

// --- replay --------------------------------------------------------------------------

Replay movesOf(const std::vector<runlog::Event>& events) {
  Replay r;
  std::map<std::string, size_t> byTo, byItem;
  auto find = [&r](std::map<std::string, size_t>& index, const std::string& key) -> Move* {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &r.moves[it->second];
  };
  for (const runlog::Event& ev : events) {
    if (ev.Type == runlog::kEmpty) {
      r.emptied = true;
    } else if (ev.Type == runlog::kMoveBegin) {
      Move m;
      m.item = ev.Item;
      m.from = ev.From;
      m.to = ev.To;
      m.bytes = ev.Bytes;
      m.clone = ev.Identity;
      r.moves.push_back(std::move(m));
      byTo[ev.To] = r.moves.size() - 1;
      byItem[ev.Item] = r.moves.size() - 1;
    } else if (ev.Type == runlog::kMoveFailed) {
      if (Move* m = find(byTo, ev.To)) m->failed = true;
    } else if (ev.Type == runlog::kMoveDone) {
      if (Move* m = find(byTo, ev.To)) m->done = true;
    } else if (ev.Type == runlog::kCloneBegin) {
      if (Move* m = find(byItem, ev.Item); m && m->from == ev.To && ev.Identity) m->clone = *ev.Identity;
    } else if (ev.Type == runlog::kRestoreBegin) {
      if (Move* m = find(byTo, ev.From)) m->restoring = ev.To;
    } else if (ev.Type == runlog::kRestoreDone) {
      if (Move* m = find(byTo, ev.From)) {
        m->restored = true;
        m->restoring.reset();
      }
    } else if (ev.Type == runlog::kUncloneBegin) {
      if (Move* m = find(byItem, ev.Item); m && m->from == ev.From) m->uncloning = true;
    } else if (ev.Type == runlog::kUncloneDone || ev.Type == runlog::kUncloneFailed) {
      if (Move* m = find(byItem, ev.Item); m && m->from == ev.From) m->uncloning = false;
    }
  }
  return r;
}

std::vector<std::string> runDirs(const env::Env& e, const std::string& run, const std::vector<Move>& moves) {
  std::vector<std::string> dirs{path::Join({e.QuarantineDir(), run})};
  for (const Move& m : moves) {
    std::string d = path::Dir(m.to);
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  }
  return dirs;
}

Status checkAvailable(const env::Env& e, const std::string& run, const std::vector<Move>& moves) {
  const std::string stateRun = path::Join({e.QuarantineDir(), run});
  for (const Move& m : moves) {
    if (m.failed || m.restored) continue;
    const std::string dir = path::Dir(m.to);
    if (dir != stateRun && dir != volumeRunDir(path::Dir(path::Dir(path::Dir(dir))), run))
      return Fail(Error::Of(ErrRefused, fmt::format("{} is not a quarantine folder of run {}", dir, run)));
    std::optional<std::string> away = KIRV_TRY(awayMount(e, run, dir));
    if (away) return Fail(UnavailableError(*away, run));
  }
  return Ok();
}

Status removeEmptyRunDirs(const env::Env& e, const std::string& run, const std::vector<Move>& moves) {
  for (const std::string& dir : runDirs(e, run, moves)) {
    auto fi = platform::Lstat(dir);
    if (!fi && IsNotExist(fi.error())) continue;
    KIRV_TRY(checkRealRunDir(e, run, dir));
    const char* c = KIRV_TRY(path::CStr(dir, "rmdir"));
    if (::rmdir(c) != 0) {
      int err = errno;
      if (err == ENOTEMPTY || err == EEXIST || err == ENOENT) continue;
      return Fail(Error::Path("rmdir", dir, err));
    }
  }
  return Ok();
}

std::string conflictName(const std::string& from, const std::string& run) { return from + " (kirv " + run + ")"; }

Place holdPlace(const Move& m, int dir) {
  const std::string name = m.item + ".clone";
  return {dir, name, path::Join({path::Dir(m.to), name})};
}

// --- restore -------------------------------------------------------------------------

json::Value ToJSON(const Restored& r) {
  json::Value v = json::Value::object();
  v["from"] = r.From;
  v["to"] = r.To;
  v["conflict"] = r.Conflict;
  return v;
}

RestoreResult Restore(const env::Env& e, const std::string& runID) {
  auto unlock = Lock(e);
  if (!unlock) return {{}, unlock.error()};
  // A journal damaged in the middle still gives back what its readable
  // lines name: a rename back never replaces anything, so a line lost
  // cannot make one do harm.
  auto read = runlog::Salvage(e, runID);
  if (!read) return {{}, read.error()};
  Replay r = movesOf(read->Events);
  if (r.emptied) return {{}, Error::Newf("run {}: its quarantine was emptied, nothing is left to restore", runID)};
  // Every volume first: a restore that would stop half-way for want of a
  // disk moves nothing.
  if (Status s = checkAvailable(e, runID, r.moves); !s) return {{}, s.error()};
  auto run = runlog::Open(e, runID);
  if (!run) return {{}, run.error()};
  std::vector<Error> errs = removeOrphanClones(e, runID, read->Events, r.moves);
  RestoreResult res = restoreMoves(e, **run, r.moves);
  if (res.Err) errs.push_back(*res.Err);
  if (Status c = (*run)->Close((*run)->Now(), false); !c) errs.push_back(c.error());
  if (!read->Unread.empty()) {
    // What the lost lines recorded is still in quarantine: say which lines
    // and which entries, so that nothing is left there unseen.
    std::vector<std::string> left = unnamedEntries(e, runID, r.moves);
    if (!left.empty()) {
      for (Error& u : read->Unread) errs.push_back(std::move(u));
      for (const std::string& p : left)
        errs.push_back(
            Error::Newf("{} stays in quarantine: the journal line that says where it goes cannot be read", p));
    }
  }
  res.Err = errs.empty() ? std::nullopt : std::optional<Error>(Error::Join(std::move(errs)));
  return res;
}

}  // namespace kirv::fsop
