// kirv backups from the outside: backup folders in a temporary home, a fake
// plutil that answers each key of each Info.plist, the list, a pick moved
// and put back.
#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;

// Metadata lives in plain files under bin()/answers, one folder per backup and one file per key,
// so a test describes a device without writing a real plist. The initializer of dir may call
// home() because the Home base is built before the members.
struct BackupHome : Home {
  std::string dir = home() + "/Library/Application Support/MobileSync/Backup";

  // In the argument order given below, $2 is the key and $6 the file. Asking for "Unique
  // Identifier" of .../Backup/newer/Info.plist therefore prints answers/newer/Unique Identifier. A
  // caller that passes the arguments in another order finds no answer.
  BackupHome() {
    FakeIdleMac();
    // plutil -extract KEY raw -o - FILE: the answer file of the backup
    // folder and key, or a failure as for a key the list does not have.
    FakeProgram("plutil", "a=\"" + bin() +
                              "/answers/$(basename \"$(dirname \"$6\")\")/$2\"\n"
                              "[ -f \"$a\" ] || { echo 'no value at that key path' >&2; exit 1; }\n"
                              "cat \"$a\"");
  }

  // A backup folder with some data; with keys, an Info.plist that the
  // fake plutil answers for.
  std::string backup(const std::string& name, const std::map<std::string, std::string>& keys) {
    std::string p = dir + "/" + name;
    testkit::WriteFile(p + "/Manifest.db", std::string(6000, 'm'));
    // With no keys there is no Info.plist at all, which is how a test gets a backup of an unknown
    // device.
    if (!keys.empty()) testkit::WriteFile(p + "/Info.plist", "<plist/>");
    for (const auto& [key, value] : keys) testkit::WriteFile(bin() + "/answers/" + name + "/" + key, value + "\n");
    return p;
  }
};

// The leading space belongs to the text: the note is appended to a finished sentence in the
// explanations below.
const std::string newestNote = " This is the newest backup of that device: it may be the only copy of that iPhone.";

