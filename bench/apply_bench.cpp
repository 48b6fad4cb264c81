// Measures `kirv apply` and `kirv undo` on plans of many one-file items, and
// the start-up of the bare program.
//
// For each size a temporary home (on the disk of the temporary folder, so
// that every sync waits on the disk) gets that many files in folders of a
// hundred, a plan that moves them all, and fake lsof and ps of an idle
// machine. The built kirv applies the plan and undoes the run; the calls
// that force a file to disk are counted by a preloaded library (Linux), and
// a plain loop of the same renames without any journal is timed beside it.
// The processor time of apply and undo is printed beside their wall time,
// which the disk's syncs can dominate on a busy machine. The peak memory of
// apply at both sizes gives the memory per plan item (its own peak, as the
// preloaded library reads it, where there is one).
// Start-up is the bare program on an empty home against `kirv version`.
// Replacing a plan file is a two-file duplicate search written with --plan
// over a 10 MB plan that Kirv wrote earlier, against the same search
// written to a new file.
//
//   kirv_apply_bench [--sizes N,N...] [--startups N] [--kirv PROGRAM]
//
// --kirv measures another build of the program (an older one, say) instead
// of the one built beside the benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "plan/plan.hpp"
#include "platform/fsops.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int perFolder = 100;

std::string kirvProgram = KIRV_BINARY;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// One finished child: its exit status, wall time, peak memory and output.
struct Ran {
  bool ok = false;
  int code = -1;
  double secs = 0;
  double cpuSecs = 0;  // user and system time together
  long maxrssKB = 0;
  std::string out, err;
};

// Runs argv with env in dir; its output goes to files, so that nothing
// waits on a pipe.
Ran Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
          const std::string& scratch) {
  Ran r;
  const std::string outFile = scratch + "/out", errFile = scratch + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  // posix_spawn has no working folder of its own everywhere: change here.
  std::string back = fs::current_path().string();
  if (::chdir(dir.c_str()) != 0) return r;
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  (void)::chdir(back.c_str());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = std::strerror(rc);
    return r;
  }
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.secs = Seconds(Clock::now() - start);
  auto tv = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpuSecs = tv(ru.ru_utime) + tv(ru.ru_stime);
#ifdef __APPLE__
  r.maxrssKB = ru.ru_maxrss / 1024;  // bytes there
#else
  r.maxrssKB = ru.ru_maxrss;
#endif
  r.ok = WIFEXITED(status);
  r.code = r.ok ? WEXITSTATUS(status) : -1;
  r.out = ReadAll(outFile);
  r.err = ReadAll(errFile);
  return r;
}

// A temporary home with its state folder and fake programs.
struct Home {
  std::string root, home, state, bin, scratch;

  bool Make(const std::string& base) {
    root = base;
    home = root + "/home";
    state = home + "/.kirv";
    bin = root + "/bin";
    scratch = root + "/scratch";
    std::error_code ec;
    fs::create_directories(home, ec);
    fs::create_directories(bin, ec);
    fs::create_directories(scratch, ec);
    if (ec) return false;
    return WriteAll(bin + "/lsof", "#!/bin/sh\nexit 0\n", 0755) &&
           WriteAll(bin + "/ps", "#!/bin/sh\necho '    1 /sbin/launchd'\n", 0755);
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> v = {"HOME=" + home,
                                  "KIRV_HOME=" + state,
                                  "NO_COLOR=1",
                                  "TZ=UTC",
                                  "LANG=C",
                                  "KIRV_NO_TUI=1",
                                  "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin"};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  }

  Ran Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv{kirvProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(extra), home, scratch);
  }
};

// The i-th one-file item below ~/Library/Caches, in folders of a hundred.
kirv::plan::Item BenchItem(const std::string& home, int i) {
  kirv::plan::Item it;
  it.ID = fmt::format("{:06}", i + 1);
  it.Source = "bench.cache";
  it.Path = fmt::format("{}/Library/Caches/dev.kirv.bench/d{:03}/f{:06}.cache", home, i / perFolder, i);
  it.Bytes = 4096;
  it.Risk = kirv::rules::kSafe;
  it.Regenerates = true;
  it.Explain = "a cache the benchmark made";
  it.Action = kirv::rules::kQuarantine;
  it.Selected = true;
  return it;
}

