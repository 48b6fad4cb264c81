/*
 * Drives the `config` subcommands (show, path, init) in-process against a test home and pins their
 * exact text, JSON and exit codes. The tests write kirv.toml or whitelist.txt, or set fields of
 * the environment `e`, then run a command line and compare what comes back. A few call the
 * functions behind the commands directly, to check the path shortening, the loaded settings and
 * the paths handed to the protection code. The tests of the defaults and of init rely on the home
 * starting without a settings file.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/home_fixture.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

// settings() is the default place of the file. It does not follow `e.ConfigFile`, so a test that
// points that field elsewhere must not use it to find the file in use.
class Config : public testing::Home {
 protected:
  std::string settings() const { return at(".config/kirv/kirv.toml"); }
  void writeSettings(std::string_view text) { testkit::WriteFile(settings(), text); }
};

TEST_F(Config, ShowDefaults) {
  Outcome r = run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whitelist.txt row names the command `kirv whitelist` as its source even when it is empty,
  // because that list is not a setting of kirv.toml.
  EXPECT_EQ(r.out,
            "Settings file: ~/.config/kirv/kirv.toml (not found, so every setting is the default)\n"
            "\n"
            "SETTING              VALUE               FROM\n"
            "profile              standard            default\n"
            "quarantine.max_age   7d                  default\n"
            "quarantine.max_size  20GB                default\n"
            "clean.exclude        none                default\n"
            "purge.roots          the current folder  default\n"
            "purge.older_than     none                default\n"
            "whitelist.paths      none                default\n"
            "whitelist.txt        none                kirv whitelist\n");
}

TEST_F(Config, ShowDefaultsAsJSON) {
  Outcome r = run({"config", "show", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // JSON gives plain numbers where the table gives units: 7d is 7 * 86400 = 604800 seconds and
  // 20GB is decimal, 20 * 10^9 bytes. What the table calls "none" is 0 or an empty array here. The
  // comparison is on encoded text, so the order of the keys counts too.
  EXPECT_EQ(json::Encode(r.doc()["data"]),
            "{\"file\":" + json::Encode(settings()) +
                ",\"from_env\":false,\"found\":false,\"profile\":\"standard\","
                "\"quarantine\":{\"max_age_seconds\":604800,\"max_bytes\":20000000000},"
                "\"clean\":{\"exclude\":[]},\"purge\":{\"roots\":[],\"older_than_seconds\":0},\"whitelist\":[],"
                "\"from\":{\"profile\":\"default\",\"quarantine.max_age\":\"default\",\"quarantine.max_size\":"
                "\"default\",\"clean.exclude\":\"default\",\"purge.roots\":\"default\",\"purge.older_than\":"
                "\"default\",\"whitelist.paths\":\"default\"}}");
  EXPECT_EQ(r.doc()["command"], "config-show");
}

TEST_F(Config, ShowListsEveryValueAndWhereItComesFrom) {
  // Three settings are given and the rest left out, so both values of the FROM column appear in
  // one table.
  writeSettings(
      "[quarantine]\nmax_age = \"36h\"\n"
      "[clean]\nexclude = [\"xcode.derived-data\", \"browsers\"]\n"
      "[whitelist]\npaths = [\"~/Projects/keep\"]\n");
  testkit::WriteFile(e.WhitelistFile(), "~/a\n# a comment\n~/b\n/c/*\n");
  Outcome r = run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A list takes one row per value; the name and the source stand only on its first row.
  EXPECT_EQ(r.out,
            "Settings file: ~/.config/kirv/kirv.toml\n"
            "\n"
            "SETTING              VALUE               FROM\n"
            "profile              standard            default\n"
            "quarantine.max_age   36h                 kirv.toml\n"
            "quarantine.max_size  20GB                default\n"
            "clean.exclude        xcode.derived-data  kirv.toml\n"
            "                     browsers\n"
            "purge.roots          the current folder  default\n"
            "purge.older_than     none                default\n"
            "whitelist.paths      ~/Projects/keep     kirv.toml\n"
            "whitelist.txt        ~/a                 kirv whitelist\n"
            "                     ~/b\n"
            "                     /c/*\n");

  json::Value data = run({"config", "show", "--json"}).doc()["data"];
  EXPECT_EQ(data["found"], true);
  EXPECT_EQ(data["quarantine"]["max_age_seconds"], 36 * 3600);
  // JSON merges the two whitelists into one array, those of kirv.toml first, and tags each entry
  // with its source because the order alone would not tell them apart.
  EXPECT_EQ(json::Encode(data["whitelist"]),
            R"([{"path":"~/Projects/keep","from":"kirv.toml"},{"path":"~/a","from":"whitelist.txt"},)"
            R"({"path":"~/b","from":"whitelist.txt"},{"path":"/c/*","from":"whitelist.txt"}])");
  EXPECT_EQ(data["from"]["quarantine.max_age"], "kirv.toml");
  EXPECT_EQ(data["from"]["clean.exclude"], "kirv.toml");
  EXPECT_EQ(data["from"]["profile"], "default");
}

TEST_F(Config, SettingsFileFromTheVariable) {
  // The two fields stand in for the variable itself: the first says where the file is, the second
  // makes the output say that $KIRV_CONFIG chose it.
  e.ConfigFile = at("conf/my.toml");
  e.ConfigFromEnv = true;
  Outcome r = run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Settings file: ~/conf/my.toml (from $KIRV_CONFIG) (not found, so every "
                                           "setting is the default)\n"));
  EXPECT_EQ(run({"config", "show", "--json"}).doc()["data"]["from_env"], true);
  // With from-env false and found true no note is added, so these three calls test the shortening
  // alone. A path outside the home stays whole.
  EXPECT_EQ(configFileText(e, "/elsewhere/k.toml", false, true), "/elsewhere/k.toml");
  EXPECT_EQ(configFileText(e, e.Home, false, true), "~");
  // The home must match as a whole folder name, not as a text prefix: with a home of /h/u, the
  // path /h/ux/k.toml lies beside it and must not become ~x/k.toml.
  EXPECT_EQ(configFileText(e, e.Home + "x/k.toml", false, true), e.Home + "x/k.toml");
}

TEST_F(Config, OutsideTextIsEscapedForPeopleButExactInJSON) {
  // The name holds a raw escape byte, which a terminal would take as the start of a colour change.
  // The text output must show it as the four characters \x1b.
  e.ConfigFile = at("odd\x1b[31m.toml");
  Outcome r = run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(r.out, HasSubstr("~/odd\\x1b[31m.toml"));
  Outcome path = run({"config", "path"});
  EXPECT_EQ(path.out.find('\x1b'), std::string::npos);
  // A script has to be able to open the path it reads, so after decoding the JSON must match the
  // path byte for byte.
  EXPECT_EQ(run({"config", "path", "--json"}).doc()["data"]["file"], e.ConfigFile);
}

TEST_F(Config, BrokenSettingsFail) {
  // An unknown key fails the load instead of being ignored, so a misspelt setting cannot pass
  // unnoticed.
  writeSettings("colour = \"red\"\n");
  Outcome r = run({"config", "show"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("kirv: " + settings()));
  // No part of the table may be out before the settings have loaded, or a reader of stdout would
  // take it for a result.
  EXPECT_EQ(r.out, "");
  // Through the protection hook the same file stops every planning step.
  auto checker = protect::Load(e);
  ASSERT_FALSE(checker);
  EXPECT_THAT(checker.error().Message(), HasSubstr(settings()));
  Outcome js = run({"config", "show", "--json"});
  EXPECT_EQ(js.doc()["command"], "config-show");
  EXPECT_EQ(js.doc()["error"]["code"], "error");
}

TEST_F(Config, PathPrintsTheFullPath) {
  Outcome r = run({"config", "path"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Unlike `show`, `path` does not shorten the home to ~, so its output can be used as it stands
  // in a script.
  EXPECT_EQ(r.out, settings() + "\n");
  json::Value data = run({"config", "path", "--json"}).doc()["data"];
  EXPECT_EQ(json::Encode(data), "{\"file\":" + json::Encode(settings()) + ",\"from_env\":false,\"found\":false}");
  writeSettings("");
  // An empty file still counts as found: the field tells whether the file exists, not whether it
  // sets anything.
  EXPECT_EQ(run({"config", "path", "--json"}).doc()["data"]["found"], true);
}

TEST_F(Config, InitOnce) {
  Outcome first = run({"config", "init"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "Wrote ~/.config/kirv/kirv.toml. Every setting in it is commented out.\n"
            "Remove the \"# \" in front of a setting to change it, then check with: kirv config show\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so the check is
  // for exactly 0600: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The template loads and changes nothing.
  auto cfg = config::Load(e);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // `Set` being empty means that no key counts as given, so `show` would still name "default" as
  // the source of each setting.
  EXPECT_TRUE(cfg->Set.empty());

  // The content is kept from before the second run, to prove that the refusal came without a
  // rewrite.
  std::string before = testkit::ReadFile(settings());
  Outcome second = run({"config", "init", "--json"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "kirv: " + settings() + " already exists; Kirv does not change it\n");
  EXPECT_EQ(second.doc()["command"], "config-init");
  EXPECT_EQ(testkit::ReadFile(settings()), before);
}

TEST_F(Config, InitData) {
  Outcome r = run({"config", "init", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The data describes the state after the write, hence `found` is true although the file was
  // missing when the command began.
  EXPECT_EQ(json::Encode(r.doc()["data"]),
            "{\"file\":" + json::Encode(settings()) + ",\"from_env\":false,\"found\":true}");
}

TEST_F(Config, ArgumentsAreRefused) {
  for (const char* sub : {"show", "path", "init"}) {
    // One argument with a space in it: the quotes in the message show where the argument begins
    // and ends.
    Outcome r = run({"config", sub, "x y"});
    EXPECT_EQ(r.code, 2) << sub;
    EXPECT_EQ(r.err, std::string("kirv: config ") + sub + " takes no arguments, got \"x y\"\n");
  }
  // `init` was among the refused commands, so this shows that the arguments are checked before the
  // file is written.
  EXPECT_FALSE(testing::Exists(settings()));
}

TEST_F(Config, BareCommandShowsItsHelp) {
  Outcome r = run({"config"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Write a commented example kirv.toml, only if there is none"));
}

TEST_F(Config, ProtectExtraGivesTheSettingsPathsAndNoBuiltInFiles) {
  writeSettings("[whitelist]\npaths = [\"~/Keep\", \"/Volumes/Work\"]\n");
  auto extra = protectExtra(e);
  ASSERT_TRUE(extra) << extra.error().Message();
  // `Protect` must be absent, which is not the same as present and empty.
  EXPECT_FALSE(extra->Protect.has_value());
  // The paths come in the order of the file and as written, with ~ not yet expanded.
  EXPECT_EQ(extra->Whitelist, (std::vector<std::string>{"~/Keep", "/Volumes/Work"}));
}

}  // namespace
}  // namespace kirv::cli
