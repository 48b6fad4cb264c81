// The whole search with a fake image tool: which files it looks at, which
// roots it refuses, and what it leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/process.hpp"
#include "base/seam.hpp"
#include "finders/finders.hpp"
#include "similar/detail.hpp"
#include "testkit/png.hpp"
#include "testkit/testkit.hpp"

namespace kirv::similar {
namespace {

using Args = std::vector<std::string>;

// A photo file for the fake tool: its first line names the hash its
// thumbnail gets and its pixel count, the rest fills it to size bytes.
std::string photo(uint64_t hash, int64_t pixels = 1000, size_t size = MinBytes) {
  std::string head = fmt::format("{:016x} {}\n", hash, pixels);
  return head + std::string(size > head.size() ? size - head.size() : 0, '.');
}

// A 9x8 grey thumbnail whose difference hash is exactly hash: each row
// climbs or falls by 10 from 128 as its bits say.
std::string thumbnailFor(uint64_t hash) {
  testkit::PNGPicture s{.width = 9, .height = 8, .bitDepth = 8, .colorType = 0};
  for (int y = 0; y < 8; ++y) {
    int v = 128;
    s.samples.push_back(static_cast<uint8_t>(v));
    for (int x = 0; x < 8; ++x) {
      v += (hash >> (63 - (y * 8 + x)) & 1) ? 10 : -10;
      s.samples.push_back(static_cast<uint8_t>(v));
    }
  }
  return testkit::EncodePNG(s);
}

// The image tool as the photo files above describe it, counting its runs.
// The search calls it from several threads at once.
struct FakeTool {
  std::mutex mu;
  Args thumbnails;  // the photos it was asked to shrink, in the order the calls came
  Args measured;    // the photos it was asked to measure
  std::function<Result<std::string>(const Context&, const Args&)> Fn() {
    return [this](const Context&, const Args& a) -> Result<std::string> {
      const std::string& p = a.size() == 8 ? a[5] : a.at(4);
      std::string head = testkit::ReadFile(p).substr(0, 40);
      uint64_t hash = 0;
      int64_t pixels = 0;
      std::from_chars(head.data(), head.data() + 16, hash, 16);
      std::from_chars(head.data() + 17, head.data() + head.size(), pixels);
      if (a.size() == 8) {
        testkit::WriteFile(a[7], thumbnailFor(hash));
        std::lock_guard lock(mu);
        thumbnails.push_back(p);
        return p + "\n";
      }
      std::lock_guard lock(mu);
      measured.push_back(p);
      return fmt::format("{}\n  pixelWidth: {}\n  pixelHeight: 1\n", p, pixels);
    };
  }
  // The photos shrunk, in byte order.
  Args shrunk() {
    std::lock_guard lock(mu);
    Args a = thumbnails;
    std::ranges::sort(a);
    return a;
  }
};

// Everything a search found, field by field, for comparing two searches.
std::string describe(const Found& f) {
  std::string out = fmt::format("images {} unreadable {}\n", f.Images, f.Unreadable);
  auto photo = [&](std::string_view role, const Photo& p) {
    out += fmt::format("  {} {} bytes {} pixels {} hash {:016x} mtime {} identity {}/{}/{}/{}/{}\n", role, p.Path,
                       p.Bytes, p.Pixels, p.Hash, p.mtime, p.Identity.Dev, p.Identity.Ino, p.Identity.Mode,
                       p.Identity.Size, p.Identity.MtimeNs);
  };
  for (const Group& g : f.Groups) {
    out += "group\n";
    photo("keep", g.Keep);
    for (const Photo& x : g.Extras) photo("extra", x);
  }
  return out;
}

// Runs a search with one worker and with MaxWorkers: both must succeed and
// agree on everything found. Gives the first result.
std::optional<Found> oneAndEight(const std::function<Result<Found>(int workers)>& search) {
  auto one = search(1);
  auto eight = search(MaxWorkers);
  EXPECT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(eight) << eight.error().Message();
  if (!one || !eight) return std::nullopt;
  EXPECT_EQ(describe(*eight), describe(*one));
  return *one;
}

class Find : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp / "tmp"};
  env::Env e = env::New(tmp / "home");
  FakeTool tool;
  // The image tool of every search below.
  ImageTool sips = tool.Fn();

