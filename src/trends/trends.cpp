// Size snapshots: measuring the home folder part by part, the snapshot
// files, and the comparison of two days.
#include "trends/trends.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/within.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "safefile/safefile.hpp"
#include "trends/detail.hpp"

namespace kirv::trends {

const Kind ErrNoSnapshots{"no size snapshots yet"};
const Kind ErrTooRecent{"no snapshot is old enough to compare with"};

Duration PartTimeout = std::chrono::seconds(60);

std::function<walk::TreeResult(const Context&, const std::string&, const walk::Progress&)> walkTree =
    [](const Context& ctx, const std::string& p, const walk::Progress& progress) {
      return walk::Tree(ctx, p, progress);
    };

namespace {

// A change smaller than this, either way, is not reported.
constexpr int64_t minChange = 10'000'000;
// Snapshot files list only folders of 100 MB or more and stay small; a
// larger one is not a snapshot this program wrote.
constexpr size_t maxFileBytes = 16 << 20;
constexpr uint32_t dirMode = 0700;
constexpr uint32_t fileMode = 0600;

// "YYYY-MM-DD" of a day that exists, as Go's time.Parse("2006-01-02") reads it.
std::optional<std::chrono::sys_days> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string filePath(const env::Env& e, std::string_view day) {
  return path::Join({Dir(e), std::string(day) + ".json"});
}

// The state folder relative to the home folder, both made absolute and
// cleaned, so that "/Users/ann//.kirv" or "/Users/ann/.kirv/" still names
// the folder that holds the quarantine. Empty when it lies outside the home
// folder (or is the home folder itself).
std::string stateRel(const env::Env& e) {
  auto home = path::Abs(e.Home);
  auto state = path::Abs(e.StateDir);
  std::string rel;
  if (!home || !state || !path::Rel(*home, *state, &rel)) return "";
  if (rel == "." || rel == ".." || text::HasPrefix(rel, "../")) return "";
  return rel;
}

// Appends node (at rel, depth levels below the home folder) when it is a
// folder of at least MinBytes other than the state folder, and then its
// children down to MaxDepth. Children come largest first, so the first one
// under MinBytes ends the level.
void collect(const walk::Node& n, const std::string& rel, int depth, const std::string& state,
             std::vector<Folder>& out) {
  if (!n.IsDir() || n.Bytes() < MinBytes || rel == state) return;
  out.push_back({rel, n.Bytes(), n.Errors()});
  if (depth >= MaxDepth) return;
  for (const walk::Node& c : n.Children()) {
    if (c.Bytes() < MinBytes) break;
    collect(c, rel + "/" + std::string(c.Name()), depth + 1, state, out);
  }
}

void sortFolders(std::vector<Folder>& fs) {
  std::ranges::stable_sort(fs, [](const Folder& a, const Folder& b) { return a.Bytes > b.Bytes; });
}

using Entry = platform::NamedEntry;

// What measuring one part came to.
struct Part {
  enum What { kMeasured, kGone, kUnmeasured } what = kUnmeasured;
  walk::SizeTree tree;  // kMeasured: the part's tree
};

// The progress of a part's walk, passed on only while the caller still
// waits for it: a walk that outlives its limit must not report into a
// command that has moved on (or ended).
struct ProgressGate {
  std::mutex mu;  // held while an event is passed on, and to close the gate
  bool open = true;
  walk::Progress to;
};

Result<Part> measurePart(const Context& ctx, const std::string& p, const walk::Progress& progress) {
  auto gate = std::make_shared<ProgressGate>();
  gate->to = progress;
  auto got = RunWithin<walk::TreeResult>(ctx, PartTimeout, [gate, p, fn = walkTree](const Context& limit) {
    return fn(limit, p, [gate](const walk::Event& ev) {
      std::lock_guard g(gate->mu);
      if (gate->open && gate->to) gate->to(ev);
    });
  });
  {
    std::lock_guard g(gate->mu);
    gate->open = false;
  }
  if (got.How == Ended::kCancelled) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  if (got.How == Ended::kLimit) return Part{};
  walk::TreeResult& r = *got.Value;
  if (r.Err) {
    if (r.Tree.Root() == nullptr && IsNotExist(*r.Err)) return Part{Part::kGone, {}};
    return Part{};
  }
  if (r.Tree.Root() == nullptr) return Part{};
  return Part{Part::kMeasured, std::move(r.Tree)};
}

json::Value changeJSON(const Change& c) {
  return {{"path", c.Path}, {"before", c.Before}, {"after", c.After}, {"delta", c.Delta}, {"approx", c.Approx}};
}

json::Value strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

Status decodeFolder(const json::Value& v, const std::string& at, Folder* out) {
  if (v.is_null()) return Ok();
  auto r = KIRV_TRY(json::ObjectReader::Open(v, at));
  KIRV_TRY(r.Optional("path", &out->Path));
  KIRV_TRY(r.Optional("bytes", &out->Bytes));
  KIRV_TRY(r.Optional("errors", &out->Errors));
  return Ok();
}

Result<Snapshot> decodeSnapshot(const json::Value& v) {
  Snapshot s;
  auto r = KIRV_TRY(json::ObjectReader::Open(v, ""));
  KIRV_TRY(r.Optional("date", &s.Date));
  std::string taken;
  if (KIRV_TRY(r.Optional("taken", &taken)) == json::Presence::kSet && !timefmt::IsZeroRFC3339(taken))
    s.Taken = KIRV_TRY(timefmt::ParseRFC3339(taken));
  KIRV_TRY(r.Optional("home_bytes", &s.HomeBytes));
  KIRV_TRY(r.Optional("min_bytes", &s.MinBytes));
  if (const json::Value* fs = r.Find("folders"); fs != nullptr && !fs->is_null()) {
    if (!fs->is_array()) return Fail(json::TypeError(*fs, "folders", "array"));
    for (size_t i = 0; i < fs->size(); i++) {
      Folder f;
      KIRV_TRY(decodeFolder((*fs)[i], json::ElementPath("folders", i), &f));
      s.Folders.push_back(std::move(f));
    }
  }
  KIRV_TRY(r.Optional("unmeasured", &s.Unmeasured));
  return s;
}

// path equals u, lies below it, or holds it.
bool touches(const std::string& p, const std::vector<std::string>& unmeasured) {
  for (const std::string& u : unmeasured) {
    if (p == u || text::HasPrefix(p, u + "/") || text::HasPrefix(u, p + "/")) return true;
  }
  return false;
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

json::Value ToJSON(const Snapshot& s) {
  json::Value folders = json::Value::array();
  for (const Folder& f : s.Folders) {
    json::Value o = {{"path", f.Path}, {"bytes", f.Bytes}};
    if (f.Errors != 0) o["errors"] = f.Errors;
    folders.push_back(std::move(o));
  }
  json::Value v = {{"date", s.Date},
                   {"taken", timefmt::RFC3339Nano(s.Taken)},
                   {"home_bytes", s.HomeBytes},
                   {"min_bytes", s.MinBytes},
                   {"folders", std::move(folders)}};
  if (!s.Unmeasured.empty()) v["unmeasured"] = strings(s.Unmeasured);
  return v;
}

json::Value ToJSON(const Diff& d) {
  json::Value v = json::Value::object();
  if (!d.Unmeasured.empty()) v["unmeasured"] = strings(d.Unmeasured);
  if (!d.Unreadable.empty()) v["unreadable"] = strings(d.Unreadable);
  v["older"] = d.Older;
  v["newer"] = d.Newer;
  json::Value growth = json::Value::array(), shrink = json::Value::array();
  for (const Change& c : d.Growth) growth.push_back(changeJSON(c));
  for (const Change& c : d.Shrink) shrink.push_back(changeJSON(c));
  v["growth"] = std::move(growth);
  v["shrink"] = std::move(shrink);
  v["home_before"] = d.HomeBefore;
  v["home_after"] = d.HomeAfter;
  return v;
}

std::string Dir(const env::Env& e) { return path::Join({e.StateDir, "trends"}); }

std::string Date(Time t) { return timefmt::Date(t); }

bool Has(const env::Env& e, Time now) { return platform::Stat(filePath(e, Date(now))).has_value(); }

Snapshot FromTree(const walk::Node& root, const env::Env& e, Time t) {
  Snapshot s;
  s.Date = Date(t);
  s.Taken = t;
  s.HomeBytes = root.Bytes();
  s.MinBytes = MinBytes;
  const std::string state = stateRel(e);
  for (const walk::Node& c : root.Children()) collect(c, std::string(c.Name()), 1, state, s.Folders);
  sortFolders(s.Folders);
  return s;
}

Result<Recorded> Record(const Context& ctx, const env::Env& e, Time now, const walk::Progress& progress) {
  if (ctx.Done()) return Fail(*ctx.Err());
  const std::string state = stateRel(e);
  // A home folder reached through a link is listed where it leads; its
  // parts are still measured by their paths under Home.
  std::string listed = e.Home;
  if (auto li = platform::Lstat(e.Home); li && li->IsSymlink()) listed = KIRV_TRY(platform::RealPath(e.Home));
  std::vector<Entry> entries = KIRV_TRY(platform::ListFolder(listed));
  Snapshot s;
  s.Date = Date(now);
  s.Taken = now;
  s.MinBytes = MinBytes;
  // Only what a snapshot keeps is taken from each part's tree, which then
  // goes: the home folder is never held as one tree.
  auto measureInto = [&](const std::string& p, const std::string& rel, int depth, int64_t& bytes,
                         std::vector<Folder>& folders) -> Status {
    Part got = KIRV_TRY(measurePart(ctx, p, progress));
    if (got.what == Part::kUnmeasured) {
      s.Unmeasured.push_back(rel);
    } else if (got.what == Part::kMeasured) {
      bytes += got.tree.Root()->Bytes();
      collect(*got.tree.Root(), rel, depth, state, folders);
    }
    return Ok();
  };
  for (const Entry& en : entries) {
    const std::string p = path::Join({e.Home, en.name});
    if (en.name != "Library" || !en.dir) {
      KIRV_TRY(measureInto(p, en.name, 1, s.HomeBytes, s.Folders));
      continue;
    }
    std::vector<Entry> inside = KIRV_TRY(platform::ListFolder(p));
    int64_t library = 0;
    std::vector<Folder> below;
    for (const Entry& in : inside)
      KIRV_TRY(measureInto(path::Join({p, in.name}), "Library/" + in.name, 2, library, below));
    s.HomeBytes += library;
    // Library is assembled from its parts: its own blocks and error count
    // are not known, and it is listed like any folder of its size.
    if (library >= MinBytes && state != "Library") {
      s.Folders.push_back({"Library", library, 0});
      s.Folders.insert(s.Folders.end(), below.begin(), below.end());
    }
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  sortFolders(s.Folders);
  Status saved = Save(e, s);
  return Recorded{std::move(s), std::move(saved)};
}

Status Save(const env::Env& e, const Snapshot& s) {
  if (!parseDay(s.Date))
    return Fail(Error::Newf("snapshot date {}: not a day of the form YYYY-MM-DD", text::Quote(s.Date)));
  std::string data = json::EncodeIndent(ToJSON(s));
  KIRV_TRY(platform::MakeDirAll(Dir(e), dirMode));
  return safefile::Write(e.StateDir, filePath(e, s.Date), data, fileMode);
}

Result<Snapshot> Load(const env::Env& e, const std::string& day) {
  const std::string file = filePath(e, day);
  std::string data = KIRV_TRY(platform::ReadFile(file, maxFileBytes));
  auto decoded = [&]() -> Result<Snapshot> {
    json::Value v = KIRV_TRY(json::Parse(data));
    return decodeSnapshot(v);
  }();
  if (!decoded) return Fail(decoded.error().Wrap(file));
  decoded->Date = day;
  return decoded;
}

Result<std::vector<std::string>> Dates(const env::Env& e) {
  auto entries = platform::ListFolder(Dir(e));
  if (!entries) {
    if (IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> days;
  for (const Entry& en : *entries) {
    if (en.dir || !text::HasSuffix(en.name, ".json")) continue;
    std::string day = en.name.substr(0, en.name.size() - 5);
    if (parseDay(day)) days.push_back(std::move(day));
  }
  std::ranges::sort(days, std::greater<>());
  return days;
}

Result<std::optional<Snapshot>> Newest(const env::Env& e) {
  std::vector<std::string> days = KIRV_TRY(Dates(e));
  if (days.empty()) return std::optional<Snapshot>();
  return std::optional<Snapshot>(KIRV_TRY(Load(e, days.front())));
}

std::optional<Pair> Pick(const std::vector<std::string>& newestFirst, int days) {
  if (newestFirst.empty()) return std::nullopt;
  auto newest = parseDay(newestFirst.front());
  if (!newest) return std::nullopt;
  const std::chrono::sys_days cutoff = *newest - std::chrono::days(days);
  for (size_t i = 1; i < newestFirst.size(); i++) {
    auto d = parseDay(newestFirst[i]);
    if (d && *d <= cutoff) return Pair{newestFirst.front(), newestFirst[i]};
  }
  return std::nullopt;
}

Diff Compare(const Snapshot& newer, const Snapshot& older, int limit) {
  Diff d;
  d.Older = older.Date;
  d.Newer = newer.Date;
  d.HomeBefore = older.HomeBytes;
  d.HomeAfter = newer.HomeBytes;

  struct Sides {
    int64_t before = 0, after = 0, errBefore = 0, errAfter = 0;
    bool inBefore = false, inAfter = false;
  };
  std::map<std::string, Sides> byPath;  // byte-wise text order
  for (const Folder& f : older.Folders) {
    Sides& s = byPath[f.Path];
    s.before = f.Bytes;
    s.errBefore = f.Errors;
    s.inBefore = true;
  }
  for (const Folder& f : newer.Folders) {
    Sides& s = byPath[f.Path];
    s.after = f.Bytes;
    s.errAfter = f.Errors;
    s.inAfter = true;
  }

  d.Unmeasured = newer.Unmeasured;
  d.Unmeasured.insert(d.Unmeasured.end(), older.Unmeasured.begin(), older.Unmeasured.end());
  std::ranges::sort(d.Unmeasured);
  d.Unmeasured.erase(std::unique(d.Unmeasured.begin(), d.Unmeasured.end()), d.Unmeasured.end());

  for (const auto& [p, s] : byPath) {
    if (s.errBefore == s.errAfter) continue;
    if (!d.Unreadable.empty() && (p == d.Unreadable.back() || text::HasPrefix(p, d.Unreadable.back() + "/"))) continue;
    d.Unreadable.push_back(p);
  }
  if (d.Unreadable.size() > 10) d.Unreadable.resize(10);

  std::vector<Change> all;
  all.reserve(byPath.size());
  for (const auto& [p, s] : byPath) all.push_back({p, s.before, s.after, s.after - s.before, s.inBefore != s.inAfter});
  // A change is explained below when a folder right inside it moved the
  // same way by at least minChange and three quarters of it.
  std::map<std::string, std::vector<const Change*>> children;
  for (const Change& c : all) children[parentOf(c.Path)].push_back(&c);
  auto explainedBelow = [&](const Change& c) {
    auto it = children.find(c.Path);
    if (it == children.end()) return false;
    const double whole = std::abs(static_cast<double>(c.Delta));
    for (const Change* k : it->second) {
      if ((k->Delta > 0) != (c.Delta > 0)) continue;
      const double part = std::abs(static_cast<double>(k->Delta));
      if (part >= static_cast<double>(minChange) && part >= 0.75 * whole) return true;
    }
    return false;
  };
  for (const Change& c : all) {
    const Sides& s = byPath[c.Path];
    if (std::abs(c.Delta) < minChange || explainedBelow(c) || touches(c.Path, d.Unmeasured) ||
        s.errBefore != s.errAfter)
      continue;
    (c.Delta > 0 ? d.Growth : d.Shrink).push_back(c);
  }
  std::ranges::stable_sort(d.Growth, [](const Change& a, const Change& b) { return a.Delta > b.Delta; });
  std::ranges::stable_sort(d.Shrink, [](const Change& a, const Change& b) { return a.Delta < b.Delta; });
  const size_t cap = static_cast<size_t>(std::max(limit, 0));
  if (d.Growth.size() > cap) d.Growth.resize(cap);
  if (d.Shrink.size() > cap) d.Shrink.resize(cap);
  return d;
}

Result<Diff> Changes(const env::Env& e, int days, int limit) {
  std::vector<std::string> dates = KIRV_TRY(Dates(e));
  if (dates.empty()) return Fail(ErrNoSnapshots);
  auto pair = Pick(dates, days);
  if (!pair) return Fail(ErrTooRecent);
  Snapshot newer = KIRV_TRY(Load(e, pair->Newer));
  Snapshot older = KIRV_TRY(Load(e, pair->Older));
  return Compare(newer, older, limit);
}

}  // namespace kirv::trends
