// Builds IPv4 packets for the filter's tests, with valid checksums, and a
// device in memory to put under a layer.
#pragma once

#include <algorithm>
#include <functional>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "filter/packet.h"
#include "netip/netip.h"
#include "wireguard/tun/checksum.h"
#include "wireguard/tun/tun.h"

namespace vintrel::filter::testing {

using base::be32, base::putBe16, base::putBe32;

inline uint32_t ip(std::string_view s) { return be32(netip::Addr::parse(s)->as4().data()); }

struct pkt {
  uint8_t proto = kProtoTCP;
  std::string_view src = "100.64.0.9", dst = "100.64.0.5";
  uint16_t sport = 40000, dport = 22;
  uint8_t icmpType = kICMPEchoRequest;
  size_t payload = 8;
  uint16_t fragOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  uint8_t tcpFlags = 0x02;  // SYN
  uint16_t id = 0;          // IP identification

  std::vector<uint8_t> build() const {
    size_t l4 = proto == kProtoTCP ? 20 : proto == kProtoUDP ? 8 : proto == kProtoICMP ? 8 : 0;
    if (fragOffset != 0) l4 = 0;
    std::vector<uint8_t> b(20 + l4 + payload, 0);
    b[0] = 0x45;
    putBe16(&b[2], static_cast<uint16_t>(b.size()));
    putBe16(&b[4], id);
    putBe16(&b[6], static_cast<uint16_t>((moreFragments ? 0x2000 : 0) | fragOffset));
    b[8] = 64;
    b[9] = proto;
    putBe32(&b[12], ip(src));
    putBe32(&b[16], ip(dst));
    uint16_t hc = static_cast<uint16_t>(~wireguard::tun::checksumFold(wireguard::tun::checksumAdd(b.data(), 20, 0)));
    std::memcpy(&b[10], &hc, 2);
    if (l4 == 0) return b;
    uint8_t* t = &b[20];
    if (proto == kProtoICMP) {
      t[0] = icmpType;
    } else {
      putBe16(t, sport);
      putBe16(t + 2, dport);
    }
    if (proto == kProtoTCP) {
      t[12] = 0x50;
      t[13] = tcpFlags;
      putBe16(t + 14, 65535);
    }
    if (proto == kProtoUDP) putBe16(t + 4, static_cast<uint16_t>(b.size() - 20));
    size_t off = proto == kProtoTCP ? 16 : proto == kProtoUDP ? 6 : 2;
    uint64_t sum = proto == kProtoICMP ? 0
                                       : wireguard::tun::pseudoHeaderSum(&b[12], &b[16], 4, proto,
                                                                         static_cast<uint32_t>(b.size() - 20));
    sum = wireguard::tun::checksumAdd(t, b.size() - 20, sum);
    uint16_t c = static_cast<uint16_t>(~wireguard::tun::checksumFold(sum));
    std::memcpy(t + off, &c, 2);
    return b;
  }
};

// Whether a TCP packet's checksum verifies.
inline bool tcpChecksumOK(std::span<const uint8_t> b) {
  size_t h = (b[0] & 15) * 4u;
  uint64_t sum = wireguard::tun::pseudoHeaderSum(&b[12], &b[16], 4, kProtoTCP, static_cast<uint32_t>(b.size() - h));
  sum = wireguard::tun::checksumAdd(b.data() + h, b.size() - h, sum);
  return wireguard::tun::checksumFold(sum) == 0xffff;
}

inline std::vector<uint8_t> ipv6Packet() {
  std::vector<uint8_t> b(48, 0);
  b[0] = 0x60;
  putBe16(&b[4], 8);
  b[6] = kProtoUDP;
  return b;
}

// The device under a layer: read hands out the queued packets, write keeps
// what reaches it.
class memoryTUN final : public wireguard::tun::Device {
 public:
  std::vector<std::vector<uint8_t>> toRead;
  std::vector<std::vector<uint8_t>> written;
  std::function<void()> onWrite;

  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    size_t n = 0;
    for (; n < bufs.size() && n < toRead.size(); n++) {
      std::copy(toRead[n].begin(), toRead[n].end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n] = toRead[n].size();
    }
    toRead.erase(toRead.begin(), toRead.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (onWrite) onWrite();
    for (auto b : bufs) written.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    return bufs.size();
  }
  size_t batchSize() const override { return 128; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("velmora0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override { return {}; }

 private:
  base::Queue<uint32_t> events_{4};
};

}  // namespace vintrel::filter::testing