  void SetUp() override {
    testkit::MakeDirs(tmp / "tmp");
    testkit::MakeDirs(e.Home);
  }
  std::string home(std::string_view rel) const { return e.Home + "/" + std::string(rel); }
  // Whatever the search left in the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& d : std::filesystem::directory_iterator(tmp / "tmp")) out.push_back(d.path().string());
    return out;
  }
  Result<Found> find(const Args& roots, int threshold = DefaultThreshold) {
    return similar::Find(Context::Background(), e, roots, Options{threshold, {}, sips});
  }
};

TEST_F(Find, GroupsKeepsAndOrders) {
  // Two sets: a burst of three (a chain: b is 4 bits from a and c, a and c
  // 8 apart) and a pair; one loner.
  testkit::WriteFile(home("Pictures/burst/1.jpg"), photo(0x00, 8'000'000));
  testkit::WriteFile(home("Pictures/burst/2.jpg"), photo(0x0F, 12'000'000, 200'000));
  testkit::WriteFile(home("Pictures/burst/3.jpg"), photo(0xFF, 12'000'000, 300'000));
  testkit::WriteFile(home("Pictures/pair/a.png"), photo(0xF0F0F0F0F0F0F0F0, 500, 60'000));
  testkit::WriteFile(home("Pictures/pair/b.png"), photo(0xF0F0F0F0F0F0F0F1, 400, 70'000));
  testkit::WriteFile(home("Pictures/alone.heic"), photo(0x123456789ABCDEF0));
  // Equal pixels: the later one stays.
  struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home("Pictures/burst/3.jpg").c_str(), old, 0), 0);

  std::vector<std::string> said;
  auto f = similar::Find(Context::Background(), e, {home("Pictures")},
                         Options{6, [&](const std::string& s) { said.push_back(s); }, sips});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 6);
  EXPECT_EQ(f->Unreadable, 0);
  ASSERT_EQ(f->Groups.size(), 2u);
  // Larger extras first: the burst's two extras outweigh the pair's one.
  const Group& burst = f->Groups[0];
  EXPECT_EQ(burst.Keep.Path, home("Pictures/burst/2.jpg"));
  EXPECT_EQ(burst.Keep.Pixels, 12'000'000);
  ASSERT_EQ(burst.Extras.size(), 2u);
  EXPECT_EQ(burst.Extras[0].Path, home("Pictures/burst/1.jpg"));
  EXPECT_EQ(burst.Extras[1].Path, home("Pictures/burst/3.jpg"));
  EXPECT_EQ(burst.Distance(burst.Extras[1]), 4);
  const Group& pair = f->Groups[1];
  EXPECT_EQ(pair.Keep.Path, home("Pictures/pair/a.png"));
  ASSERT_EQ(pair.Extras.size(), 1u);
  EXPECT_EQ(pair.Extras[0].Pixels, 400);
  EXPECT_EQ(pair.Extras[0].Bytes, platform::Lstat(home("Pictures/pair/b.png"))->Blocks * 512);
  // Only grouped photos are measured; the loner is not.
  EXPECT_EQ(tool.measured.size(), 5u);
  EXPECT_EQ(std::ranges::count(tool.measured, home("Pictures/alone.heic")), 0);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "Looking for photos… 1 found");
  EXPECT_TRUE(leftovers().empty());

  // Stricter: the chain breaks at 3 bits; at 0 nothing groups.
  f = find({home("Pictures")}, 3);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Groups.size(), 1u);
  EXPECT_EQ(f->Groups[0].Keep.Path, home("Pictures/pair/a.png"));
  f = find({home("Pictures")}, 0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Groups.empty());
}

TEST_F(Find, LooksAtImageFilesOfAtLeast50000Bytes) {
  const std::string p = home("Pictures");
  testkit::WriteFile(p + "/exact.jpg", photo(1, 1, 50'000));
  testkit::WriteFile(p + "/short.jpg", photo(1, 1, 49'999));
  testkit::WriteFile(p + "/IMG.JPG", photo(1));
  testkit::WriteFile(p + "/x.Tiff", photo(1));
  testkit::WriteFile(p + "/x.bmp", photo(1));
  testkit::WriteFile(p + "/x.mov", photo(1));
  testkit::WriteFile(p + "/jpg", photo(1));
  ASSERT_EQ(::symlink((p + "/exact.jpg").c_str(), (p + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::link((p + "/IMG.JPG").c_str(), (p + "/z-hardlink.jpg").c_str()), 0);
  auto f = find({p});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(tool.shrunk(), (Args{p + "/IMG.JPG", p + "/exact.jpg", p + "/x.Tiff"}));
  EXPECT_EQ(f->Images, 3);
  // The same photo under a second root counts once, at its first path.
  tool.thumbnails.clear();
  f = find({p, p + "/"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Images, 3);
}

TEST_F(Find, OneImageMakesNoThumbnail) {
  auto f = find({home("")});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Images, 0);
  testkit::WriteFile(home("Pictures/only.jpg"), photo(1));
  testkit::WriteFile(home("Pictures/small.jpg"), "tiny");
  f = find({home("Pictures")});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Images, 1);
  EXPECT_TRUE(f->Groups.empty());
  EXPECT_TRUE(tool.thumbnails.empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Find, GivesUpBeyondMaxImagesBeforeAnyThumbnail) {
  Override limit(MaxImages, 3);
  for (int i = 0; i < 3; ++i) testkit::WriteFile(home(fmt::format("Pictures/{}.jpg", i)), photo(0));
  auto f = find({home("Pictures")});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 3);
  EXPECT_EQ(tool.thumbnails.size(), 3u);

  tool.thumbnails.clear();
  testkit::WriteFile(home("Desktop/3.jpg"), photo(0));
  f = find({home("Pictures"), home("Desktop")});
  ASSERT_FALSE(f);
  const TooManyError* t = f.error().As<TooManyError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Count, 4);
  EXPECT_EQ(f.error().Message(),
            "found more than 3 images (4 so far); look at a narrower folder, for example kirv similar ~/Pictures/2024");
  EXPECT_TRUE(tool.thumbnails.empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Find, RootsThatAreNeverSearched) {
  e.StateDir = home(".kirv");
  for (const char* dir :
       {"Desktop", "Library/Caches", ".kirv/quarantine", "Pictures/Photos Library.photoslibrary/originals",
        "Applications/Tool.APP", "code/node_modules/pics", "code/app/.git", "proj/src/img"})
    testkit::MakeDirs(home(dir));
  testkit::MakeDirs(home("proj/.git"));
  testkit::WriteFile(tmp / "elsewhere/repo/.git", "gitdir: x");
  testkit::WriteFile(tmp / "elsewhere/repo/a.jpg", photo(0));
  testkit::WriteFile(tmp / "elsewhere/repo/b.jpg", photo(0));
  testkit::WriteFile(tmp / "a-file.jpg", photo(0));
  ASSERT_EQ(::symlink(home("Pictures").c_str(), home("pics").c_str()), 0);
  ASSERT_EQ(::symlink(home("Library").c_str(), home("lib").c_str()), 0);

  const std::string kept = " is never searched: it is, or is inside, a folder Kirv keeps out of photo searches";
  struct Case {
    std::string root, want;
  };
  const std::vector<Case> cases = {
      {home("Library"), home("Library") + kept},
      {home("Library/Caches"), home("Library/Caches") + kept},
      {home("lib/Caches"), home("lib/Caches") + kept},  // a link on the way leads into Library
      {home(".kirv/quarantine"), home(".kirv/quarantine") + kept},
      {home("Pictures/Photos Library.photoslibrary/originals"),
       home("Pictures/Photos Library.photoslibrary/originals") + kept},
      {home("Applications/Tool.APP"), home("Applications/Tool.APP") + kept},
      {home("code/node_modules/pics"), home("code/node_modules/pics") + kept},
      {home("code/app/.git"), home("code/app/.git") + kept},
      {home("proj"), home("proj") + " is never searched: it is, or is inside, the git repository " + home("proj")},
      {home("proj/src/img/"),
       home("proj/src/img") + " is never searched: it is, or is inside, the git repository " + home("proj")},
      {tmp / "a-file.jpg", tmp / "a-file.jpg is not a folder"},
      {home("pics"), home("pics") + " is not a folder"},
  };
  for (const auto& c : cases) {
    auto f = find({home("Desktop"), c.root});
    ASSERT_FALSE(f) << c.root;
    EXPECT_EQ(f.error().Message(), c.want);
  }
  auto f = find({home("missing")});
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExist(f.error())) << f.error().Message();

  // A repository outside the home folder is no error; it is passed over.
  f = find({tmp / "elsewhere/repo"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 0);
}

TEST_F(Find, PlacesBelowARootThatAreNeverSearched) {
  e.StateDir = home(".kirv");
  for (const char* p : {"Library/a.jpg", ".kirv/quarantine/a.jpg", "lib.photoslibrary/a.jpg", "X.app/a.jpg",
                        "web/node_modules/a.jpg", "repo/a.jpg", "ok/a.jpg", "ok/b.jpg"})
    testkit::WriteFile(home(p), photo(0));
  testkit::WriteFile(home("repo/.git"), "gitdir: elsewhere");
  auto f = find({home("")});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(tool.shrunk(), (Args{home("ok/a.jpg"), home("ok/b.jpg")}));
}

TEST_F(Find, PhotosThatCannotBeHashedAreCounted) {
  for (const char* p : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) testkit::WriteFile(home(fmt::format("P/{}", p)), photo(0));
  auto fn = tool.Fn();
  sips = [&](const Context& ctx, const Args& a) -> Result<std::string> {
    if (a.size() == 8 && a[5].ends_with("b.jpg")) return Fail(Error::New("sips: exit status 13"));
    if (a.size() == 8 && a[5].ends_with("c.jpg")) return std::string();  // wrote nothing
    if (a.size() == 5 && a[4].ends_with("d.jpg")) return std::string("pixelWidth: 0\n");
    return fn(ctx, a);
  };
  auto f = find({home("P")});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 2);
  EXPECT_EQ(f->Unreadable, 2);
  ASSERT_EQ(f->Groups.size(), 1u);
  // d.jpg could not be measured, so it does not stay.
  EXPECT_EQ(f->Groups[0].Keep.Path, home("P/a.jpg"));
  EXPECT_EQ(f->Groups[0].Extras[0].Pixels, 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Find, CancelledDuringARun) {
  for (const char* p : {"a.jpg", "b.jpg", "c.jpg"}) testkit::WriteFile(home(fmt::format("P/{}", p)), photo(0));
  Context ctx = Context::Background().WithCancel();
  // Cancelled while the second thumbnail is made, and while a photo is
  // measured.
  for (const auto& at : {Args{"-s", "b.jpg"}, Args{"-g", "a.jpg"}}) {
    auto fn = tool.Fn();
    Context c = Context::Background().WithCancel();
    sips = [&](const Context& runCtx, const Args& a) -> Result<std::string> {
      if (a[0] == at[0] && a[a[0] == "-s" ? 5 : 4].ends_with(at[1])) {
        c.Cancel();
        return Fail(*runCtx.Err());
      }
      return fn(runCtx, a);
    };
    auto f = similar::Find(c, e, {home("P")}, Options{DefaultThreshold, {}, sips});
    ASSERT_FALSE(f) << at[0];
    EXPECT_TRUE(f.error().Is(ErrCanceled)) << f.error().Message();
    EXPECT_TRUE(leftovers().empty()) << at[0];
  }
  ctx.Cancel();
  auto f = similar::Find(ctx, e, {home("P")}, Options{DefaultThreshold, {}, tool.Fn()});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrCanceled));
}

TEST_F(Find, WorkersRunAtOnceEachWithAThumbnailOfItsOwn) {
  // Four sets of three look-alikes and some loners, in folders of their own,
  // and two photos the tool cannot convert.
  for (int i = 0; i < 20; ++i) {
    const uint64_t hash = i < 12
                              ? 0x0F0F0F0F00000000ULL * static_cast<uint64_t>(i / 3 + 1) + static_cast<uint64_t>(i % 3)
                              : 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i);
    testkit::WriteFile(home(fmt::format("Pictures/{:02}/{}.jpg", i % 7, i)),
                       photo(hash, 1000 + i % 4, MinBytes + static_cast<size_t>(i) * 512));
  }
  testkit::WriteFile(home("Pictures/03/bad-1.jpg"), photo(1));
  testkit::WriteFile(home("Pictures/05/bad-2.jpg"), photo(1));
  // Each photo's place in the walk.
  std::map<std::string, size_t> walk;
  for (const auto& d : std::filesystem::recursive_directory_iterator(home("Pictures")))
    if (d.is_regular_file()) walk[d.path().string()] = 0;
  for (size_t i = 0; auto& [p, at] : walk) at = i++;

  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> busy;  // the thumbnails being written now
    std::set<std::string> outs;  // every thumbnail written
    size_t most = 0;             // the most calls at once
    bool shared = false;         // two calls at once wrote one thumbnail
  };
  auto run = [&](int workers, Watch& w) {
    auto fn = tool.Fn();
    ImageTool watched = [&](const Context& ctx, const Args& a) -> Result<std::string> {
      if (a.size() != 8) return fn(ctx, a);
      const std::string& out = a[7];
      {
        std::unique_lock lock(w.mu);
        w.shared = w.shared || !w.busy.insert(out).second;
        w.outs.insert(out);
        w.most = std::max(w.most, w.busy.size());
        w.cv.notify_all();
        // The first call waits (a while at most) for a second one to start.
        if (workers > 1) w.cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.most > 1; });
      }
      // Photos later in the walk take less time, so that the workers
      // finish them out of order.
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (walk.size() - walk.at(a[5]))));
      Result<std::string> r =
          a[5].find("bad-") != std::string::npos ? Fail(Error::New("sips: exit status 13")) : fn(ctx, a);
      std::lock_guard lock(w.mu);
      w.busy.erase(out);
      return r;
    };
    return similar::Find(Context::Background(), e, {home("Pictures")}, Options{DefaultThreshold, {}, watched, workers});
  };
  Watch w1, w8;
  auto one = oneAndEight([&](int workers) { return run(workers, workers == 1 ? w1 : w8); });
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Images, 20);
  EXPECT_EQ(one->Unreadable, 2);
  EXPECT_EQ(one->Groups.size(), 4u);
  EXPECT_EQ(w1.most, 1u);
  EXPECT_EQ(w1.outs.size(), 1u);
  EXPECT_GT(w8.most, 1u);
  EXPECT_FALSE(w8.shared);
  // One thumbnail a worker, all in one private folder, gone afterwards.
  EXPECT_LE(w8.outs.size(), size_t(MaxWorkers));
  EXPECT_GT(w8.outs.size(), 1u);
  for (const std::string& out : w8.outs) EXPECT_EQ(path::Dir(out), path::Dir(*w8.outs.begin())) << out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Find, CancelStopsEveryWorker) {
  for (int i = 0; i < 20; ++i) testkit::WriteFile(home(fmt::format("Pictures/{:02}.jpg", i)), photo(0));
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  int calls = 0, running = 0;
  std::string folder;
  // Every thumbnail waits for the search to end; the eighth worker to start
  // one cancels it.
  ImageTool stuck = [&](const Context& c, const Args& a) -> Result<std::string> {
    {
      std::lock_guard lock(mu);
      ++calls;
      ++running;
      folder = path::Dir(a.at(7));
      if (running == MaxWorkers) ctx.Cancel();
    }
    const bool ended = !c.SleepFor(std::chrono::seconds(30));
    std::lock_guard lock(mu);
    --running;
    if (!ended) return Fail(Error::New("never cancelled"));
    return Fail(*c.Err());
  };
  auto f = similar::Find(ctx, e, {home("Pictures")}, Options{DefaultThreshold, {}, stuck, MaxWorkers});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrCanceled)) << f.error().Message();
  std::lock_guard lock(mu);
  // No worker took another photo after the cancel, and every call had
  // returned before the search did.
  EXPECT_EQ(calls, MaxWorkers);
  EXPECT_EQ(running, 0);
  EXPECT_FALSE(testkit::Exists(folder));
  EXPECT_TRUE(leftovers().empty());
}

