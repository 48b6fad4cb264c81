// Compares kirv's look-alike photo search with findimagedupes.
//
// A seeded set of 400 photo-like PNG files is made once and kept between
// runs (in $KIRV_BENCH_SIMILAR_DIR, else kirv-bench-similar in the temporary
// folder): 300 originals of 0.3 to 1.2 megapixels (soft shapes of colour
// under fine grain, landscape and portrait) and 100 altered copies of
// distinct originals, 25 each of four kinds:
//   resized       scaled down to 50-80% by averaging;
//   brightened    20-30 levels lighter;
//   cropped       2-4% cut from each side;
//   recompressed  colours quantized as a lossy encoder would and written
//                 at another compression level.
// PNG, because that is what the image tool reads on every system.
//
// On a warm cache each tool runs once untimed and then three times; the best
// wall time counts, with the CPU time (user plus system) of that run. kirv
// runs as `kirv similar --json DIR` with a fresh home and state folder of its
// own, so it plans and moves nothing; findimagedupes as `findimagedupes -R
// -q DIR` (its default threshold). Every altered copy must share a group
// with its original in kirv's result, else the benchmark fails; the pairs
// findimagedupes finds are shown beside. Without findimagedupes on the
// search path only kirv is measured.
//
//   kirv_similar_bench [--kirv PROGRAM] [--before PROGRAM] [--dir DIR] [--runs N]
//
// --before measures another build of kirv (an older one, say) beside it, in
// the same run; the summary line then gives its ratio too.
#include <fcntl.h>
#include <spawn.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "benchkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using benchkit::Rng;
using benchkit::slurp;
using Clock = std::chrono::steady_clock;

constexpr int originals = 300;
constexpr int alteredPerKind = 25;
const char* const kinds[] = {"resized", "brightened", "cropped", "recompressed"};
constexpr int kindCount = 4;

// 8-bit RGB, rows top to bottom.
struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint8_t* at(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * w + x) * 3; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return rgb.data() + (size_t{y} * w + x) * 3; }
};

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Soft shapes of colour over a gradient, worked out on a coarse grid and
// spread bilinearly over the picture, with a grain of a few levels on top.
Picture makeOriginal(Rng& rng) {
  const bool portrait = rng.unit() < 0.3;
  const uint32_t longSide = static_cast<uint32_t>(rng.between(640, 1280));
  Picture p;
  p.w = portrait ? longSide * 3 / 4 : longSide;
  p.h = portrait ? longSide : longSide * 3 / 4;
  constexpr int gw = 48, gh = 48;
  struct Blob {
    double x, y, r, c[3], weight;
  };
  std::vector<Blob> blobs(10 + rng.next() % 7);
  for (Blob& b : blobs) {
    b = {rng.unit(),
         rng.unit(),
         rng.between(0.06, 0.2),
         {rng.between(0, 255), rng.between(0, 255), rng.between(0, 255)},
         rng.between(0.7, 1.0)};
  }
  const double angle = rng.between(0, 6.283), from[3] = {rng.between(0, 255), rng.between(0, 255), rng.between(0, 255)},
               to[3] = {rng.between(0, 255), rng.between(0, 255), rng.between(0, 255)};
  std::vector<double> grid(size_t{gw + 1} * (gh + 1) * 3);
  for (int gy = 0; gy <= gh; ++gy)
    for (int gx = 0; gx <= gw; ++gx) {
      const double u = double(gx) / gw, v = double(gy) / gh;
      const double t = std::clamp(0.5 + (u - 0.5) * std::cos(angle) + (v - 0.5) * std::sin(angle), 0.0, 1.0);
      double c[3];
      for (int k = 0; k < 3; ++k) c[k] = from[k] + (to[k] - from[k]) * t;
      for (const Blob& b : blobs) {
        const double d2 = (u - b.x) * (u - b.x) + (v - b.y) * (v - b.y);
        const double a = b.weight * std::exp(-d2 / (2 * b.r * b.r));
        for (int k = 0; k < 3; ++k) c[k] = c[k] * (1 - a) + b.c[k] * a;
      }
      for (int k = 0; k < 3; ++k) grid[(size_t(gy) * (gw + 1) + size_t(gx)) * 3 + size_t(k)] = c[k];
    }
  p.rgb.resize(size_t{p.w} * p.h * 3);
  for (uint32_t y = 0; y < p.h; ++y) {
    const double fy = double(y) * gh / p.h;
    const int y0 = static_cast<int>(fy);
    const double ty = fy - y0;
    for (uint32_t x = 0; x < p.w; ++x) {
      const double fx = double(x) * gw / p.w;
      const int x0 = static_cast<int>(fx);
      const double tx = fx - x0;
      const uint64_t grain = rng.next();
      for (int k = 0; k < 3; ++k) {
        auto g = [&](int gx, int gy) { return grid[(size_t(gy) * (gw + 1) + gx) * 3 + k]; };
        const double c = (g(x0, y0) * (1 - tx) + g(x0 + 1, y0) * tx) * (1 - ty) +
                         (g(x0, y0 + 1) * (1 - tx) + g(x0 + 1, y0 + 1) * tx) * ty;
        p.at(x, y)[k] = clamp8(c + static_cast<double>((grain >> (k * 8)) % 9) - 4);
      }
    }
  }
  return p;
}

