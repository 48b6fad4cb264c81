// Measures the disk-usage walker against du and gdu on a generated tree.
//
// Builds a seeded tree (about a million files in a hundred thousand folders,
// with hard links and symbolic links) in a temporary folder, walks it once
// to warm the caches, then times kirv's Size and Tree, `du -s -B512 -x` and
// `gdu` on it, compares the totals and removes the tree. Tree runs in a
// child process of its own so that its peak memory can be read. Then
// `kirv diff --record` takes a size snapshot of the tree as a home folder,
// against the Tree walk it needs: recording should cost little more than
// that walk, and the snapshot file stays small.
//
//   kirv_walk_bench [--files N] [--folders N] [--seed N] [--keep]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/process.hpp"
#include "tree.hpp"
#include "walk/walk.hpp"

namespace {

namespace fs = std::filesystem;
using benchtree::Build;
using benchtree::Counts;
using benchtree::jobs;
using benchtree::Remove;
using kirv::Context;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- measurements ------------------------------------------------------------

// Peak resident memory of this process so far, in bytes. Linux's VmHWM
// belongs to the program now running; getrusage's maxrss there also keeps
// the peak of the process before exec (and counts KiB, where macOS counts
// bytes).
int64_t PeakRSS() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f != nullptr) {
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
    std::fclose(f);
    if (kib >= 0) return kib * 1024;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  struct utsname u {};
  ::uname(&u);
  return std::strcmp(u.sysname, "Darwin") == 0 ? ru.ru_maxrss : int64_t{ru.ru_maxrss} * 1024;
}

int64_t CountNodes(const kirv::walk::Node& n) {
  int64_t c = 1;
  for (const auto& k : n.Children()) c += CountNodes(k);
  return c;
}

// The child side of the Tree measurement: one line of numbers.
int TreeChild(const std::string& root) {
  int64_t before = PeakRSS();
  auto t0 = Clock::now();
  kirv::walk::TreeResult r = kirv::walk::Tree(Context::Background(), root);
  double secs = Seconds(Clock::now() - t0);
  int64_t after = PeakRSS();
  if (r.Err || r.Tree.Root() == nullptr) {
    fmt::print(stderr, "tree: {}\n", r.Err ? r.Err->Message() : "no root");
    return 1;
  }
  const auto& top = *r.Tree.Root();
  fmt::print("{} {} {} {} {} {}\n", secs, top.Bytes(), top.Files(), CountNodes(top), r.Tree.MemoryBytes(),
             after - before);
  return 0;
}

struct Run {
  bool ok = false;
  double secs = 0;
  int64_t bytes = 0;
  std::string why;
};