// --- with the system's image tool (a stand-in for PNG files off macOS) ------

// A 300x200 photo-like picture: large soft shapes under fine noise, which
// keeps the file above MinBytes. light brightens it; (w, h) resamples it;
// mirror turns it left to right; another scene has other shapes.
std::string photoPNG(int light, uint32_t w = 300, uint32_t h = 200, uint32_t seed = 1, bool mirror = false,
                     uint32_t scene = 0) {
  testkit::PNGPicture s{.width = w, .height = h, .bitDepth = 8, .colorType = 2};
  uint32_t rnd = seed;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = (mirror ? w - 1 - x : x) * 300 / w, sy = y * 200 / h;  // the place in the original
      const uint32_t bx = sx / 25, by = sy / 40;
      const int base =
          static_cast<int>((bx * 37 + by * 61 + scene * (bx * bx * 13 + by * 7 + bx * by * 29)) % 180) + 30;
      for (int k = 0; k < 3; ++k) {
        rnd = rnd * 1103515245 + 12345;
        const int noise = static_cast<int>((rnd >> 16) % 32) - 16;
        s.samples.push_back(static_cast<uint8_t>(std::clamp(base + noise + light + k * 5, 0, 255)));
      }
    }
  return testkit::EncodePNG(s);
}

TEST(FindWithTheImageTool, ACopyBrightenedAndAResizedOneLookAlike) {
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir("TMPDIR", tmp / "tmp");
  testkit::MakeDirs(tmp / "tmp");
  const std::string pics = tmp / "home/Pictures";
  testkit::WriteFile(pics + "/beach.png", photoPNG(0));
  testkit::WriteFile(pics + "/beach-edit.png", photoPNG(12, 300, 200, 2));
  testkit::WriteFile(pics + "/beach-small.png", photoPNG(0, 240, 160, 3));
  testkit::WriteFile(pics + "/other.png", photoPNG(0, 300, 200, 4, true));  // mirrored: looks different
  testkit::WriteFile(pics + "/broken.png", std::string(60000, 'x'));
  for (const char* f : {"beach.png", "beach-edit.png", "beach-small.png", "other.png"})
    ASSERT_GE(testkit::ReadFile(pics + "/" + f).size(), size_t(MinBytes)) << f;
  struct timespec older[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/beach-edit.png").c_str(), older, 0), 0);

  auto f = similar::Find(Context::Background(), env::New(tmp / "home"), {pics}, Options{});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 4);
  EXPECT_EQ(f->Unreadable, 1);
  ASSERT_EQ(f->Groups.size(), 1u);
  const Group& g = f->Groups[0];
  // Equal pixel counts: the newer of the two large ones stays.
  EXPECT_EQ(g.Keep.Path, pics + "/beach.png");
  EXPECT_EQ(g.Keep.Pixels, 60000);
  ASSERT_EQ(g.Extras.size(), 2u);
  EXPECT_EQ(g.Extras[0].Path, pics + "/beach-edit.png");
  EXPECT_EQ(g.Extras[1].Path, pics + "/beach-small.png");
  EXPECT_EQ(g.Extras[1].Pixels, 240 * 160);
  for (const auto& p : g.Extras) EXPECT_LE(g.Distance(p), DefaultThreshold);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "tmp"));

  // The tool's failures name the call.
  auto r = Sips(Context::Background(), {"-g", "pixelWidth", "-g", "pixelHeight", pics + "/broken.png"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("sips -g pixelWidth -g pixelHeight " + pics + "/broken.png: "))
      << r.error().Message();
}

