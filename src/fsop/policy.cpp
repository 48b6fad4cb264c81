// Which paths the quarantine may touch, and where a run's quarantine lies.
//
// An item must lie strictly inside the home folder, below a volume's folder
// in /Volumes, or be an app bundle in /Applications; never inside a
// quarantine folder, never the state folder, inside it or above it. The text
// is judged first, then the same again once every link of its folder is
// resolved, so a link cannot lead a move (or a restore) somewhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fsop/detail.hpp"
#include "fsop/errors.hpp"
#include "fsop/lock.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::fsop {

namespace {

constexpr std::string_view volumeQuarantine = ".kirv-quarantine";

Error refused(std::string_view p, std::string_view reason) {
  return Error::Of(ErrRefused, fmt::format("{}: {}", p, reason));
}

// The text and the kind of a resolved-policy refusal, as checkPath words it.
Error stateRefused(std::string_view p, const Error& cause) {
  return Error::WithCauses(fmt::format("{}: {}: {}", ErrRefused.Text, p, cause.Message()), {Error(ErrRefused)});
}

// The home folder with its links resolved, once per cache.
Result<std::string> resolvedHome(const env::Env& e, policyCache* cache) {
  if (cache == nullptr) return resolve(path::Clean(e.Home));
  if (!cache->home) cache->home = resolve(path::Clean(e.Home));
  return *cache->home;
}

// The identities of the state folder and its quarantine folder (inside),
// and of them and every folder above them (around). A quarantine folder
// not made yet is left out.
Result<policyCache::StateIDs> stateIDsOf(const env::Env& e) {
  policyCache::StateIDs ids;
  const std::string folders[] = {e.StateDir, e.QuarantineDir()};
  for (size_t i = 0; i < 2; i++) {
    auto r = resolve(folders[i]);
    if (!r) {
      if (i == 1 && IsNotExist(r.error())) continue;
      return Fail(r.error());
    }
    ids.inside.insert(KIRV_TRY(lstatID(*r)));
    for (std::string cur = *r;; cur = path::Dir(cur)) {
      ids.around.insert(KIRV_TRY(lstatID(cur)));
      if (cur == "/") break;
    }
  }
  return ids;
}

// Steps of the policy that look at the text only.
Status textPolicy(const env::Env& e, const std::string& p) {
  if (!path::IsAbs(p) || path::Clean(p) != p) return Fail(refused(p, "not an absolute, clean path"));
  // The system would stop reading the path at the NUL: another file.
  if (path::HasNUL(p)) return Fail(refused(p, "the path holds a NUL byte"));
  const std::string home = path::Clean(e.Home);
  if (!path::IsAbs(home) || home == "/" || !path::IsAbs(e.StateDir))
    return Fail(refused(p, "home or state folder is not an absolute path"));
  if (!within(p, home) && !onVolume(p) && !isApp(p))
    return Fail(refused(p, "not inside the home folder, a volume or /Applications"));
  if (inVolumeQuarantine(p)) return Fail(refused(p, "inside a quarantine folder"));
  return Ok();
}

// Steps of the policy on the path as it lies on disk: rp is the path with
// every link of its folder resolved (its last element is not resolved).
Status resolvedPolicy(const env::Env& e, const std::string& p, const std::string& rp, WhenMissing missing,
                      policyCache* cache = nullptr, const std::optional<FileId>* self = nullptr) {
  auto rhome = resolvedHome(e, cache);
  if (!rhome) return Fail(refused(p, rhome.error().Message()));
  if (!within(rp, *rhome) && !onVolume(rp) && !isApp(rp))
    return Fail(refused(p, "a symlinked folder leads outside the home folder"));
  if (inVolumeQuarantine(rp)) return Fail(refused(p, "inside a quarantine folder"));
  if (Status s = checkNotState(e, rp, missing, cache, self); !s) return Fail(stateRefused(p, s.error()));
  return Ok();
}

Error pathError(std::string_view op, std::string_view p, const Error& cause) {
  return Error::WithCauses(fmt::format("{} {}: {}", op, p, cause.Message()), {cause});
}

// How the folders of a run folder's chain are reached: made when missing
// (a move), or only opened (everything that takes something out).
enum class ChainMode { kMake, kOpen };

// The folder opened as fd, on the way to a run folder, must be a real
// folder of this user that nobody else can write to, so that nobody else
// can swap or plant anything in it. On the way to a folder being made,
// write bits of group and others are taken away; on the way to one that is
// only opened, they are refused.
Status ownFolder(int fd, const std::string& shown, ChainMode mode) {
  auto fi = platform::Fstat(fd);
  if (!fi) return Fail(pathError("stat", shown, fi.error()));
  if (!fi->IsDir() || fi->Uid != platform::UserID())
    return Fail(Error::Of(ErrRefused, shown + " is not a real folder (a symlink?) owned by this user"));
  if ((fi->Mode & 022) == 0 || !platform::KeepsPermissions(fd)) return Ok();
  if (mode == ChainMode::kOpen) return Fail(Error::Of(ErrRefused, shown + " is writable by other users"));
  if (::fchmod(fd, static_cast<mode_t>(fi->Mode & 07755)) != 0) return Fail(Error::Path("chmod", shown, errno));
  return Ok();
}

// The run folder reached from the state folder's quarantine folder, or from
// its volume's mount point, without following a link below it, every
// folder of the chain judged by ownFolder on the descriptor itself.
Result<OwnedFd> runDirChain(const env::Env& e, const std::string& run, const std::string& dir, ChainMode mode) {
  // The folder may not exist yet, so its mount point cannot be asked for:
  // its text must be one of the run's folders.
  const bool inState = dir == path::Join({e.QuarantineDir(), run});
  if (!inState &&
      (!path::IsAbs(dir) || path::Clean(dir) != dir || dir != volumeRunDir(path::Dir(path::Dir(path::Dir(dir))), run)))
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not a quarantine folder of run {}", dir, run)));
  // The state folder may be a link, and the mount point is named as the
  // host's MountOf gave it; from the quarantine folder down nothing is
  // followed.
  const std::string base = inState ? e.QuarantineDir() : path::Dir(path::Dir(path::Dir(dir)));
  const std::vector<std::string> chain =
      inState ? std::vector<std::string>{run}
              : std::vector<std::string>{std::string(volumeQuarantine), std::to_string(platform::UserID()), run};
  auto fd = platform::OpenDir(base);
  if (!fd) return Fail(fd.error());
  OwnedFd cur(*fd);
  if (inState) KIRV_TRY(ownFolder(cur.get(), base, mode));
  std::string shown = base;
  for (const std::string& name : chain) {
    shown = path::Join({shown, name});
    auto sub = mode == ChainMode::kMake ? platform::MakeDirAt(cur.get(), name, 0700)
                                        : platform::OpenDirAt(cur.get(), name.c_str());
    if (!sub) return Fail(pathError(mode == ChainMode::kMake ? "mkdir" : "open", shown, sub.error()));
    cur = OwnedFd(*sub);
    KIRV_TRY(ownFolder(cur.get(), shown, mode));
  }
  return cur;
}

}  // namespace

