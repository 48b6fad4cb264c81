// The build embeds folders byte for byte, and the built-in cleanup rules
// load as the program ships them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/filetree.hpp"
#include "builtin/builtin.hpp"
#include "rules/rules.hpp"

namespace kirv::testembed {
// Declared without a bound, so nothing here knows how many files there are, and FromEmbedded gets
// no count along with the array.
extern const EmbeddedFile embeddedFiles[];
}

namespace kirv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads the files below dir into a map from relative path to content. The keys take the same form
// as those of FilesInTree, so a plain comparison of the two maps finds a missing file, an extra
// file and a changed byte alike.
std::map<std::string, std::string> FilesOnDisk(const std::string& dir) {
  std::map<std::string, std::string> files;
  // The directory iterator would throw on a missing folder. An empty map comes back instead, so a
  // caller that must not pass on a wrong path has to check the size too.
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    // Binary mode keeps CR LF pairs as they are on platforms that would translate them.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    files[std::filesystem::relative(e.path(), dir).generic_string()] = ss.str();
  }
  return files;
}

// Collects a tree's files through its own Walk and ReadFile, so comparing the map with the disk
// tests both of them.
std::map<std::string, std::string> FilesInTree(const FileTree& t) {
  std::map<std::string, std::string> files;
  auto st = t.Walk(".", [&](const std::string& p, bool is_dir) -> Status {
    // A failed read leaves the callback as an error status, and the check after the walk reports
    // it.
    if (!is_dir) files[p] = KIRV_TRY(t.ReadFile(p));
    return Ok();
  });
  // An ASSERT can't be used here because it returns without a value. After a failure the map is
  // returned with what was read so far.
  EXPECT_TRUE(st) << st.error().Message();
  return files;
}

TEST(Embed, FixtureBytesEqualTheFiles) {
  auto tree = FileTree::FromEmbedded(testembed::embeddedFiles);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto want = FilesOnDisk(std::string(KIRV_SOURCE_DIR) + "/tests/rules/testdata/embed");
  // Without this count a missing or empty folder could be compared with an empty tree and pass.
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(FilesInTree(*tree), want);

  // Every byte value, quotes, backslashes, a trigraph, CR LF and NUL.
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
  // The second question mark is escaped so that this literal holds no trigraph itself. The length
  // is given because the text has a NUL inside: 11 bytes, with "end" after the NUL, which makes
  // 267 with the 256 before them.
  bytes += std::string("\"\\?\?=\r\n\0end", 11);
  EXPECT_EQ(*tree->ReadFile("bytes.bin"), bytes);
  EXPECT_EQ(*tree->ReadFile("empty"), "");
  EXPECT_EQ(*tree->ReadFile(".hidden"), "h");
  EXPECT_EQ(*tree->ReadFile("sub dir/\u00fcn\u00efcode name.yml"), "- a: \"b\"  # \u00fcn\u00ef\n");
  EXPECT_EQ(*tree->ReadFile("deep/a/b/c.txt"), "deep");
}

TEST(Embed, BuiltinTreeIsTheRulesFolder) {
  EXPECT_EQ(FilesInTree(builtin::FS()), FilesOnDisk(std::string(KIRV_SOURCE_DIR) + "/rules"));
}

