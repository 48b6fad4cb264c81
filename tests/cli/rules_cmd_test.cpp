/*
 * Runs the rules subcommands status, install and reset in-process against a temporary home folder
 * and compares exit codes, text and JSON. Signer makes a fresh Ed25519 key and puts its public
 * half into the list of trusted keys, while bundleOf turns the built-in rule files into a bundle
 * with a chosen version. An install test writes the bundle and its signature to files first, then
 * passes their paths to the command. The Signer has to be alive during install and during later
 * runs that should accept the bundle, since its end takes the trust away.
 */
#include <openssl/evp.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "builtin/builtin.hpp"
#include "cli/runs_fixture.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::cli {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::Outcome;

std::string base64(const unsigned char* raw, size_t n) {
  // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // extra byte. For a 32-byte key that is 4 * 11 + 1 = 45, cut to the returned length of 44 below.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// A signing key made for the test, trusted for as long as it lives.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
    // Created in the body, not the initializer list, because the override needs the encoded key
    // that is read just above.
    trust_ = std::make_unique<Override<std::vector<std::string>>>(rulesupdate::PublicKeys,
                                                                  std::vector<std::string>{base64(raw, len)});
  }
  std::string sign(std::string_view data) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument must be null, and OpenSSL signs with it in
    // one EVP_DigestSign call, not in updates.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    return base64(sig, len) + "\n";
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::unique_ptr<Override<std::vector<std::string>>> trust_;
};

// A bundle that carries the built-in rule files under a newer version.
std::string bundleOf(std::string_view version) {
  json::Value doc = json::Value::object();
  doc["version"] = version;
  doc["created"] = "2026-12-01T09:30:00Z";
  doc["min_kirv"] = "1.0.0";
  for (std::string_view part : rulesupdate::Parts) {
    json::Value files = json::Value::object();
    auto entries = builtin::FS().ReadDir(part);
    // A failed listing marks the test as failed but goes on, because ASSERT cannot be used in a
    // function that returns a value; the check below keeps the loop from using a missing list.
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& entry : *entries) {
        if (entry.IsDir || !entry.Name.ends_with(".yml")) continue;
        files[entry.Name] = *builtin::FS().ReadFile(std::string(part) + "/" + entry.Name);
      }
    doc[std::string(part)] = std::move(files);
  }
  return json::EncodeIndent(doc);
}

// Dates are local: the bundles here are made at 09:30 UTC, which is the
// same day in every zone people live in.
class Rules : public testing::Runs {};

TEST_F(Rules, StatusOfTheBuiltInRules) {
  Outcome r = run({"rules", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Rules in use: built into Kirv, version 2026.11.8.1.\n"
            "This build has no signing key, so it cannot install rule updates.\n");
  json::Value d = run({"rules", "status", "--json"}).doc()["data"];
  EXPECT_EQ(d, json::Value::parse(R"({"source":"embedded","version":"2026.11.8.1",)"
                                  R"("embedded_version":"2026.11.8.1","key_configured":false})"));
}

TEST_F(Rules, UsageErrorsComeBeforeAnyFileIsRead) {
  // The test makes none of the files named here, so a usage message instead of an open error shows
  // that the arguments are judged first. The tab in the fourth case must come back as a visible
  // \t.
  struct Case {
    Args args;
    const char* err;
  } cases[] = {
      {{"rules", "install", "--sig", "s"}, "rules install takes one BUNDLE file"},
      {{"rules", "install", "a", "b", "--sig", "s"}, "rules install takes one BUNDLE file"},
      {{"rules", "install", "missing.json"}, "rules install needs --sig SIG, the bundle's signature file"},
      {{"rules", "status", "x\ty"}, "rules status takes no arguments, got \"x\\ty\""},
      {{"rules", "reset", "x"}, "rules reset takes no arguments, got \"x\""},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, std::string("kirv: ") + c.err + "\n");
  }
}

