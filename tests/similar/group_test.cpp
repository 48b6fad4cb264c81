// Grouping by hash distance, the photo that stays, and the plan items.
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "similar/detail.hpp"

namespace kirv::similar {
namespace {

// Fills only the path and the hash; everything else keeps the defaults of Photo, so the grouping
// tests depend on nothing but these two.
Photo photo(std::string path, uint64_t hash) {
  Photo p;
  p.Path = std::move(path);
  p.Hash = hash;
  return p;
}

// Keeps the order of the groups and the order inside each one, so a comparison with the result
// checks order as well as membership.
std::vector<std::vector<std::string>> paths(const std::vector<std::vector<Photo>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& p : g) out.back().push_back(p.Path);
  }
  return out;
}

TEST(Cluster, ThresholdTable) {
  // b is 6 bits from a; c equals a; d is every bit away from a.
  const std::vector<Photo> photos = {photo("/a", 0), photo("/b", 0x3F), photo("/c", 0), photo("/d", ~uint64_t{0})};
  struct Case {
    int threshold;
    std::vector<std::vector<std::string>> want;
  };
  // The interesting rows sit on either side of a distance. 0x3F has six bits set, so /b is out at
  // 5 and in at 6. Against all ones it differs in 64 - 6 = 58 bits, so at 58 /d joins through /b
  // alone, being 64 bits from /a and /c. A photo with no match appears in no group.
  for (const auto& c : std::vector<Case>{
           {0, {{"/a", "/c"}}},
           {5, {{"/a", "/c"}}},
           {6, {{"/a", "/b", "/c"}}},
           {57, {{"/a", "/b", "/c"}}},
           {58, {{"/a", "/b", "/c", "/d"}}},  // d is 58 bits from b
           {64, {{"/a", "/b", "/c", "/d"}}},
       })
    EXPECT_EQ(paths(cluster(photos, c.threshold)), c.want) << "threshold " << c.threshold;
}

TEST(Cluster, ChainsJoinAndLonersStayOut) {
  // A-B and B-C are 4 bits apart, A-C 8: one group through B at 6. E is
  // alone. The chain's members keep the list's order.
  const uint64_t a = 0, b = 0xF, c = 0xFF;
  // Both ends of the chain come before its middle: /a is 8 bits from /c and cannot join it
  // directly, so /b has to tie the two together when it is reached last. /e is at least 32 bits
  // from each of the others.
  const std::vector<Photo> photos = {photo("/c", c), photo("/e", 0xFFFF0000FFFF0000), photo("/a", a), photo("/b", b)};
  auto groups = cluster(photos, 6);
  ASSERT_EQ(paths(groups), (std::vector<std::vector<std::string>>{{"/c", "/a", "/b"}}));
  Group g{photo("/a", a), {photo("/b", b), photo("/c", c)}};
  EXPECT_EQ(g.Distance(g.Extras[1]), 8);  // shown against the kept photo, above the threshold
  // Even the largest threshold makes no group of a single photo.
  EXPECT_TRUE(cluster({photo("/x", 1)}, 64).empty());
  EXPECT_TRUE(cluster({}, 6).empty());
}

