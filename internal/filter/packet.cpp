#include "filter/packet.h"

namespace vintrel::filter {

std::optional<packetInfo> parse(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return std::nullopt;
  const uint8_t* p = pkt.data();
  size_t ihl = (p[0] & 15) * 4u;
  size_t total = be16(p + 2);
  // The header's own length fields must fit the bytes we hold; bytes past
  // the total length (link padding) are not part of the packet.
  if (ihl < 20 || ihl > pkt.size() || total < ihl || total > pkt.size()) return std::nullopt;
  packetInfo info;
  info.proto = p[9];
  info.src = be32(p + 12);
  info.dst = be32(p + 16);
  info.length = static_cast<uint32_t>(total);
  info.id = be16(p + 4);
  info.moreFragments = (be16(p + 6) & 0x2000) != 0;
  if ((be16(p + 6) & 0x1fff) != 0) {
    info.fragment = true;
    return info;
  }
  size_t rest = total - ihl;
  const uint8_t* l4 = p + ihl;
  switch (info.proto) {
    case kProtoICMP:
      if (rest < 1) return std::nullopt;
      info.icmpType = l4[0];
      break;
    case kProtoTCP:
    case kProtoUDP:
      if (rest < 4) return std::nullopt;
      info.srcPort = be16(l4);
      info.dstPort = be16(l4 + 2);
      info.hasPorts = true;
      break;
    default:
      break;
  }
  return info;
}

std::optional<flow> outFlow(const packetInfo& p) {
  if (p.fragment) return std::nullopt;
  if (p.hasPorts) return flow{p.proto, p.src, p.srcPort, p.dst, p.dstPort};
  if (p.proto == kProtoICMP && p.icmpType == kICMPEchoRequest) return flow{kProtoICMP, p.src, 0, p.dst, 0};
  return std::nullopt;
}

packetInfo turned(const packetInfo& p) {
  packetInfo t = p;
  t.src = p.dst;
  t.dst = p.src;
  t.srcPort = p.dstPort;
  t.dstPort = p.srcPort;
  return t;
}

std::optional<flow> replyFlow(const packetInfo& p) {
  if (p.fragment) return std::nullopt;
  if (p.hasPorts) return flow{p.proto, p.dst, p.dstPort, p.src, p.srcPort};
  if (p.proto == kProtoICMP &&
      (p.icmpType == kICMPEchoReply || p.icmpType == kICMPUnreachable || p.icmpType == kICMPTimeExceeded))
    return flow{kProtoICMP, p.dst, 0, p.src, 0};
  return std::nullopt;
}

}  // namespace vintrel::filter
