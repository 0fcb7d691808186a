// Lock keys, Ed25519 through OpenSSL, and disablement secrets.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "base/codec.h"
#include "base/text.h"
#include "lock/lock.h"

namespace vintrel::lock {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Each half of a secret carries 26 * 5 = 130 random bits.
constexpr size_t kSecretHalf = 26;

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct mdctxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using mdctxPtr = std::unique_ptr<EVP_MD_CTX, mdctxFree>;

base::Result<PublicKey> publicOfSeed(std::span<const uint8_t, 32> seed) {
  pkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!p) return base::fail(base::Error("ed25519: bad private key"));
  PublicKey pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &n) != 1 || n != pub.size())
    return base::fail(base::Error("ed25519: can't derive the public key"));
  return pub;
}

base::Error keyTextError(std::string_view text) {
  return base::errorf("lock key {}: should be {} and the base64 of 32 bytes", base::quote(text), kKeyPrefix);
}

}  // namespace

base::Result<PrivateKey> KeyFromSeed(std::span<const uint8_t, 32> seed) {
  PrivateKey k;
  std::copy(seed.begin(), seed.end(), k.bytes.begin());
  VASSIGN(PublicKey pub, publicOfSeed(k.seed()));
  std::copy(pub.begin(), pub.end(), k.bytes.begin() + 32);
  return k;
}

base::Result<PrivateKey> GenerateKey() {
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) return base::fail(base::Error("ed25519: no random bytes"));
  auto k = KeyFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return k;
}

base::Result<PrivateKey> PrivateFromBytes(std::span<const uint8_t> b) {
  if (b.size() != 64) return base::failf("a lock private key is 64 bytes, not {}", b.size());
  PrivateKey k;
  std::copy(b.begin(), b.end(), k.bytes.begin());
  VASSIGN(PublicKey pub, publicOfSeed(k.seed()));
  // A pair whose halves disagree would sign with one key and name another.
  if (CRYPTO_memcmp(pub.data(), k.pub().data(), pub.size()) != 0)
    return base::fail(base::Error("the public half of the lock private key doesn't match its seed"));
  return k;
}

std::string KeyOf(const PrivateKey& k) { return kKeyPrefix + base::base64Encode(k.pub()); }

base::Result<PublicKey> ParsePublic(std::string_view text) {
  if (!text.starts_with(kKeyPrefix))
    return base::fail(base::errorf("lock key {}: should start with {}", base::quote(text), kKeyPrefix));
  // The strict decoder takes only the canonical spelling.
  auto b = base::base64Decode(text.substr(sizeof(kKeyPrefix) - 1));
  if (!b || b->size() != 32) return base::fail(keyTextError(text));
  PublicKey pub;
  std::copy(b->begin(), b->end(), pub.begin());
  return pub;
}

base::Result<std::array<uint8_t, 64>> ed25519Sign(const PrivateKey& k, std::string_view msg) {
  pkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed().data(), 32));
  mdctxPtr c(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t n = sig.size();
  if (!p || !c || EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(c.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) != 1 ||
      n != sig.size())
    return base::fail(base::Error("ed25519: signing failed"));
  return sig;
}

bool ed25519Verify(const PublicKey& pub, std::string_view msg, std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  pkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  mdctxPtr c(EVP_MD_CTX_new());
  if (!p || !c || EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
  return EVP_DigestVerify(c.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) ==
         1;
}

base::Result<std::string> NewSecret() {
  std::string out;
  for (int half = 0; half < 2; ++half) {
    // 256 is a multiple of 32, so the low five bits of a random byte are
    // uniform.
    std::array<uint8_t, kSecretHalf> r{};
    if (RAND_bytes(r.data(), int(r.size())) != 1) return base::fail(base::Error("no random bytes for a secret"));
    for (uint8_t b : r) out.push_back(kBase32Alphabet[b & 31]);
    OPENSSL_cleanse(r.data(), r.size());
  }
  return out;
}

std::string HashSecret(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const uint8_t>(md, n));
}

bool isHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> sortedSet(std::vector<std::string> l) {
  std::sort(l.begin(), l.end());
  l.erase(std::unique(l.begin(), l.end()), l.end());
  return l;
}

}  // namespace vintrel::lock
