// Moving one plan item into quarantine, and putting a clone of its kept copy
// in its place.
//
// Every change is an exclusive rename on one device, announced in the
// journal (forced to disk) before it happens and confirmed after the moved
// item's identity was compared with the plan's, so that restore can put back
// exactly what moved wherever a crash stopped it. Identities are read, and
// renames made, relative to the item's folder and the run folder as they
// were opened without following a link: a folder swapped for a link after
// the path policy judged it cannot send the rename anywhere else. Nothing here deletes a
// user's file: the only files ever removed are clones made here, and only
// while they still have the identity they were made with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fsop/detail.hpp"
#include "fsop/errors.hpp"
#include "fsop/fsop.hpp"
#include "fsop/lock.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "platform/xattr.hpp"

namespace kirv::fsop {

namespace {

constexpr size_t maxName = 255;

Error joined(Error first, const Status& more) {
  if (more) return first;
  return Error::Join({std::move(first), more.error()});
}

Error joined(Error first, const Status& a, const Status& b) { return joined(joined(std::move(first), a), b); }

// The kept copy of a duplicate must still be what the plan saw, a file on
// the item's device and exactly as long as the item.
Status checkKeeper(const plan::Item& it) {
  const plan::KeepCopy& kc = *it.KeepCopy;
  auto id = plan::IdentityOf(kc.Path);
  if (!id)
    return Fail(Error::WithCauses(fmt::format("{}: the copy that stays: {}", ErrChanged.Text, id.error().Message()),
                                  {Error(ErrChanged)}));
  if (*id != kc.Identity) return Fail(Error::Of(ErrChanged, fmt::format("the copy that stays ({}) changed", kc.Path)));
  if (!S_ISREG(id->Mode))
    return Fail(Error::Of(ErrRefused, fmt::format("the copy that stays ({}) is not a file", kc.Path)));
  if (id->Dev != it.Identity.Dev)
    return Fail(Error::Of(ErrRefused, fmt::format("the copy that stays ({}) is on another volume", kc.Path)));
  if (id->Size != it.Identity.Size)
    return Fail(Error::Of(ErrRefused, fmt::format("the copy that stays ({}) is not as long as {}", kc.Path, it.Path)));
  return Ok();
}

// Opens a file for reading the content that the plan saw: no link
// followed, no wait on a pipe, and the device and inode the plan recorded.
Result<OwnedFd> openRecorded(const Place& p, const plan::Identity& want) {
  const char* name = KIRV_TRY(p.cname("open"));
  int fd;
  do {
    fd = ::openat(p.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p.path, errno));
  OwnedFd owned(fd);
  auto fi = platform::Fstat(fd);
  if (!fi || !fi->IsRegular() || fi->Dev != want.Dev || fi->Ino != want.Ino || fi->Size != want.Size)
    return Fail(Error::Of(ErrChanged, p.path));
  return owned;
}

// Reads up to n bytes, fewer only at the end of the file.
Result<size_t> readFull(int fd, char* buf, size_t n, const std::string& p) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", p, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Removes the temporary clone when it is still the file that was made (by
// device and inode; its mode and time may have been set since).
Status discard(const Place& tmp, const plan::Identity& made) {
  auto cur = identityAt(tmp);
  if (!cur) return Fail(cur.error());
  if (cur->Dev != made.Dev || cur->Ino != made.Ino)
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not the clone Kirv made", tmp.path)));
  return removeOwnFile(tmp, *cur);
}

// The extended attributes and ACL of the file at p, which must still be
// the file the plan recorded.
Result<platform::OwnAttrs> attrsOf(const Place& p, const plan::Identity& want) {
  OwnedFd fd = KIRV_TRY(openRecorded(p, want));
  auto a = platform::ReadOwnAttrs(fd.get());
  if (!a) return Fail(a.error().Wrap(p.path));
  return a;
}

// Gives the temporary clone exactly the item's own extended attributes and
// ACL: the clone call copied those of the kept copy, which must not show up
// at the item's path (its Finder tags, comments, where it came from). The
// mode is made owner-writable first, since some systems want that for
// changing attributes; the item's mode is set afterwards.
Status giveAttrs(const Place& tmp, const plan::Identity& made, const platform::OwnAttrs& want) {
  if (Status s = platform::ChmodNoFollowAt(tmp.dir, tmp.name, 0600); !s)
    return Fail(Error::WithCauses(fmt::format("chmod {}: {}", tmp.path, s.error().Message()), {s.error()}));
  OwnedFd fd = KIRV_TRY(openRecorded(tmp, made));
  if (Status s = platform::SetOwnAttrs(fd.get(), want); !s) return Fail(s.error().Wrap(tmp.path));
  return Ok();
}

// Makes the clone of the kept copy in the run folder before the item
// moves, with the item's mode, modification time, extended attributes and
// ACL. A failure leaves the item where it is and nothing new in the journal.
Result<plan::Identity> makeClone(const env::Host& host, const plan::Item& it, const Place& item, const Place& tmp) {
  auto fail = [&](const Error& cause) {
    return Fail(Error::WithCauses(fmt::format("quarantine {}: no clone of {} could be made, so it was not moved: {}",
                                              it.Path, it.KeepCopy->Path, cause.Message()),
                                  {cause}));
  };
  if (Status s = checkKeeper(it); !s) return fail(s.error());
  auto own = attrsOf(item, it.Identity);
  if (!own) return fail(own.error());
  // The clone is made by path; from here on it is only seen through the
  // run folder's descriptor.
  if (Status s = host.CloneFile(it.KeepCopy->Path, tmp.path); !s) return fail(s.error());
  auto made = identityAt(tmp);
  if (!made) return fail(made.error());
  // The kept copy must not have changed while it was cloned, or the clone
  // may hold something else than the content just compared.
  if (Status s = checkKeeper(it); !s) return fail(joined(s.error(), discard(tmp, *made)));
  if (Status s = giveAttrs(tmp, *made, *own); !s) return fail(joined(s.error(), discard(tmp, *made)));
  auto set = setModeAndMtime(tmp, it.Identity);
  if (!set) return fail(joined(set.error(), discard(tmp, *made)));
  if (set->Size != it.Identity.Size || set->Mode != it.Identity.Mode || set->MtimeNs != it.Identity.MtimeNs)
    return fail(
        joined(Error::Newf("the clone did not take the size, mode and mtime of {}", it.Path), discard(tmp, *made)));
  auto took = attrsOf(tmp, *set);
  if (!took) return fail(joined(took.error(), discard(tmp, *made)));
  if (*took != *own)
    return fail(joined(Error::Newf("the clone did not take the extended attributes and ACL of {}", it.Path),
                       discard(tmp, *made)));
  return *set;
}

// A duplicate with other hard links frees nothing when a clone takes its
// place, and its path would silently stop being a name of the file the
// others name; one of another user would become this user's.
Status checkClonable(const plan::Item& it, const Place& item) {
  auto fi = platform::LstatAt(item.dir, KIRV_TRY(item.cname("lstat")));
  if (!fi) return Fail(Error::Path("lstat", item.path, fi.error().Errno()));
  if (fi->Nlink > 1)
    return Fail(Error::Of(
        ErrRefused, fmt::format("{}: it has other hard links, so a clone in its place would free nothing", it.Path)));
  if (fi->Uid != platform::UserID())
    return Fail(Error::Of(
        ErrRefused, fmt::format("{}: it belongs to another user, and a clone in its place would be yours", it.Path)));
  return Ok();
}

// After the move: the clone made before it takes the item's place.
Status placeClone(runlog::Run& run, const plan::Item& it, const Place& tmp, const Place& item,
                  const plan::Identity& clone) {
  const std::string& kept = it.KeepCopy->Path;
  auto fail = [&](const Error& cause, const Status& more) {
    runlog::Event ev = event(runlog::kCloneFailed, it.ID, kept, it.Path);
    ev.Reason = cause.Message();
    Status logged = logFailure(run, std::move(ev));
    return Fail(joined(Error::WithCauses(fmt::format("{}: {}: {}", ErrNotCloned.Text, it.Path, cause.Message()),
                                         {Error(ErrNotCloned)}),
                       more, logged));
  };
  // Nobody but this module writes to a run folder; a clone that is not as
  // it was made is not put in the user's place.
  auto cur = identityAt(tmp);
  if (!cur) return fail(cur.error(), Ok());
  if (*cur != clone) return fail(Error::Of(ErrRefused, fmt::format("{} is not the clone Kirv made", tmp.path)), Ok());

  runlog::Event ev = event(runlog::kCloneBegin, it.ID, kept, it.Path);
  ev.Identity = clone;
  KIRV_TRY(logStep(run, ev));
  if (Status s = renameExcl(tmp, item); !s) return fail(s.error(), removeOwnFile(tmp, clone));
  KIRV_TRY(afterStep());
  runlog::Event done = event(runlog::kCloneDone, it.ID, kept, it.Path);
  done.Identity = clone;
  return logStep(run, done);
}

enum class CloneStep { kOff, kOn };

// One item of a batch, from its checks to its outcome.
struct Pending {
  const plan::Item* it = nullptr;
  CloneStep clone = CloneStep::kOff;
  std::shared_ptr<OwnedFd> folder, runFolder;  // shared by the items of a batch
  Place item, target, tmp;
  std::optional<plan::Identity> made;  // the clone made before the move
  std::optional<Error> err;            // the outcome once it failed
  bool moved = false;                  // renamed into quarantine, checked
  bool confirmed = false;              // its move_done is written

