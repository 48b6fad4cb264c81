// Measures the build-artifact search of `kirv purge` against find and du.
//
// Builds a seeded corpus of about 300 projects in a temporary folder (node,
// cargo, cmake and python projects, a git monorepo of 100 packages, a
// repository that tracks its build folder, a linked worktree, plain source
// trees), searches it once to warm the caches, then times kirv's search
// against `find ROOT -xdev ( -name node_modules -o ... ) -prune -print` plus
// `du -s -B512 -x` of each folder found. It checks that kirv finds exactly
// the generator's list with du's sizes, and counts git runs per repository
// and the folders the age test reads per folder walked.
//
//   kirv_purge_bench [--seed N] [--keep]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/process.hpp"
#include "benchkit.hpp"
#include "env/env.hpp"
#include "purge/detail.hpp"
#include "purge/purge.hpp"

namespace {

namespace fs = std::filesystem;
using kirv::Context;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Write(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("write " + p);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

bool Run(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  kirv::proc::Cmd cmd;
  cmd.Program = program;
  cmd.Args = std::move(args);
  cmd.OutputCap = size_t{64} << 20;
  cmd.Env = kirv::proc::WithEnv(kirv::proc::WithEnv(kirv::proc::ProcessEnv(), "GIT_CONFIG_GLOBAL", "/dev/null"),
                                "GIT_CONFIG_NOSYSTEM", "1");
  auto r = kirv::proc::Run(Context::Background(), cmd);
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", program, r.error().Message());
    return false;
  }
  if (out) *out = r->StdoutBytes;
  return true;
}

void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-C", dir, "-c", "user.name=b", "-c", "user.email=b@example.com"};
  all.insert(all.end(), args.begin(), args.end());
  if (!Run("git", all)) throw std::runtime_error("git");
}

// A folder of generated files: count files in a few sub-folders.
void Fill(benchkit::Rng& rng, const std::string& dir, int count) {
  for (int i = 0; i < count; i++) {
    std::string p = fmt::format("{}/m{}/f{}.js", dir, rng.below(8), i);
    Write(p, std::string(rng.below(3000), 'x'));
  }
}