Result<const char*> Place::cname(std::string_view op) const {
  if (path::HasNUL(name)) return Fail(Error::Path(op, path, EINVAL));
  return name.c_str();
}

// --- tests on text -----------------------------------------------------------------

bool within(std::string_view p, std::string_view folder) {
  if (p == folder) return false;
  if (folder.ends_with('/')) folder.remove_suffix(1);
  return p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/';
}

bool onVolume(std::string_view p) {
  constexpr std::string_view prefix = "/Volumes/";
  if (!p.starts_with(prefix)) return false;
  std::string_view rest = p.substr(prefix.size());
  size_t slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
}

bool isApp(std::string_view p) {
  constexpr std::string_view prefix = "/Applications/";
  if (!p.starts_with(prefix) || !text::HasSuffix(text::ToLower(p), ".app")) return false;
  std::vector<std::string> parts = text::Split(p.substr(prefix.size()), "/");
  if (parts.empty() || parts.size() > 2) return false;
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  return parts.size() == 1 || !text::HasSuffix(text::ToLower(parts[0]), ".app");
}

bool inVolumeQuarantine(std::string_view p) {
  for (const auto& part : text::Split(p, "/"))
    if (text::ToLower(part) == volumeQuarantine) return true;
  return false;
}

// --- identities and links ----------------------------------------------------------

