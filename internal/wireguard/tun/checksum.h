// The Internet checksum (RFC 1071) over byte ranges, for segments the TUN
// reader cuts out of offloaded super-packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vintrel::wireguard::tun {

// Adds the bytes to a running 64-bit sum (not folded, not complemented).
// 32-bit words go into four sums of their own, so no add waits for the
// carry of the one before (the reader sums every segment it cuts out);
// 2^16, 2^32 and 2^64 are all 1 modulo 0xffff, so any word width folds to
// the same checksum.
inline uint64_t checksumAdd(const uint8_t* p, size_t n, uint64_t sum) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    a += w;
    p += 4;
    n -= 4;
  }
  uint32_t tail = 0;
  std::memcpy(&tail, p, n);
  uint64_t words = a + b + c + d + tail;  // no overflow below 2^30 bytes
  sum += words;
  if (sum < words) sum++;  // end-around carry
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