// Depends on the rule files under rules/cleaners.
TEST(Builtin, CleanersLoadInTableOrder) {
  // Rule files are loaded from the subtree, so their paths start below cleaners, as in "apps.yml".
  auto cleaners = builtin::FS().Sub("cleaners");
  ASSERT_TRUE(cleaners) << cleaners.error().Message();
  auto loaded = rules::Load(*cleaners);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::vector<rules::Rule>& all = *loaded;

  std::vector<std::string> ids;
  for (const rules::Rule& r : all) ids.push_back(r.ID);
  // Files come in name order and rules in the order they have within their file, so moving a rule
  // inside a YAML file changes this list.
  const std::vector<std::string> want = {
      // apps.yml
      "slack.cache", "discord.cache", "notion.cache", "obsidian.cache", "postman.cache", "zoom.cache", "teams.cache",
      "steam.cache",
      // browsers.yml
      "chrome.cache", "brave.cache", "edge.cache", "arc.cache", "firefox.cache", "safari.cache", "opera.cache",
      "vivaldi.cache",
      // dev.yml
      "xcode.derived-data", "xcode.device-support", "xcode.simulator-caches", "xcode.documentation-cache",
      "xcode.cache", "swiftpm.cache", "npm.cache", "yarn.cache", "pip.cache", "homebrew.downloads", "go.build-cache",
      "go.module-cache", "gradle.caches", "cargo.registry-cache", "cocoapods.cache", "bun.cache", "deno.cache",
      "vscode.cache", "android.sdk-cache", "electron.download-cache", "node-gyp.cache", "typescript.cache",
      "pre-commit.cache", "uv.cache", "poetry.cache", "sccache.cache",
      // logs.yml
      "logs.diagnostic-reports", "logs.homebrew", "logs.coresimulator", "logs.zoom", "logs.npm", "logs.pip",
      "logs.vscode",
      // media.yml
      "apple.music-cache", "vlc.cache", "iina.cache", "adobe.media-cache", "capcut.cache", "spotify.cache",
      // system.yml
      "apple.appstore-cache", "apple.help-cache", "apple.iphone-software-updates"};
  ASSERT_EQ(want.size(), 58u);
  EXPECT_THAT(ids, ElementsAreArray(want));

  std::map<std::string, std::vector<std::string>> commands;
  int safe = 0, moderate = 0, paths = 0;
  for (const rules::Rule& r : all) {
    if (r.Action == rules::kOfficialCommand) commands[r.ID] = r.Command;
    // Each comparison adds 0 or 1. The expected 34 safe and 24 moderate rules make up all 58, so a
    // rule of any other risk would fail the counts.
    safe += r.Risk == rules::kSafe;
    moderate += r.Risk == rules::kModerate;
    paths += static_cast<int>(r.Paths.size());
    EXPECT_TRUE(r.Exclude.empty()) << r.ID;
    EXPECT_TRUE(r.MinMacOS.empty()) << r.ID;
    // The fixture name is the id with its dots turned into hyphens: "xcode.derived-data" has
    // "xcode-derived-data".
    std::string fixture = r.ID;
    std::replace(fixture.begin(), fixture.end(), '.', '-');
    EXPECT_EQ(r.Fixture, fixture);
    // Compared as an optional, so a rule that leaves regenerates out fails as well as one with the
    // wrong value.
    EXPECT_EQ(r.Regenerates, std::optional<bool>(r.ID != "logs.diagnostic-reports")) << r.ID;
    std::vector<std::string> langs;
    for (const auto& [lang, text] : r.Explain) langs.push_back(lang);
    EXPECT_THAT(langs, ElementsAre("de", "en", "es", "id", "ja", "pt", "zh")) << r.ID;
  }
  EXPECT_EQ(safe, 34);
  EXPECT_EQ(moderate, 24);
  EXPECT_EQ(paths, 98);
  // The whole map is compared, so a new rule that runs a command has to be added here with its
  // exact arguments.
  EXPECT_EQ(commands, (std::map<std::string, std::vector<std::string>>{
                          {"pip.cache", {"python3", "-m", "pip", "cache", "purge"}},
                          {"homebrew.downloads", {"brew", "cleanup", "--prune=all"}},
                          {"go.build-cache", {"go", "clean", "-cache"}},
                          {"go.module-cache", {"go", "clean", "-modcache"}},
                          {"cocoapods.cache", {"pod", "cache", "clean", "--all"}},
                          {"uv.cache", {"uv", "cache", "clean"}},
                      }));
}

}  // namespace
}  // namespace kirv
