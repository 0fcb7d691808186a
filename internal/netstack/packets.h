// The few packets the forwarding stack builds itself: the reset that
// refuses a connection attempt and the reply to an echo request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vintrel::netstack {

// RFC 1071: the one's complement of the one's-complement sum of the
// big-endian 16-bit words, a last odd byte padded with zero.
uint16_t internetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

// One IPv4 TCP or UDP packet's addresses and ports, host order.
struct flowKey {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  bool operator==(const flowKey&) const = default;
};
struct flowKeyHash {
  size_t operator()(const flowKey& k) const {
    uint64_t a = (uint64_t(k.src) << 32) | k.dst, b = (uint64_t(k.sport) << 16) | k.dport;
    return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
  }
};

struct tcpHead {
  flowKey key;
  uint32_t seq = 0;
  uint8_t flags = 0;
  size_t payload = 0;
};
inline constexpr uint8_t kFIN = 1, kSYN = 2, kRST = 4, kACK = 16;

// The TCP header fields of an IPv4 packet; nullopt when it isn't a whole
// unfragmented TCP segment.
std::optional<tcpHead> parseTCP(std::span<const uint8_t> pkt);

// The reset that answers a connection attempt (a SYN): from the address it
// was sent to, acknowledging it.
std::vector<uint8_t> tcpReset(const tcpHead& syn);

// An echo request: identifier, sequence number and the data after the
// ICMP header.
struct echoRequest {
  uint32_t src = 0, dst = 0;
  uint16_t id = 0, seq = 0;
  std::vector<uint8_t> payload;
};
// nullopt unless pkt is an IPv4 ICMP echo request (type 8, code 0).
std::optional<echoRequest> parseEcho(std::span<const uint8_t> pkt);

// The echo reply for a request: IPv4 (20 bytes, TTL 64, identification 0)
// from `from` to `to`, carrying the request's identifier, sequence and data.
std::vector<uint8_t> echoReply(uint16_t id, uint16_t seq, std::span<const uint8_t> payload, uint32_t from, uint32_t to);

}  // namespace vintrel::netstack