TEST_F(Rules, InstallWithoutAKeyIsRefused) {
  std::string bundle = at("b.json"), sig = at("b.json.sig");
  testkit::WriteFile(bundle, bundleOf("2026.12.1"));
  // AAAA decodes to three bytes, far short of a 64-byte signature, yet the message expected is
  // about the missing key.
  testkit::WriteFile(sig, "AAAA\n");
  Outcome r = run({"rules", "install", bundle, "--sig", sig, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kirv: rules not installed: no signing key configured in this build\n");
  EXPECT_EQ(r.doc()["command"], "rules-install");
  EXPECT_FALSE(Exists(path::Join({e.StateDir, "rules"})));

  // The missing file is reported even though there is no key either, so the bundle is opened
  // before the key is looked for.
  Outcome missing = run({"rules", "install", at("nope.json"), "--sig", sig});
  EXPECT_EQ(missing.err, "kirv: open " + at("nope.json") + ": no such file or directory\n");
}

TEST_F(Rules, InstallStatusAndResetWithATrustedKey) {
  Signer signer;
  std::string data = bundleOf("2026.12.1");
  std::string bundle = at("b.json"), sig = at("b.json.sig");
  testkit::WriteFile(bundle, data);
  // The signature covers the exact bytes of data, so the same string has to be signed and written.
  testkit::WriteFile(sig, signer.sign(data));

  Outcome in = run({"rules", "install", bundle, "--sig", sig});
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out,
            "Installed rules 2026.12.1 (made 1 Dec 2026). Kirv uses them from now on.\n"
            "To go back to the built-in rules: kirv rules reset\n");

  Outcome st = run({"rules", "status"});
  EXPECT_EQ(st.out,
            "Rules in use: signed update 2026.12.1, made 1 Dec 2026, for Kirv 1.0.0 or newer.\n"
            "Stored in ~/.kirv/rules/2026.12.1.json; its signature is checked at every load.\n"
            "Built-in rules: 2026.11.8.1. Protection is the built-in list plus the update's.\n");
  json::Value d = run({"rules", "status", "--json"}).doc()["data"];
  EXPECT_EQ(d["source"], "bundle");
  EXPECT_EQ(d["created"], "2026-12-01T09:30:00Z");
  EXPECT_EQ(d["min_kirv"], "1.0.0");
  EXPECT_EQ(d["file"], path::Join({e.StateDir, "rules", "2026.12.1.json"}));
  EXPECT_EQ(d["key_configured"], true);

  Outcome reset = run({"rules", "reset", "--json"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.doc()["data"]["source"], "embedded");
  EXPECT_EQ(run({"rules", "reset"}).out,
            "Kirv uses its built-in rules (2026.11.8.1). Installed updates stay in ~/.kirv/rules; nothing was "
            "deleted.\n");
  EXPECT_TRUE(Exists(path::Join({e.StateDir, "rules", "2026.12.1.json"})));
}

// A bundle that no longer verifies is not used; status says why.
TEST_F(Rules, StatusShowsWhyABundleIsNotUsed) {
  std::string data = bundleOf("2026.12.1");
  {
    // The inner block ends the Signer's life, and with it the trust, while the installed bundle
    // stays in the home folder.
    Signer signer;
    std::string bundle = at("b.json"), sig = at("b.json.sig");
    testkit::WriteFile(bundle, data);
    testkit::WriteFile(sig, signer.sign(data));
    ASSERT_EQ(run({"rules", "install", bundle, "--sig", sig}).code, 0);
  }
  // The key is no longer trusted.
  Outcome st = run({"rules", "status"});
  // A rejected bundle is no failure: status exits with 0, keeps stderr empty and puts the warning
  // into its normal output.
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.err, "");
  EXPECT_THAT(st.out, HasSubstr("Rules in use: built into Kirv, version 2026.11.8.1.\n\nWarning: using the built-in "
                                "rules, not the installed rules 2026.12.1: "));
  EXPECT_THAT(run({"rules", "status", "--json"}).doc()["data"]["warning"].get<std::string>(),
              HasSubstr("not the installed rules 2026.12.1"));
}

}  // namespace
}  // namespace kirv::cli
