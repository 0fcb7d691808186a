#include "base/bytes.h"
#include "netstack/packets.h"

#include <cstring>

namespace vintrel::netstack {

using base::be16, base::be32, base::putBe16, base::putBe32;

namespace {

uint32_t sumWords(std::span<const uint8_t> d, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += be16(d.data() + i);
  if (i < d.size()) sum += uint32_t(d[i]) << 8;
  return sum;
}

void ipHeader(uint8_t* h, size_t total, uint8_t proto, uint32_t from, uint32_t to) {
  std::memset(h, 0, 20);
  h[0] = 0x45;
  putBe16(h + 2, uint16_t(total));
  h[8] = 64;
  h[9] = proto;
  putBe32(h + 12, from);
  putBe32(h + 16, to);
  putBe16(h + 10, internetChecksum({h, 20}));
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> data, uint32_t initial) {
  uint32_t sum = sumWords(data, initial);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::optional<tcpHead> parseTCP(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4 || pkt[9] != 6) return std::nullopt;
  size_t ihl = size_t(pkt[0] & 0xf) * 4;
  size_t total = be16(pkt.data() + 2);
  if (ihl < 20 || total > pkt.size() || total < ihl + 20) return std::nullopt;
  if (be16(pkt.data() + 6) & 0x3fff) return std::nullopt;  // a fragment
  const uint8_t* t = pkt.data() + ihl;
  size_t thl = size_t(t[12] >> 4) * 4;
  if (thl < 20 || ihl + thl > total) return std::nullopt;
  tcpHead h;
  h.key = {be32(pkt.data() + 12), be32(pkt.data() + 16), be16(t), be16(t + 2)};
  h.seq = be32(t + 4);
  h.flags = t[13];
  h.payload = total - ihl - thl;
  return h;
}

std::vector<uint8_t> tcpReset(const tcpHead& syn) {
  std::vector<uint8_t> p(40, 0);
  uint8_t* t = p.data() + 20;
  putBe16(t, syn.key.dport);
  putBe16(t + 2, syn.key.sport);
  uint32_t ack = syn.seq + uint32_t(syn.payload) + ((syn.flags & kSYN) ? 1 : 0) + ((syn.flags & kFIN) ? 1 : 0);
  putBe32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = kRST | kACK;
  // The pseudo-header: addresses, protocol and the segment's length.
  uint8_t pseudo[12];
  putBe32(pseudo, syn.key.dst);
  putBe32(pseudo + 4, syn.key.src);
  pseudo[8] = 0;
  pseudo[9] = 6;
  putBe16(pseudo + 10, 20);
  putBe16(t + 16, internetChecksum({t, 20}, sumWords({pseudo, 12}, 0)));
  ipHeader(p.data(), 40, 6, syn.key.dst, syn.key.src);
  return p;
}

std::optional<echoRequest> parseEcho(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4 || pkt[9] != 1) return std::nullopt;
  size_t ihl = size_t(pkt[0] & 0xf) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return std::nullopt;
  const uint8_t* m = pkt.data() + ihl;
  if (m[0] != 8 || m[1] != 0) return std::nullopt;
  echoRequest r;
  r.src = be32(pkt.data() + 12);
  r.dst = be32(pkt.data() + 16);
  r.id = be16(m + 4);
  r.seq = be16(m + 6);
  r.payload.assign(m + 8, pkt.data() + pkt.size());
  return r;
}

std::vector<uint8_t> echoReply(uint16_t id, uint16_t seq, std::span<const uint8_t> payload, uint32_t from, uint32_t to) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  uint8_t* m = p.data() + 20;
  putBe16(m + 4, id);
  putBe16(m + 6, seq);
  if (!payload.empty()) std::memcpy(m + 8, payload.data(), payload.size());
  putBe16(m + 2, internetChecksum({m, 8 + payload.size()}));
  ipHeader(p.data(), p.size(), 1, from, to);
  return p;
}

}  // namespace vintrel::netstack
