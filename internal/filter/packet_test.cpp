#include "filter/packet.h"

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using testing::ip;
using testing::pkt;

std::optional<packetInfo> parseBytes(const std::vector<uint8_t>& b) { return parse(b); }

TEST(Parse, ReadsTheHeaders) {
  struct tc {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t proto;
    uint16_t sport, dport;
    bool hasPorts, fragment;
    uint8_t icmpType;
    bool moreFragments = false;
    uint16_t id = 0;
  };
  tc cases[] = {
      {"tcp", pkt{.sport = 40000, .dport = 22}.build(), kProtoTCP, 40000, 22, true, false, 0},
      {"udp", pkt{.proto = kProtoUDP, .sport = 5000, .dport = 53}.build(), kProtoUDP, 5000, 53, true, false, 0},
      {"icmp echo", pkt{.proto = kProtoICMP, .icmpType = 8}.build(), kProtoICMP, 0, 0, false, false, 8},
      {"other protocol", pkt{.proto = 47}.build(), 47, 0, 0, false, false, 0},
      {"first fragment", pkt{.moreFragments = true, .id = 0xbeef}.build(), kProtoTCP, 40000, 22, true, false, 0,
       true, 0xbeef},
      {"later fragment", pkt{.fragOffset = 3, .moreFragments = true, .id = 7}.build(), kProtoTCP, 0, 0, false, true,
       0, true, 7},
      {"last fragment", pkt{.fragOffset = 3, .id = 7}.build(), kProtoTCP, 0, 0, false, true, 0, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseBytes(c.bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, c.proto);
    EXPECT_EQ(p->src, ip("100.64.0.9"));
    EXPECT_EQ(p->dst, ip("100.64.0.5"));
    EXPECT_EQ(p->srcPort, c.sport);
    EXPECT_EQ(p->dstPort, c.dport);
    EXPECT_EQ(p->hasPorts, c.hasPorts);
    EXPECT_EQ(p->fragment, c.fragment);
    EXPECT_EQ(p->icmpType, c.icmpType);
    EXPECT_EQ(p->moreFragments, c.moreFragments);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->length, c.bytes.size());
  }
}

TEST(Parse, RefusesWhatIsNotAWholeIPv4Packet) {
  auto tcp = pkt{}.build();
  auto with = [&](auto change) {
    auto b = tcp;
    change(b);
    return b;
  };
  struct tc {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  tc cases[] = {
      {"empty", {}},
      {"19 bytes", std::vector<uint8_t>(tcp.begin(), tcp.begin() + 19)},
      {"IPv6", testing::ipv6Packet()},
      {"version 5", with([](auto& b) { b[0] = 0x55; })},
      {"header length 16", with([](auto& b) { b[0] = 0x44; })},
      {"header longer than the packet", with([](auto& b) { b[0] = 0x4f; })},
      {"total length below the header", with([](auto& b) { putBe16(&b[2], 19); })},
      {"total length beyond the bytes", with([](auto& b) { putBe16(&b[2], static_cast<uint16_t>(b.size() + 1)); })},
      {"tcp cut inside its ports", with([](auto& b) {
         b.resize(23);
         putBe16(&b[2], 23);
       })},
      {"udp cut inside its ports", [] {
         auto b = pkt{.proto = kProtoUDP}.build();
         b.resize(22);
         putBe16(&b[2], 22);
         return b;
       }()},
      {"icmp without its type", [] {
         auto b = pkt{.proto = kProtoICMP}.build();
         b.resize(20);
         putBe16(&b[2], 20);
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseBytes(c.bytes)) << c.name;

  // Link padding after the total length is not part of the packet.
  auto padded = tcp;
  padded.resize(tcp.size() + 6);
  auto p = parseBytes(padded);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, tcp.size());
}

TEST(Parse, ConnectionKeys) {
  auto p = [](pkt k) { return *parseBytes(k.build()); };
  // Out: TCP and UDP with ports, ICMP echo requests only.
  EXPECT_EQ(outFlow(p(pkt{.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9", .sport = 5000, .dport = 53})),
            (flow{kProtoUDP, ip("100.64.0.5"), 5000, ip("100.64.0.9"), 53}));
  EXPECT_EQ(outFlow(p(pkt{.proto = kProtoICMP, .icmpType = kICMPEchoRequest})),
            (flow{kProtoICMP, ip("100.64.0.9"), 0, ip("100.64.0.5"), 0}));
  EXPECT_FALSE(outFlow(p(pkt{.proto = kProtoICMP, .icmpType = kICMPEchoReply})));
  EXPECT_FALSE(outFlow(p(pkt{.proto = 47})));
  EXPECT_FALSE(outFlow(p(pkt{.fragOffset = 2})));

  // In: the reply key is the packet turned around.
  EXPECT_EQ(replyFlow(p(pkt{.proto = kProtoUDP, .src = "100.64.0.9", .dst = "100.64.0.5", .sport = 53, .dport = 5000})),
            (flow{kProtoUDP, ip("100.64.0.5"), 5000, ip("100.64.0.9"), 53}));
  for (uint8_t t : {kICMPEchoReply, kICMPUnreachable, kICMPTimeExceeded})
    EXPECT_EQ(replyFlow(p(pkt{.proto = kProtoICMP, .icmpType = t})),
              (flow{kProtoICMP, ip("100.64.0.5"), 0, ip("100.64.0.9"), 0}))
        << int(t);
  EXPECT_FALSE(replyFlow(p(pkt{.proto = kProtoICMP, .icmpType = kICMPEchoRequest})));
  EXPECT_FALSE(replyFlow(p(pkt{.fragOffset = 2})));
}

}  // namespace
}  // namespace vintrel::filter
