#include "wgkey/wgkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/codec.h"

namespace vintrel::wgkey {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Key> rawPublic(EVP_PKEY* pk) {
  Key pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk, pub.data(), &n) != 1 || n != pub.size())
    return base::failf("wgkey: can't read the public key");
  return pub;
}

}  // namespace

std::string String(const Key& k) { return base::base64Encode(std::span<const uint8_t>(k)); }

base::Result<Key> Parse(std::string_view text) {
  if (text.size() != kTextLen) return base::failf("wgkey: key must be {} characters of base64, not {}", kTextLen, text.size());
  auto b = base::base64Decode(text);
  if (!b) return base::fail(std::move(b).error().wrap("wgkey"));
  if (b->size() != kKeyLen) return base::failf("wgkey: key must be base64 of 32 bytes");
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

bool ValidPublic(std::string_view text) { return Parse(text).has_value(); }

base::Result<Pair> Generate() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return base::failf("wgkey: can't generate a key pair");
  Pkey pk(raw);
  Key priv{};
  size_t n = priv.size();
  if (EVP_PKEY_get_raw_private_key(pk.get(), priv.data(), &n) != 1 || n != priv.size())
    return base::failf("wgkey: can't read the private key");
  VASSIGN(Key pub, rawPublic(pk.get()));
  Pair p{String(priv), String(pub)};
  OPENSSL_cleanse(priv.data(), priv.size());
  return p;
}

base::Result<std::string> PublicFromPrivate(std::string_view privateText) {
  VASSIGN(Key priv, Parse(privateText));
  Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!pk) return base::failf("wgkey: not an X25519 private key");
  VASSIGN(Key pub, rawPublic(pk.get()));
  return String(pub);
}

}  // namespace vintrel::wgkey
