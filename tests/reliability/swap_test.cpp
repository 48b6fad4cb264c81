// Something else takes an item's place while it moves.
//
// Right after the move is announced, the item is renamed aside (a log
// rotated, a cache folder recreated) and an impostor takes its path, so the
// rename carries the impostor into quarantine. The impostor must go back
// where it was, the original must stay where its owner put it, and an undo
// must find nothing of either to take. When even the way back is blocked
// (a third file appeared at the path after the rename), the impostor stays
// in quarantine and the undo brings it back beside the third file.
#include <gtest/gtest.h>

#include "reliability/world.hpp"

namespace kirv::reliability {
namespace {

struct SwapCase {
  const char* name;
  const char* item;     // the item, relative to the home folder
  bool folderImpostor;  // a folder takes its place, else a file
  bool blockedBack;     // a file appears at the path after the rename
};

const SwapCase swaps[] = {
    {"RotatedLog", "Junk/report.log", false, false},    {"RecreatedFolder", "Junk/tree", true, false},
    {"LinkReplacedByAFile", "Junk/link", false, false}, {"FileReplacedByAFolder", "Junk/report.log", true, false},
    {"WayBackBlocked", "Junk/report.log", false, true}, {"FolderWayBackBlocked", "Junk/tree", true, true},
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class Swapped : public ::testing::TestWithParam<SwapCase> {};

TEST_P(Swapped, TheImpostorGoesBackAndTheOriginalStays) {
  const SwapCase c = GetParam();
  World w(Layout::kLocal);
  w.build();
  const plan::Plan p = w.planOf({c.item});
  ASSERT_EQ(p.Items.size(), 1u);
  const std::string item = w.at(c.item);
  const std::string aside = item + ".old";
  const std::string rel = c.item;

  Manifest afterSwap, afterBlock;
  int calls = 0;
  Override<std::function<Status()>> hook{fsop::afterStep, [&]() -> Status {
                                           ++calls;
                                           if (calls == 1) {  // right after move_begin
                                             EXPECT_EQ(::rename(item.c_str(), aside.c_str()), 0);
                                             if (c.folderImpostor) {
                                               testkit::WriteFile(item + "/inside", "the impostor's own file");
                                             } else {
                                               testkit::WriteFile(item, "a fresh file in the item's place", 0600);
                                             }
                                             afterSwap = w.manifest();
                                           } else if (calls == 2 && c.blockedBack) {  // right after the rename
                                             testkit::WriteFile(item, "a third file", 0644);
                                             afterBlock = w.manifest();
                                           }
                                           return Ok();
                                         }};
  World::Applied a = w.apply(p);
  ASSERT_FALSE(a.Err) << a.Err->Message();
  ASSERT_GE(calls, 2);
  const engine::ApplyResult& r = *a.Result;
  EXPECT_TRUE(r.Moved.empty());
  if (c.blockedBack) {
    // Stranded: the impostor could not go back, and says so.
    ASSERT_EQ(r.Failed.size(), 1u);
    EXPECT_NE(r.Failed[0].Err.Message().find("putting it back failed"), std::string::npos) << r.Failed[0].Err.Message();
  } else {
    ASSERT_EQ(r.Skipped.size(), 1u);
    EXPECT_EQ(r.Skipped[0].Reason.Text(), "changed");
    EXPECT_NE(r.Skipped[0].Detail.find("was replaced while moving; put back"), std::string::npos)
        << r.Skipped[0].Detail;
    EXPECT_EQ(w.manifest(), afterSwap) << diff(afterSwap, w.manifest());
  }

  fsop::RestoreResult undo = fsop::Restore(w.env, r.RunID);
  EXPECT_FALSE(undo.Err) << undo.Err->Message() << "\njournal:\n" << w.steps(r.RunID);

  // What the owner and the impostor left is all there, byte for byte: the
  // original aside, the impostor at the path, or beside the third file.
  Manifest want = c.blockedBack ? afterBlock : afterSwap;
  if (c.blockedBack) {
    const std::string conflict = rel + " (kirv " + r.RunID + ")";
    for (const auto& [p, e] : afterSwap)
      if (p == rel || p.starts_with(rel + "/")) want[conflict + p.substr(rel.size())] = e;
    ASSERT_EQ(undo.Items.size(), 1u);
    EXPECT_TRUE(undo.Items[0].Conflict);
  } else {
    EXPECT_TRUE(undo.Items.empty());
  }
  EXPECT_EQ(diff(want, w.manifest()), "") << "journal:\n" << w.steps(r.RunID);
  EXPECT_EQ(listTree(w.runQuarantine(r.RunID)), std::vector<std::string>{});
  auto held = fsop::QuarantineSize(w.env);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->contains(r.RunID));
}

INSTANTIATE_TEST_SUITE_P(Reliability, Swapped, ::testing::ValuesIn(swaps),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kirv::reliability