kirv::plan::Plan EmptyPlan(const std::string& home) {
  kirv::plan::Plan p;
  p.Kind = "clean";
  p.CreatedAt = kirv::SystemNow();
  p.Home = home;
  return p;
}

// n one-file items and the plan that moves them all.
std::optional<kirv::plan::Plan> MakeItems(const Home& h, int n) {
  kirv::plan::Plan p = EmptyPlan(h.home);
  for (int i = 0; i < n; i++) {
    kirv::plan::Item it = BenchItem(h.home, i);
    if (i % perFolder == 0) {
      std::error_code ec;
      fs::create_directories(fs::path(it.Path).parent_path(), ec);
      if (ec) return std::nullopt;
    }
    if (!WriteAll(it.Path, std::string(100, 'b'))) return std::nullopt;
    auto id = kirv::plan::IdentityOf(it.Path);
    if (!id) return std::nullopt;
    it.Identity = *id;
    p.Items.push_back(std::move(it));
  }
  return p;
}

// The same renames as the move into quarantine and back, without a journal:
// the seconds each way.
struct Renames {
  double there = 0, back = 0;
};
std::optional<Renames> RenameLoop(const std::vector<std::string>& paths, const std::string& into) {
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::nullopt;
  auto inQuarantine = [&](size_t i) { return fmt::format("{}/{:06}", into, i); };
  Renames r;
  auto start = Clock::now();
  for (size_t i = 0; i < paths.size(); i++)
    if (!kirv::platform::RenameExclAt(AT_FDCWD, paths[i], AT_FDCWD, inQuarantine(i))) return std::nullopt;
  r.there = Seconds(Clock::now() - start);
  start = Clock::now();
  for (size_t i = paths.size(); i-- > 0;)
    if (!kirv::platform::RenameExclAt(AT_FDCWD, inQuarantine(i), AT_FDCWD, paths[i])) return std::nullopt;
  r.back = Seconds(Clock::now() - start);
  return r;
}

// The number a file holds, -1 when it holds none.
long NumberIn(const std::string& file) {
  std::string text = ReadAll(file);
  return text.empty() ? -1 : std::atol(text.c_str());
}

struct SizeResult {
  bool ok = false;
  double applyRate = 0, undoRate = 0, syncsPerItem = -1, ratio = 0, undoRatio = 0;
  long maxrssKB = 0;
};