// Averages the source pixels that fall into each pixel of the smaller
// picture.
Picture resized(const Picture& src, double scale) {
  Picture p;
  p.w = std::max<uint32_t>(1, static_cast<uint32_t>(src.w * scale));
  p.h = std::max<uint32_t>(1, static_cast<uint32_t>(src.h * scale));
  std::vector<uint64_t> sum(size_t{p.w} * p.h * 3), count(size_t{p.w} * p.h);
  for (uint32_t y = 0; y < src.h; ++y) {
    const size_t oy = uint64_t{y} * p.h / src.h;
    for (uint32_t x = 0; x < src.w; ++x) {
      const size_t o = oy * p.w + uint64_t{x} * p.w / src.w;
      for (int k = 0; k < 3; ++k) sum[o * 3 + k] += src.at(x, y)[k];
      ++count[o];
    }
  }
  p.rgb.resize(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) p.rgb[i] = static_cast<uint8_t>(sum[i] / std::max<uint64_t>(1, count[i / 3]));
  return p;
}

Picture brightened(Picture p, int levels) {
  for (uint8_t& v : p.rgb) v = clamp8(v + levels);
  return p;
}

Picture cropped(const Picture& src, double left, double top, double right, double bottom) {
  const auto x0 = static_cast<uint32_t>(src.w * left), y0 = static_cast<uint32_t>(src.h * top);
  const auto x1 = src.w - static_cast<uint32_t>(src.w * right), y1 = src.h - static_cast<uint32_t>(src.h * bottom);
  Picture p;
  p.w = x1 - x0;
  p.h = y1 - y0;
  p.rgb.reserve(size_t{p.w} * p.h * 3);
  for (uint32_t y = y0; y < y1; ++y) p.rgb.insert(p.rgb.end(), src.at(x0, y), src.at(x1, y));
  return p;
}

// What a lossy encoder leaves: every colour on a coarser step, off by a
// level here and there.
Picture quantized(Picture p, Rng& rng) {
  for (uint8_t& v : p.rgb) v = clamp8(std::round(v / 6.0) * 6 + static_cast<double>(rng.next() % 3) - 1);
  return p;
}

void writePNG(const std::string& path, const Picture& p, int compression) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_ihdr ihdr{};
  ihdr.width = p.w;
  ihdr.height = p.h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, compression);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), p.rgb.data(), p.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  void* buf = rc == 0 ? spng_get_png_buffer(ctx.get(), &len, &rc) : nullptr;
  if (!buf) throw std::runtime_error(fmt::format("encode {}: {}", path, spng_strerror(rc)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(len));
  std::free(buf);
  if (!out) throw std::runtime_error("write " + path);
}

// An original and its altered copy, as paths.
using Pair = std::pair<std::string, std::string>;

std::string photoPath(const std::string& dir, int n) { return fmt::format("{}/d{}/IMG_{:04}.png", dir, n % 8, n); }

// The altered copies of originals 0, 3, 6, ... : distinct originals, the
// kinds taken in turn.
std::vector<Pair> pairsOf(const std::string& dir) {
  std::vector<Pair> pairs;
  for (int i = 0; i < alteredPerKind * kindCount; ++i)
    pairs.emplace_back(photoPath(dir, i * 3),
                       fmt::format("{}/d{}/IMG_{:04}-{}.png", dir, (i * 3 + 5) % 8, i * 3, kinds[i % kindCount]));
  return pairs;
}