Result<FileId> lstatID(const std::string& p) {
  auto fi = platform::Lstat(p);
  if (!fi) return Fail(fi.error());
  return FileId{fi->Dev, fi->Ino};
}

Result<std::string> resolve(const std::string& p) {
  auto r = platform::RealPath(p);
  if (!r) return Fail(pathError("realpath", p, r.error()));
  return r;
}

Result<OwnedFd> openFolder(const env::Env& e, const std::string& real, policyCache* cache) {
  if (auto fd = platform::OpenDirNoLinks(real); fd) {
    return OwnedFd(*fd);
  } else if (fd.error().Errno() != ENOSYS) {
    return Fail(pathError("open", real, fd.error()));
  }
  // Below the home folder the walk starts there, so the folders above it
  // need only be searchable, as for any path.
  auto rhome = resolvedHome(e, cache);
  if (!rhome) return Fail(rhome.error());
  const std::string start = real == *rhome || within(real, *rhome) ? *rhome : "/";
  auto fd = platform::OpenDir(start);
  if (!fd) return Fail(fd.error());
  OwnedFd cur(*fd);
  std::string shown = start;
  for (const std::string& name : text::Split(std::string_view(real).substr(start.size()), "/")) {
    if (name.empty()) continue;
    shown = path::Join({shown, name});
    auto sub = platform::OpenDirAt(cur.get(), name.c_str());
    if (!sub) return Fail(pathError("open", shown, sub.error()));
    cur = OwnedFd(*sub);
  }
  return cur;
}

// --- the policy --------------------------------------------------------------------

Result<std::string> checkPath(const env::Env& e, const std::string& p, policyCache* cache) {
  KIRV_TRY(textPolicy(e, p));
  auto rdir = resolve(path::Dir(p));
  if (!rdir) {
    if (IsNotExist(rdir.error())) return Fail(Error::Of(ErrGone, p));
    return Fail(refused(p, rdir.error().Message()));
  }
  if (auto rhome = resolvedHome(e, cache); !rhome) return Fail(refused(p, rhome.error().Message()));
  // The item itself is not resolved: a link moves as the link.
  const std::string rp = path::Join({*rdir, path::Base(p)});
  if (auto fi = platform::Lstat(rp); !fi) {
    if (IsNotExist(fi.error())) return Fail(Error::Of(ErrGone, p));
    return Fail(fi.error());
  }
  KIRV_TRY(resolvedPolicy(e, p, rp, WhenMissing::kRefuse, cache));
  return *rdir;
}

namespace {

Error folderChanged(std::string_view p) {
  return Error::Of(ErrChanged, fmt::format("{}: its folder changed after Kirv checked it", p));
}

}  // namespace

Result<JudgedFolder*> keepFolder(policyCache& cache, const std::string& p, const std::string& dir,
                                 const std::string& real, int fd) {
  auto there = platform::Fstat(fd);
  if (!there) return Fail(pathError("stat", real, there.error()));
  const FileId id{there->Dev, there->Ino};
  if (dir != real)
    if (auto named = platform::Stat(dir); !named || FileId{named->Dev, named->Ino} != id) return Fail(folderChanged(p));
  return &cache.folders.insert_or_assign(dir, JudgedFolder{real, id, std::nullopt}).first->second;
}