// The corpus and what kirv must find in it.
std::set<std::string> Build(const std::string& root, uint64_t seed) {
  benchkit::Rng rng(seed);
  std::set<std::string> want;
  auto project = [&](const std::string& dir, const std::string& marker, const std::string& artifact, int files) {
    Write(dir + "/" + marker, "");
    Write(dir + "/src/main.txt", "source");
    Fill(rng, dir + "/" + artifact, files);
    want.insert(dir + "/" + artifact);
  };
  for (int i = 0; i < 60; i++) project(fmt::format("{}/node/app{}", root, i), "package.json", "node_modules", 300);
  for (int i = 0; i < 40; i++) project(fmt::format("{}/rust/crate{}", root, i), "Cargo.toml", "target", 150);
  for (int i = 0; i < 40; i++) project(fmt::format("{}/cpp/lib{}", root, i), "CMakeLists.txt", "build", 80);
  for (int i = 0; i < 40; i++) project(fmt::format("{}/py/tool{}", root, i), "main.py", "__pycache__", 20);
  // Plain source trees: folders to walk, nothing to find.
  for (int i = 0; i < 20; i++) Fill(rng, fmt::format("{}/docs/tree{}", root, i), 100);

  // A monorepo of 100 packages, node_modules ignored.
  std::string mono = root + "/mono";
  Write(mono + "/package.json", "{}");
  Write(mono + "/.gitignore", "node_modules/\n");
  for (int i = 0; i < 100; i++) {
    std::string pkg = fmt::format("{}/packages/p{}", mono, i);
    Write(pkg + "/package.json", "{}");
    Write(pkg + "/lib/index.js", "x");
    Fill(rng, pkg + "/node_modules", 40);
    want.insert(pkg + "/node_modules");
  }
  Fill(rng, mono + "/node_modules", 200);
  want.insert(mono + "/node_modules");
  Git(mono, {"init", "-q"});
  Git(mono, {"add", "."});
  Git(mono, {"commit", "-q", "-m", "x"});

  // A repository that tracks its build folder, with a linked worktree.
  std::string tracked = root + "/tracked";
  Write(tracked + "/CMakeLists.txt", "");
  Fill(rng, tracked + "/build", 20);
  Git(tracked, {"init", "-q"});
  Git(tracked, {"add", "."});
  Git(tracked, {"commit", "-q", "-m", "x"});
  Git(tracked, {"worktree", "add", "-q", root + "/tracked-wt"});
  want.insert(root + "/tracked-wt");
  return want;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 34;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
    if (a == "--keep") keep = true;
  }
  std::string root = benchkit::dataFolder("KIRV_BENCH_PURGE_DIR", fmt::format("kirv-bench-purge-{}", ::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  root = fs::canonical(root).string();
  std::set<std::string> want = Build(root, seed);

  kirv::env::Env e = kirv::env::New(root + "/home-not-searched");
  kirv::purge::Options o;
  o.Now = kirv::Time(std::chrono::duration_cast<kirv::Duration>(std::chrono::system_clock::now().time_since_epoch()));

  auto kirvFind = [&](kirv::purge::detail::FindStats* stats) {
    auto r = kirv::purge::detail::find(Context::Background(), e, {root}, o, stats);
    if (!r) {
      fmt::print(stderr, "find: {}\n", r.error().Message());
      std::exit(1);
    }
    return *r;
  };
  std::vector<std::string> names;
  auto types = kirv::purge::embeddedTypes();
  for (const auto& t : *types)
    for (const auto& a : t.Artifacts) names.push_back(a);
  std::vector<std::string> findArgs = {root, "-xdev", "("};
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) findArgs.push_back("-o");
    findArgs.insert(findArgs.end(), {"-name", names[i]});
  }
  findArgs.insert(findArgs.end(), {")", "-prune", "-print"});
  auto findDu = [&](std::map<std::string, int64_t>* sizes) {
    std::string out;
    if (!Run("find", findArgs, &out)) std::exit(1);
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string p = out.substr(at, nl - at);
      at = nl + 1;
      std::string du;
      if (!Run("du", {"-s", "-B512", "-x", p}, &du)) std::exit(1);
      (*sizes)[p] = std::stoll(du) * 512;
    }
  };

  // Warm the caches, then time each side three times and keep the best.
  std::map<std::string, int64_t> sizes;
  kirvFind(nullptr);
  findDu(&sizes);
  double kirvSecs = 1e9, findSecs = 1e9;
  std::vector<kirv::plan::Item> items;
  kirv::purge::detail::FindStats stats;
  for (int i = 0; i < 3; i++) {
    stats = {};
    auto t0 = Clock::now();
    items = kirvFind(&stats);
    kirvSecs = std::min(kirvSecs, Seconds(Clock::now() - t0));
    sizes.clear();
    t0 = Clock::now();
    findDu(&sizes);
    findSecs = std::min(findSecs, Seconds(Clock::now() - t0));
  }
  // The worktree is no artifact: du measures it on its own.
  std::string du;
  Run("du", {"-s", "-B512", "-x", root + "/tracked-wt"}, &du);
  sizes[root + "/tracked-wt"] = std::stoll(du) * 512;

  bool equal = items.size() == want.size();
  for (const auto& it : items) equal = equal && want.contains(it.Path) && sizes[it.Path] == it.Bytes;

  // The age test: everything is older than the cut-off, so every project
  // folder is tested down to its leaves.
  kirv::purge::detail::FindStats aged;
  o.OlderThan = std::chrono::hours(24);
  o.Now += std::chrono::hours(24 * 365);
  auto t0 = Clock::now();
  auto agedItems = kirvFind(&aged);
  double agedSecs = Seconds(Clock::now() - t0);
  equal = equal && agedItems.size() == items.size();

  fmt::print(
      "purge-find corpus: {} items, {} folders walked; kirv {:.3f} s, with an age limit {:.3f} s; "
      "find+du {:.3f} s; git runs {} for {} repositories; age-test reads {} of {} folders\n",
      items.size(), stats.folders, kirvSecs, agedSecs, findSecs, stats.gitRuns, stats.repos, aged.ageReads,
      aged.folders);
  fmt::print("purge-find kirv/finddu={:.2f} git/repos={:.2f} agereads/folders={:.2f} items={}\n", kirvSecs / findSecs,
             stats.repos ? double(stats.gitRuns) / double(stats.repos) : 0.0,
             aged.folders ? double(aged.ageReads) / double(aged.folders) : 0.0, equal ? "equal" : "DIFFERENT");
  if (!keep) fs::remove_all(root);
  return equal ? 0 : 1;
}