TEST(KeepOrder, Table) {
  auto p = [](int64_t pixels, int64_t mtime, std::string path) {
    Photo x;
    x.Pixels = pixels;
    x.mtime = mtime;
    x.Path = std::move(path);
    return x;
  };
  struct Case {
    const char* name;
    Photo first, second;  // first stays
  };
  // In the rows decided by pixels or by time, the later criteria favour the loser, so a wrong
  // order of comparison shows. In the first, 12 million pixels win although the other photo is
  // newer and has the lower path of equal length. In the third, /z.jpg wins by length although it
  // sorts after /aa.jpg.
  const std::vector<Case> cases = {
      {"more pixels win over a later date", p(12'000'000, 1, "/b/old.jpg"), p(8'000'000, 9, "/a/new.jpg")},
      {"equal pixels: the later one", p(100, 9, "/long/path/x.jpg"), p(100, 1, "/x.jpg")},
      {"equal times: the shorter path", p(100, 5, "/z.jpg"), p(100, 5, "/aa.jpg")},
      {"equal lengths: the lower path", p(100, 5, "/a.jpg"), p(100, 5, "/b.jpg")},
      {"unmeasured never stays", p(1, 0, "/zzzzzzzz.jpg"), p(0, 9, "/a.jpg")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(keepsBefore(c.first, c.second)) << c.name;
    EXPECT_FALSE(keepsBefore(c.second, c.first)) << c.name;
  }
  // Equal photos must compare false in both directions, since standard sorting needs a strict
  // ordering.
  EXPECT_FALSE(keepsBefore(p(1, 1, "/a"), p(1, 1, "/a")));
}

TEST(Items, OnePerExtraNamingTheKeptPhoto) {
  // 0x7 and 0 differ in three bits, which gives the 3/64 in the expected explanation.
  Group g{photo("/p/keep.jpg", 0), {photo("/p/a.jpg", 0x7), photo("/p/b.jpg", 0)}};
  g.Keep.Identity = plan::Identity{1, 2, 0100644, 3, 4};
  g.Extras[0].Bytes = 4096;
  g.Extras[0].Identity = plan::Identity{1, 5, 0100644, 6, 7};
  // A second group shows that the items of all groups end up in one list, in order: two extras and
  // then one make three.
  Group h{photo("/q/keep.png", 0), {photo("/q/x.png", 0)}};
  auto items = Items({g, h});
  ASSERT_EQ(items.size(), 3u);
  const auto& it = items[0];
  EXPECT_EQ(it.Source, "similar");
  EXPECT_EQ(it.Path, "/p/a.jpg");
  EXPECT_EQ(it.Bytes, 4096);
  EXPECT_EQ(it.Risk.Text(), "risky");
  EXPECT_FALSE(it.Regenerates);
  EXPECT_EQ(it.Action.Text(), "quarantine");
  EXPECT_EQ(it.Explain, "Looks like /p/keep.jpg (difference 3/64). Check before moving: similar is not identical.");
  ASSERT_TRUE(it.KeepCopy);
  EXPECT_EQ(it.KeepCopy->Path, "/p/keep.jpg");
  EXPECT_EQ(it.KeepCopy->Identity, g.Keep.Identity);
  EXPECT_EQ(it.Identity, g.Extras[0].Identity);
  EXPECT_TRUE(it.ID.empty());
  EXPECT_FALSE(it.Selected);
  EXPECT_TRUE(it.Command.empty() && it.ProtectIf.empty() && it.CloneFrom.empty() && it.Requires.empty());
  EXPECT_EQ(items[1].Path, "/p/b.jpg");
  EXPECT_EQ(items[2].Path, "/q/x.png");
}

TEST(PixelCount, ReadsTheToolsLines) {
  struct Case {
    const char* out;
    int64_t want;  // 0: no size
  };
  // The sign has to be checked on each side, because -4 times -10 would give a plausible 40. The
  // two large rows straddle the int64 limit of about 9.22e18: 3e9 squared is 9e18 and fits, 4e9
  // squared is 1.6e19 and counts as no size.
  const std::vector<Case> cases = {
      {"/p/x.jpg\n  pixelWidth: 4000\n  pixelHeight: 3000\n", 12'000'000},
      {"pixelHeight:2\r\npixelWidth :3\n", 0},  // "pixelWidth " is another name
      {"pixelHeight: 2\npixelWidth: 3\nnoise\n", 6},
      {"pixelWidth: 4000\n", 0},
      {"pixelWidth: 0\npixelHeight: 10\n", 0},
      {"pixelWidth: -4\npixelHeight: -10\n", 0},
      {"pixelWidth: 4x\npixelHeight: 10\n", 0},
      {"pixelWidth: 3000000000\npixelHeight: 3000000000\n", 9'000'000'000'000'000'000},
      {"pixelWidth: 4000000000\npixelHeight: 4000000000\n", 0},  // beyond int64
      {"", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ImageTool sips = [&](const Context&, const std::vector<std::string>& args) -> Result<std::string> {
      got = args;
      return std::string(c.out);
    };
    auto n = pixelCount(Context::Background(), "/p/x.jpg", sips);
    EXPECT_EQ(got, (std::vector<std::string>{"-g", "pixelWidth", "-g", "pixelHeight", "/p/x.jpg"}));
    if (c.want == 0) {
      ASSERT_FALSE(n) << c.out;
      EXPECT_EQ(n.error().Message(), "sips gave no size for /p/x.jpg");
    } else {
      ASSERT_TRUE(n) << c.out;
      EXPECT_EQ(*n, c.want) << c.out;
    }
  }
  // When the tool itself fails, its own error must come through unchanged instead of the message
  // about a missing size.
  ImageTool sips = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return Fail(Error::New("sips -g ...: exit status 1"));
  };
  auto n = pixelCount(Context::Background(), "/p/x.jpg", sips);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "sips -g ...: exit status 1");
}

}  // namespace
}  // namespace kirv::similar
