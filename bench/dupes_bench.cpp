// Compares kirv's duplicate search with jdupes, fdupes and rmlint.
//
// Three seeded corpora are made once and kept between runs (in
// $KIRV_BENCH_DUPES_DIR, else kirv-bench-dupes in the temporary folder):
//   dupes-lengths  100,000 files of distinct lengths in nested folders: only
//                  the walk counts, nothing needs to be read;
//   dupes-middle   1,000 files of 1 MiB whose first and last 64 KiB are the
//                  same and that differ only in a block in the middle; ten
//                  true pairs among them;
//   dupes-sets     300 sets of 2 to 5 true copies of 0.1 to 4 MB in nested
//                  folders;
//   dupes-walk     the walker benchmark's tree at a smaller scale: 50,000
//                  small files (most empty or of one block, so that equal
//                  lengths and contents are common) in 96,000 folders, with
//                  hard links and symbolic links.
// The first three have no links, empty or hidden files, so every tool looks
// for the same thing; on dupes-walk the tools' groups are not compared, as
// they count hard links and empty files differently.
// On a warm cache each tool runs once untimed and then three times; the best
// wall time counts. Bytes read are the kernel's rchar of this process, which
// reaps the tool, and peak memory is the tool's maximum resident set as
// wait4 reports it (what GNU time prints as %M). The groups of every tool
// must be equal as sets of paths, else the benchmark fails.
//
//   kirv_dupes_bench [--kirv PROGRAM] [--dir DIR] [--runs N] [--only NAME]
//
// PROGRAM is the kirv program, by default the one of this build; it runs as
// `kirv dupes --json --plan FILE --min-size 1 DIR`, which plans and moves
// nothing (the plan of the run before is removed first, so that no run
// reads one).
//
// Besides the table of each corpus, summary lines:
//   dupes-walk kirv/walk=  the search's walk of dupes-walk (in this process)
//                          against the disk-usage walker's Size of it;
//   rss/file=              kirv's peak memory on dupes-walk per file there,
//                          and the same above that of a search of an empty
//                          folder;
//   dupes-apply            `kirv dupes --yes` on dupes-sets, which moves
//                          every extra (each checked against its kept copy
//                          byte for byte first), then `kirv undo`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "benchkit.hpp"
#include "dupes/detail.hpp"
#include "env/env.hpp"
#include "tree.hpp"
#include "walk/walk.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using benchkit::Rng;
using benchkit::slurp;
using Clock = std::chrono::steady_clock;
using Groups = std::set<std::set<std::string>>;

// --- corpora -------------------------------------------------------------------

