// kirv whitelist from the outside.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

TEST(WhitelistCommand, AddListRemove) {
  Home h;
  Result add = h.Run({"whitelist", "add", "~/Projects/keep"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Added ~/Projects/keep. Kirv will never touch it.\n");
  // The entry is stored as it was given, with the tilde unexpanded, so list and remove can use the
  // same text.
  EXPECT_EQ(testkit::ReadFile(h.state() + "/whitelist.txt"), "~/Projects/keep\n");

  Result list = h.Run({"whitelist", "list"});
  EXPECT_EQ(list.out, "~/Projects/keep\n");

  Result remove = h.Run({"whitelist", "remove", "~/Projects/keep"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(remove.out, "Removed ~/Projects/keep from the whitelist.\n");
  // An empty list prints a sentence instead of nothing.
  EXPECT_EQ(h.Run({"whitelist", "list"}).out, "The whitelist is empty.\n");
}

TEST(WhitelistCommand, JSON) {
  Home h;
  json::Value add = Parse(h.Run({"whitelist", "add", "/Volumes/Work/*", "--json"}));
  EXPECT_EQ(add["command"], "whitelist-add");
  EXPECT_EQ(add["data"]["entries"], json::Value::array({"/Volumes/Work/*"}));
  // Written after the add, so the list below has two sources: the state file and the config. They
  // are reported under separate keys, and the add does not mix them.
  testkit::WriteFile(h.home() + "/.config/kirv/kirv.toml", "[whitelist]\npaths = [\"~/Keep\"]\n");
  json::Value list = Parse(h.Run({"whitelist", "list", "--json"}));
  EXPECT_EQ(json::Encode(list["data"]), R"({"entries":["/Volumes/Work/*"],"config_entries":["~/Keep"]})");
  json::Value removed = Parse(h.Run({"whitelist", "remove", "/Volumes/Work/*", "--json"}));
  EXPECT_EQ(removed["data"]["entries"], json::Value::array());
}

TEST(WhitelistCommand, Refusals) {
  Home h;
  // A well-formed command with an unacceptable entry exits with 1; a wrong number of entries, as
  // below, is a usage error and exits with 2.
  Result bad = h.Run({"whitelist", "add", "~/x/**"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "kirv: \"~/x/**\": ** is not allowed\n");

  Result none = h.Run({"whitelist", "add"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "kirv: whitelist add takes one ENTRY\n");
  Result two = h.Run({"whitelist", "remove", "~/a", "~/b", "--json"});
  EXPECT_EQ(two.code, 2);
  // With --json the message moves into the JSON answer and loses the "kirv: " prefix.
  EXPECT_EQ(Parse(two)["error"]["message"], "whitelist remove takes one ENTRY");
}

}  // namespace
}  // namespace kirv::e2e
