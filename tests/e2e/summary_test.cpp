// The bare program from the outside: the summary in a pipe, narrow or wide
// by COLUMNS, and as one JSON document.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

// A home with one cache to find, so the tests can expect exact counts: one reclaimable item, or
// one protected item once its path is whitelisted.
struct SummaryHome : Home {
  std::string cache;
  SummaryHome() {
    FakeIdleMac();
    cache = home() + "/Library/Caches/com.apple.helpd";
    testkit::WriteFile(cache + "/index", std::string(40000, 'h'));
  }
  // Checks the envelope and returns its data part. An output that did not parse gives an empty
  // value; the checks on the envelope do not stop the test.
  json::Value data(const Result& r) const {
    json::Value doc = Parse(r);
    if (doc.is_null()) return {};
    EXPECT_EQ(doc["command"], "summary");
    EXPECT_EQ(doc["ok"], true);
    return doc["data"];
  }
};

TEST(Summary, JSONEnvelope) {
  SummaryHome h;
  Result r = h.Run({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json::Value d = h.data(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The vectors compare element by element, so this fixes the order of the keys as well as their
  // names. An added, dropped or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"free_bytes", "total_bytes", "reclaimable", "protected_items",
                                            "in_use_items", "full_disk_access"}));
  EXPECT_EQ(d["reclaimable"]["items"], 1);
  // A lower bound: the one file in the cache holds 40000 bytes.
  EXPECT_GE(d["reclaimable"]["safe_bytes"].get<int64_t>(), 40000);
  EXPECT_EQ(d["full_disk_access"], false);
}

TEST(Summary, NarrowAndWide) {
  SummaryHome h;
  // Fifty columns must select the narrow layout, which is recognised below by its spacing and by
  // the missing review heading.
  h.env["COLUMNS"] = "50";
  Result narrow = h.Run({});
  ASSERT_EQ(narrow.code, 0) << narrow.err;
  // rfind with position 0 can match just at the start, so this checks that the output begins with
  // the header.
  EXPECT_EQ(narrow.out.rfind("\n  kirv / CLI / Open source\n\n  Disk\n  Free ", 0), 0u) << narrow.out;
  EXPECT_NE(narrow.out.find("\n  Quarantine                 Empty\n"), std::string::npos) << narrow.out;
  EXPECT_NE(narrow.out.find("\n  1 item / recreated by applications\n"), std::string::npos) << narrow.out;
  EXPECT_EQ(narrow.out.find("FOUND FOR REVIEW"), std::string::npos);

  // Neither value is a number, so the width cannot come from COLUMNS. The output, which goes to a
  // pipe, must then take the wide layout.
  for (const char* columns : {"abc", ""}) {
    h.env["COLUMNS"] = columns;
    Result wide = h.Run({});
    ASSERT_EQ(wide.code, 0) << wide.err;
    EXPECT_NE(wide.out.find("\n  A careful Mac cleanup.\n"), std::string::npos) << columns;
    EXPECT_NE(wide.out.find("\n  FOUND FOR REVIEW\n"), std::string::npos) << columns;
    EXPECT_NE(wide.out.find("\n  Quarantine      Empty                 Nothing is held\n"), std::string::npos)
        << wide.out;
  }
}

TEST(Summary, SettingsWhitelistReachesThePlanningStep) {
  // The settings' whitelist paths join the protection list through the hook
  // the program installs at start.
  SummaryHome h;
  testkit::WriteFile(h.home() + "/.config/kirv/kirv.toml",
                     "[whitelist]\npaths = [\"~/Library/Caches/com.apple.helpd\"]\n");
  json::Value d = h.data(h.Run({"--json"}));
  // The same cache counts as one reclaimable item in the JSON test. Here it must move to the
  // protected count and not simply vanish.
  EXPECT_EQ(d["reclaimable"]["items"], 0);
  EXPECT_EQ(d["protected_items"], 1);
}

// The same result by the other route: the path is added with the whitelist command, and a later,
// separate run must honour it.
TEST(Summary, WhitelistFileReachesThePlanningStep) {
  SummaryHome h;
  ASSERT_EQ(h.Run({"whitelist", "add", "~/Library/Caches/com.apple.helpd"}).code, 0);
  json::Value d = h.data(h.Run({"--json"}));
  EXPECT_EQ(d["reclaimable"]["items"], 0);
  EXPECT_EQ(d["protected_items"], 1);
}

TEST(Summary, UnknownWordsAreUsageErrors) {
  SummaryHome h;
  // Standard output must stay empty on a usage error, so a script reading it gets no stray text.
  Result r = h.Run({"nosuch"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kirv::e2e