void writeFile(const std::string& p, std::string_view data, int64_t length = -1) {
  fs::create_directories(fs::path(p).parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + p + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write " + p + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // The rest of a longer file is a hole: it reads as zeros and takes no
  // space, which keeps the corpus of many lengths small on disk.
  if (length > static_cast<int64_t>(data.size()) && ::ftruncate(fd, length) != 0)
    throw std::runtime_error("truncate " + p + ": " + std::strerror(errno));
  ::close(fd);
}

void makeLengths(const std::string& dir) {
  Rng rng(19);
  constexpr int fileCount = 100'000;
  std::vector<int64_t> lengths(fileCount);
  std::iota(lengths.begin(), lengths.end(), 1);
  for (size_t i = lengths.size() - 1; i > 0; i--) std::swap(lengths[i], lengths[rng.below(i + 1)]);
  std::string buf(4096, '\0');
  for (int i = 0; i < fileCount; i++) {
    const int64_t len = lengths[static_cast<size_t>(i)];
    const size_t head = static_cast<size_t>(std::min<int64_t>(len, 4096));
    rng.fill(buf, 0, head);
    writeFile(fmt::format("{}/d{}/e{:02}/f{:06}", dir, i % 10, (i / 10) % 20, i), std::string_view(buf.data(), head),
              len);
  }
}

void makeMiddle(const std::string& dir) {
  constexpr size_t fileBytes = 1 << 20, diffBytes = 4096, diffAt = fileBytes / 2 - diffBytes / 2;
  constexpr int fileCount = 1000, pairCount = 10;
  Rng common(20);
  std::string buf(fileBytes, '\0');
  common.fill(buf, 0, fileBytes);
  for (int i = 0; i < fileCount; i++) {
    // The last pairCount files repeat the middle of the first pairCount.
    const int middle = i >= fileCount - pairCount ? i - (fileCount - pairCount) : i;
    Rng rng(1000 + static_cast<uint64_t>(middle));
    rng.fill(buf, diffAt, diffAt + diffBytes);
    writeFile(fmt::format("{}/d{}/m{:04}", dir, i % 10, i), buf);
  }
}

void makeSets(const std::string& dir) {
  Rng plan(21);
  std::string buf;
  for (int s = 0; s < 300; s++) {
    const size_t size = 100'000 + plan.below(3'900'001);
    const int copies = 2 + static_cast<int>(plan.below(4));
    buf.assign(size, '\0');
    Rng content(5000 + static_cast<uint64_t>(s));
    content.fill(buf, 0, size);
    for (int c = 0; c < copies; c++) {
      std::string p = dir;
      const uint64_t depth = 1 + plan.below(3);
      for (uint64_t d = 0; d < depth; d++) p += fmt::format("/n{}", plan.below(8));
      writeFile(fmt::format("{}/s{:03}-{}.bin", p, s, c), buf);
    }
  }
}

void makeWalk(const std::string& dir) {
  if (!benchtree::Build(dir, 96'000, 50'000, 20240601)) throw std::runtime_error("building " + dir + " failed");
}

struct Corpus {
  std::string name;
  std::function<void(const std::string&)> make;
  bool compareGroups = true;
};

// Makes the corpus unless a complete one is there (the stamp beside it,
// outside what the tools search, names its version).
std::string ensure(const std::string& base, const Corpus& c) {
  const std::string dir = base + "/" + c.name;
  const std::string stamp = base + "/" + c.name + ".stamp";
  const std::string version = "1";
  std::ifstream in(stamp);
  std::string have;
  if (in && std::getline(in, have) && have == version && fs::is_directory(dir)) return dir;
  fmt::print("making {} in {} (kept for later runs)...\n", c.name, dir);
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::remove(stamp);
  c.make(dir);
  std::ofstream(stamp) << version << "\n";
  return dir;
}

// --- running the tools ---------------------------------------------------------

// The kernel's count of bytes this process and the children it reaped have
// read; nullopt where there is no /proc.
std::optional<int64_t> rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return std::nullopt;
}

struct Run {
  double wall = 0;
  std::optional<int64_t> read;
  int64_t rssKB = 0;
  std::string out;
};

// Runs argv with standard output into a file (read only after the counters
// are taken, so reading it does not count) and standard error into another.
Run runTool(const std::vector<std::string>& argv, const std::string& scratch) {
  const std::string outPath = scratch + "/out", errPath = scratch + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Run r;
  const auto before = rchar();
  const Clock::time_point t0 = Clock::now();
  pid_t pid;
  if (int e = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ); e != 0)
    throw std::runtime_error(fmt::format("{}: {}", argv[0], std::strerror(e)));
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = rchar();
  posix_spawn_file_actions_destroy(&fa);
  if (before && after) r.read = *after - *before;
#ifdef __APPLE__
  r.rssKB = ru.ru_maxrss / 1024;  // bytes there
#else
  r.rssKB = ru.ru_maxrss;
#endif
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("{} failed (status {}): {}", argv[0], status, slurp(errPath)));
  r.out = slurp(outPath);
  return r;
}

// Paths one per line, groups parted by empty lines (jdupes, fdupes and
// rmlint's fdupes format).
Groups blankLineGroups(const std::string& out) {
  Groups gs;
  std::set<std::string> g;
  std::istringstream in(out);
  std::string line;
  auto close = [&] {
    if (!g.empty()) gs.insert(g);
    g.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty())
      close();
    else
      g.insert(line);
  }
  close();
  return gs;
}

Groups kirvGroups(const std::string& out) {
  Groups gs;
  const auto doc = nlohmann::json::parse(out);
  for (const auto& g : doc.at("data").at("groups")) {
    std::set<std::string> paths{g.at("keep").at("path").get<std::string>()};
    for (const auto& x : g.at("extras")) paths.insert(x.at("path").get<std::string>());
    gs.insert(paths);
  }
  return gs;
}