// Photo n and, for every third of the first originals, its altered copy;
// each from a seed of its own, so that the set is the same whatever the
// order they are made in.
void makePhoto(const std::string& dir, const std::vector<Pair>& pairs, int n) {
  Rng rng(1000 + static_cast<uint64_t>(n));
  const Picture p = makeOriginal(rng);
  writePNG(photoPath(dir, n), p, 6);
  const size_t i = static_cast<size_t>(n / 3);
  if (n % 3 != 0 || i >= pairs.size()) return;
  const std::string& copy = pairs[i].second;
  auto side = [&] { return rng.between(0.02, 0.04); };
  switch (i % kindCount) {
    case 0: writePNG(copy, resized(p, rng.between(0.5, 0.8)), 6); break;
    case 1: writePNG(copy, brightened(p, static_cast<int>(rng.between(20, 30))), 6); break;
    case 2: {
      const double l = side(), t = side(), r = side(), b = side();
      writePNG(copy, cropped(p, l, t, r, b), 6);
      break;
    }
    default: writePNG(copy, quantized(p, rng), 9); break;
  }
}

void makeCorpus(const std::string& dir) {
  const std::vector<Pair> pairs = pairsOf(dir);
  for (int d = 0; d < 8; ++d) fs::create_directories(fmt::format("{}/d{}", dir, d));
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  std::exception_ptr failed;
  std::mutex mu;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      for (int n; (n = next++) < originals;) try {
          makePhoto(dir, pairs, n);
        } catch (...) {
          std::lock_guard lock(mu);
          failed = std::current_exception();
        }
    });
  for (std::thread& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Makes the set unless a complete one is there (the stamp beside it names
// its version).
std::string ensure(const std::string& base) {
  const std::string dir = base + "/photos", stamp = base + "/photos.stamp", version = "2";
  std::ifstream in(stamp);
  std::string have;
  if (in && std::getline(in, have) && have == version && fs::is_directory(dir)) return dir;
  fmt::print("making {} photos in {} (kept for later runs)...\n", originals + alteredPerKind * kindCount, dir);
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::remove(stamp);
  makeCorpus(dir);
  std::ofstream(stamp) << version << "\n";
  return dir;
}

// --- running the tools ---------------------------------------------------------

struct Run {
  double wall = 0, cpu = 0;
  std::string out;
};

// Runs argv with the given environment, its output into files.
Run runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& scratch) {
  const std::string outPath = scratch + "/out", errPath = scratch + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  Run r;
  const Clock::time_point t0 = Clock::now();
  pid_t pid;
  const int e = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) throw std::runtime_error(fmt::format("{}: {}", argv[0], std::strerror(e)));
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("{} failed (status {}): {}", argv[0], status, slurp(errPath)));
  r.out = slurp(outPath);
  return r;
}

// The group of each grouped path.
using GroupOf = std::map<std::string, int>;

GroupOf kirvGroups(const std::string& out) {
  GroupOf of;
  const auto doc = nlohmann::json::parse(out);
  int n = 0;
  for (const auto& g : doc.at("data").at("groups")) {
    of[g.at("keep").at("path").get<std::string>()] = n;
    for (const auto& x : g.at("extras")) of[x.at("path").get<std::string>()] = n;
    ++n;
  }
  return of;
}

// One set a line, its paths parted by blanks (none of the set's paths holds
// one).
GroupOf lineGroups(const std::string& out) {
  GroupOf of;
  std::istringstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string p;
    while (words >> p) of[p] = n;
    ++n;
  }
  return of;
}

int groupCount(const GroupOf& of) {
  std::set<int> ids;
  for (const auto& [path, id] : of) ids.insert(id);
  return static_cast<int>(ids.size());
}

int pairsFound(const GroupOf& of, const std::vector<Pair>& pairs, std::vector<Pair>* missing = nullptr) {
  int found = 0;
  for (const Pair& p : pairs) {
    auto a = of.find(p.first), b = of.find(p.second);
    if (a != of.end() && b != of.end() && a->second == b->second)
      ++found;
    else if (missing)
      missing->push_back(p);
  }
  return found;
}

