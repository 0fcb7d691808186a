// BLAKE2s (RFC 7693): the hash of the handshake, its keyed MAC and HMAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vintrel::wireguard::noise {

class Blake2s {
 public:
  // outLen 1..32; key up to 32 bytes (empty: unkeyed).
  explicit Blake2s(size_t outLen = 32, std::span<const uint8_t> key = {});
  void update(std::span<const uint8_t> data);
  // Writes outLen bytes.
  void final(uint8_t* out);

 private:
  void compress(bool last);
  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[64];
  size_t bufLen_ = 0;
  size_t outLen_;
};

}  // namespace vintrel::wireguard::noise
