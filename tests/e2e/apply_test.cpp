// kirv apply from the outside: plans written by kirv clean --plan, then
// changed on disk or by hand before they are applied.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;

// The two caches, and a plan for them in ~/p.json.
struct PlannedHome : CacheHome {
  std::string planFile;
  PlannedHome() {
    planFile = home() + "/p.json";
    Result r = Run({"clean", "--plan", "p.json"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
};

TEST(Apply, ItemChangedSincePlanning) {
  PlannedHome h;
  testkit::WriteFile(h.zoom + "/fresh", "written after the plan");
  Result r = h.Run({"apply", "p.json", "--yes"});
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(r.err, "kirv: 1 item skipped or failed\n");
  EXPECT_NE(r.out.find("Moved 1 item ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Skipped while applying"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(h.zoom + "/fresh"));
  EXPECT_FALSE(fs::exists(h.chrome));
}

TEST(Apply, PlanForAnotherHome) {
  PlannedHome h;
  auto doc = json::Parse(testkit::ReadFile(h.planFile));
  ASSERT_TRUE(doc);
  (*doc)["home"] = "/Users/someone";
  testkit::WriteFile(h.planFile, json::EncodeIndent(*doc), 0600);
  Result r = h.Run({"apply", "p.json", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "kirv: p.json was made for the home folder /Users/someone, not " + h.home() + "; Kirv will not apply it\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(h.zoom + "/blob"));
}

TEST(Apply, RefusalsBeforeAnythingIsRead) {
  PlannedHome h;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"apply"}, 2, "kirv: apply takes one argument: PLAN.json, or - for stdin\n"},
      {{"apply", "a", "b"}, 2, "kirv: apply takes one argument: PLAN.json, or - for stdin\n"},
      {{"apply", "-"}, 2, "kirv: the plan comes from stdin, so there is nobody to ask; add --yes\n"},
      {{"apply", "nope.json", "--yes"}, 1, "kirv: open nope.json: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Result r = h.Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.size();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Apply, PlanThatCannotBeReadNamesTheFile) {
  PlannedHome h;
  testkit::MakeDirs(h.home() + "/folder.json", 0755);
  Result r = h.Run({"apply", "folder.json", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("kirv: folder.json: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("read folder.json: is a directory\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("/dev/fd"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Apply, PlanWithAnUnknownKey) {
  PlannedHome h;
  auto doc = json::Parse(testkit::ReadFile(h.planFile));
  ASSERT_TRUE(doc);
  (*doc)["colour"] = "blue";
  testkit::WriteFile(h.planFile, json::EncodeIndent(*doc), 0600);
  Result r = h.Run({"apply", "p.json", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("kirv: p.json: read plan: ", 0), 0u) << r.err;
}

TEST(Apply, OnlySelectedItemsAreShownAndMoved) {
  PlannedHome h;
  auto doc = json::Parse(testkit::ReadFile(h.planFile));
  ASSERT_TRUE(doc);
  for (auto& it : (*doc)["items"])
    if (it["source"] == "zoom.cache") it["selected"] = false;
  testkit::WriteFile(h.planFile, json::EncodeIndent(*doc), 0600);
  Result r = h.Run({"apply", "-", "--yes", "--json"}, json::EncodeIndent(*doc));
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = json::Parse(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ((*out)["data"]["summary"]["not_selected_items"], 1);
  EXPECT_EQ((*out)["data"]["result"]["moved"].size(), 1u);
  EXPECT_TRUE(fs::exists(h.zoom + "/blob"));
  EXPECT_FALSE(fs::exists(h.chrome));
}

}  // namespace
}  // namespace kirv::e2e