struct Tool {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  GroupOf (*groups)(const std::string&);
};

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kirv, before, base;
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--kirv")
      kirv = argv[++i];
    else if (i + 1 < argc && a == "--before")
      before = argv[++i];
    else if (i + 1 < argc && a == "--dir")
      base = argv[++i];
    else if (i + 1 < argc && a == "--runs")
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      fmt::print(stderr, "usage: kirv_similar_bench [--kirv PROGRAM] [--before PROGRAM] [--dir DIR] [--runs N]\n");
      return 2;
    }
  }
  if (kirv.empty()) kirv = benchkit::kirvBeside(argv[0]);
  if (base.empty()) base = benchkit::dataFolder("KIRV_BENCH_SIMILAR_DIR", "kirv-bench-similar");
  try {
    kirv = fs::absolute(kirv).string();
    fs::create_directories(base);
    base = fs::canonical(base).string();
    const std::string dir = ensure(base), scratch = base + "/scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch + "/home");
    const std::vector<Pair> pairs = pairsOf(dir);

    std::vector<std::string> env;
    for (char** v = environ; *v; ++v) {
      const std::string s = *v;
      if (!s.starts_with("HOME=") && !s.starts_with("KIRV_")) env.push_back(s);
    }
    std::vector<std::string> kirvEnv = env;
    kirvEnv.insert(kirvEnv.end(), {"HOME=" + scratch + "/home", "KIRV_HOME=" + scratch + "/state", "KIRV_NO_TUI=1"});
    std::vector<Tool> tools = {{"kirv", {kirv, "similar", "--json", dir}, kirvEnv, kirvGroups}};
    if (!before.empty())
      tools.push_back({"kirv-before", {fs::absolute(before).string(), "similar", "--json", dir}, kirvEnv, kirvGroups});
    if (onPath("findimagedupes"))
      tools.push_back({"findimagedupes", {"findimagedupes", "-R", "-q", dir}, env, lineGroups});
    else
      fmt::print("findimagedupes is not on the search path: only kirv is measured\n");

    std::map<std::string, Run> best;
    std::map<std::string, GroupOf> groups;
    for (const Tool& t : tools) {
      (void)runTool(t.argv, t.env, scratch);  // warms the cache
      for (int i = 0; i < runs; i++) {
        Run r = runTool(t.argv, t.env, scratch);
        if (!best.contains(t.name) || r.wall < best[t.name].wall) {
          groups[t.name] = t.groups(r.out);
          best[t.name] = std::move(r);
        }
      }
    }

    std::vector<Pair> missing;
    const int kirvPairs = pairsFound(groups["kirv"], pairs, &missing);
    fmt::print("\nlook-alike photos ({} photos, {} altered copies)\n  {:<15} {:>8} {:>8} {:>7} {:>7}\n",
               originals + pairs.size(), pairs.size(), "tool", "wall", "cpu", "pairs", "groups");
    for (const Tool& t : tools)
      fmt::print("  {:<15} {:>7.3f}s {:>7.3f}s {:>3}/{} {:>7}\n", t.name, best[t.name].wall, best[t.name].cpu,
                 pairsFound(groups[t.name], pairs), pairs.size(), groupCount(groups[t.name]));
    for (const Pair& p : missing) fmt::print("  kirv missed {} ~ {}\n", p.first, p.second);

    const Run& k = best["kirv"];
    std::string line = "similar-photos kirv/findimagedupes=";
    if (best.contains("findimagedupes")) {
      const Run& f = best["findimagedupes"];
      line += fmt::format("{:.2f} cpu={:.2f}", k.wall / f.wall, k.cpu / f.cpu);
      if (best.contains("kirv-before")) line += fmt::format(" before={:.2f}", best["kirv-before"].wall / f.wall);
    } else {
      line += "- cpu=-";
    }
    fmt::print("\n{} pairs={}/{} wall={:.2f}s\n", line, kirvPairs, pairs.size(), k.wall);
    return missing.empty() ? 0 : 1;
  } catch (const std::exception& ex) {
    fmt::print(stderr, "kirv_similar_bench: {}\n", ex.what());
    return 1;
  }
}
