// kirv apply from the outside: plans written by kirv clean --plan, then
// changed on disk or by hand before they are applied.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"
#include "platform/platform.hpp"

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

// A plan item for path, made like the item given, with the identity the path
// has now: a plan that anyone could have written.
json::Value itemAt(const json::Value& like, const std::string& path, const std::string& id) {
  json::Value it = like;
  auto fi = platform::Lstat(path);
  EXPECT_TRUE(fi) << path;
  if (!fi) return it;
  it["id"] = id;
  it["path"] = path;
  it["identity"] = {
      {"dev", fi->Dev}, {"ino", fi->Ino}, {"mode", fi->Mode}, {"size", fi->Size}, {"mtime_ns", fi->MtimeNs}};
  it["selected"] = true;
  return it;
}

// Files that protection or the whitelist keeps, as a user would have them.
void keptFiles(const Home& h) {
  testkit::WriteFile(h.home() + "/.ssh/id_ed25519", "key", 0600);
  testkit::WriteFile(h.home() + "/.claude.json", "{}");
  testkit::WriteFile(h.home() + "/keep.txt", "mine");
  Result r = h.Run({"whitelist", "add", "~/keep.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
}

// A path that ends in a NUL byte is the whole text to every check but only
// the text before the NUL to the system: the plan is refused before anything
// moves, and the protected and the whitelisted file stay.
TEST(Apply, NULInAPlanPathIsRefusedBeforeAnythingMoves) {
  PlannedHome h;
  keptFiles(h);
  const std::string nul("\0", 1);
  for (const char* kept : {"/.claude.json", "/keep.txt"}) {
    SCOPED_TRACE(kept);
    auto doc = json::Parse(testkit::ReadFile(h.planFile));
    ASSERT_TRUE(doc);
    json::Value item = itemAt((*doc)["items"][0], h.home() + kept, "0003");
    item["path"] = h.home() + kept + nul;
    (*doc)["items"].push_back(item);
    testkit::WriteFile(h.home() + "/nul.json", json::EncodeIndent(*doc), 0600);
    Result r = h.Run({"apply", "nul.json", "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "kirv: nul.json: read plan: item \"0003\": path \"" + h.home() + kept + "\\x00\" holds a NUL byte\n");
    EXPECT_TRUE(fs::exists(h.home() + kept));
    EXPECT_TRUE(h.cachesInPlace());
  }
  EXPECT_FALSE(fs::exists(h.state() + "/runs"));
}

// A home folder whose path holds pattern characters is still the home
// folder: what it protects and what its whitelist keeps stays out of every
// run, and the state folder inside it too.
TEST(Apply, HomeWithPatternCharactersKeepsWhatIsProtected) {
  for (const char* rel : {"x [1]/ann", "Data [2/Users/ann", "a*b?/ann", "back\\slash/ann"}) {
    SCOPED_TRACE(rel);
    CacheHome h(rel);
    keptFiles(h);
    Result r = h.Run({"clean", "--plan", "p.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = json::Parse(testkit::ReadFile(h.home() + "/p.json"));
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["items"].size(), 2u);
    const json::Value like = (*doc)["items"][0];
    int n = 3;
    for (const char* kept : {"/.ssh", "/.ssh/id_ed25519", "/.claude.json", "/keep.txt", "/.kirv"})
      (*doc)["items"].push_back(itemAt(like, h.home() + kept, fmt::format("{:04d}", n++)));
    testkit::WriteFile(h.home() + "/p.json", json::EncodeIndent(*doc), 0600);

    r = h.Run({"apply", "p.json", "--yes", "--json"});
    EXPECT_EQ(r.code, 3) << r.err;
    json::Value result = Parse(r)["data"]["result"];
    EXPECT_EQ(result["moved"].size(), 2u) << r.out;
    std::map<std::string, std::string> skipped;
    for (const auto& s : result["skipped"]) skipped[s["path"].get<std::string>()] = s["detail"].get<std::string>();
    EXPECT_EQ(skipped[h.home() + "/.ssh"], "protected:keys");
    EXPECT_EQ(skipped[h.home() + "/.ssh/id_ed25519"], "protected:keys");
    EXPECT_EQ(skipped[h.home() + "/.claude.json"], "protected:claude");
    EXPECT_EQ(skipped[h.home() + "/keep.txt"], "whitelisted:~/keep.txt");
    EXPECT_EQ(skipped[h.home() + "/.kirv"], "protected:kirv-state");
    for (const char* kept : {"/.ssh/id_ed25519", "/.claude.json", "/keep.txt", "/.kirv/whitelist.txt"})
      EXPECT_TRUE(fs::exists(h.home() + kept)) << kept;
    EXPECT_FALSE(fs::exists(h.zoom));
  }
}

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
