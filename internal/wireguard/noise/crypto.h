// The primitives of the handshake and the data path: BLAKE2s hashing, MAC,
// HMAC and the HKDF-style KDF, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vintrel::wireguard::noise {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// HASH(a || b || ...).
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC-BLAKE2s.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n(key, input): n outputs of 32 bytes (n = 1..3).
void kdf(const Hash& chainKey, Bytes input, Hash* t1, Hash* t2 = nullptr, Hash* t3 = nullptr);

// X25519.
Key newPrivateKey();  // random and clamped
Key publicKey(const Key& priv);
// False when the result is all zeros (a low-order point).
bool dh(Key* out, const Key& priv, const Key& pub);

// ChaCha20-Poly1305 (IETF) with the 96-bit nonce 0^32 || counter (LE).
// seal writes len + 16 bytes to out; open reads len >= 16 bytes and writes
// len - 16; in and out may be the same pointer.
void seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);
bool open(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);
// For tests and benchmarks: seal and open without the AVX-512 code even
// where the processor has it.
void usePortableAead(bool on);
// XChaCha20-Poly1305 with a 192-bit nonce.
void xseal(const Key& key, const uint8_t* nonce, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);
bool xopen(const Key& key, const uint8_t* nonce, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);

void randomBytes(void* p, size_t n);
// Constant-time equality.
bool equal(const void* a, const void* b, size_t n);
// Zeroes memory the compiler may not optimise away.
void wipe(void* p, size_t n);
inline bool isZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace vintrel::wireguard::noise