SizeResult MeasureSize(const std::string& base, int n, const std::string& shim) {
  SizeResult res;
  Home h;
  if (!h.Make(base)) return res;
  auto p = MakeItems(h, n);
  if (!p) {
    fmt::print(stderr, "apply-{}: could not make the items\n", n);
    return res;
  }
  std::vector<std::string> paths;
  for (const auto& it : p->Items) paths.push_back(it.Path);
  auto renames = RenameLoop(paths, h.root + "/renamed");
  if (!renames) {
    fmt::print(stderr, "apply-{}: the rename loop failed: {}\n", n, std::strerror(errno));
    return res;
  }
  const std::string planFile = h.home + "/plan.json";
  if (!WriteAll(planFile, kirv::json::EncodeIndent(kirv::plan::ToJSON(*p)))) return res;
  ::sync();

  const std::string syncFile = h.scratch + "/syncs";
  std::vector<std::string> extra;
  const std::string peakFile = h.scratch + "/peak";
  if (!shim.empty()) extra = {"LD_PRELOAD=" + shim, "KIRV_BENCH_SYNCS=" + syncFile, "KIRV_BENCH_PEAK=" + peakFile};
  Ran apply = h.Run({"apply", planFile, "--yes", "--json"}, extra);
  // The preloaded library knows apply's own peak; the wait's figure also
  // holds this benchmark's memory at the spawn.
  if (long peak = shim.empty() ? -1 : NumberIn(peakFile); peak > 0) apply.maxrssKB = peak;
  auto doc = kirv::json::Parse(apply.out);
  if (!apply.ok || apply.code != 0 || !doc || (*doc)["data"]["result"]["moved"].size() != static_cast<size_t>(n)) {
    fmt::print(stderr, "apply-{}: kirv apply failed (exit {}): {}\n", n, apply.code, apply.err.substr(0, 2000));
    return res;
  }
  const std::string runID = (*doc)["data"]["result"]["run_id"].get<std::string>();
  long applySyncs = shim.empty() ? -1 : NumberIn(syncFile);

  Ran undo = h.Run({"undo", runID, "--json"}, extra);
  if (!undo.ok || undo.code != 0) {
    fmt::print(stderr, "apply-{}: kirv undo failed (exit {}): {}\n", n, undo.code, undo.err.substr(0, 2000));
    return res;
  }
  long undoSyncs = shim.empty() ? -1 : NumberIn(syncFile);
  for (const auto& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) {
      fmt::print(stderr, "apply-{}: {} is not back after undo\n", n, path);
      return res;
    }
  }
  fmt::print(
      "apply-{}: apply {:.2f} s (cpu {:.2f} s), undo {:.2f} s (cpu {:.2f} s), renames alone {:.3f} and {:.3f} s, syncs "
      "{} "
      "and {}, peak memory {} KB\n",
      n, apply.secs, apply.cpuSecs, undo.secs, undo.cpuSecs, renames->there, renames->back, applySyncs, undoSyncs,
      apply.maxrssKB);
  res.ok = true;
  res.applyRate = n / apply.secs;
  res.undoRate = n / undo.secs;
  if (applySyncs >= 0 && undoSyncs >= 0) res.syncsPerItem = static_cast<double>(applySyncs + undoSyncs) / (2.0 * n);
  res.ratio = apply.secs / renames->there;
  res.undoRatio = undo.secs / renames->back;
  res.maxrssKB = apply.maxrssKB;
  return res;
}

std::string SizeName(int n) { return n % 1000 == 0 ? fmt::format("{}k", n / 1000) : std::to_string(n); }

// The median wall time of runs of kirv with args, alternating with others
// so that both see the same machine.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A plan of items that are not there, as Kirv's own writer makes it, at
// least bytes long.
std::string BigPlan(const std::string& home, size_t bytes) {
  kirv::plan::Plan p = EmptyPlan(home);
  kirv::StringWriter w;
  for (int i = 0;; i++) {
    kirv::plan::Item it = BenchItem(home, i);
    it.Identity = {2049, static_cast<uint64_t>(1000000 + i), 0100644, 100, 1700000000123456789};
    p.Items.push_back(std::move(it));
    if (i % 1000 == 999) {
      w.clear();
      if (!kirv::plan::Write(w, p) || w.str().size() >= bytes) return w.str();
    }
  }
}

