// The purge tool's default folders: the settings' roots, else the usual
// project folders of the home folder that exist, else the home folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

namespace fs = std::filesystem;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

TEST(PurgeDefaultDirs, SettingsThenProjectFoldersThenHome) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;   // made in the home folder
    std::vector<std::string> files;  // made as files there
    std::string settings;
    std::vector<std::string> want;  // below the home folder; "" is the home folder
  };
  std::vector<Case> cases = {
      {"two of the eight, in table order", {"code", "Developer", "Music"}, {}, "", {"Developer", "code"}},
      {"none: the home folder", {"Music"}, {"Projects"}, "", {""}},
      {"all eight",
       {"repos", "GitHub", "work", "dev", "src", "code", "Projects", "Developer"},
       {},
       "",
       {"Developer", "Projects", "code", "src", "dev", "work", "GitHub", "repos"}},
      {"the settings' roots win, expanded",
       {"code"},
       {},
       "[purge]\nroots = [\"~/elsewhere\", \"~\"]\n",
       {"elsewhere", ""}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string home = tmp / "home";
    MakeDirs(home);
    for (const std::string& d : c.dirs) MakeDirs(home + "/" + d);
    for (const std::string& f : c.files) WriteFile(home + "/" + f, "");
    if (!c.settings.empty()) WriteFile(home + "/.config/kirv/kirv.toml", c.settings);
    auto got = purgeDefaultDirs(env::New(home));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(w.empty() ? home : home + "/" + w);
    EXPECT_EQ(*got, want) << c.name;
  }
  // A link to a folder counts as the folder.
  TempDir tmp;
  MakeDirs(tmp / "real");
  MakeDirs(tmp / "home");
  fs::create_directory_symlink(tmp / "real", tmp / "home/src");
  EXPECT_EQ(*purgeDefaultDirs(env::New(tmp / "home")), std::vector<std::string>{tmp / "home/src"});
  // A settings file that does not load is the error.
  WriteFile(tmp / "home/.config/kirv/kirv.toml", "[purge]\nroot = 1\n");
  EXPECT_FALSE(purgeDefaultDirs(env::New(tmp / "home")));
}

}  // namespace
}  // namespace kirv::cli