TEST(FindWithTheImageTool, EightWorkersFindWhatOneFinds) {
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir("TMPDIR", tmp / "tmp");
  testkit::MakeDirs(tmp / "tmp");
  const std::string pics = tmp / "home/Pictures";
  // Six scenes, each with some of: the photo, a brighter copy, a smaller
  // copy and one with other grain; and two files that are no pictures.
  for (uint32_t scene = 1; scene <= 6; ++scene) {
    const std::string dir = fmt::format("{}/{}", pics, scene % 4);
    testkit::WriteFile(fmt::format("{}/s{}.png", dir, scene), photoPNG(0, 300, 200, scene, false, scene));
    if (scene % 2 == 0)
      testkit::WriteFile(fmt::format("{}/s{}-light.png", dir, scene), photoPNG(10, 300, 200, scene + 10, false, scene));
    if (scene % 3 != 0)
      testkit::WriteFile(fmt::format("{}/s{}-small.png", dir, scene), photoPNG(0, 240, 160, scene + 20, false, scene));
    if (scene >= 5)
      testkit::WriteFile(fmt::format("{}/s{}-grain.png", dir, scene), photoPNG(0, 300, 200, scene + 30, false, scene));
  }
  testkit::WriteFile(pics + "/1/broken.png", std::string(60000, 'x'));
  testkit::WriteFile(pics + "/3/broken.png", std::string(70000, 'y'));

  const env::Env e = env::New(tmp / "home");
  auto one = oneAndEight([&](int workers) {
    return similar::Find(Context::Background(), e, {pics}, Options{DefaultThreshold, {}, {}, workers});
  });
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Images, 15);
  EXPECT_EQ(one->Unreadable, 2);
  EXPECT_EQ(one->Groups.size(), 5u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "tmp"));
}