Result<OwnedFd> reopenJudged(const env::Env& e, const std::string& p, const std::string& dir, const JudgedFolder& f,
                             policyCache* cache) {
  auto changed = [&] { return Fail(folderChanged(p)); };
  auto fd = openFolder(e, f.real, cache);
  if (!fd) {
    if (IsNotExist(fd.error())) return Fail(Error::Of(ErrGone, p));
    if (int n = fd.error().Errno(); n == ELOOP || n == ENOTDIR) return changed();
    return Fail(fd.error());
  }
  auto there = platform::Fstat(fd->get());
  if (!there) return Fail(pathError("stat", f.real, there.error()));
  if (FileId{there->Dev, there->Ino} != f.id) return changed();
  if (dir != f.real) {
    // The folder as the plan writes it leads through a link: it must still
    // lead here.
    auto named = platform::Stat(dir);
    if (!named) {
      if (IsNotExist(named.error())) return Fail(Error::Of(ErrGone, p));
      return Fail(named.error());
    }
    if (FileId{named->Dev, named->Ino} != f.id) return changed();
  }
  return fd;
}

Result<CheckedItem> checkItem(const env::Env& e, const std::string& p, policyCache* cache) {
  const std::string dir = path::Dir(p), base = path::Base(p);
  if (cache != nullptr)
    if (auto known = cache->folders.find(dir); known != cache->folders.end()) {
      KIRV_TRY(textPolicy(e, p));
      // Found again for this item's own checks a moment ago, or now.
      std::shared_ptr<OwnedFd> fd;
      if (auto f = cache->found.find(dir); f != cache->found.end())
        fd = f->second;
      else
        fd = std::make_shared<OwnedFd>(KIRV_TRY(reopenJudged(e, p, dir, known->second, cache)));
      const std::string rp = path::Join({known->second.real, base});
      auto fi = platform::LstatAt(fd->get(), base.c_str());
      if (!fi) {
        if (IsNotExist(fi.error())) return Fail(Error::Of(ErrGone, p));
        return Fail(Error::Path("lstat", rp, fi.error().Errno()));
      }
      const std::optional<FileId> self = FileId{fi->Dev, fi->Ino};
      KIRV_TRY(resolvedPolicy(e, p, rp, WhenMissing::kRefuse, cache, &self));
      return CheckedItem{known->second.real, std::move(fd), known->second.id, &known->second};
    }

  std::string real = KIRV_TRY(checkPath(e, p, cache));
  auto fd = openFolder(e, real, cache);
  if (!fd) {
    // Between the policy and here a folder on the way may have been swapped
    // for a link: that is a change, and nothing moves.
    if (IsNotExist(fd.error())) return Fail(Error::Of(ErrGone, p));
    if (int n = fd.error().Errno(); n == ELOOP || n == ENOTDIR)
      return Fail(Error::Of(ErrChanged, fmt::format("{}: {}", p, fd.error().Message())));
    return Fail(fd.error());
  }
  CheckedItem c{real, std::make_shared<OwnedFd>(std::move(*fd)), {}};
  if (cache != nullptr) {
    c.judged = KIRV_TRY(keepFolder(*cache, p, dir, real, c.folder->get()));
    c.folderID = c.judged->id;
  } else {
    auto there = platform::Fstat(c.folder->get());
    if (!there) return Fail(pathError("stat", real, there.error()));
    c.folderID = FileId{there->Dev, there->Ino};
  }
  return c;
}

Status checkNotState(const env::Env& e, const std::string& rp, WhenMissing missing, policyCache* cache,
                     const std::optional<FileId>* known) {
  std::optional<FileId> self;
  if (known != nullptr) {
    self = *known;
    if (!self && missing == WhenMissing::kRefuse) return Fail(Error::Path("lstat", rp, ENOENT));
  } else if (auto id = lstatID(rp)) {
    self = *id;
  } else if (missing == WhenMissing::kRefuse || !IsNotExist(id.error())) {
    return Fail(id.error());
  }

  std::optional<Result<policyCache::StateIDs>> fresh;
  std::optional<Result<policyCache::StateIDs>>& ids = cache != nullptr ? cache->state : fresh;
  if (!ids) ids = stateIDsOf(e);
  if (!*ids) return Fail(ids->error());
  const std::set<FileId>& around = (*ids)->around;
  const std::set<FileId>& inside = (*ids)->inside;
  if (self && around.contains(*self)) return Fail(Error::New("it is or contains Kirv's own folder"));
  // A path that is not there yet (nor folders above it that restore is
  // about to make) cannot be a folder of Kirv's; the folders that exist
  // above it decide. Folders found outside before need no second look.
  if (self && inside.contains(*self)) return Fail(Error::New("it is inside Kirv's own folder"));
  const std::string parent = path::Dir(rp);
  if (cache != nullptr && cache->outsideState.contains(parent)) return Ok();
  std::string cur = self ? rp : parent;
  bool whole = true;  // every folder above is there
  for (; cur != "/"; cur = path::Dir(cur)) {
    FileId id;
    if (self && cur == rp) {
      id = *self;
    } else if (auto got = lstatID(cur)) {
      id = *got;
    } else if (missing == WhenMissing::kAllow && IsNotExist(got.error())) {
      whole = false;
      continue;
    } else {
      return Fail(got.error());
    }
    if (inside.contains(id)) return Fail(Error::New("it is inside Kirv's own folder"));
  }
  if (cache != nullptr && whole) cache->outsideState.insert(parent);
  return Ok();
}