// The folder names sort differently from the dates, b-later before a-earlier, so a list ordered by
// name would fail here.
TEST(Backups, TheListNewestFirstWithEachDevicesNewest) {
  BackupHome h;
  const std::map<std::string, std::string> ada = {
      {"Device Name", "Ada's iPhone"}, {"Product Type", "iPhone14,2"}, {"Unique Identifier", "UDID-ADA"}};
  // The map is taken by value, so ada itself stays without a date and can serve for both backups.
  auto dated = [](std::map<std::string, std::string> keys, std::string when) {
    keys["Last Backup Date"] = std::move(when);
    return keys;
  };
  std::string later = h.backup("b-later", dated(ada, "2026-03-01T10:00:00Z"));
  std::string earlier = h.backup("a-earlier", dated(ada, "2026-02-01T10:00:00Z"));
  std::string bob = h.backup("c-bob", {{"Device Name", "Bob's \"work\" iPad"},
                                       {"Product Type", "iPad13,1"},
                                       {"Unique Identifier", "UDID-BOB"},
                                       {"Last Backup Date", "2026-01-15T08:00:00Z"}});
  std::string bare = h.backup("d-bare", {});
  // Neither a hidden folder nor a plain file counts as a backup: the list stays at four rows, and
  // the JSON does not report them as skipped either.
  h.backup(".hidden", ada);
  testkit::WriteFile(h.dir + "/notes.txt", "not a backup");

  Result r = h.Run({"backups"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each row is a regular expression because sizes and column widths may vary. The backup without
  // a date comes last and, having no known device, is marked newest on its own.
  std::vector<std::string> rows = {
      R"(#\s+Size\s+Last backup\s+Device\s+Model\s+Note)",
      R"(1\s+[0-9.]+ KB\s+2026-03-01\s+Ada's iPhone\s+iPhone14,2\s+newest)",
      R"(2\s+[0-9.]+ KB\s+2026-02-01\s+Ada's iPhone\s+iPhone14,2)",
      R"(3\s+[0-9.]+ KB\s+2026-01-15\s+Bob's "work" iPad\s+iPad13,1\s+newest)",
      R"(4\s+[0-9.]+ KB\s+unknown\s+\(unknown\)\s+newest)",
      "",
      R"(4 backups, [0-9.]+ KB\.)",
      R"("newest" may be the only copy of that iPhone\.)",
      R"(Nothing was changed\. Pick with --pick 1,3, or mark them in kirv analyze\.)",
  };
  std::string want;
  for (const std::string& row : rows) want += row + "\n";
  // regex_match has to cover the whole output, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(want))) << r.out;

  Result js = h.Run({"backups", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json::Value items = Parse(js)["data"]["items"];
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::string> paths, explains;
  for (const json::Value& it : items) {
    paths.push_back(it["path"].get<std::string>());
    explains.push_back(it["explain"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{later, earlier, bob, bare}));
  // Quotes inside a device name are escaped here, while the table prints them as they are.
  EXPECT_EQ(explains, (std::vector<std::string>{
                          "Backup of \"Ada's iPhone\" (iPhone14,2). Last backup 2026-03-01." + newestNote,
                          "Backup of \"Ada's iPhone\" (iPhone14,2). Last backup 2026-02-01. A newer backup of that "
                          "device exists.",
                          R"(Backup of "Bob's \"work\" iPad" (iPad13,1). Last backup 2026-01-15.)" + newestNote,
                          "Backup of an iPhone or iPad." + newestNote,
                      }));
  EXPECT_EQ(items[0]["number"], 1);
  EXPECT_EQ(items[0]["last_backup"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(items[0]["newest"], true);
  EXPECT_EQ(items[1]["newest"], false);
  // An unknown device is an empty string in the JSON, where the table says (unknown); an unknown
  // date leaves its key out.
  EXPECT_EQ(items[3]["device"], "");
  EXPECT_FALSE(items[3].contains("last_backup"));
  EXPECT_GT(items[3]["bytes"].get<int64_t>(), 6000);
  EXPECT_EQ(Parse(js)["data"]["skipped"].size(), 0u);
}

// Both backups share one identifier, so they are two of the same device, and number 2 is the older
// by date.
TEST(Backups, APickedBackupMovesAndUndoBringsItBack) {
  BackupHome h;
  std::string newer = h.backup("newer", {{"Unique Identifier", "X"}, {"Last Backup Date", "2026-05-01T00:00:00Z"}});
  std::string older = h.backup("older", {{"Unique Identifier", "X"}, {"Last Backup Date", "2026-04-01T00:00:00Z"}});

  // The "y" answers the question, which is printed to stderr, hence the check on err.
  Result picked = h.Run({"backups", "--pick", "2"}, "y\n");
  ASSERT_EQ(picked.code, 0) << picked.err;
  EXPECT_NE(picked.err.find("Move 1 item ("), std::string::npos) << picked.err;
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer + "/Manifest.db"));

  Result undo = h.Run({"undo", "--last"});
  ASSERT_EQ(undo.code, 0) << undo.err;
  EXPECT_EQ(testkit::ReadFile(older + "/Manifest.db"), std::string(6000, 'm'));

  // The undo has made the list two long again, so 3 is the first number past its end.
  Result beyond = h.Run({"backups", "--pick", "3", "--yes"});
  EXPECT_EQ(beyond.code, 2);
  EXPECT_EQ(beyond.err, "kirv: --pick 3: the list has 2 items\n");
}

TEST(Backups, NoBackupFolderSaysSo) {
  BackupHome h;
  Result r = h.Run({"backups"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No iPhone or iPad backups found.\n");
  Result js = h.Run({"backups", "--json"});
  EXPECT_EQ(js.code, 0) << js.err;
  // Both lists are present and empty, not null or left out.
  EXPECT_EQ(json::Encode(Parse(js)["data"]), R"({"items":[],"skipped":[]})");
  Result plan = h.Run({"backups", "--plan", "p.json"});
  EXPECT_EQ(plan.code, 2);
  EXPECT_EQ(plan.err, "kirv: --plan needs --pick: choose the items first\n");
}

}  // namespace
}  // namespace kirv::e2e
