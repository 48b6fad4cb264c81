#include <algorithm>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "rulesupdate/detail.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::rulesupdate {

const Kind ErrNoKey{"no signing key configured in this build"};
const Kind ErrBadSignature{"the signature does not match the bundle"};

const std::string_view PlaceholderKey = "no signing key is configured in this build";

// The keys whose signatures this build trusts. A release build puts the
// Base64 text of its Ed25519 public key here; the placeholder says that this
// build has none.
std::vector<std::string> PublicKeys = {std::string(PlaceholderKey)};

namespace {

constexpr size_t signatureSize = 64;

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with "=" padding, read as strictly as the format allows:
// line breaks are ignored (Base64 tools wrap long output), anything else
// that is not part of the alphabet is refused.
std::optional<std::string> decodeBase64(std::string_view s) {
  std::string in;
  in.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') in.push_back(c);
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') pad++;
  if (pad > 2) return std::nullopt;
  for (size_t i = 0; i < in.size() - pad; i++)
    if (!base64Char(in[i])) return std::nullopt;
  if (in.empty()) return std::string();

  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // EVP_DecodeBlock reads "=" as zero bits and always answers in whole
  // groups of three bytes: the padding says how many of the last group are
  // not data.
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain Ed25519 (no context, no pre-hash) over the exact bytes.
bool verifiedBy(const PublicKey& key, std::string_view data, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A refusal leaves its reasons on the thread's error queue; nobody reads
  // them, so they must not linger for the next user of the library.
  ERR_clear_error();
  return ok;
}

Status verify(const std::vector<PublicKey>& keys, std::string_view data, std::string_view sigText) {
  auto sig = decodeBase64(text::TrimSpace(sigText));
  if (!sig || sig->size() != signatureSize)
    return Fail(Error::New("the signature file is not a base64 ed25519 signature"));
  for (const PublicKey& key : keys)
    if (verifiedBy(key, data, *sig)) return Ok();
  return Fail(ErrBadSignature);
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view keyText) {
  auto raw = decodeBase64(text::TrimSpace(keyText));
  PublicKey key{};
  if (!raw || raw->size() != key.size())
    return Fail(Error::Newf("{} is not a base64 ed25519 public key", text::Quote(keyText)));
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<std::vector<PublicKey>> trustedKeys() {
  std::vector<PublicKey> keys;
  for (const std::string& k : PublicKeys) {
    if (k == PlaceholderKey) continue;
    auto key = ParsePublicKey(k);
    if (!key) return Fail(key.error().Wrap("public key in this build"));
    keys.push_back(*key);
  }
  return keys;
}

bool KeyConfigured() {
  auto keys = trustedKeys();
  return keys && !keys->empty();
}

Status Verify(std::string_view bundle, std::string_view sig) {
  std::vector<PublicKey> keys = KIRV_TRY(trustedKeys());
  if (keys.empty()) return Fail(ErrNoKey);
  return verify(keys, bundle, sig);
}

}  // namespace kirv::rulesupdate
