// The Internet checksum (RFC 1071) over byte ranges, for segments the TUN
// reader cuts out of offloaded super-packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vintrel::wireguard::tun {

// Adds the bytes to a running 64-bit sum (not folded, not complemented).
inline uint64_t checksumAdd(const uint8_t* p, size_t n, uint64_t sum) {
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    sum += v;
    if (sum < v) sum++;  // end-around carry
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  sum += tail;
  if (sum < tail) sum++;
  return sum;
}

// Folds a sum of little-endian words into the 16-bit checksum in network
// byte order (not complemented).
inline uint16_t checksumFold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);  // bytes already in network order
}

// Sum of the pseudo-header of a transport segment.
inline uint64_t pseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addrLen, uint8_t proto,
                                uint32_t length) {
  uint64_t sum = checksumAdd(src, addrLen, 0);
  sum = checksumAdd(dst, addrLen, sum);
  uint8_t tail[8] = {0, 0, 0, proto, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // As 32-bit big-endian words: zero, protocol; then the length.
  return checksumAdd(tail, 8, sum);
}

}  // namespace vintrel::wireguard::tun