struct Tool {
  std::string name;
  std::function<std::vector<std::string>(const std::string& dir)> argv;
  std::function<Groups(const std::string&)> groups;
};

struct Best {
  Run run;
  Groups groups;
};

// Moves every extra of dir into a quarantine of its own and puts them back:
// the time of each, and how many moved.
std::string applyLine(const std::string& kirv, const std::string& base, const std::string& dir,
                      const std::string& scratch) {
  const std::string state = base + "/scratch/state";
  fs::remove_all(state);
  // Kirv moves only what lies in the home folder: the corpora's folder is
  // the home of these two runs.
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("KIRV_HOME", state.c_str(), 1);
  const Run moved = runTool({kirv, "dupes", "--json", "--yes", "--min-size", "1", dir}, scratch);
  const auto doc = nlohmann::json::parse(moved.out);
  const size_t n = doc.at("data").at("result").at("moved").size();
  const Run undone = runTool({kirv, "undo", "--last", "--json"}, scratch);
  ::unsetenv("KIRV_HOME");
  if (home)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
  fs::remove_all(state);
  fmt::print("\ndupes-apply: moved {} extras of dupes-sets in {:.3f}s, put back in {:.3f}s\n", n, moved.wall,
             undone.wall);
  return fmt::format("dupes-apply moved={} dupes-yes={:.3f}s undo={:.3f}s", n, moved.wall, undone.wall);
}

