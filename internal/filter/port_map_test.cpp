#include "filter/port_map.h"

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using testing::pkt;

constexpr size_t kOffset = 16;

struct wrapper {
  std::shared_ptr<testing::memoryTUN> dev = std::make_shared<testing::memoryTUN>();
  portMapTUN m{dev};

  std::vector<uint8_t> toSystem(const std::vector<uint8_t>& p) {
    std::vector<uint8_t> b(kOffset);
    b.insert(b.end(), p.begin(), p.end());
    std::span<uint8_t> s(b);
    dev->written.clear();
    EXPECT_TRUE(m.write(std::span<const std::span<uint8_t>>(&s, 1), kOffset));
    return dev->written.at(0);
  }
  std::vector<uint8_t> fromSystem(const std::vector<uint8_t>& p) {
    dev->toRead = {p};
    std::vector<uint8_t> b(kOffset + 2048);
    std::span<uint8_t> s(b);
    size_t size = 0;
    auto n = m.read(std::span<const std::span<uint8_t>>(&s, 1), std::span<size_t>(&size, 1), kOffset);
    EXPECT_TRUE(n && *n == 1);
    return std::vector<uint8_t>(b.begin() + kOffset, b.begin() + kOffset + size);
  }
};

uint16_t port(const std::vector<uint8_t>& p, size_t at) { return be16(p.data() + 20 + at); }

TEST(PortMap, RewritesTheServicePortBothWays) {
  wrapper w;
  auto vip = *netip::Addr::parse("100.100.0.7");
  w.m.add(vip, 80, 54321);

  auto syn = w.toSystem(pkt{.src = "100.64.0.9", .dst = "100.100.0.7", .sport = 40000, .dport = 80}.build());
  EXPECT_EQ(port(syn, 0), 40000);
  EXPECT_EQ(port(syn, 2), 54321);
  EXPECT_TRUE(testing::tcpChecksumOK(syn));

  auto synAck = w.fromSystem(
      pkt{.src = "100.100.0.7", .dst = "100.64.0.9", .sport = 54321, .dport = 40000, .tcpFlags = 0x12}.build());
  EXPECT_EQ(port(synAck, 0), 80);
  EXPECT_EQ(port(synAck, 2), 40000);
  EXPECT_TRUE(testing::tcpChecksumOK(synAck));

  // Left alone: UDP, another port, another address, a later fragment, and
  // the other direction's key.
  struct tc {
    const char* name;
    std::vector<uint8_t> packet;
  };
  tc unchanged[] = {
      {"udp", pkt{.proto = kProtoUDP, .dst = "100.100.0.7", .dport = 80}.build()},
      {"unmapped port", pkt{.dst = "100.100.0.7", .dport = 81}.build()},
      {"other address", pkt{.dst = "100.100.0.8", .dport = 80}.build()},
      {"later fragment", pkt{.dst = "100.100.0.7", .fragOffset = 1}.build()},
      {"proxy port inbound", pkt{.dst = "100.100.0.7", .dport = 54321}.build()},
      {"IPv6", testing::ipv6Packet()},
  };
  for (const auto& c : unchanged) EXPECT_EQ(w.toSystem(c.packet), c.packet) << c.name;
  auto fromPublished = pkt{.src = "100.100.0.7", .dst = "100.64.0.9", .sport = 80, .dport = 40000}.build();
  EXPECT_EQ(w.fromSystem(fromPublished), fromPublished);

  // Gone after remove.
  w.m.remove(vip, 80, 54321);
  auto again = pkt{.src = "100.64.0.9", .dst = "100.100.0.7", .dport = 80}.build();
  EXPECT_EQ(w.toSystem(again), again);
}

TEST(PortMap, ChecksumStaysValidForEveryPort) {
  portTable t;
  t.entries.push_back({uint64_t(testing::ip("100.100.0.7")) << 16 | 80, 0});
  for (uint32_t to = 0; to <= 65535; to += 251) {
    t.entries[0].port = static_cast<uint16_t>(to);
    auto p = pkt{.dst = "100.100.0.7", .dport = 80, .payload = 13}.build();
    ASSERT_TRUE(rewritePort(p, t, true));
    ASSERT_TRUE(testing::tcpChecksumOK(p)) << to;
  }
}

}  // namespace
}  // namespace vintrel::filter
