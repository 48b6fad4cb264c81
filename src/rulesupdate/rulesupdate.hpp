// Which rule files are in use: the ones built into the program, or a newer
// signed rule bundle that the user installed.
//
// A bundle is one JSON file that carries every rule file of the three parts
// (cleaners, protect, purge), with a detached Ed25519 signature over its
// exact bytes beside it. Installed bundles live in the state folder's
// "rules" folder as VERSION.json and VERSION.json.sig; the file "active"
// names the one in use. A bundle is checked again at every load, and one that
// no longer verifies or loads never stops a command: the built-in rules are
// used instead, with a warning that says why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/time.hpp"
#include "env/env.hpp"

namespace kirv::rulesupdate {

// The rule folders a bundle carries, in this order.
inline constexpr std::array<std::string_view, 3> Parts = {"cleaners", "protect", "purge"};

// The version of the rule files built into this program.
inline constexpr std::string_view EmbeddedVersion = "2026.11.8.1";

// The most a bundle file and a signature file are read of. Every rule file
// built into the program takes under 200 KB together; a signature file holds
// 88 characters of Base64.
inline constexpr size_t MaxBundleBytes = size_t{16} << 20;
inline constexpr size_t MaxSignatureBytes = size_t{4} << 10;

extern const Kind ErrNoKey;         // "no signing key configured in this build"
extern const Kind ErrBadSignature;  // "the signature does not match the bundle"

// The entry of PublicKeys that stands for "no key": it is skipped.
extern const std::string_view PlaceholderKey;

// The trusted signing keys, each the standard Base64 text of a 32-byte
// Ed25519 public key. As shipped it holds only PlaceholderKey, so no bundle
// can be installed or used. Replaceable, so that tests can trust a key they
// made themselves.
extern std::vector<std::string> PublicKeys;

using PublicKey = std::array<uint8_t, 32>;

// The bundle file, as decoded. JSON keys, in order: version, created,
// min_kirv, cleaners, protect, purge; the last three map file names to the
// files' texts.
struct Bundle {
  std::string Version;
  Time Created{};
  std::string MinKirv;  // the oldest program version that may use the bundle
  std::map<std::string, std::string> Cleaners;
  std::map<std::string, std::string> Protect;
  std::map<std::string, std::string> Purge;

  struct Trees {
    FileTree Cleaners;
    FileTree Protect;
    FileTree Purge;
  };
  // Each part as a tree holding its files at the top level. Fails only for a
  // file name that is not a valid path, which Check never lets through.
  Result<Trees> FS() const;
};

// The rule set in use.
struct Rules {
  FileTree Cleaners;
  std::optional<FileTree> Protect;  // a bundle's protection files; none for the built-in set
  FileTree Purge;
  std::string Source;           // "embedded" or "bundle"
  std::string Version;          // EmbeddedVersion for the built-in set
  std::optional<Time> Created;  // none for the built-in set
  std::string MinKirv;          // empty for the built-in set
  std::string File;             // the bundle file in use; empty for the built-in set
  std::string Warning;          // why an installed bundle is not in use; empty otherwise
};

// Decodes a bundle file strictly (keys it does not define, and anything
// after the JSON object, are refused) and checks every field and every rule
// file. The first problem is the error.
Result<Bundle> Check(std::string_view data);

// The rules in use. Fails only when the built-in folders cannot be opened: a
// broken or refused installed bundle gives the built-in set with a Warning.
Result<Rules> Active(const env::Env& e);

// Verifies, checks and installs a bundle, and makes it the one in use. Every
// failure before the files are written leaves the rules folder untouched.
// kirvVersion is this program's version text.
Result<Bundle> Install(const env::Env& e, std::string_view bundle, std::string_view sig, std::string_view kirvVersion);

// Points "active" back to the built-in rules; does nothing when there is no
// "active" file. Installed bundles stay.
Status Reset(const env::Env& e);

// None when a trusted key signed the bundle bytes; ErrNoKey when no key is
// configured, ErrBadSignature when none of them signed it.
Status Verify(std::string_view bundle, std::string_view sig);

// A trusted key's text: trimmed, standard Base64 of exactly 32 bytes.
// Otherwise "TEXT is not a base64 ed25519 public key", TEXT quoted.
Result<PublicKey> ParsePublicKey(std::string_view text);

// True when PublicKeys holds at least one key and every key parses.
bool KeyConfigured();

}  // namespace kirv::rulesupdate