Run External(const std::string& program, std::vector<std::string> args, int64_t unit,
             std::optional<std::vector<std::string>> env = std::nullopt) {
  Run out;
  auto path = kirv::proc::LookPath(program);
  if (!path) {
    out.why = "not installed";
    return out;
  }
  kirv::proc::Cmd cmd;
  cmd.Program = *path;
  cmd.Args = std::move(args);
  cmd.Env = std::move(env);
  auto r = kirv::proc::Run(Context::Background(), cmd);
  if (!r) {
    const kirv::proc::Output* o = kirv::proc::OutputOf(r.error());
    out.why = r.error().Message() + (o ? ": " + o->StderrBytes : "");
    return out;
  }
  out.ok = true;
  out.secs = std::chrono::duration<double>(r->Wall).count();
  out.bytes = std::strtoll(r->StdoutBytes.c_str(), nullptr, 10) * unit;
  return out;
}

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--tree-child") return TreeChild(argv[2]);

  int folders = 100'000, files = 1'000'000;
  uint64_t seed = 20240601;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--folders" && i + 1 < argc) {
      folders = std::atoi(argv[++i]);
    } else if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "usage: {} [--files N] [--folders N] [--seed N] [--keep]\n", argv[0]);
      return 2;
    }
  }
  folders = std::max(folders, jobs);
  files = std::max(files, jobs * 100);
  std::error_code ec;
  const std::string self = fs::canonical("/proc/self/exe", ec).string();
  const std::string exe = ec ? fs::absolute(argv[0]).string() : self;

  const char* tmpenv = std::getenv("TMPDIR");
  std::string base = std::string(tmpenv && *tmpenv ? tmpenv : "/tmp") + "/kirv-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  const std::string root = base + "/tree";
  int status = 0;

  fmt::print("building {} files in {} folders under {} (seed {})\n", files, folders, base, seed);
  auto t0 = Clock::now();
  std::optional<Counts> counts = Build(root, folders, files, seed);
  if (!counts) {
    fmt::print(stderr, "building the tree failed: {}\n", std::strerror(errno));
    Remove(root);
    fs::remove_all(base, ec);
    return 1;
  }
  const int64_t entries = counts->folders + counts->files + counts->hardlinks + counts->symlinks;
  fmt::print("built in {:.1f} s: {} folders, {} files, {} hard links, {} symbolic links ({} entries)\n",
             Seconds(Clock::now() - t0), counts->folders, counts->files, counts->hardlinks, counts->symlinks, entries);

  // Warm the caches once, untimed.
  (void)kirv::walk::Size(Context::Background(), root);

  auto s0 = Clock::now();
  kirv::walk::SizeResult size = kirv::walk::Size(Context::Background(), root);
  const double sizeSecs = Seconds(Clock::now() - s0);
  fmt::print("kirv Size:  {:7.3f} s  {} bytes  {} files{}\n", sizeSecs, size.Bytes, size.Files,
             size.Err ? "  error: " + size.Err->Message() : "");

  Run tree;
  std::string treeSummary;
  {
    kirv::proc::Cmd cmd;
    cmd.Program = exe;
    cmd.Args = {"--tree-child", root};
    auto r = kirv::proc::Run(Context::Background(), cmd);
    if (r) {
      double secs = 0;
      long long bytes = 0, tfiles = 0, nodes = 0, arena = 0, peak = 0;
      if (std::sscanf(r->StdoutBytes.c_str(), "%lf %lld %lld %lld %lld %lld", &secs, &bytes, &tfiles, &nodes, &arena,
                      &peak) == 6) {
        tree = {true, secs, bytes, ""};
        fmt::print(
            "kirv Tree:  {:7.3f} s  {} bytes  {} files  {} nodes  {:.1f} MB held ({:.0f} bytes/node)  "
            "peak +{:.1f} MB ({:.0f} bytes/node)\n",
            secs, bytes, tfiles, nodes, arena / 1e6, double(arena) / nodes, peak / 1e6, double(peak) / nodes);
        treeSummary =
            fmt::format("walk-tree bytes/entry={:.0f} peak/entry={:.0f}", double(arena) / nodes, double(peak) / nodes);
      }
    }
    if (!tree.ok) fmt::print("kirv Tree:  failed: {}\n", r ? r->StderrBytes : r.error().Message());
  }
  Run du = External("du", {"-s", "-B512", "-x", root}, 512);
  if (du.ok)
    fmt::print("du -s -B512 -x: {:7.3f} s  {} bytes\n", du.secs, du.bytes);
  else
    fmt::print("du: {}\n", du.why);

  // gdu reads its settings from the home folder; give it an empty one.
  Run gdu;
  for (const char* name : {"gdu-go", "gdu"}) {
    gdu = External(name, {"-n", "-s", "-p", "-x", "--no-prefix", root}, 1,
                   kirv::proc::WithEnv(kirv::proc::ProcessEnv(), "HOME", base));
    if (gdu.ok || gdu.why != "not installed") break;
  }
  if (gdu.ok)
    fmt::print("gdu -n -s -x: {:7.3f} s  {} bytes (its own counting)\n", gdu.secs, gdu.bytes);
  else
    fmt::print("gdu: {}\n", gdu.why);

  const bool equal = du.ok && size.Bytes == du.bytes && tree.ok && tree.bytes == du.bytes;
  if (du.ok && !equal) status = 1;
  fmt::print("walk-size kirv/du={} kirv/gdu={} totals={}\n", du.ok ? Ratio(sizeSecs, du.secs) : "-",
             gdu.ok ? Ratio(sizeSecs, gdu.secs) : "-",
             !du.ok  ? "unchecked"
             : equal ? "equal"
                     : "DIFFERENT");
  if (tree.ok) fmt::print("{} kirv-tree/du={}\n", treeSummary, du.ok ? Ratio(tree.secs, du.secs) : "-");

  // kirv diff --record with the tree as the home folder and the state folder
  // beside it, so the snapshot measures exactly what Tree measured.
  {
    const std::string state = base + "/state";
    kirv::proc::Cmd cmd;
    cmd.Program = KIRV_BINARY;
    cmd.Args = {"diff", "--record"};
    cmd.Env = kirv::proc::WithEnv(kirv::proc::WithEnv(kirv::proc::ProcessEnv(), "HOME", root), "KIRV_HOME", state);
    auto d0 = Clock::now();
    auto r = kirv::proc::Run(Context::Background(), cmd);
    const double recordSecs = Seconds(Clock::now() - d0);
    int64_t fileBytes = -1;
    for (const auto& f : fs::directory_iterator(state + "/trends", ec)) fileBytes = static_cast<int64_t>(f.file_size());
    if (r && tree.ok && fileBytes >= 0) {
      fmt::print("kirv diff --record: {:7.3f} s  snapshot file {} bytes\n", recordSecs, fileBytes);
      fmt::print("diff-record kirv/walk={} file={:.1f}KB\n", Ratio(recordSecs, tree.secs), fileBytes / 1000.0);
    } else {
      fmt::print("kirv diff --record: failed: {}\n", r ? r->StderrBytes : r.error().Message());
      status = 1;
    }
    fs::remove_all(state, ec);
  }

  if (keep) {
    fmt::print("kept {}\n", root);
  } else {
    Remove(root);
    fs::remove_all(base, ec);
  }
  return status;
}