// --- refused reads: permissions do not stop the superuser, so run as nobody --

void expectRefusals(const std::string& home) {
  FakeTool tool;
  const Options opts{DefaultThreshold, {}, tool.Fn()};
  env::Env e = env::New(home);
  // A refused sub-folder is left out and counted; the search goes on.
  auto f = similar::Find(Context::Background(), e, {home + "/Pictures"}, opts);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Images, 1);
  EXPECT_EQ(f->Refused.Count, 1);
  EXPECT_EQ(f->Refused.First, "~/Pictures/private");
  // A refused root ends the search with the error naming it: its listing,
  // or its metadata behind a folder that cannot be searched.
  for (const char* root : {"Locked", "Sealed/inner"}) {
    f = similar::Find(Context::Background(), e, {home + "/Pictures", home + "/" + root}, opts);
    ASSERT_FALSE(f) << root;
    const finders::AccessError* a = f.error().As<finders::AccessError>();
    ASSERT_NE(a, nullptr) << f.error().Message();
    EXPECT_EQ(a->Path, std::string("~/") + root);
    EXPECT_EQ(f.error().Message(), fmt::format("macOS did not let Kirv read ~/{}. Your terminal app probably needs "
                                               "Full Disk Access; `kirv doctor` shows how to turn it on",
                                               root));
  }
}

