// kirv similar from the outside: look-alike PNG photos in a temporary home
// (the image tool is the platform's stand-in off macOS), fake lsof and ps.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"
#include "testkit/png.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

// A 300x200 picture under fine noise (which keeps the file above the
// search's minimum size). shape 0 rises from left to right, 1 falls, 2 rises
// in its upper half and falls in its lower one, so photos of different
// shapes never look alike; light brightens it, (w, h) resamples it.
std::string photoPNG(int shape, int light, uint32_t seed, uint32_t w = 300, uint32_t h = 200) {
  // Builds 8-bit RGB samples row by row, three per pixel, and encodes them. The same arguments
  // give the same bytes, so the fixtures are repeatable.
  testkit::PNGPicture s{.width = w, .height = h, .bitDepth = 8, .colorType = 2};
  // The seed changes just the noise, so two photos of one shape differ in their bytes while their
  // gradients still match.
  uint32_t rnd = seed;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Maps each pixel back to the 300x200 grid, so a smaller picture shows the same scene and
      // not a cropped one. At w = 240 the last column, x = 239, reads sx = 239 * 300 / 240 = 298.
      const int sx = static_cast<int>(x * 300 / w), sy = static_cast<int>(y * 200 / h);
      bool rising = shape == 0 || (shape == 2 && sy < 100);
      // The gradient runs from 40 to 40 + 299 * 150 / 300 = 189. That leaves room for noise, light
      // and the channel offset: with light 12 the largest sum is 189 + 15 + 12 + 10 = 226, so the
      // clamp does not flatten these fixtures.
      const int base = 40 + (rising ? sx : 299 - sx) * 150 / 300;
      for (int k = 0; k < 3; ++k) {
        // The unsigned product wraps at 32 bits, which is well defined. The noise comes from the
        // bits above 16, because the low bits of such a generator repeat quickly; % 32 - 16 gives
        // -16 to 15.
        rnd = rnd * 1103515245 + 12345;
        const int noise = static_cast<int>((rnd >> 16) % 32) - 16;
        s.samples.push_back(static_cast<uint8_t>(std::clamp(base + noise + light + k * 5, 0, 255)));
      }
    }
  return testkit::EncodePNG(s);
}

// Sets access and modification time to the same whole second. The assertion ends just this helper,
// so a caller goes on after a failure, with the test marked as failed.
void setMtime(const std::string& p, int64_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

// Three groups of 2, 3 and 2 photos in ~/Pictures; the newest full-size
// photo of each group stays.
struct PhotoHome : Home {
  // The paths the search should keep and those it should offer to move. Both follow creation
  // order, which need not be the order of kirv's numbered list.
  std::vector<std::string> kept, extras;
  std::string pics;
  PhotoHome() {
    FakeIdleMac();
    pics = home() + "/Pictures";
    uint32_t seed = 1;
    // Writes first and sets the time afterwards, since writing would replace the modification
    // time. The seed advances with each photo, so no two share their noise.
    auto photo = [&](const std::string& name, int shape, int light, int64_t mtime, uint32_t w = 300, uint32_t h = 200) {
      std::string p = pics + "/" + name;
      WriteFile(p, photoPNG(shape, light, seed++, w, h));
      setMtime(p, mtime);
      return p;
    };
    // The kept photo is newer than its edit at the same size, 2,000,000 against 1,000,000 seconds,
    // so age decides within this pair.
    kept.push_back(photo("rise.png", 0, 0, 2'000'000));
    extras.push_back(photo("rise-edit.png", 0, 10, 1'000'000));
    kept.push_back(photo("fall.png", 1, 0, 2'000'000));
    extras.push_back(photo("fall-edit.png", 1, 12, 1'000'000));
    // The newest of its group, but at 240 * 160 = 38,400 pixels against 60,000 it must still lose
    // to the full-size photo. Choosing by date alone would keep this one.
    extras.push_back(photo("fall-small.png", 1, 0, 3'000'000, 240, 160));
    kept.push_back(photo("wave.png", 2, 0, 2'000'000));
    extras.push_back(photo("wave-small.png", 2, 0, 3'000'000, 220, 147));
  }
  // True while no photo, kept or extra, has left its place; used to show that a listing moves
  // nothing.
  bool allThere() const {
    for (const auto* list : {&kept, &extras})
      for (const std::string& p : *list)
        if (!fs::exists(p)) return false;
    return true;
  }
};

// The numbered list as the JSON document shows it: number N's path.
std::vector<std::string> numbered(const json::Value& data) {
  // Numbers start at 1 and run on across groups, so number N ends up at index N - 1. With 1, 2 and
  // 1 extras they are 1, then 2 and 3, then 4.
  std::vector<std::string> paths;
  for (const json::Value& g : data["groups"])
    for (const json::Value& x : g["extras"]) {
      EXPECT_EQ(x["number"], static_cast<int>(paths.size()) + 1);
      paths.push_back(x["path"].get<std::string>());
    }
  return paths;
}

TEST(Similar, ListsThreeGroupsNumberedAcross) {
  PhotoHome h;
  Result r = h.Run({"similar", "--json", h.pics});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  json::Value data = Parse(r)["data"];
  ASSERT_EQ(data["groups"].size(), 3u) << r.out;
  // Three kept photos and four extras make seven images.
  EXPECT_EQ(data["images"], 7);
  EXPECT_EQ(data["unreadable"], 0);
  std::vector<std::string> paths = numbered(data);
  ASSERT_EQ(paths.size(), 4u);
  // Both lists are sorted before comparing, so the test checks which photos are offered without
  // fixing the order of the groups.
  std::vector<std::string> sorted = paths, want = h.extras;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  for (const json::Value& g : data["groups"]) EXPECT_GT(g["keep"]["pixels"], 0);
  EXPECT_TRUE(h.allThere());

  Result text = h.Run({"similar", h.pics});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Looks alike \u00b7 3 photos"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  1  move  ~/Pictures/"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Total \u00b7 4 extra photos in 3 groups"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Nothing was changed. Pick with --pick 1,3 or --pick-all.\n"), std::string::npos) << text.out;
}

