// kirv config from the outside.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

json::Value data(const Result& r) { return Parse(r)["data"]; }

TEST(ConfigCommand, ShowGivesEveryKeyWithItsDefault) {
  Home h;
  Result r = h.Run({"config", "show", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value d = data(r);
  std::vector<std::string> keys;
  // Keys are gathered in the order the document gives them. The expected list is not alphabetical,
  // so the comparison checks the order as well as the names.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "from_env", "found", "profile", "quarantine", "clean", "purge",
                                            "whitelist", "from"}));
  EXPECT_EQ(d["file"], h.home() + "/.config/kirv/kirv.toml");
  EXPECT_EQ(d["found"], false);
  EXPECT_EQ(d["profile"], "standard");
  // Seven days: 7 * 86400 = 604800. The size below is decimal, 20 * 10^9 bytes, which the view for
  // people prints as 20GB.
  EXPECT_EQ(d["quarantine"]["max_age_seconds"], 604800);
  EXPECT_EQ(d["quarantine"]["max_bytes"], 20000000000);
  EXPECT_EQ(d["clean"]["exclude"], json::Value::array());
  EXPECT_EQ(d["purge"]["roots"], json::Value::array());
  EXPECT_EQ(d["purge"]["older_than_seconds"], 0);
  EXPECT_EQ(d["whitelist"], json::Value::array());
  // The count is checked before the loop, because a loop over an empty object would pass without
  // checking anything.
  ASSERT_EQ(d["from"].size(), 7u);
  for (const auto& [k, v] : d["from"].items()) EXPECT_EQ(v, "default") << k;
}

TEST(ConfigCommand, ShowForPeople) {
  Home h;
  Result r = h.Run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the first line is compared. If there were no newline, find would give npos and substr
  // would take the whole output.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "Settings file: ~/.config/kirv/kirv.toml (not found, so every setting is the default)");
  // The newlines at both ends make this match a whole row, column spacing included, and not a part
  // of a longer one.
  EXPECT_NE(r.out.find("\nquarantine.max_size  20GB                default\n"), std::string::npos) << r.out;
}

TEST(ConfigCommand, SettingsFileFromTheVariable) {
  Home h;
  // env applies to every later run of this home, so config show and config path below both read
  // this file.
  h.env["KIRV_CONFIG"] = h.home() + "/etc/kirv.toml";
  testkit::WriteFile(h.home() + "/etc/kirv.toml", "profile = \"aggressive\"\n");
  Result r = h.Run({"config", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Settings file: ~/etc/kirv.toml (from $KIRV_CONFIG)");
  EXPECT_NE(r.out.find("\nprofile              aggressive          kirv.toml\n"), std::string::npos) << r.out;
  json::Value d = data(h.Run({"config", "path", "--json"}));
  EXPECT_EQ(d["from_env"], true);
  EXPECT_EQ(d["found"], true);
}

TEST(ConfigCommand, InitOnceWithPrivateMode) {
  Home h;
  std::string file = h.home() + "/.config/kirv/kirv.toml";
  Result first = h.Run({"config", "init"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')),
            "Wrote ~/.config/kirv/kirv.toml. Every setting in it is commented out.");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, which 0777 would let through.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Result second = h.Run({"config", "init"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "kirv: " + file + " already exists; Kirv does not change it\n");

  // The commented template means the defaults.
  json::Value d = data(h.Run({"config", "show", "--json"}));
  // Here found is true while each source is still "default": a file that exists but sets nothing
  // must not be named as the origin of a value.
  EXPECT_EQ(d["found"], true);
  for (const auto& [k, v] : d["from"].items()) EXPECT_EQ(v, "default") << k;
}

TEST(ConfigCommand, PathIsFull) {
  Home h;
  Result r = h.Run({"config", "path"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The path is written out in full, unlike the ~ form of config show, because a program that
  // reads it would not expand the tilde.
  EXPECT_EQ(r.out, h.home() + "/.config/kirv/kirv.toml\n");
}

TEST(ConfigCommand, UsageErrors) {
  Home h;
  Result extra = h.Run({"config", "show", "x", "--json"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "kirv: config show takes no arguments, got \"x\"\n");
  auto doc = json::Parse(extra.out);
  ASSERT_TRUE(doc) << extra.out;
  // The command and its subcommand are joined with a hyphen in the document.
  EXPECT_EQ((*doc)["command"], "config-show");
  EXPECT_EQ((*doc)["error"]["code"], "usage");

  Result bogus = h.Run({"config", "show", "--json", "--bogus"});
  EXPECT_EQ(bogus.code, 2);
  doc = json::Parse(bogus.out);
  ASSERT_TRUE(doc) << bogus.out;
  EXPECT_EQ((*doc)["command"], "config-show");
  EXPECT_EQ((*doc)["error"]["code"], "usage");

  // The order of the flags matters: the unknown one comes before --json, so the error is met
  // before JSON output has been asked for and stdout stays empty. With --json first, as above, the
  // error is a document.
  Result before = h.Run({"config", "show", "--bogus", "--json"});
  EXPECT_EQ(before.code, 2);
  EXPECT_EQ(before.out, "");
}

TEST(ConfigCommand, BrokenSettings) {
  Home h;
  // The text is well-formed TOML, so it is the setting that is refused and not the syntax. The
  // error must begin with the full path of the file.
  testkit::WriteFile(h.home() + "/.config/kirv/kirv.toml", "[quarantine]\nmax_age = \"1h\"\n");
  Result r = h.Run({"config", "show"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kirv: " + h.home() + "/.config/kirv/kirv.toml", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kirv::e2e