TEST(FindRefused, RootsFailSubFoldersAreCounted) {
  if (const char* home = testkit::ChildHome()) return expectRefusals(home);
  testkit::TempDir tmp;
  const std::string home = tmp / "home";
  testkit::WriteFile(home + "/Pictures/a.jpg", photo(0));
  testkit::WriteFile(home + "/Pictures/private/b.jpg", photo(0));
  testkit::WriteFile(home + "/Locked/c.jpg", photo(0));
  testkit::MakeDirs(home + "/Sealed/inner");
  for (const char* d : {"/Pictures/private", "/Locked", "/Sealed"}) ::chmod((home + d).c_str(), 0);
  testkit::AsUnprivileged(tmp, home, expectRefusals);
}

// --- another file system below a root ----------------------------------------

constexpr const char* kChildRoot = "KIRV_SIMILAR_CHILD_ROOT";

TEST(FindMounts, FilesOnAnotherDeviceBelowARootAreLookedAt) {
  if (const char* root = std::getenv(kChildRoot)) {
    std::fputs("similar-child: started\n", stdout);
    const std::string mnt = std::string(root) + "/card";
    proc::Cmd mount;
    mount.Program = "mount";
    mount.Args = {"-t", "tmpfs", "kirv-test", mnt};
    if (!proc::Run(Context::Background(), mount)) {
      std::fputs("similar-child: no mount\n", stdout);
      return;
    }
    testkit::WriteFile(mnt + "/DCIM/a.jpg", photo(7));
    testkit::WriteFile(mnt + "/DCIM/b.jpg", photo(7));
    ASSERT_NE(platform::Lstat(root)->Dev, platform::Lstat(mnt + "/DCIM/a.jpg")->Dev);
    FakeTool tool;
    auto f = similar::Find(Context::Background(), env::New(root), {root}, Options{DefaultThreshold, {}, tool.Fn()});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(tool.shrunk(), (Args{mnt + "/DCIM/a.jpg", mnt + "/DCIM/b.jpg", std::string(root) + "/z.jpg"}));
    EXPECT_EQ(f->Groups.size(), 1u);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs the superuser";
  if (!proc::LookPath("unshare") || !proc::LookPath("mount")) GTEST_SKIP() << "unshare or mount is missing";
  testkit::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string root = tmp / "home";
  testkit::MakeDirs(root + "/card");
  testkit::WriteFile(root + "/z.jpg", photo(7));
  auto out = testkit::RerunTest(tmp.path(), "unshare", {"--mount", "--propagation", "private"}, {{kChildRoot, root}});
  ASSERT_TRUE(out) << out.error().Message();
  if (out->StdoutBytes.find("similar-child: started") == std::string::npos ||
      out->StdoutBytes.find("similar-child: no mount") != std::string::npos)
    GTEST_SKIP() << "no private mount here: " << out->StderrBytes;
  EXPECT_EQ(out->ExitCode, 0) << out->StdoutBytes << out->StderrBytes;
}

TEST(DefaultRoots, RealFoldersInOrder) {
  testkit::TempDir tmp;
  env::Env e = env::New(tmp.path());
  EXPECT_TRUE(DefaultRoots(e).empty());
  testkit::MakeDirs(tmp / "Desktop");
  testkit::MakeDirs(tmp / "elsewhere");
  testkit::WriteFile(tmp / "Downloads", "a file");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "Pictures").c_str()), 0);
  EXPECT_EQ(DefaultRoots(e), (std::vector<std::string>{tmp / "Desktop"}));
  ::unlink((tmp / "Pictures").c_str());
  ::unlink((tmp / "Downloads").c_str());
  testkit::MakeDirs(tmp / "Pictures");
  testkit::MakeDirs(tmp / "Downloads");
  EXPECT_EQ(DefaultRoots(e), (std::vector<std::string>{tmp / "Pictures", tmp / "Downloads", tmp / "Desktop"}));
}

}  // namespace
}  // namespace kirv::similar
