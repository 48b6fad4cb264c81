// What the bundle tests share: a signing key made for the test run, and
// bundles built from the program's own rule files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/json.hpp"

namespace kirv::rulesupdate::testing {

// A fresh Ed25519 key pair; the private half lives only in memory.
class KeyPair {
 public:
  KeyPair();
  // The public key as PublicKeys holds it: standard Base64 of 32 bytes.
  std::string PublicBase64() const;
  // The signature file's text for data: standard Base64 of 64 bytes.
  std::string Sign(std::string_view data) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

std::string Base64(std::string_view raw);

// The ".yml" files at the top of one built-in rule folder.
std::map<std::string, std::string> BuiltinPart(std::string_view part);

// A bundle document carrying the built-in rule files under a new version.
json::Value BundleDoc(std::string_view version, std::string_view minKirv = "1.0.0");

// The bundle file's bytes.
std::string Bytes(const json::Value& doc);

}  // namespace kirv::rulesupdate::testing
