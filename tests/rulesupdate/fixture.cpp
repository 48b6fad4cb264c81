/*
 * Makes the inputs of the bundle tests: Ed25519 signatures through OpenSSL, and bundle documents
 * put together from the built-in rule folders. BuiltinPart reads one folder, BundleDoc gathers
 * three of them under fixed metadata, and Bytes gives the text that a KeyPair then signs. Failures
 * are recorded with EXPECT, so a helper carries on after one.
 */
#include "rulesupdate/fixture.hpp"

#include <gtest/gtest.h>

#include "builtin/builtin.hpp"

namespace kirv::rulesupdate::testing {

KeyPair::KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  EXPECT_NE(key_, nullptr) << "no Ed25519 key";
}

std::string Base64(std::string_view raw) {
  // Four characters for each group of three bytes begun: 32 bytes give 4 * 11 = 44 and 64 give 4 *
  // 22 = 88. The extra one is for the NUL that EVP_EncodeBlock writes; the resize drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string KeyPair::PublicBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
  return Base64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string KeyPair::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest stays null because Ed25519 hashes internally, and the message is signed in one
  // call.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  EVP_MD_CTX_free(ctx);
  return Base64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::map<std::string, std::string> BuiltinPart(std::string_view part) {
  std::map<std::string, std::string> files;
  auto entries = builtin::FS().ReadDir(part);
  EXPECT_TRUE(entries) << entries.error().Message();
  if (!entries) return files;
  for (const auto& entry : *entries) {
    if (entry.IsDir || !entry.Name.ends_with(".yml")) continue;
    auto data = builtin::FS().ReadFile(std::string(part) + "/" + entry.Name);
    EXPECT_TRUE(data) << data.error().Message();
    files[entry.Name] = data ? *data : "";
  }
  return files;
}

json::Value BundleDoc(std::string_view version, std::string_view minKirv) {
  json::Value doc = json::Value::object();
  doc["version"] = version;
  // Fixed, because tests compare this time and search the text for its date.
  doc["created"] = "2026-12-01T09:30:00Z";
  doc["min_kirv"] = minKirv;
  for (std::string_view part : {"cleaners", "protect", "purge"}) {
    json::Value files = json::Value::object();
    for (const auto& [name, text] : BuiltinPart(part)) files[name] = text;
    doc[std::string(part)] = std::move(files);
  }
  return doc;
}

// Tests also edit this text by searching it, so its spacing matters to them.
std::string Bytes(const json::Value& doc) { return json::EncodeIndent(doc); }

}  // namespace kirv::rulesupdate::testing
