#include "netstack/packets.h"

#include <gtest/gtest.h>

namespace vintrel::netstack {
namespace {

std::vector<uint8_t> syn() {
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x45;
  b[3] = 40;
  b[8] = 64;
  b[9] = 6;
  uint8_t src[] = {100, 64, 0, 9}, dst[] = {198, 51, 100, 7};
  std::copy(src, src + 4, b.begin() + 12);
  std::copy(dst, dst + 4, b.begin() + 16);
  b[20] = 0x9c, b[21] = 0x40;  // 40000
  b[22] = 0, b[23] = 80;
  b[24] = 0x11, b[25] = 0x22, b[26] = 0x33, b[27] = 0x44;
  b[32] = 0x50;
  b[33] = kSYN;
  return b;
}

uint16_t tcpSum(const std::vector<uint8_t>& p) {
  uint8_t pseudo[12] = {};
  std::copy(p.begin() + 12, p.begin() + 20, pseudo);
  pseudo[9] = 6;
  pseudo[11] = uint8_t(p.size() - 20);
  uint32_t s = 0;
  for (int i = 0; i < 12; i += 2) s += uint32_t(pseudo[i] << 8 | pseudo[i + 1]);
  return internetChecksum({p.data() + 20, p.size() - 20}, s);
}

TEST(Packets, ResetAnswersTheSYN) {
  auto h = parseTCP(syn());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->key.dport, 80);
  auto r = tcpReset(*h);
  ASSERT_EQ(r.size(), 40u);
  auto back = parseTCP(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, (flowKey{h->key.dst, h->key.src, h->key.dport, h->key.sport}));
  EXPECT_EQ(back->flags, kRST | kACK);
  EXPECT_EQ((uint32_t(r[28]) << 24 | r[29] << 16 | r[30] << 8 | r[31]), 0x11223345u);
  EXPECT_EQ(internetChecksum({r.data(), 20}), 0);
  EXPECT_EQ(tcpSum(r), 0);
  auto frag = syn();
  frag[6] = 0x20;  // more fragments
  EXPECT_FALSE(parseTCP(frag));
}

TEST(Packets, EchoReplyCarriesTheRequest) {
  struct tc {
    const char* name;
    std::vector<uint8_t> payload;
  } cases[] = {{"even", {1, 2, 3, 4}}, {"odd, padded with zero for the sum", {1, 2, 3}}, {"empty", {}}};
  for (const auto& c : cases) {
    auto p = echoReply(0xbeef, 7, c.payload, 0xc6336407, 0x64400009);
    ASSERT_EQ(p.size(), 28 + c.payload.size()) << c.name;
    EXPECT_EQ(p[8], 64) << c.name;                // TTL
    EXPECT_EQ(p[4] | p[5], 0) << c.name;          // identification
    EXPECT_EQ(p[9], 1) << c.name;
    EXPECT_EQ(internetChecksum({p.data(), 20}), 0) << c.name;
    EXPECT_EQ(internetChecksum({p.data() + 20, p.size() - 20}), 0) << c.name;
    EXPECT_EQ(p[20], 0) << c.name;
    EXPECT_EQ(p[24] << 8 | p[25], 0xbeef) << c.name;
    EXPECT_EQ(p[26] << 8 | p[27], 7) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 28, p.end()), c.payload) << c.name;
    // The reply read back as a request is refused: only type 8 code 0 is.
    EXPECT_FALSE(parseEcho(p)) << c.name;
    p[20] = 8;
    auto req = parseEcho(p);
    ASSERT_TRUE(req) << c.name;
    EXPECT_EQ(req->payload, c.payload) << c.name;
    p[21] = 1;
    EXPECT_FALSE(parseEcho(p)) << c.name;
  }
}

}  // namespace
}  // namespace vintrel::netstack
