// Test tooling: lock keys from fixed seeds, so device-signing tests repeat.
#pragma once

#include <array>
#include <string>

#include "base/codec.h"
#include "lock/lock.h"

namespace vintrel::client::testing {

inline lock::PrivateKey keyN(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return *lock::KeyFromSeed(seed);
}
inline std::string lk(uint8_t n) { return lock::KeyOf(keyN(n)); }
// A node key as maps carry it.
inline std::string nodeKeyN(uint8_t n) { return base::base64Encode(std::string(32, char(n))); }

}  // namespace vintrel::client::testing