  void fail(Error e) {
    if (!err) err = std::move(e);
  }
  // Removes the clone made for the item, when there is one.
  Status dropClone() const { return made ? discard(tmp, *made) : Ok(); }
};

// The moved item must be the planned one. When something else had taken
// its place just before the rename, that goes back where it was, and the
// line that says so joins failed.
Status checkMoved(runlog::Run& run, const plan::Item& it, const Place& target, const Place& item,
                  std::vector<runlog::Event>* failed) {
  auto id = identityAt(target);
  if (!id) return Fail(id.error().Wrap("check moved item " + target.path));
  if (*id == it.Identity) return Ok();
  if (Status s = renameExcl(target, item); !s)
    return Fail(Error::WithCauses(fmt::format("{}: {} is now {} in run {} (putting it back failed: {})",
                                              ErrStranded.Text, it.Path, target.path, run.ID(), s.error().Message()),
                                  {Error(ErrStranded)}));
  runlog::Event ev = event(runlog::kMoveFailed, it.ID, it.Path, target.path);
  ev.Reason = "replaced while moving; put back";
  failed->push_back(std::move(ev));
  return Fail(Error::Of(ErrChanged, fmt::format("{} was replaced while moving; put back", it.Path)));
}

// Every move in and out of quarantine is a rename that never replaces
// anything. A volume that cannot make one (FAT, exFAT, NTFS, SMB) keeps its
// items where they are: there is no fallback to a rename that could put an
// item over a file of the user.
Status checkRenamesExclusively(const env::Host& host, const plan::Item& it, const std::string& folder,
                               JudgedFolder* judged) {
  // A folder found again is on the volume it was on: its answer stands.
  std::optional<bool> known = judged != nullptr ? judged->exclusive : std::nullopt;
  if (!known) {
    auto can = host.RenamesExclusively(folder);
    if (!can) return Fail(can.error().Wrap("quarantine " + it.Path));
    known = *can;
    if (judged != nullptr) judged->exclusive = known;
  }
  if (*known) return Ok();
  auto mount = host.MountOf(folder);
  return Fail(Error::Newf(
      "quarantine {}: the volume {} cannot rename a file without the risk of replacing another (FAT, exFAT, NTFS "
      "and SMB volumes cannot), so Kirv moves nothing there",
      it.Path, mount ? *mount : folder));
}

// Moves items into quarantine in batches. Each item is checked and its
// folders opened (and a clone made, for a duplicate) before anything is
// written; then the move_begin lines of the batch are forced to disk in one
// sync, the items renamed and checked one by one, and their move_done (or
// move_failed) lines forced to disk in one more; last the clones take their
// places, one by one. A line is on disk before the rename it announces, as
// when every line has a sync of its own, and the step hook still runs after
// every line and every rename.
class Mover {
 public:
  // With a cache, what the path policy learns is kept for the calls that
  // follow (those of one run); without, for this mover's batches only.
  Mover(const env::Env& e, runlog::Run& run, policyCache* cache = nullptr)
      : e_(e), run_(run), cache_(cache != nullptr ? cache : &own_) {}