// --- run folders -------------------------------------------------------------------

Result<std::string> runDir(const env::Env& e, const std::string& run, uint64_t dev, const std::string& folder,
                           policyCache* cache) {
  if (cache != nullptr)
    if (auto known = cache->runDirs.find(dev); known != cache->runDirs.end()) return known->second;
  const std::string q = e.QuarantineDir();
  KIRV_TRY(platform::MakeDirAll(q, 0700));
  auto st = platform::Stat(q);
  if (!st) return Fail(st.error());
  std::string dir = st->Dev == dev ? path::Join({q, run}) : volumeRunDir(KIRV_TRY(e.Sys().MountOf(folder)), run);
  if (cache != nullptr) cache->runDirs.emplace(dev, dir);
  return dir;
}

std::string volumeRunDir(const std::string& mount, const std::string& run) {
  return path::Join({mount, volumeQuarantine, std::to_string(platform::UserID()), run});
}

Status checkRunDir(const env::Env& e, const std::string& run, const std::string& dir) {
  auto notOurs = [&] {
    return Fail(Error::Of(ErrRefused, fmt::format("{} is not a quarantine folder of run {}", dir, run)));
  };
  if (!path::IsAbs(dir) || path::Clean(dir) != dir || path::Base(dir) != run) return notOurs();
  if (dir == path::Join({e.QuarantineDir(), run})) return Ok();
  auto mount = e.Sys().MountOf(dir);
  if (!mount) return Fail(Error::Of(ErrRefused, mount.error().Message()));
  if (dir == volumeRunDir(*mount, run)) return Ok();
  return notOurs();
}

Status checkRealRunDir(const env::Env& e, const std::string& run, const std::string& dir) {
  KIRV_TRY(checkRunDir(e, run, dir));
  auto refuse = [&](std::string_view reason) { return Fail(refused(dir, reason)); };
  std::string expected;
  std::vector<std::string> checks;
  if (dir == path::Join({e.QuarantineDir(), run})) {
    // The state folder may be a link; nothing from its quarantine down may.
    auto rs = resolve(e.StateDir);
    if (!rs) return refuse(rs.error().Message());
    expected = path::Join({*rs, "quarantine", run});
    checks = {e.QuarantineDir(), dir};
  } else {
    expected = dir;
    checks = {path::Dir(path::Dir(dir)), path::Dir(dir), dir};
  }
  for (const std::string& c : checks) {
    auto fi = platform::Lstat(c);
    if (!fi) return refuse(fi.error().Message());
    if (!fi->IsDir() || fi->Uid != platform::UserID())
      return refuse(c + " is not a real folder (a symlink?) owned by this user");
    if ((fi->Mode & 022) != 0) {
      // Write bits mean nothing on a volume that keeps no permissions.
      auto fd = platform::OpenDir(c);
      if (!fd) return refuse(fd.error().Message());
      OwnedFd owned(*fd);
      if (platform::KeepsPermissions(*fd)) return refuse(c + " is writable by other users");
    }
  }
  auto r = resolve(dir);
  if (!r) return refuse(r.error().Message());
  if (*r != expected) return refuse("it leads to " + *r);
  return Ok();
}

