// TAI64N timestamps of handshake initiations: 8 bytes of seconds since the
// TAI64 epoch and 4 bytes of nanoseconds, big-endian, so byte order is time
// order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "base/context.h"

namespace vintrel::wireguard::noise {

using Tai64n = std::array<uint8_t, 12>;

inline Tai64n tai64n(base::SysTime t) {
  constexpr uint64_t kBase = 0x400000000000000aULL;  // 2^62 + the 10 s TAI offset
  // Nanoseconds are cut to ~16.8 ms steps so timestamps do not reveal
  // fine-grained clock readings.
  constexpr uint32_t kWhitenerMask = 0x1000000 - 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = kBase + static_cast<uint64_t>(ns / 1'000'000'000);
  uint32_t nano = static_cast<uint32_t>(ns % 1'000'000'000);
  nano -= nano & kWhitenerMask;
  Tai64n out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nano >> (24 - 8 * i));
  return out;
}

inline bool after(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace vintrel::wireguard::noise