  // Checks the item and holds it for the next flush; an error is the item's
  // outcome, and nothing was written about it.
  Status add(const plan::Item& it, CloneStep clone) {
    Pending p;
    p.it = &it;
    p.clone = clone;
    if (Status s = prepare(p); !s) return s;
    batch_.push_back(std::move(p));
    return Ok();
  }

  size_t size() const { return batch_.size(); }
  // Whether an item of the batch passes the test.
  template <typename Test>
  bool holds(Test test) const {
    return std::any_of(batch_.begin(), batch_.end(), [&](const Pending& p) { return test(*p.it); });
  }
  // How many folders the batch holds open.
  size_t openFolders() const { return folders_.size() + runFolders_.size(); }

  // Announces, moves and confirms the items of the batch; their outcomes,
  // in the order they were added.
  std::vector<Status> flush();

 private:
  Status prepare(Pending& p);
  Result<std::shared_ptr<OwnedFd>> runFolder(const std::string& dir);
  std::shared_ptr<OwnedFd> itemFolder(const std::string& folder, CheckedItem& c);
  void placeClones();

  const env::Env& e_;
  runlog::Run& run_;
  std::vector<Pending> batch_;
  // The item folders the batch holds open, with their device and inode.
  std::map<std::string, std::pair<std::shared_ptr<OwnedFd>, FileId>> folders_;
  std::map<std::string, std::shared_ptr<OwnedFd>> runFolders_;
  policyCache own_;
  policyCache* cache_;
  std::optional<Unlock> unlock_;  // the state-folder lock, from the first check on
};

Result<std::shared_ptr<OwnedFd>> Mover::runFolder(const std::string& dir) {
  if (auto found = runFolders_.find(dir); found != runFolders_.end()) return found->second;
  auto fd = std::make_shared<OwnedFd>(KIRV_TRY(makeRunDir(e_, run_.ID(), dir)));
  runFolders_.emplace(dir, fd);
  return fd;
}

// The items of a batch that lie in one folder share one descriptor of it:
// the folder just found for this item is the one the batch holds open when
// they are the same folder (device and inode).
std::shared_ptr<OwnedFd> Mover::itemFolder(const std::string& folder, CheckedItem& c) {
  if (auto found = folders_.find(folder); found != folders_.end() && found->second.second == c.folderID)
    return found->second.first;
  folders_.insert_or_assign(folder, std::pair{c.folder, c.folderID});
  return c.folder;
}

Status Mover::prepare(Pending& p) {
  const plan::Item& it = *p.it;
  if (it.ID.empty() || it.ID.find('/') != std::string::npos || it.ID.find('\0') != std::string::npos)
    return Fail(Error::Of(ErrRefused, "bad item id " + text::Quote(it.ID)));
  CheckedItem checked = KIRV_TRY(checkItem(e_, it.Path, cache_));
  const std::string folder = checked.real;
  KIRV_TRY(checkRenamesExclusively(e_.Sys(), it, folder, checked.judged));
  if (!unlock_) unlock_ = KIRV_TRY(Lock(e_));
  p.folder = itemFolder(path::Dir(it.Path), checked);
  p.item = Place{p.folder->get(), path::Base(it.Path), it.Path};
  auto id = identityAt(p.item);
  if (!id) {
    if (IsNotExist(id.error())) return Fail(Error::Of(ErrGone, it.Path));
    return Fail(id.error());
  }
  std::string dir = KIRV_TRY(runDir(e_, run_.ID(), id->Dev, folder, cache_));
  if (p.clone == CloneStep::kOn) {
    KIRV_TRY(checkKeeper(it));
    KIRV_TRY(checkClonable(it, p.item));
    // Equal sizes and a plan's word are not enough to replace a file by a
    // clone of another: the contents must be the same, byte for byte.
    KIRV_TRY(checkSameContent(it, p.item));
  }

  // The identity is checked, and the item renamed, through its folder's
  // descriptor and the run folder's.
  p.runFolder = KIRV_TRY(runFolder(dir));
  p.target = Place{p.runFolder->get(), entryName(it), path::Join({dir, entryName(it)})};
  if (auto fi = platform::LstatAt(p.target.dir, KIRV_TRY(p.target.cname("lstat"))); fi) {
    return Fail(Error::Newf("quarantine {}: {} already exists (item id used twice?)", it.Path, p.target.path));
  } else if (!IsNotExist(fi.error())) {
    return Fail(Error::Path("lstat", p.target.path, fi.error().Errno()));
  }
  for (const Pending& other : batch_)
    if (other.target.path == p.target.path)
      return Fail(Error::Newf("quarantine {}: {} already exists (item id used twice?)", it.Path, p.target.path));

  // With a clone to place, it is made first: a clone that cannot be made
  // must not leave the user's path empty.
  p.tmp = Place{p.runFolder->get(), it.ID + ".clone", path::Join({dir, it.ID + ".clone"})};
  if (p.clone == CloneStep::kOn) p.made = KIRV_TRY(makeClone(e_.Sys(), it, p.item, p.tmp));

  id = identityAt(p.item);
  if (!id) {
    Error err = IsNotExist(id.error()) ? Error(Error::Of(ErrGone, it.Path)) : id.error();
    return Fail(joined(std::move(err), p.dropClone()));
  }
  if (*id != it.Identity) return Fail(joined(Error::Of(ErrChanged, it.Path), p.dropClone()));
  return Ok();
}

std::vector<Status> Mover::flush() {
  if (batch_.empty()) return {};
  std::vector<runlog::Event> begins;
  for (const Pending& p : batch_) {
    runlog::Event begin = event(runlog::kMoveBegin, p.it->ID, p.it->Path, p.target.path);
    begin.Bytes = p.it->Bytes;
    // The clone already sits in the run folder: its identity goes with the
    // announcement, so that an undo after a stop anywhere from here on can
    // prove it is the clone made here and remove it.
    begin.Identity = p.made;
    begin.Time = run_.Now();
    begins.push_back(std::move(begin));
  }
  // Inside the batch a barrier is enough: the lines reach the disk before
  // the renames do. The sync of the closing lines is a full one.
  if (Status s = run_.LogAll(begins, platform::SyncKind::kBarrier); !s) {
    for (Pending& p : batch_) p.fail(joined(s.error(), p.dropClone()));
  } else {
    for (Pending& p : batch_)
      if (Status st = afterStep(); !st) p.fail(st.error());
  }

  std::vector<runlog::Event> after;
  std::vector<Pending*> lineOf;  // the item of each line of after
  for (Pending& p : batch_) {
    if (p.err) continue;
    const plan::Item& it = *p.it;
    if (Status s = renameExcl(p.item, p.target); !s) {
      runlog::Event failed = event(runlog::kMoveFailed, it.ID, it.Path, p.target.path);
      failed.Reason = s.error().Message();
      after.push_back(std::move(failed));
      lineOf.push_back(&p);
      p.fail(joined(s.error().Wrap("quarantine " + it.Path), p.dropClone()));
      continue;
    }
    if (Status st = afterStep(); !st) {
      p.fail(st.error());
      continue;
    }
    const size_t lines = after.size();
    if (Status s = checkMoved(run_, it, p.target, p.item, &after); !s) {
      if (after.size() > lines) lineOf.push_back(&p);
      p.fail(joined(s.error(), p.dropClone()));
      continue;
    }
    p.moved = true;
    runlog::Event done = event(runlog::kMoveDone, it.ID, it.Path, p.target.path);
    done.Bytes = it.Bytes;
    after.push_back(std::move(done));
    lineOf.push_back(&p);
  }
  const Time at = run_.Now();
  for (runlog::Event& ev : after) ev.Time = at;
  Status logged = run_.LogAll(after);
  for (size_t i = 0; i < after.size(); i++) {
    Pending& p = *lineOf[i];
    if (!p.moved) {
      // A failure record: its error goes with the item's own.
      if (!logged) p.err = joined(*p.err, logged);
      continue;
    }
    if (!logged) {
      p.fail(logged.error());
    } else if (Status st = afterStep(); !st) {
      p.fail(st.error());
    } else {
      p.confirmed = true;
    }
  }
  placeClones();

  std::vector<Status> out;
  for (Pending& p : batch_) out.push_back(p.err ? Status(Fail(*p.err)) : Ok());
  batch_.clear();
  folders_.clear();
  return out;
}

void Mover::placeClones() {
  for (Pending& p : batch_)
    if (p.confirmed && p.clone == CloneStep::kOn)
      if (Status s = placeClone(run_, *p.it, p.tmp, p.item, *p.made); !s) p.fail(s.error());
}

// The checks of an item that is replaced by a clone of its kept copy.
Status checkCloneItem(const plan::Item& item) {
  auto refuse = [&](std::string_view why) {
    return Fail(Error::Of(ErrRefused, fmt::format("{}: {}", item.Path, why)));
  };
  if (!item.KeepCopy || item.CloneFrom.empty() || item.CloneFrom != item.KeepCopy->Path)
    return refuse("clone_from must be the path of the kept copy");
  if (!lettersAndDigits(item.ID))
    return refuse(
        fmt::format("an item replaced by a clone needs an id of letters and digits, not {}", text::Quote(item.ID)));
  const std::string& kept = item.KeepCopy->Path;
  if (!path::IsAbs(kept) || path::Clean(kept) != kept || kept == item.Path)
    return refuse(fmt::format("the kept copy {} is not another absolute, clean path", text::Quote(kept)));
  if (!S_ISREG(item.Identity.Mode)) return refuse("only a file can be replaced by a clone");
  return Ok();
}

Status quarantine(const env::Env& e, runlog::Run& run, const plan::Item& it, CloneStep clone) {
  Mover m(e, run);
  KIRV_TRY(m.add(it, clone));
  return m.flush().front();
}

}  // namespace

// --- journal and renames -----------------------------------------------------------

runlog::Event event(runlog::EventType type, const std::string& item, const std::string& from, const std::string& to) {
  runlog::Event ev;
  ev.Type = type;
  ev.Item = item;
  ev.From = from;
  ev.To = to;
  return ev;
}

Status logStep(runlog::Run& run, runlog::Event ev) {
  ev.Time = run.Now();
  KIRV_TRY(run.Log(ev));
  return afterStep();
}

Status logFailure(runlog::Run& run, runlog::Event ev) {
  ev.Time = run.Now();
  return run.Log(ev);
}

Result<plan::Identity> identityAt(const Place& p) {
  auto fi = platform::LstatAt(p.dir, KIRV_TRY(p.cname("lstat")));
  if (!fi) return Fail(Error::Path("lstat", p.path, fi.error().Errno()));
  return plan::Identity{fi->Dev, fi->Ino, fi->Mode, fi->Size, fi->MtimeNs};
}

Status renameExcl(const Place& from, const Place& to) {
  if (Status s = platform::RenameExclAt(from.dir, from.name, to.dir, to.name); !s)
    return Fail(
        Error::WithCauses(fmt::format("rename {} {}: {}", from.path, to.path, s.error().Message()), {s.error()}));
  return Ok();
}

Status removeOwnFile(const Place& p, const plan::Identity& expected) {
  plan::Identity id = KIRV_TRY(identityAt(p));
  if (id != expected || !S_ISREG(id.Mode))
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not the clone Kirv made", p.path)));
  if (::unlinkat(p.dir, KIRV_TRY(p.cname("unlink")), 0) != 0) return Fail(Error::Path("unlink", p.path, errno));
  return Ok();
}

Result<plan::Identity> setModeAndMtime(const Place& p, const plan::Identity& want) {
  if (Status s = platform::ChmodNoFollowAt(p.dir, p.name, want.Mode & 07777); !s)
    return Fail(Error::WithCauses(fmt::format("chmod {}: {}", p.path, s.error().Message()), {s.error()}));
  auto fi = platform::LstatAt(p.dir, KIRV_TRY(p.cname("stat")));
  if (!fi) return Fail(Error::Path("stat", p.path, fi.error().Errno()));
  if (Status s = platform::SetTimesNoFollowAt(p.dir, p.name, fi->AtimeNs, want.MtimeNs); !s)
    return Fail(Error::WithCauses(fmt::format("set times of {}: {}", p.path, s.error().Message()), {s.error()}));
  return identityAt(p);
}

// --- clones --------------------------------------------------------------------------

Status checkSameContent(const plan::Item& it, const Place& at) {
  const plan::KeepCopy& kc = *it.KeepCopy;
  OwnedFd ownA = KIRV_TRY(openRecorded(at, it.Identity));
  OwnedFd ownB = KIRV_TRY(openRecorded(Place{AT_FDCWD, kc.Path, kc.Path}, kc.Identity));
  const int a = ownA.get(), b = ownB.get();
  constexpr size_t chunk = 256 * 1024;
  std::vector<char> bufA(chunk), bufB(chunk);
  for (;;) {
    size_t na = KIRV_TRY(readFull(a, bufA.data(), chunk, it.Path));
    size_t nb = KIRV_TRY(readFull(b, bufB.data(), chunk, kc.Path));
    if (na != nb || std::memcmp(bufA.data(), bufB.data(), na) != 0)
      return Fail(Error::Of(ErrRefused,
                            fmt::format("{}: its content differs from the copy that stays ({})", it.Path, kc.Path)));
    if (na < chunk) return Ok();
  }
}

bool lettersAndDigits(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string entryName(const plan::Item& it) {
  std::string name = it.ID + "-" + path::Base(it.Path);
  if (name.size() > maxName) return it.ID;
  return name;
}

// --- the two moves -----------------------------------------------------------------

Status Quarantine(const env::Env& e, runlog::Run& run, const plan::Item& item) {
  return quarantine(e, run, item, CloneStep::kOff);
}

Status QuarantineAndClone(const env::Env& e, runlog::Run& run, const plan::Item& item) {
  KIRV_TRY(checkCloneItem(item));
  return quarantine(e, run, item, CloneStep::kOn);
}

BatchLimits Batching;

bool Overlap(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

namespace {

std::vector<Status> quarantineAll(const env::Env& e, runlog::Run& run, std::span<const plan::Item* const> items,
                                  policyCache* cache) {
  std::vector<Status> out(items.size(), Ok());
  Mover m(e, run, cache);
  std::vector<size_t> held;  // the index of each item the mover holds
  auto flush = [&] {
    std::vector<Status> got = m.flush();
    for (size_t i = 0; i < held.size(); i++) out[held[i]] = std::move(got[i]);
    held.clear();
  };
  for (size_t i = 0; i < items.size(); i++) {
    const plan::Item& it = *items[i];
    CloneStep clone = it.CloneFrom.empty() ? CloneStep::kOff : CloneStep::kOn;
    // A duplicate moves in a batch of its own: its clone is made before
    // its move is announced, and must not sit in the run folder while the
    // moves of other items are announced.
    if (clone == CloneStep::kOn ||
        m.holds([&](const plan::Item& other) { return !other.CloneFrom.empty() || Overlap(other.Path, it.Path); }))
      flush();
    Status s = clone == CloneStep::kOn ? checkCloneItem(it) : Ok();
    if (s) s = m.add(it, clone);
    if (!s) {
      out[i] = std::move(s);
      continue;
    }
    held.push_back(i);
    if (m.size() >= Batching.Items || m.openFolders() >= Batching.Folders) flush();
  }
  flush();
  return out;
}

}  // namespace

std::vector<Status> QuarantineAll(const env::Env& e, runlog::Run& run, std::span<const plan::Item* const> items) {
  return quarantineAll(e, run, items, nullptr);
}

std::vector<Status> QuarantineAll(const env::Env& e, runlog::Run& run, std::span<const plan::Item* const> items,
                                  Folders& folders) {
  std::vector<Status> out = quarantineAll(e, run, items, folders.cache_.get());
  // The next items find their folders again.
  folders.cache_->found.clear();
  return out;
}

Folders::Folders() : cache_(std::make_unique<policyCache>()) {}
Folders::~Folders() = default;
Folders::Folders(Folders&&) noexcept = default;
Folders& Folders::operator=(Folders&&) noexcept = default;

Result<std::string> Folders::RealFolder(const env::Env& e, const std::string& p) {
  if (!path::IsAbs(p) || path::Clean(p) != p || p == "/" || path::HasNUL(p))
    return Fail(Error::Of(ErrRefused, fmt::format("{}: not an absolute, clean path", p)));
  const std::string dir = path::Dir(p);
  // The folder found now is the one the item's move goes through.
  cache_->found.erase(dir);
  if (auto known = cache_->folders.find(dir); known != cache_->folders.end()) {
    cache_->found.emplace(dir,
                          std::make_shared<OwnedFd>(KIRV_TRY(reopenJudged(e, p, dir, known->second, cache_.get()))));
    return known->second.real;
  }
  auto real = resolve(dir);
  if (!real) {
    if (IsNotExist(real.error())) return Fail(Error::Of(ErrGone, p));
    return Fail(real.error());
  }
  OwnedFd fd = KIRV_TRY(openFolder(e, *real, cache_.get()));
  KIRV_TRY(keepFolder(*cache_, p, dir, *real, fd.get()));
  cache_->found.emplace(dir, std::make_shared<OwnedFd>(std::move(fd)));
  return *real;
}

}  // namespace kirv::fsop
