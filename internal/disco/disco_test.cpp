#include "disco/disco.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/codec.h"

namespace d = vintrel::disco;
namespace ip = vintrel::netip;

namespace {

ip::AddrPort ap(const char* s) { return *ip::AddrPort::parse(s); }

struct Pair {
  d::Key a, b;
  d::Shared ab, ba;
  Pair() {
    a = *d::GenerateKey();
    b = *d::GenerateKey();
    ab = *a.Shared(b.Public());
    ba = *b.Shared(a.Public());
  }
};

TEST(DiscoKeys, TextFormsRoundTrip) {
  d::Key k = *d::GenerateKey();
  EXPECT_EQ(k.String().size(), 44u);
  auto k2 = d::ParsePrivate(k.String());
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(k2->Public(), k.Public());
  auto p = d::ParsePublic(k.Public().String());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, k.Public());
}

TEST(DiscoKeys, ParsePublicIsStrict) {
  std::string good = d::GenerateKey()->Public().String();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no padding", good.substr(0, 43)},
      {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},
      {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},
      {"spare bits set", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="},
      {"not base64", "!!!!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"url alphabet", "_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& c : cases) {
    auto r = d::ParsePublic(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "disco: public key must be base64 of 32 bytes") << c.name;
  }
  EXPECT_TRUE(d::ParsePublic("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").has_value());
}

TEST(DiscoKeys, ParsePrivateAcceptsSpareBitsButNeeds32Bytes) {
  EXPECT_TRUE(d::ParsePrivate("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=").has_value());
  EXPECT_FALSE(d::ParsePrivate("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==").has_value());
  EXPECT_FALSE(d::ParsePrivate("not base64!").has_value());
}

TEST(DiscoKeys, SharedKeyIsTheKnownOneForFixedKeys) {
  // X25519, then HKDF-SHA256 without salt: what every peer derives.
  std::array<uint8_t, 32> pa{}, pb{};
  for (int i = 0; i < 32; i++) {
    pa[i] = uint8_t(i + 1);
    pb[i] = uint8_t(0xa0 + i);
  }
  d::Key a(pa), b(pb);
  auto s = a.Shared(b.Public());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(vintrel::base::hexEncode(std::span<const uint8_t>(s->key())),
            "a18ec075e8e675bcf42bfb712783038b7dc1d371a55a2fbd0fd83e035210a8bd");
  EXPECT_EQ(b.Shared(a.Public())->key(), s->key());
}

TEST(DiscoKeys, SharedIsSymmetricAndRefusesLowOrderPoints) {
  Pair p;
  EXPECT_EQ(p.ab.key(), p.ba.key());
  d::Public zero;
  EXPECT_FALSE(p.a.Shared(zero).has_value());
  d::Public one;
  one.b[0] = 1;
  EXPECT_FALSE(p.a.Shared(one).has_value());
}

TEST(DiscoSeal, RoundTripsEveryMessage) {
  Pair p;
  d::Message ping{.Type = d::kPing, .TxID = d::NewTxID()};
  d::Message pong{.Type = d::kPong, .TxID = d::NewTxID(), .Src = ap("192.0.2.7:50000")};
  d::Message pong6{.Type = d::kPong, .TxID = d::NewTxID(), .Src = ap("[2001:db8::1]:41641")};
  d::Message eps{.Type = d::kEndpoints, .Endpoints = {ap("192.0.2.7:50000"), ap("[2001:db8::2]:1")}};
  d::Message go{.Type = d::kSprayGo, .Endpoints = {ap("198.51.100.1:9")}};
  d::Message req{.Type = d::kSprayRequest, .Ranges = {{1000, 2000}, {4000, 4000}}};
  for (const auto& m : {ping, pong, pong6, eps, go, req}) {
    auto pkt = d::Seal(p.ab, p.a.Public(), m);
    ASSERT_TRUE(d::Looks(pkt));
    EXPECT_EQ(d::Sender(pkt), p.a.Public());
    auto got = d::Open(p.ba, pkt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Type, m.Type);
    EXPECT_EQ(got->TxID, m.TxID);
    EXPECT_EQ(got->Src, m.Src);
    EXPECT_EQ(got->Endpoints, m.Endpoints);
    EXPECT_EQ(got->Ranges, m.Ranges);
  }
}

// Known answers: the packets a ping from A and a pong from B must be on
// the wire, with fixed keys and nonce. The expected bytes were made
// outside this code, with Python's cryptography package: X25519 of the two
// keys, HKDF-SHA256 without salt and with the info "vintrel disco v1",
// AES-256-GCM over the message with the 50 header bytes as associated data.
TEST(DiscoSeal, KnownAnswers) {
  std::array<uint8_t, 32> privA, privB;
  for (int i = 0; i < 32; ++i) {
    privA[i] = uint8_t(1 + i);
    privB[i] = uint8_t(33 + i);
  }
  d::Key a(privA), b(privB);
  EXPECT_EQ(vintrel::base::hexEncode(a.Public().b),
            "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(vintrel::base::hexEncode(b.Public().b),
            "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  auto ab = a.Shared(b.Public()), ba = b.Shared(a.Public());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(vintrel::base::hexEncode(ab->key()), "186630a7fe52f7d2dec0f941300ecef1d35f5cf7d82aed560754c7248d55817c");

  d::Nonce nonce;
  d::TxID tx;
  for (int i = 0; i < 12; ++i) {
    nonce[i] = uint8_t(0xa0 + i);
    tx[i] = uint8_t(0x10 + i);
  }
  struct Case {
    const char* name;
    const d::Key& from;
    const d::Shared& seal;  // the sender's
    const d::Shared& open;  // the receiver's
    d::Message m;
    const char* wire;
  } cases[] = {
      {"ping from A", a, *ab, *ba, d::Message{.Type = d::kPing, .TxID = tx},
       "564c6473630107a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7ca0a1a2a3a4a5a6a7a8a9aaab"
       "578b41c49248239eb9663987ff32a7a5f084b37412c440fbbc792b8526"},
      {"pong from B", b, *ba, *ab, d::Message{.Type = d::kPong, .TxID = tx, .Src = ap("192.0.2.7:50000")},
       "564c647363015869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67ba0a1a2a3a4a5a6a7a8a9aaab"
       "548b41c49248239eb9663987ff5c6f9289adac72275959b55761c313a624662e15dd913a79736860481bb8a1e3b09a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vintrel::base::hexEncode(d::sealWithNonce(c.seal, c.from.Public(), c.m, nonce)), c.wire) << c.name;
    // And the other side opens the known bytes.
    auto wire = *vintrel::base::hexDecode(c.wire);
    auto got = d::Open(c.open, wire);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Type, c.m.Type) << c.name;
    EXPECT_EQ(got->TxID, tx) << c.name;
    EXPECT_EQ(got->Src, c.m.Src) << c.name;
    EXPECT_EQ(d::Sender(wire), c.from.Public()) << c.name;
  }
}

TEST(DiscoSeal, SizesAndWireEncoding) {
  Pair p;
  d::Message eps{.Type = d::kEndpoints};
  for (int i = 0; i < 20; ++i) eps.Endpoints.push_back(ap("10.0.0.1:1000"));
  EXPECT_EQ(d::Seal(p.ab, p.a.Public(), eps).size(), 355u);
  EXPECT_EQ(d::Seal(p.ab, p.a.Public(), d::Message{.Type = d::kPing}).size(), 50u + 13 + 16);

  auto plain = d::Encode(d::Message{.Type = d::kEndpoints, .Endpoints = {ap("192.0.2.7:50000")}});
  const uint8_t want[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7, 0xC3, 0x50};
  ASSERT_EQ(plain.size(), sizeof want);
  EXPECT_EQ(std::memcmp(plain.data(), want, sizeof want), 0);
  auto back = d::Decode(plain);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Endpoints.size(), 1u);
  EXPECT_TRUE(back->Endpoints[0].addr.is4());
}

TEST(DiscoSeal, TamperingAnyHeaderByteBreaksTheSeal) {
  Pair p;
  auto pkt = d::Seal(p.ab, p.a.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()});
  for (size_t i = 6; i < pkt.size(); ++i) {
    auto bad = pkt;
    bad[i] ^= 0x01;
    auto r = d::Open(p.ba, bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().message(), "disco: bad seal") << "byte " << i;
  }
  for (size_t i = 0; i < 6; ++i) {
    auto bad = pkt;
    bad[i] ^= 0x01;
    EXPECT_EQ(d::Open(p.ba, bad).error().message(), "disco: not a disco packet");
  }
}

