// kirv rules status, install and reset, in a build without a signing key.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

// Runs the status command twice, as text and as JSON, and expects both to name the same built-in
// version, so the two outputs cannot drift apart.
TEST(Rules, StatusOfTheBuiltInRules) {
  Home h;
  Result r = h.Run({"rules", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Rules in use: built into Kirv, version 2026.11.8.1.\n"
            "This build has no signing key, so it cannot install rule updates.\n");
  json::Value doc = Parse(h.Run({"rules", "status", "--json"}));
  EXPECT_EQ(doc["command"], "rules-status");
  json::Value d = doc["data"];
  EXPECT_EQ(d["source"], "embedded");
  EXPECT_EQ(d["version"], "2026.11.8.1");
  EXPECT_EQ(d["embedded_version"], "2026.11.8.1");
  EXPECT_EQ(d["key_configured"], false);
  // These keys must be absent, not null or empty, when the embedded rules are in use; a reader may
  // test for a key's presence.
  for (const char* key : {"created", "min_kirv", "file", "warning"}) EXPECT_FALSE(d.contains(key)) << key;
}

// Both files exist, so the refusal cannot come from a missing path. It exits with 1, and with
// --json it still prints a document carrying the error.
TEST(Rules, InstallIsRefusedWithoutASigningKey) {
  Home h;
  std::string bundle = h.home() + "/rules.json", sig = h.home() + "/rules.json.sig";
  testkit::WriteFile(bundle, "{}");
  testkit::WriteFile(sig, "AAAA\n");
  Result r = h.Run({"rules", "install", bundle, "--sig", sig, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: rules not installed: no signing key configured in this build\n");
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["command"], "rules-install");
  EXPECT_EQ(doc["error"]["code"], "error");
  // A refused install must leave no rules folder behind in the state directory.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/rules"));
}

// The build has no key, yet these calls report their arguments and exit with 2, not with the key
// error and 1. That shows the order of the checks.
TEST(Rules, InstallArgumentsAreCheckedFirst) {
  Home h;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"rules", "install", "--sig", "s"}, "kirv: rules install takes one BUNDLE file\n"},
      {{"rules", "install", "a", "b", "--sig", "s"}, "kirv: rules install takes one BUNDLE file\n"},
      {{"rules", "install", "a"}, "kirv: rules install needs --sig SIG, the bundle's signature file\n"},
  };
  for (const Case& c : cases) {
    Result r = h.Run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Rules, ResetWithNothingInstalled) {
  Home h;
  Result r = h.Run({"rules", "reset"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kirv uses its built-in rules (2026.11.8.1). Installed updates stay in ~/.kirv/rules; nothing was "
            "deleted.\n");
  // With nothing installed, reset still succeeds and reports the embedded rules as the source.
  EXPECT_EQ(Parse(h.Run({"rules", "reset", "--json"}))["data"]["source"], "embedded");
  Result extra = h.Run({"rules", "reset", "now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "kirv: rules reset takes no arguments, got \"now\"\n");
}

}  // namespace
}  // namespace kirv::e2e
