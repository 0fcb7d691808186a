// What the packet filter reads from an IPv4 header, and the connection keys
// it builds from it. Only IPv4 is understood: anything else fails to parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace vintrel::filter {

using base::be16, base::be32, base::putBe16;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPUnreachable = 3;
inline constexpr uint8_t kICMPEchoRequest = 8;
inline constexpr uint8_t kICMPTimeExceeded = 11;

// One parsed packet. Addresses and ports in host order.
struct packetInfo {
  uint8_t proto = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint8_t icmpType = 0;
  bool hasPorts = false;       // TCP or UDP with its ports read
  bool fragment = false;       // a fragment that is not the first
  bool moreFragments = false;  // more fragments of its datagram follow
  uint16_t id = 0;             // IP identification, shared by a datagram's fragments
  uint32_t length = 0;         // the whole packet, from its header
};

// Reads one IPv4 packet; nullopt for anything that is not a well-formed
// IPv4 packet: too short, another version, a header or total length that
// does not fit the bytes, or a first fragment too short for the ports or
// ICMP type it must carry.
std::optional<packetInfo> parse(std::span<const uint8_t> pkt);

// A connection seen from this side: the key of reply tracking. ICMP keys
// have both ports 0.
struct flow {
  uint8_t proto = 0;
  uint32_t local = 0;
  uint16_t localPort = 0;
  uint32_t remote = 0;
  uint16_t remotePort = 0;
  bool operator==(const flow&) const = default;
};

// The connection an outbound packet opens or continues: TCP and UDP with
// ports, and ICMP echo requests; nullopt for everything else.
std::optional<flow> outFlow(const packetInfo& p);

// The packet turned around, as the rules would see an answer to it:
// addresses and ports swapped.
packetInfo turned(const packetInfo& p);

// The outbound connection an inbound packet would answer: TCP and UDP with
// ports, and ICMP echo replies, unreachables and time-exceeded messages.
std::optional<flow> replyFlow(const packetInfo& p);

}  // namespace vintrel::filter