TEST(DiscoSeal, LengthEdges) {
  Pair p;
  std::vector<uint8_t> pkt(50, 0);
  std::memcpy(pkt.data(), d::kMagic, 6);
  EXPECT_FALSE(d::Looks(pkt));
  EXPECT_EQ(d::Open(p.ba, pkt).error().message(), "disco: not a disco packet");
  pkt.push_back(0);
  EXPECT_TRUE(d::Looks(pkt));
  EXPECT_EQ(d::Open(p.ba, pkt).error().message(), "disco: bad seal");
  // Unknown types seal as the type byte alone and fail to decode.
  auto nine = d::Seal(p.ab, p.a.Public(), d::Message{.Type = 9});
  EXPECT_EQ(nine.size(), 50u + 1 + 16);
  EXPECT_EQ(d::Open(p.ba, nine).error().message(), "disco: unknown message type");
}

TEST(DiscoDecode, LimitsAndShortBodies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    const char* err;
    size_t endpoints, ranges;
  };
  auto ep = [](uint16_t port) {
    std::vector<uint8_t> e(18, 0);
    e[10] = e[11] = 0xff;
    e[12] = 10;
    e[16] = uint8_t(port >> 8);
    e[17] = uint8_t(port);
    return e;
  };
  auto cat = [](uint8_t t, std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> b{t};
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  std::vector<std::vector<uint8_t>> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(ep(i == 3 ? 0 : 1000 + i));
  std::vector<std::vector<uint8_t>> nineRanges;
  for (int i = 0; i < 9; ++i) nineRanges.push_back({0, uint8_t(i), 0, uint8_t(i + 1)});
  Case cases[] = {
      {"empty", {}, "disco: empty message", 0, 0},
      {"ping body 20", cat(1, {std::vector<uint8_t>(20, 7)}), nullptr, 0, 0},
      {"ping body 11", cat(1, {std::vector<uint8_t>(11, 7)}), "disco: short ping", 0, 0},
      {"pong body 29", cat(2, {std::vector<uint8_t>(29, 0)}), "disco: short pong", 0, 0},
      {"20 endpoints, one port 0", cat(3, twenty), nullptr, 16, 0},
      {"endpoints remainder ignored", cat(3, {ep(5), std::vector<uint8_t>(17, 1)}), nullptr, 1, 0},
      {"range high below low dropped", cat(4, {{0x13, 0x88, 0x0f, 0xa0}, {0x0f, 0xa0, 0x0f, 0xa0}}), nullptr, 0, 1},
      {"nine ranges", cat(4, nineRanges), nullptr, 0, 8},
      {"unknown type", {42}, "disco: unknown message type", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = d::Decode(c.body);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Endpoints.size(), c.endpoints) << c.name;
    EXPECT_EQ(r->Ranges.size(), c.ranges) << c.name;
  }
  // The entry after a port-0 entry is still read.
  auto r = d::Decode(cat(3, twenty));
  EXPECT_EQ(r->Endpoints[3].port, 1004);
  auto rr = d::Decode(cat(4, {{0x13, 0x88, 0x0f, 0xa0}, {0x0f, 0xa0, 0x0f, 0xa0}}));
  EXPECT_EQ(rr->Ranges[0], d::PortRange(4000, 4000));
}

}  // namespace
