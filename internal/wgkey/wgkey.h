// WireGuard keys (X25519) and their text form: standard base64 with padding
// of the 32 bytes, 44 characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vintrel::wgkey {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTextLen = 44;

using Key = std::array<uint8_t, kKeyLen>;

struct Pair {
  std::string privateKey;  // base64
  std::string publicKey;   // base64
};

// A new key pair from the system's secure random source.
base::Result<Pair> Generate();

// True only for 44 characters of strict standard base64 (padding required,
// spare bits zero) that decode to exactly 32 bytes.
bool ValidPublic(std::string_view text);

// The 32 bytes of a key text, under the same rules as ValidPublic.
base::Result<Key> Parse(std::string_view text);

// The public key text that belongs to a private key text.
base::Result<std::string> PublicFromPrivate(std::string_view privateText);

std::string String(const Key& k);

}  // namespace vintrel::wgkey
