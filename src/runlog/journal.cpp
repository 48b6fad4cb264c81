// Starting, reopening, appending to and reading a run's journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "runlog/detail.hpp"
#include "runlog/runlog.hpp"

namespace kirv::runlog {

bool validID(std::string_view id) {
  // ^[0-9]{8}-[0-9]{6}-[0-9a-f]{4}$
  if (id.size() != 20 || id[8] != '-' || id[15] != '-') return false;
  for (size_t i = 0; i < id.size(); i++) {
    if (i == 8 || i == 15) continue;
    char c = id[i];
    bool ok = (c >= '0' && c <= '9') || (i > 15 && c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

namespace detail {

std::string runDir(const env::Env& e, std::string_view id) { return path::Join({e.RunsDir(), id}); }

}  // namespace detail

namespace {

using detail::journalFile;
using detail::planFile;

Error invalidID(std::string_view id) { return Error::Newf("invalid run id {}", text::Quote(id)); }

// The id of a run started at now: its local date and time to the second,
// then the two random bytes in hexadecimal.
std::string newID(Time now, const unsigned char rnd[2]) {
  time_t secs = static_cast<time_t>(UnixSeconds(now));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:02x}{:02x}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, rnd[0], rnd[1]);
}

// The most a run's journal is read of: a begin and a done line per item
// take a few hundred bytes, so millions of items fit. The plan copy is held
// to the bound of every plan file.
constexpr size_t maxJournalBytes = size_t{4} << 30;

// Joins err with the failure of closing f, when that failed too.
Error withClose(Error err, safefile::File& f) {
  if (Status c = f.Close(); !c) return Error::Join({std::move(err), c.error()});
  return err;
}

// Writes the plan copy of a new run. It is created exclusively: a run's
// plan is written once and never replaced.
Status writePlan(const env::Env& e, const std::string& dir, const plan::Plan& p) {
  std::string file = path::Join({dir, planFile});
  safefile::File f = KIRV_TRY(safefile::Open(e.StateDir, file, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (Status s = plan::Write(f, p); !s) return Fail(withClose(s.error(), f));
  if (Status s = f.Sync(); !s) return Fail(withClose(s.error(), f));
  return f.Close();
}

// Whether the journal behind out lacks its final newline: a write that was
// cut off. The appending descriptor cannot read, so the last byte is read
// through a second open of the same file, checked to be the same file.
Result<bool> endsTorn(const env::Env& e, const std::string& file, safefile::File& out) {
  auto fi = platform::Fstat(out.Fd());
  if (!fi) return Fail(Error::Path("stat", file, fi.error().Errno()));
  if (fi->Size == 0) return false;
  safefile::File in = KIRV_TRY(safefile::Open(e.StateDir, file, O_RDONLY, 0));
  auto same = platform::Fstat(in.Fd());
  if (!same) return Fail(withClose(Error::Path("stat", file, same.error().Errno()), in));
  if (same->Dev != fi->Dev || same->Ino != fi->Ino)
    return Fail(withClose(Error::Newf("open {}: the file changed while it was opened", file), in));
  char last = 0;
  for (;;) {
    ssize_t n = ::pread(in.Fd(), &last, 1, fi->Size - 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    // n == 0: the file shrank since; nothing else ever truncates a journal.
    return Fail(withClose(Error::Path("read", file, n == 0 ? EIO : errno), in));
  }
  KIRV_TRY(in.Close());
  return last != '\n';
}

}  // namespace

namespace detail {

Result<std::string> readKind(const std::string& dir) {
  std::string text = KIRV_TRY(platform::ReadFile(path::Join({dir, planFile}), plan::MaxFileBytes));
  auto p = plan::Read(std::string_view(text));
  if (!p) return Fail(p.error().Wrap(dir));
  return p->Kind;
}

Status readEvents(const env::Env& e, const std::string& id, std::vector<Event>* out, std::vector<Error>* unread) {
  out->clear();
  if (!validID(id)) return Fail(invalidID(id));
  std::string text = KIRV_TRY(platform::ReadFile(path::Join({runDir(e, id), journalFile}), maxJournalBytes));

  // Every piece before the last newline is a line; the piece after it is
  // empty for a whole journal and the broken tail of a cut-off write
  // otherwise, which reads as never written.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  for (size_t i = 0; i < lines.size(); i++) {
    // An empty line follows a line whose write was cut off: Open ends such
    // a tail with two newlines, so the broken line stays unread.
    if (lines[i].empty() || (i + 1 < lines.size() && lines[i + 1].empty())) continue;
    auto v = json::Parse(lines[i]);
    Event ev;
    Status st = v ? Decode(*v, "", &ev) : Fail(v.error());
    if (!st) {
      Error err = st.error().Wrapf("run {}: journal line {}", id, i + 1);
      if (unread == nullptr) return Fail(std::move(err));
      unread->push_back(std::move(err));
      continue;
    }
    out->push_back(std::move(ev));
  }
  return Ok();
}

}  // namespace detail

Run::Run(std::string id, std::string kind, std::string dir, safefile::File f, std::shared_ptr<const env::Host> host)
    : id_(std::move(id)), kind_(std::move(kind)), dir_(std::move(dir)), host_(std::move(host)), f_(std::move(f)) {}

Run::~Run() = default;

std::optional<Error> Run::Broken() {
  std::lock_guard lock(mu_);
  return broken_;
}

Status Run::write(std::string_view bytes, std::optional<platform::SyncKind> kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return Fail(*broken_);
  if (!f_) return Fail(Error::Newf("run {}: journal is closed", id_));
  // After a failed write the journal may end in part of a line; nothing may
  // follow it but the repair of a later Open, so the run stays broken.
  if (!bytes.empty()) {
    if (Status s = f_->Write(bytes); !s) {
      broken_ = s.error().Wrapf("run {}: journal write failed", id_);
      return Fail(*broken_);
    }
    unsynced_ = true;
  }
  if (!kind || !unsynced_) return Ok();
  if (Status s = f_->Sync(*kind); !s) {
    broken_ = s.error().Wrapf("run {}: journal sync failed", id_);
    return Fail(*broken_);
  }
  unsynced_ = false;
  return Ok();
}

Status Run::Log(const Event& e) { return write(detail::encodeLine(e)); }

Status Run::LogAll(std::span<const Event> events, platform::SyncKind kind) {
  std::string lines;
  for (const Event& e : events) lines += detail::encodeLine(e);
  return write(lines, kind);
}

Status Run::Append(const Event& e) { return write(detail::encodeLine(e), std::nullopt); }

Status Run::Close(Time now, bool end) {
  std::optional<Error> kept;
  if (end) {
    Event ev;
    ev.Time = now;
    ev.Type = kEnd;
    if (Status s = Log(ev); !s) kept = s.error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!f_) {
    if (kept) return Fail(*kept);
    return Ok();
  }
  // Lines appended without a sync reach the disk before the journal closes.
  if (unsynced_ && !broken_) {
    if (Status s = f_->Sync(); !s) {
      broken_ = s.error().Wrapf("run {}: journal sync failed", id_);
      kept = broken_;
    }
    unsynced_ = false;
  }
  Status c = f_->Close();
  f_.reset();
  std::vector<Error> errs;
  if (kept) errs.push_back(*kept);
  if (!c) errs.push_back(c.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Join(std::move(errs)));
}

Result<std::unique_ptr<Run>> Start(const env::Env& e, const plan::Plan& p, Time now) {
  unsigned char rnd[2] = {};
  KIRV_TRY(e.Sys().RandomBytes(rnd, sizeof rnd));
  std::string id = newID(now, rnd);

  KIRV_TRY(platform::MakeDirAll(e.RunsDir(), 0700));
  std::string dir = detail::runDir(e, id);
  // Exclusive and never retried: two runs in the same second with the same
  // random suffix must not share a folder, and a taken id is a failure.
  const char* c = KIRV_TRY(path::CStr(dir, "mkdir"));
  if (::mkdir(c, 0700) != 0) return Fail(Error::Path("mkdir", dir, errno));

  KIRV_TRY(writePlan(e, dir, p));
  safefile::File f = KIRV_TRY(
      safefile::Open(e.StateDir, path::Join({dir, journalFile}), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600));
  std::unique_ptr<Run> run(new Run(id, p.Kind, dir, std::move(f), e.Host));
  Event start;
  start.Time = now;
  start.Type = kStart;
  if (Status s = run->Log(start); !s) {
    if (Status c = run->Close(now, false); !c) return Fail(Error::Join({s.error(), c.error()}));
    return Fail(s.error());
  }
  return run;
}

Result<std::unique_ptr<Run>> Open(const env::Env& e, const std::string& id) {
  if (!validID(id)) return Fail(invalidID(id));
  std::string dir = detail::runDir(e, id);
  // The kind only names the run; a plan copy that cut off while it was
  // written must not keep what the journal records from going back.
  std::string kind;
  if (auto k = detail::readKind(dir)) {
    kind = std::move(*k);
  } else if (IsNotExist(k.error())) {
    return Fail(k.error());
  }

  std::string file = path::Join({dir, journalFile});
  safefile::File f = KIRV_TRY(safefile::Open(e.StateDir, file, O_WRONLY | O_APPEND, 0));
  auto torn = endsTorn(e, file, f);
  if (!torn) return Fail(withClose(torn.error(), f));

  std::unique_ptr<Run> run(new Run(id, std::move(kind), dir, std::move(f), e.Host));
  if (*torn) {
    // The first newline ends the broken line; the empty line after it marks
    // that line as broken for every reader.
    if (Status s = run->write("\n\n"); !s) {
      if (Status c = run->Close(Time{}, false); !c) return Fail(Error::Join({s.error(), c.error()}));
      return Fail(s.error());
    }
  }
  return run;
}

Result<std::vector<Event>> Events(const env::Env& e, const std::string& id) {
  std::vector<Event> events;
  KIRV_TRY(detail::readEvents(e, id, &events));
  return events;
}

Result<Salvaged> Salvage(const env::Env& e, const std::string& id) {
  Salvaged s;
  KIRV_TRY(detail::readEvents(e, id, &s.Events, &s.Unread));
  return s;
}

Result<plan::Plan> PlanCopy(const env::Env& e, const std::string& id) {
  if (!validID(id)) return Fail(invalidID(id));
  const std::string file = path::Join({detail::runDir(e, id), planFile});
  std::string text = KIRV_TRY(platform::ReadFile(file, plan::MaxFileBytes));
  auto p = plan::Read(std::string_view(text));
  if (!p) return Fail(p.error().Wrap(file));
  return p;
}

bool Exists(const env::Env& e, std::string_view id) {
  if (!validID(id)) return false;
  auto fi = platform::Lstat(detail::runDir(e, id));
  return fi || !IsNotExist(fi.error());
}

Result<bool> Discard(const env::Env& e, const std::string& id) {
  if (!validID(id)) return Fail(invalidID(id));
  const std::string dir = detail::runDir(e, id);
  if (auto kind = detail::readKind(dir); kind || IsNotExist(kind.error())) return false;
  std::vector<Event> events;
  if (Status s = detail::readEvents(e, id, &events); !s && !IsNotExist(s.error())) return false;
  for (const Event& ev : events)
    if (ev.Type != kStart && ev.Type != kEnd) return false;

  // The folder is opened without following a link and emptied through its
  // descriptor, and only when it holds nothing but the two files.
  int runs = KIRV_TRY(platform::OpenDir(e.RunsDir()));
  struct Closer {
    int fd;
    ~Closer() { (void)platform::CloseDir(fd); }
  } closeRuns{runs};
  auto opened = platform::OpenDirAt(runs, id.c_str());
  if (!opened) return Fail(opened.error().Wrap("open " + dir));
  Closer closeDir{*opened};
  platform::DirReader r;
  if (Status s = r.ReadAll(*opened); !s) return Fail(s.error().Wrap("read " + dir));
  for (size_t i = 0; i < r.Count(); i++)
    if (r.NameView(i) != planFile && r.NameView(i) != journalFile) return false;
  for (std::string_view name : {planFile, journalFile}) {
    if (::unlinkat(*opened, std::string(name).c_str(), 0) != 0 && errno != ENOENT)
      return Fail(Error::Path("remove", path::Join({dir, name}), errno));
  }
  if (::unlinkat(runs, id.c_str(), AT_REMOVEDIR) != 0) return Fail(Error::Path("remove", dir, errno));
  return true;
}

}  // namespace kirv::runlog