Result<OwnedFd> makeRunDir(const env::Env& e, const std::string& run, const std::string& dir) {
  OwnedFd fd = KIRV_TRY(runDirChain(e, run, dir, ChainMode::kMake));
  KIRV_TRY(checkRealRunDir(e, run, dir));
  return fd;
}

Result<OwnedFd> openRunDir(const env::Env& e, const std::string& run, const std::string& dir) {
  KIRV_TRY(checkRealRunDir(e, run, dir));
  auto fd = runDirChain(e, run, dir, ChainMode::kOpen);
  if (!fd && !fd.error().Is(ErrRefused)) return Fail(refused(dir, fd.error().Message()));
  return fd;
}

// --- places to put items back ------------------------------------------------------

Status checkRestorePlace(const env::Env& e, const std::string& from) { return textPolicy(e, from); }

Result<OwnedFd> openRestoreFolder(const env::Env& e, const std::string& from, uint64_t dev, policyCache* cache) {
  KIRV_TRY(textPolicy(e, from));
  const std::string parent = path::Dir(from), base = path::Base(from);

  if (cache != nullptr)
    if (auto known = cache->folders.find(parent); known != cache->folders.end()) {
      // Found for an earlier item: judged for this one against the folder as
      // it was resolved, once it is found again as it was.
      if (auto fd = reopenJudged(e, from, parent, known->second, cache); fd) {
        const std::string rp = path::Join({known->second.real, base});
        std::optional<FileId> self;
        if (auto fi = platform::LstatAt(fd->get(), base.c_str()); fi) {
          self = FileId{fi->Dev, fi->Ino};
        } else if (!IsNotExist(fi.error())) {
          return Fail(Error::Path("lstat", rp, fi.error().Errno()));
        }
        KIRV_TRY(resolvedPolicy(e, from, rp, WhenMissing::kAllow, cache, &self));
        return fd;
      }
      // Changed or gone since: resolved and judged afresh, as for a first item.
      cache->outsideState.erase(known->second.real);
      cache->folders.erase(known);
    }

  // The deepest folder above the item that exists; what lies below it is
  // made here.
  std::vector<std::string> missing;
  std::string cur = parent;
  for (;;) {
    auto fi = platform::Lstat(cur);
    if (fi) break;
    if (!IsNotExist(fi.error()) || cur == "/") return Fail(fi.error());
    missing.insert(missing.begin(), path::Base(cur));
    cur = path::Dir(cur);
  }
  auto rcur = resolve(cur);
  if (!rcur) return Fail(refused(from, rcur.error().Message()));

  // Judge the place as it will be once the missing folders exist: they are
  // made below the resolved folder and are no links.
  std::vector<std::string> parts{*rcur};
  parts.insert(parts.end(), missing.begin(), missing.end());
  const std::string rparent = path::Join(parts);
  KIRV_TRY(resolvedPolicy(e, from, path::Join({rparent, base}), WhenMissing::kAllow, cache));

  // The folder judged is the folder opened: nothing on the way is followed.
  OwnedFd folder = KIRV_TRY(openFolder(e, *rcur, cache));
  // Kept for the next items that go back into it; not when the folder as
  // written no longer leads here, which this item need not know.
  if (missing.empty() && cache != nullptr) (void)keepFolder(*cache, from, parent, *rcur, folder.get());
  if (!missing.empty()) {
    // Folders are made only on the volume the item comes back from: when
    // that volume is gone, nothing is made on the one below its mount point.
    auto fi = platform::Fstat(folder.get());
    if (!fi) return Fail(pathError("stat", *rcur, fi.error()));
    if (fi->Dev != dev)
      return Fail(Error::Newf("restore {}: {} is on another volume than its quarantine", from, *rcur));
    std::string shown = *rcur;
    for (const std::string& name : missing) {
      shown = path::Join({shown, name});
      auto sub = platform::MakeDirAt(folder.get(), name, 0755);
      if (!sub) return Fail(pathError("mkdir", shown, sub.error()));
      folder = OwnedFd(*sub);
    }
  }
  return folder;
}

}  // namespace kirv::fsop
