#include "wireguard/noise/crypto.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <sodium.h>

#include "wireguard/noise/aead_avx512.h"
#include "wireguard/noise/blake2s.h"

namespace vintrel::wireguard::noise {
namespace {

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

inline void counterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  std::memcpy(nonce + 4, &counter, 8);  // little-endian host
}

}  // namespace

Hash hash(std::initializer_list<Bytes> parts) {
  Blake2s b;
  for (auto p : parts) b.update(p);
  Hash h;
  b.final(h.data());
  return h;
}

Mac mac(Bytes key, Bytes data) {
  Blake2s b(kMacSize, key);
  b.update(data);
  Mac m;
  b.final(m.data());
  return m;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t k[64] = {0};
  if (key.size() > 64) {
    auto h = hash({key});
    std::memcpy(k, h.data(), h.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.update(pad);
  for (auto p : parts) inner.update(p);
  Hash ih;
  inner.final(ih.data());
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.update(pad);
  outer.update(ih);
  Hash out;
  outer.final(out.data());
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  return out;
}

void kdf(const Hash& chainKey, Bytes input, Hash* t1, Hash* t2, Hash* t3) {
  Hash t0 = hmac(chainKey, {input});
  static constexpr uint8_t one = 1, two = 2, three = 3;
  Hash a = hmac(t0, {Bytes(&one, 1)});
  if (t2 || t3) {
    Hash b = hmac(t0, {a, Bytes(&two, 1)});
    if (t3) *t3 = hmac(t0, {b, Bytes(&three, 1)});
    if (t2) *t2 = b;
    wipe(b.data(), b.size());
  }
  *t1 = a;
  wipe(a.data(), a.size());
  wipe(t0.data(), t0.size());
}

Key newPrivateKey() {
  Key k;
  randomBytes(k.data(), k.size());
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  initSodium();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool dh(Key* out, const Key& priv, const Key& pub) {
  initSodium();
  // libsodium refuses an all-zero result itself.
  return crypto_scalarmult_curve25519(out->data(), priv.data(), pub.data()) == 0;
}

// Processors with AVX-512 IFMA take our own ChaCha20-Poly1305 (half
// OpenSSL's time on a 1,420-byte packet and below libsodium's at 64 bytes,
// bench/wireguard/crypto_bench). Elsewhere OpenSSL's, about twice
// libsodium's on packet-sized inputs; one context per thread.
namespace {
std::atomic<bool> portableOnly{false};
bool wide() { return !portableOnly.load(std::memory_order_relaxed) && avx512::available(); }

struct CipherCtx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!enc || !dec || !EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) ||
        !EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr))
      std::abort();
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};
CipherCtx& cipherCtx() {
  thread_local CipherCtx c;
  return c;
}
}  // namespace

void usePortableAead(bool on) { portableOnly.store(on); }

// Below this size libsodium's lower fixed cost wins.
constexpr size_t kSmall = 384;

void seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  if (wide()) {
    avx512::seal(key.data(), nonce, in, len, ad.data(), ad.size(), out, out + len);
    return;
  }
  if (len < kSmall) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len, ad.data(), ad.size(),
                                                       nullptr, nonce, key.data());
    return;
  }
  EVP_CIPHER_CTX* c = cipherCtx().enc;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce) &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()))) &&
            (len == 0 || EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len))) &&
            EVP_EncryptFinal_ex(c, out + len, &n) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + len);
  if (!ok) std::abort();  // cannot fail with valid sizes
}

bool open(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  if (len < kTagSize) return false;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  size_t clen = len - kTagSize;
  if (wide()) return avx512::open(key.data(), nonce, in, clen, ad.data(), ad.size(), in + clen, out);
  if (clen < kSmall && out)
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, clen, in + clen, ad.data(), ad.size(),
                                                              nonce, key.data()) == 0;
  EVP_CIPHER_CTX* c = cipherCtx().dec;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + clen, kTagSize);
  int n = 0;
  uint8_t scratch[1];
  return EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) &&
         (ad.empty() || EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()))) &&
         (clen == 0 || EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(clen))) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) &&
         EVP_DecryptFinal_ex(c, out ? out + clen : scratch, &n) > 0;
}

void xseal(const Key& key, const uint8_t* nonce, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len, ad.data(), ad.size(),
                                                      nullptr, nonce, key.data());
}

bool xopen(const Key& key, const uint8_t* nonce, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  if (len < kTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len - kTagSize,
                                                             in + len - kTagSize, ad.data(), ad.size(), nonce,
                                                             key.data()) == 0;
}

void randomBytes(void* p, size_t n) {
  initSodium();
  randombytes_buf(p, n);
}

bool equal(const void* a, const void* b, size_t n) { return sodium_memcmp(a, b, n) == 0; }

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace vintrel::wireguard::noise
