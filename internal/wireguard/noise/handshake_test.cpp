#include "wireguard/noise/handshake.h"

#include <vector>

#include <gtest/gtest.h>

namespace vintrel::wireguard::noise {
namespace {

Identity identity() {
  Identity id;
  id.priv = newPrivateKey();
  id.pub = publicKey(id.priv);
  return id;
}

struct Pair {
  Identity alice = identity(), bob = identity();
  Handshake ha, hb;  // alice's view of bob, bob's view of alice
  Pair(const Key& psk = {}) {
    ha.remoteStatic = bob.pub;
    hb.remoteStatic = alice.pub;
    EXPECT_TRUE(dh(&ha.precomputedStaticStatic, alice.priv, bob.pub));
    EXPECT_TRUE(dh(&hb.precomputedStaticStatic, bob.priv, alice.pub));
    ha.presharedKey = psk;
    hb.presharedKey = psk;
  }
};

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  Key psk{};
  psk[3] = 9;
  for (const Key& k : {Key{}, psk}) {
    Pair p(k);
    Initiation init;
    auto ts = tai64n(std::chrono::system_clock::now());
    ASSERT_TRUE(createInitiation(p.alice, p.ha, 11, ts, &init));
    auto st = openInitiationStatic(p.bob, init);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->peerStatic, p.alice.pub);
    Tai64n got;
    ASSERT_TRUE(openInitiationTimestamp(*st, p.hb.precomputedStaticStatic, init, &got));
    EXPECT_EQ(got, ts);
    acceptInitiation(p.hb, *st, init, got);
    Response resp;
    ASSERT_TRUE(createResponse(p.hb, 22, &resp));
    EXPECT_EQ(resp.receiver, 11u);
    ASSERT_TRUE(consumeResponse(p.alice, p.ha, resp));
    bool ai = false, bi = true;
    auto ka = deriveSession(p.ha, &ai);
    auto kb = deriveSession(p.hb, &bi);
    ASSERT_TRUE(ka && kb);
    EXPECT_TRUE(ai);
    EXPECT_FALSE(bi);
    EXPECT_EQ(ka->send, kb->receive);
    EXPECT_EQ(ka->receive, kb->send);
    EXPECT_NE(ka->send, ka->receive);
    EXPECT_EQ(p.ha.remoteIndex, 22u);
    EXPECT_EQ(p.ha.state, HandshakeState::kZeroed);
  }
}

TEST(Handshake, WrongKeysDoNotAuthenticate) {
  Pair p;
  Initiation init;
  ASSERT_TRUE(createInitiation(p.alice, p.ha, 1, tai64n(std::chrono::system_clock::now()), &init));
  // A third party cannot open the static part.
  EXPECT_FALSE(openInitiationStatic(identity(), init));
  // A tampered timestamp fails the second half.
  auto st = openInitiationStatic(p.bob, init);
  ASSERT_TRUE(st);
  init.encTimestamp[0] ^= 1;
  Tai64n ts;
  EXPECT_FALSE(openInitiationTimestamp(*st, p.hb.precomputedStaticStatic, init, &ts));

  // A response made with a different pre-shared key is refused.
  Pair q;
  q.hb.presharedKey[0] = 1;
  ASSERT_TRUE(createInitiation(q.alice, q.ha, 1, tai64n(std::chrono::system_clock::now()), &init));
  auto st2 = openInitiationStatic(q.bob, init);
  ASSERT_TRUE(st2);
  ASSERT_TRUE(openInitiationTimestamp(*st2, q.hb.precomputedStaticStatic, init, &ts));
  acceptInitiation(q.hb, *st2, init, ts);
  Response resp;
  ASSERT_TRUE(createResponse(q.hb, 2, &resp));
  EXPECT_FALSE(consumeResponse(q.alice, q.ha, resp));
  EXPECT_EQ(q.ha.state, HandshakeState::kInitiationCreated);
}

TEST(Tai64n, OrdersByTimeAndWhitens) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto a = tai64n(t0);
  EXPECT_EQ(a[0], 0x40);
  EXPECT_TRUE(after(tai64n(t0 + std::chrono::seconds(1)), a));
  EXPECT_FALSE(after(tai64n(t0 + std::chrono::milliseconds(1)), a));  // inside one whitening step
  EXPECT_TRUE(after(tai64n(t0 + std::chrono::milliseconds(20)), a));
}

TEST(Messages, TypeAndSizeTable) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"initiation", 1, 148, true},      {"initiation short", 1, 147, false}, {"initiation long", 1, 149, false},
      {"response", 2, 92, true},         {"response short", 2, 91, false},    {"cookie reply", 3, 64, true},
      {"cookie reply long", 3, 65, false}, {"keepalive", 4, 32, true},        {"data", 4, 1500, true},
      {"data short", 4, 31, false},      {"unknown type", 5, 148, false},     {"reserved bits set", 0x101, 148, false},
      {"too short for a type", 1, 3, false}, {"zero type", 0, 64, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size);
    std::memcpy(d.data(), &c.type, std::min<size_t>(4, c.size));
    auto t = messageType(d);
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    if (t) {
      EXPECT_EQ(*t, c.type) << c.name;
    }
  }
  std::vector<uint8_t> d(148);
  d[0] = 1;
  EXPECT_TRUE(parseMessage<Initiation>(d, kInitiation));
  EXPECT_FALSE(parseMessage<Response>(d, kResponse));
}

}  // namespace
}  // namespace vintrel::wireguard::noise