// The median time of a two-file duplicate search written with --plan over
// a plan of 10 MB, and to a new file, runs of both alternating: their ratio.
std::optional<double> MeasurePlanReplace(const std::string& base, int runs, const std::string& shim) {
  Home h;
  if (!h.Make(base)) return std::nullopt;
  const std::string docs = h.home + "/Documents";
  std::error_code ec;
  fs::create_directories(docs, ec);
  const std::string content(64 * 1024, 'd');
  if (ec || !WriteAll(docs + "/a", content) || !WriteAll(docs + "/b", content)) return std::nullopt;
  const std::string old = BigPlan(h.home, 10'000'000), target = h.home + "/plan.json";
  std::vector<double> fresh, replace;
  long freshKB = 0, replaceKB = 0;
  for (int i = 0; i < runs; i++) {
    for (bool over : {false, true}) {
      ::unlink(target.c_str());
      if (over && !WriteAll(target, old, 0600)) return std::nullopt;
      const std::string peakFile = h.scratch + "/peak";
      std::vector<std::string> extra;
      if (!shim.empty())
        extra = {"LD_PRELOAD=" + shim, "KIRV_BENCH_SYNCS=" + h.scratch + "/syncs", "KIRV_BENCH_PEAK=" + peakFile};
      Ran r = h.Run({"dupes", docs, "--min-size", "1KB", "--plan", target}, extra);
      if (long peak = shim.empty() ? -1 : NumberIn(peakFile); peak > 0) r.maxrssKB = peak;
      auto written = kirv::plan::Read(ReadAll(target));
      if (!r.ok || r.code != 0 || !written || written->Items.size() != 1) {
        fmt::print(stderr, "plan-replace: kirv dupes --plan failed (exit {}): {}\n", r.code, r.err.substr(0, 2000));
        return std::nullopt;
      }
      (over ? replace : fresh).push_back(r.secs);
      (over ? replaceKB : freshKB) = std::max(over ? replaceKB : freshKB, r.maxrssKB);
    }
  }
  fmt::print(
      "plan-replace: fresh {:.1f} ms, over a {:.1f} MB plan {:.1f} ms (medians of {}), peak memory {} and {} KB\n",
      Median(fresh) * 1000, old.size() / 1e6, Median(replace) * 1000, runs, freshKB, replaceKB);
  return Median(replace) / Median(fresh);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1000, 10000};
  int startups = 21;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream s(argv[++i]);
      for (std::string part; std::getline(s, part, ',');) sizes.push_back(std::atoi(part.c_str()));
    } else if (a == "--startups" && i + 1 < argc) {
      startups = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--kirv" && i + 1 < argc) {
      kirvProgram = argv[++i];
    } else {
      fmt::print(stderr, "usage: {} [--sizes N,N...] [--startups N] [--kirv PROGRAM]\n", argv[0]);
      return 2;
    }
  }
  std::string shim;
#ifdef KIRV_SYNC_SHIM
  shim = KIRV_SYNC_SHIM;
#endif
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kirv-apply-bench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  const std::string root = buf.data();
  int failed = 0;

  std::vector<std::string> summary;
  std::vector<std::pair<int, SizeResult>> done;
  for (int n : sizes) {
    SizeResult r = MeasureSize(fmt::format("{}/n{}", root, n), n, shim);
    std::error_code ec;
    fs::remove_all(fmt::format("{}/n{}", root, n), ec);
    if (!r.ok) {
      failed++;
      continue;
    }
    std::string syncs = r.syncsPerItem < 0 ? "-" : fmt::format("{:.3f}", r.syncsPerItem);
    summary.push_back(fmt::format(
        "apply-{} items/s={:.0f} undo items/s={:.0f} syncs/item={} kirv/rename={:.1f} undo kirv/rename={:.1f}",
        SizeName(n), r.applyRate, r.undoRate, syncs, r.ratio, r.undoRatio));
    done.emplace_back(n, r);
  }
  if (done.size() >= 2) {
    const auto& [n0, r0] = done.front();
    const auto& [n1, r1] = done.back();
    if (n1 > n0)
      summary.push_back(fmt::format("plan-memory apply bytes/item={:.0f}",
                                    1024.0 * static_cast<double>(r1.maxrssKB - r0.maxrssKB) / (n1 - n0)));
  }

  if (auto ratio = MeasurePlanReplace(root + "/replace", 9, shim)) {
    summary.push_back(fmt::format("plan-replace kirv/fresh={:.2f}", *ratio));
  } else {
    failed++;
  }

  // Start-up: an empty home, the bare program against kirv version.
  Home h;
  if (h.Make(root + "/startup")) {
    std::vector<double> bare, version;
    for (int i = 0; i < startups; i++) {
      Ran b = h.Run({});
      Ran v = h.Run({"version"});
      if (!b.ok || !v.ok || v.code != 0) {
        fmt::print(stderr, "startup: kirv failed (exit {} and {}): {}{}\n", b.code, v.code, b.err, v.err);
        failed++;
        break;
      }
      bare.push_back(b.secs);
      version.push_back(v.secs);
    }
    if (bare.size() == static_cast<size_t>(startups)) {
      fmt::print("startup: bare {:.1f} ms, version {:.1f} ms (medians of {})\n", Median(bare) * 1000,
                 Median(version) * 1000, startups);
      summary.push_back(fmt::format("startup bare/version={:.2f}", Median(bare) / Median(version)));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const auto& line : summary) fmt::print("{}\n", line);
  return failed == 0 ? 0 : 1;
}