std::string gb(std::optional<int64_t> n) {
  if (!n) return "-";
  if (*n >= 1'000'000'000) return fmt::format("{:.1f}GB", static_cast<double>(*n) / 1e9);
  return fmt::format("{:.0f}MB", static_cast<double>(*n) / 1e6);
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

// The best of runs calls of f, in seconds.
double best(int runs, const std::function<void()>& f) {
  double b = 0;
  for (int i = 0; i < runs; i++) {
    const Clock::time_point t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (i == 0 || s < b) b = s;
  }
  return b;
}

// The walk of the duplicate search against the walker's Size, both in this
// process on a warm cache.
std::string walkLine(const std::string& dir, const std::string& base, int runs, int64_t* files) {
  const kirv::env::Env e = kirv::env::New(base + "/home");
  kirv::dupes::Options o;
  o.MinSize = 1;
  size_t kept = 0;
  (void)kirv::walk::Size(kirv::Context::Background(), dir);
  const double size = best(runs, [&] { *files = kirv::walk::Size(kirv::Context::Background(), dir).Files; });
  const double search = best(runs, [&] {
    auto paths = kirv::dupes::detail::walkPaths(kirv::Context::Background(), e, {dir}, o);
    if (!paths) throw std::runtime_error("dupes walk: " + paths.error().Message());
    kept = paths->size();
  });
  fmt::print("\ndupes-walk: walk::Size {:.3f}s ({} files), the search's walk {:.3f}s ({} kept)\n", size, *files, search,
             kept);
  return fmt::format("dupes-walk kirv/walk={} walk={:.3f}s search-walk={:.3f}s", ratio(search, size), size, search);
}

}  // namespace

int main(int argc, char** argv) {
  std::string kirv;
  std::string base;
  std::string only;
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "kirv_dupes_bench: {} needs a value\n", a);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--kirv")
      kirv = value();
    else if (a == "--dir")
      base = value();
    else if (a == "--runs")
      runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--only")
      only = value();
    else {
      fmt::print(stderr, "usage: kirv_dupes_bench [--kirv PROGRAM] [--dir DIR] [--runs N] [--only NAME]\n");
      return 2;
    }
  }
  if (kirv.empty()) kirv = benchkit::kirvBeside(argv[0]);
  if (base.empty()) base = benchkit::dataFolder("KIRV_BENCH_DUPES_DIR", "kirv-bench-dupes");
  kirv = fs::absolute(kirv).string();
  fs::create_directories(base);
  base = fs::canonical(base).string();

  const std::vector<Corpus> corpora = {{"dupes-lengths", makeLengths},
                                       {"dupes-middle", makeMiddle},
                                       {"dupes-sets", makeSets},
                                       {"dupes-walk", makeWalk, false}};
  const std::vector<Tool> tools = {
      {"kirv",
       [&](const std::string& d) {
         // The plan of the run before is a plan file, which --plan replaces.
         return std::vector<std::string>{kirv,         "dupes", "--json", "--plan", base + "/scratch/plan.json",
                                         "--min-size", "1",     d};
       },
       kirvGroups},
      {"rmlint", [](const std::string& d) { return std::vector<std::string>{"rmlint", "-T", "df", "-o", "fdupes", d}; },
       blankLineGroups},
      {"jdupes",
       [](const std::string& d) {
         return std::vector<std::string>{"jdupes", "-r", "-q", d};
       },
       blankLineGroups},
      {"fdupes",
       [](const std::string& d) {
         return std::vector<std::string>{"fdupes", "-r", "-q", "-n", d};
       },
       blankLineGroups},
  };

  std::vector<std::string> summaries;
  bool allEqual = true;
  try {
    const std::string scratch = base + "/scratch";
    fs::create_directories(scratch);
    // The peak memory of a search of nothing, taken first: a tool started
    // later counts the memory this process has by then (Linux counts what
    // the process held before it started the tool).
    fs::create_directories(scratch + "/empty");
    fs::remove(scratch + "/plan.json");
    const Run empty = runTool(tools[0].argv(scratch + "/empty"), scratch);
    for (const Corpus& c : corpora) {
      if (!only.empty() && c.name != only) continue;
      const std::string dir = ensure(base, c);
      std::map<std::string, Best> best;
      for (const Tool& t : tools) {
        const std::string planFile = scratch + "/plan.json";
        if (t.name == "kirv") fs::remove(planFile);
        (void)runTool(t.argv(dir), scratch);  // warms the cache
        for (int i = 0; i < runs; i++) {
          if (t.name == "kirv") fs::remove(planFile);
          Run r = runTool(t.argv(dir), scratch);
          auto it = best.find(t.name);
          if (it == best.end() || r.wall < it->second.run.wall) {
            Groups g = t.groups(r.out);
            r.out.clear();
            best[t.name] = Best{std::move(r), std::move(g)};
          }
        }
      }
      const Best& k = best.at("kirv");
      bool equal = true;
      fmt::print("\n{}\n  {:<8} {:>9} {:>9} {:>9} {:>7}\n", c.name, "tool", "wall", "read", "rss", "groups");
      for (const Tool& t : tools) {
        const Best& b = best.at(t.name);
        const bool same = !c.compareGroups || b.groups == k.groups;
        equal = equal && same;
        fmt::print("  {:<8} {:>8.3f}s {:>9} {:>7}MB {:>7}{}\n", t.name, b.run.wall, gb(b.run.read), b.run.rssKB / 1024,
                   b.groups.size(), same ? "" : "  (groups differ from kirv's)");
      }
      allEqual = allEqual && equal;
      const Best& rm = best.at("rmlint");
      summaries.push_back(fmt::format("{} kirv/rmlint={} kirv/jdupes={} kirv/fdupes={} groups={} read={}/{} rss={}MB",
                                      c.name, ratio(k.run.wall, rm.run.wall),
                                      ratio(k.run.wall, best.at("jdupes").run.wall),
                                      ratio(k.run.wall, best.at("fdupes").run.wall), equal ? "equal" : "DIFFERENT",
                                      gb(k.run.read), gb(rm.run.read), k.run.rssKB / 1024));
      if (c.name == "dupes-walk") {
        int64_t files = 0;
        summaries.push_back(walkLine(dir, base, runs, &files));
        const double total = static_cast<double>(k.run.rssKB) * 1024, floor = static_cast<double>(empty.rssKB) * 1024;
        summaries.push_back(
            fmt::format("dupes-walk rss/file={:.0f} above-empty/file={:.0f} rss={}MB empty={}MB files={}",
                        total / static_cast<double>(files), (total - floor) / static_cast<double>(files),
                        k.run.rssKB / 1024, empty.rssKB / 1024, files));
      }
      if (c.name == "dupes-sets") summaries.push_back(applyLine(kirv, base, dir, scratch));
    }
  } catch (const std::exception& ex) {
    fmt::print(stderr, "kirv_dupes_bench: {}\n", ex.what());
    return 1;
  }
  fmt::print("\n");
  for (const std::string& s : summaries) fmt::print("{}\n", s);
  return allEqual ? 0 : 1;
}
