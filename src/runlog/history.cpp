// The history of runs, rebuilt from their journals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "runlog/detail.hpp"
#include "runlog/runlog.hpp"

namespace kirv::runlog {

namespace detail {

Result<Time> idTime(std::string_view id) {
  std::string_view v = id.substr(0, 15);
  auto fail = [&](std::string_view what) {
    return Fail(Error::Newf("parsing time {}: {} out of range", text::Quote(v), what));
  };
  auto num = [&](size_t at, size_t n) {
    int x = 0;
    for (size_t i = at; i < at + n; i++) x = x * 10 + (v[i] - '0');
    return x;
  };
  if (!validID(id)) return Fail(Error::Newf("invalid run id {}", text::Quote(id)));
  int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  if (month < 1 || month > 12) return fail("month");
  if (hour >= 24) return fail("hour");
  if (minute >= 60) return fail("minute");
  if (second >= 60) return fail("second");
  static constexpr int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  int days = month == 2 && leap ? 29 : daysIn[month - 1];
  if (day < 1 || day > days) return fail("day");

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's rules decide, as for any local time
  time_t secs = ::mktime(&tm);
  return FromUnixNano(static_cast<int64_t>(secs) * 1'000'000'000);
}

}  // namespace detail

namespace {

constexpr const char* statusDone = "done";
constexpr const char* statusUndone = "undone";
constexpr const char* statusEmptied = "emptied";
constexpr const char* statusInterrupted = "interrupted";
constexpr const char* statusBroken = "broken";

// What the journal tells about one quarantine path.
struct MoveState {
  int64_t bytes = 0;    // the last move_begin's planned size
  bool begun = false;   // a move_begin was written
  bool done = false;    // a move_done was written
  bool failed = false;  // the last move_begin was followed by a move_failed
  // The item may sit in quarantine: confirmed, or announced and then cut
  // off before its outcome (a crash between the rename and move_done, or a
  // move that could not be put back). Restore treats both alike.
  bool mayHold() const { return done || (begun && !failed); }
};

// One run's summary. A run whose plan copy or journal cannot be read is
// "broken": one damaged run must not hide the others from the history, from
// undo's choice of the last run or from expiry.
Summary summarize(const env::Env& e, const std::string& id) {
  Summary s;
  s.ID = id;
  std::optional<Error> problem;
  auto note = [&](const Error& err) {
    if (!problem) problem = err;
  };

  if (auto t = detail::idTime(id)) {
    s.Started = *t;
  } else {
    note(t.error());
  }
  if (auto kind = detail::readKind(detail::runDir(e, id))) {
    s.Kind = std::move(*kind);
  } else if (!IsNotExist(kind.error())) {
    note(kind.error());
  }
  std::vector<Event> events;
  if (Status st = detail::readEvents(e, id, &events); !st && !IsNotExist(st.error())) note(st.error());

  if (problem) {
    // What could be read still dates the run, so it keeps its place in the
    // list; it claims no items, since its journal cannot be trusted.
    for (const Event& ev : events)
      if (ev.Type == kStart) s.Started = ev.Time;
    s.Status = statusBroken;
    s.Problem = problem->Message();
    return s;
  }

  bool ended = false, emptied = false, restoredAny = false;
  std::map<std::string, MoveState> moves;  // by quarantine path
  std::set<std::string> restored;          // quarantine paths put back
  for (const Event& ev : events) {
    if (ev.Type == kEnd) {
      ended = true;
    } else if (ev.Type == kEmpty) {
      emptied = true;
    } else if (ev.Type == kStart) {
      s.Started = ev.Time;
    } else if (ev.Type == kMoveBegin) {
      MoveState& m = moves[ev.To];
      m.bytes = ev.Bytes;
      m.begun = true;
      m.failed = false;
    } else if (ev.Type == kMoveFailed) {
      moves[ev.To].failed = true;
    } else if (ev.Type == kMoveDone) {
      MoveState& m = moves[ev.To];
      if (!m.done) {
        m.done = true;
        s.Items++;
        s.Bytes += m.bytes;
      }
    } else if (ev.Type == kRestoreDone) {
      restored.insert(ev.From);
      restoredAny = true;
    }
  }
  // A move cut off after its move_begin may hold its item: count it, so
  // that a run holding something never reads as holding nothing.
  for (const auto& [to, m] : moves) {
    if (!m.done && m.mayHold()) {
      s.Items++;
      s.Bytes += m.bytes;
    }
  }

  bool allBack = std::all_of(moves.begin(), moves.end(),
                             [&](const auto& kv) { return !kv.second.mayHold() || restored.contains(kv.first); });
  if (emptied)
    s.Status = statusEmptied;
  else if (restoredAny && allBack)
    s.Status = statusUndone;
  else if (ended)
    s.Status = statusDone;
  else
    s.Status = statusInterrupted;
  return s;
}

// The names in the runs folder that are real folders (not links) named like
// run ids. A missing runs folder has none.
Result<std::vector<std::string>> runNames(const std::string& runs) {
  const char* c = KIRV_TRY(path::CStr(runs, "open"));
  DIR* d = ::opendir(c);
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Error::Path("open", runs, errno));
  }
  std::vector<std::string> names;
  std::optional<Error> err;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) err = Error::Path("readdirent", runs, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (!validID(name)) continue;
    bool dir = false;
    if (ent->d_type != DT_UNKNOWN) {
      dir = ent->d_type == DT_DIR;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        err = Error::Path("lstat", path::Join({runs, name}), errno);
        break;
      }
      dir = S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(name);
  }
  ::closedir(d);
  if (err) return Fail(*err);
  return names;
}

}  // namespace

Result<std::vector<Summary>> List(const env::Env& e) {
  std::vector<std::string> names = KIRV_TRY(runNames(e.RunsDir()));
  std::vector<Summary> out;
  out.reserve(names.size());
  for (const auto& id : names) out.push_back(summarize(e, id));
  std::sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) {
    if (a.Started != b.Started) return a.Started > b.Started;
    return a.ID > b.ID;
  });
  return out;
}

}  // namespace kirv::runlog
