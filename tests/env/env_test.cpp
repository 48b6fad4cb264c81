/*
 * Checks how settings are derived from a home folder and environment variables, and how a leading
 * tilde is expanded. Most tests pass fromVars() a lookup over a map, so the variables of the
 * machine running them have no effect.
 */
#include "env/env.hpp"

#include <map>

#include <gtest/gtest.h>

#include "env/detail.hpp"

namespace kirv::env {
namespace {

// An unset variable reads as empty. The map is captured by value because the lookup outlives the
// argument.
LookupFunc vars(std::map<std::string, std::string> m) {
  return [m](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(Env, Defaults) {
  Env e = fromVars("/Users/ann", vars({}));
  EXPECT_EQ(e.Home, "/Users/ann");
  EXPECT_EQ(e.StateDir, "/Users/ann/.kirv");
  EXPECT_EQ(e.ConfigFile, "/Users/ann/.config/kirv/kirv.toml");
  EXPECT_EQ(e.Lang, "en");
  EXPECT_FALSE(e.ConfigFromEnv);
  EXPECT_EQ(e.QuarantineDir(), "/Users/ann/.kirv/quarantine");
  EXPECT_EQ(e.RunsDir(), "/Users/ann/.kirv/runs");
}

TEST(Env, StateFolderIsTakenAsSet) {
  // The tilde and doubled slashes stay in StateDir itself; only paths built from it are cleaned.
  EXPECT_EQ(fromVars("/Users/ann", vars({{"KIRV_HOME", "~/state"}})).StateDir, "~/state");
  Env e = fromVars("/Users/ann", vars({{"KIRV_HOME", "/tmp//k/"}}));
  EXPECT_EQ(e.StateDir, "/tmp//k/");
  EXPECT_EQ(e.WhitelistFile(), "/tmp/k/whitelist.txt");
}

TEST(Env, ConfigFromVariable) {
  Env e = fromVars("/Users/ann", vars({{"KIRV_CONFIG", "~/my.toml"}}));
  EXPECT_EQ(e.ConfigFile, "/Users/ann/my.toml");
  EXPECT_TRUE(e.ConfigFromEnv);
  // Unlike a tilde, a relative path is not resolved against the home folder.
  Env rel = fromVars("/Users/ann", vars({{"KIRV_CONFIG", "rel.toml"}}));
  EXPECT_EQ(rel.ConfigFile, "rel.toml");
  EXPECT_TRUE(rel.ConfigFromEnv);
}

TEST(Env, Language) {
  // C, POSIX and the one-letter value are passed over for the next variable. Otherwise the first
  // two letters count, in lower case: ja_JP.UTF-8 gives ja.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "C"}}, "en"},
      {{{"KIRV_LANG", "x"}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"KIRV_LANG", "PT"}}, "pt"},
      {{{"LANG", "ZH"}}, "zh"},
      {{{"KIRV_LANG", "fr_FR"}, {"LANG", "de_DE"}}, "fr"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromVars("/h", vars(c.vars)).Lang, c.want);
}

TEST(Env, Expand) {
  Env e = New("/Users//ann/");
  // A bare tilde returns the home folder exactly as given, while anything after the slash is
  // joined and cleaned.
  EXPECT_EQ(e.Expand("~"), "/Users//ann/");
  EXPECT_EQ(e.Expand("~/"), "/Users/ann");
  EXPECT_EQ(e.Expand("~/a/../b"), "/Users/ann/b");
  EXPECT_EQ(e.Expand("~bob/x"), "~bob/x");
  EXPECT_EQ(e.Expand("$HOME/x"), "$HOME/x");
  EXPECT_EQ(e.Expand("/abs"), "/abs");
  EXPECT_EQ(e.Expand("rel"), "rel");
}

}  // namespace
}  // namespace kirv::env