// Takes number 3 from a JSON listing and picks it in a second run, so the numbering must be the
// same in both runs.
TEST(Similar, PickThreeMovesThatPhotoOnly) {
  PhotoHome h;
  std::vector<std::string> paths = numbered(Parse(h.Run({"similar", "--json", h.pics}))["data"]);
  ASSERT_EQ(paths.size(), 4u);
  // Read before the move, to prove that undo brings back the same bytes and not just a file of
  // that name.
  std::string content = ReadFile(paths[2]);
  Result r = h.Run({"similar", "--pick", "3", "--yes", h.pics});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Index 2 holds number 3: that path must be gone and the other three extras still there.
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(fs::exists(paths[i]), i != 2) << paths[i];
  for (const std::string& k : h.kept) EXPECT_TRUE(fs::exists(k)) << k;
  Result u = h.Run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_EQ(ReadFile(paths[2]), content);
}

// Checks both sides of --pick-all, extras gone and kept photos in place, then compares each
// extra's bytes after one undo of the whole run.
TEST(Similar, PickAllMovesEveryExtraAndNoKeptPhoto) {
  PhotoHome h;
  std::vector<std::string> contents;
  for (const std::string& p : h.extras) contents.push_back(ReadFile(p));
  Result r = h.Run({"similar", "--pick-all", "--yes", h.pics});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string& p : h.extras) EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& k : h.kept) EXPECT_TRUE(fs::exists(k)) << k;
  Result u = h.Run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  for (size_t i = 0; i < h.extras.size(); ++i) EXPECT_EQ(ReadFile(h.extras[i]), contents[i]);
}

TEST(Similar, PlanToStdoutIsAPlanApplyAccepts) {
  PhotoHome h;
  Result r = h.Run({"similar", "--plan", "-", "--pick", "1", h.pics});
  ASSERT_EQ(r.code, 0) << r.err;
  auto p = json::Parse(r.out);
  ASSERT_TRUE(p) << r.out;
  EXPECT_EQ((*p)["kind"], "similar");
  // The plan lists all four extras although one was picked. The choice has to be carried inside
  // it, as apply below moves a single photo.
  EXPECT_EQ((*p)["items"].size(), 4u);
  WriteFile(h.home() + "/p.json", r.out);
  Result a = h.Run({"apply", "--yes", h.home() + "/p.json"});
  EXPECT_EQ(a.code, 0) << a.out << a.err;
  // Counts the missing extras instead of naming one, because this test never looks up which path
  // number 1 stands for.
  int gone = 0;
  for (const std::string& e : h.extras) gone += fs::exists(e) ? 0 : 1;
  EXPECT_EQ(gone, 1);
  for (const std::string& k : h.kept) EXPECT_TRUE(fs::exists(k)) << k;
}

TEST(Similar, ThresholdOutOfRange) {
  PhotoHome h;
  // The nearest values outside the range on either side. Both are usage errors, exit 2, and the
  // message repeats the value given.
  for (std::string t : {"65", "-1"}) {
    Result r = h.Run({"similar", "--threshold", t, h.pics});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--threshold must be between 0 and 64, not " + t), std::string::npos) << r.err;
  }
  // Both ends of the range are accepted.
  for (std::string t : {"0", "64"}) {
    Result r = h.Run({"similar", "--threshold", t, "--json", h.pics});
    EXPECT_EQ(r.code, 0) << t << r.err;
  }
}

// A single photo has nothing to be compared with. That is a success with a plain message, in the
// singular "1 image", and not an error.
TEST(Similar, OnePhotoNothingToPick) {
  Home h;
  h.FakeIdleMac();
  WriteFile(h.home() + "/Pictures/one.png", photoPNG(0, 0, 1));
  Result r = h.Run({"similar", h.home() + "/Pictures"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No similar photos found among 1 image.\n");
}

}  // namespace
}  // namespace kirv::e2e
