#include "wireguard/device/allowed_ips.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace vintrel::wireguard::device {
namespace {

Peer* P(uintptr_t n) { return reinterpret_cast<Peer*>(n); }
netip::Prefix pfx(const char* s) { return *netip::Prefix::parse(s); }
netip::Addr ip(const char* s) { return *netip::Addr::parse(s); }

TEST(AllowedIPs, LongestPrefixTable) {
  AllowedIPs t;
  t.insert(pfx("10.0.0.0/8"), P(1));
  t.insert(pfx("10.1.0.0/16"), P(2));
  t.insert(pfx("10.1.2.3/32"), P(3));
  t.insert(pfx("10.1.2.99/24"), P(4));  // host bits ignored
  t.insert(pfx("0.0.0.0/0"), P(5));
  t.insert(pfx("192.168.7.0/25"), P(6));
  t.insert(pfx("2001:db8::/32"), P(7));
  t.insert(pfx("2001:db8:1::/48"), P(8));
  t.insert(pfx("fd00::1/128"), P(9));
  struct Case {
    const char* addr;
    uintptr_t want;
  };
  const Case cases[] = {
      {"10.2.3.4", 1},        {"10.1.9.9", 2},        {"10.1.2.3", 3},     {"10.1.2.4", 4},
      {"11.0.0.1", 5},        {"192.168.7.127", 6},   {"192.168.7.128", 5}, {"2001:db8:2::1", 7},
      {"2001:db8:1:ffff::1", 8}, {"fd00::1", 9},      {"fd00::2", 0},      {"2001:db9::", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(ip(c.addr)), P(c.want)) << c.addr;
  EXPECT_EQ(t.size(), 9u);
}

TEST(AllowedIPs, ReaddingMovesPrefixToNewPeer) {
  AllowedIPs t;
  t.insert(pfx("100.64.0.1/32"), P(1));
  t.insert(pfx("100.64.0.0/24"), P(1));
  t.insert(pfx("100.64.0.1/32"), P(2));
  EXPECT_EQ(t.lookup(ip("100.64.0.1")), P(2));
  EXPECT_EQ(t.lookup(ip("100.64.0.2")), P(1));
  EXPECT_EQ(t.entriesForPeer(P(1)), std::vector{pfx("100.64.0.0/24")});
  EXPECT_EQ(t.entriesForPeer(P(2)), std::vector{pfx("100.64.0.1/32")});
  EXPECT_EQ(t.size(), 2u);
}

TEST(AllowedIPs, RemovalKeepsOtherPeers) {
  AllowedIPs t;
  t.insert(pfx("10.0.0.0/8"), P(1));
  t.insert(pfx("10.1.0.0/16"), P(2));
  t.insert(pfx("10.1.1.0/24"), P(1));
  t.insert(pfx("10.128.0.0/9"), P(3));
  t.removeByPeer(P(1));
  EXPECT_EQ(t.lookup(ip("10.1.1.1")), P(2));
  EXPECT_EQ(t.lookup(ip("10.200.0.1")), P(3));
  EXPECT_EQ(t.lookup(ip("10.2.0.1")), nullptr);
  t.remove(pfx("10.1.0.0/16"), P(3));  // not its owner: stays
  EXPECT_EQ(t.lookup(ip("10.1.0.1")), P(2));
  t.remove(pfx("10.1.0.0/16"), P(2));
  EXPECT_EQ(t.lookup(ip("10.1.0.1")), nullptr);
  EXPECT_EQ(t.size(), 1u);
}

// Random prefixes against a linear scan.
TEST(AllowedIPs, AgreesWithLinearScan) {
  std::mt19937 rng(7);
  AllowedIPs t;
  std::vector<std::pair<netip::Prefix, uintptr_t>> ref;
  for (int i = 0; i < 400; i++) {
    uint8_t b[4] = {10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    netip::Prefix p{netip::Addr::from4(b), static_cast<int>(8 + rng() % 25)};
    p = p.masked();
    uintptr_t peer = 1 + rng() % 10;
    t.insert(p, P(peer));
    std::erase_if(ref, [&](auto& e) { return e.first == p; });
    ref.emplace_back(p, peer);
  }
  for (int i = 0; i < 2000; i++) {
    uint8_t b[4] = {10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    uintptr_t want = 0;
    int best = -1;
    for (auto& [p, peer] : ref) {
      netip::Prefix q{netip::Addr::from4(b), p.bits};
      if (q.masked() == p && p.bits > best) best = p.bits, want = peer;
    }
    ASSERT_EQ(t.lookup(b, false), P(want));
  }
}

// Inserts, removals and whole-peer removals at random, against a plain
// list: lookups, each peer's prefixes (in table order) and the count.
TEST(AllowedIPs, AgreesWithListThroughRemovals) {
  std::mt19937 rng(11);
  AllowedIPs t;
  std::vector<std::pair<netip::Prefix, uintptr_t>> ref;
  auto randomPrefix = [&] {
    if (rng() % 4 == 0) {
      uint8_t b[16] = {0xfd, 0, static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng())};
      return netip::Prefix{netip::Addr::from16(b), static_cast<int>(16 + rng() % 113)}.masked();
    }
    uint8_t b[4] = {10, static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng() % 8), static_cast<uint8_t>(rng())};
    return netip::Prefix{netip::Addr::from4(b), static_cast<int>(8 + rng() % 25)}.masked();
  };
  for (int round = 0; round < 3000; round++) {
    auto p = randomPrefix();
    uintptr_t peer = 1 + rng() % 12;
    switch (rng() % 6) {
      case 0:
        t.remove(p, P(peer));
        std::erase_if(ref, [&](auto& e) { return e.first == p && e.second == peer; });
        break;
      case 1:
        t.removeByPeer(P(peer));
        std::erase_if(ref, [&](auto& e) { return e.second == peer; });
        break;
      default:
        t.insert(p, P(peer));
        std::erase_if(ref, [&](auto& e) { return e.first == p; });
        ref.emplace_back(p, peer);
    }
    if (round % 100 != 99) continue;
    ASSERT_EQ(t.size(), ref.size());
    for (uintptr_t peer = 1; peer <= 12; peer++) {
      std::vector<netip::Prefix> want;
      for (auto& [q, owner] : ref)
        if (owner == peer) want.push_back(q);
      std::sort(want.begin(), want.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
        if (a.addr.is6() != b.addr.is6()) return b.addr.is6();
        if (a.addr != b.addr) return a.addr < b.addr;
        return a.bits < b.bits;
      });
      ASSERT_EQ(t.entriesForPeer(P(peer)), want) << "peer " << peer << " round " << round;
    }
    for (int i = 0; i < 200; i++) {
      auto a = randomPrefix().addr;
      uintptr_t want = 0;
      int best = -1;
      for (auto& [q, owner] : ref)
        if (q.addr.is6() == a.is6() && netip::Prefix{a, q.bits}.masked() == q && q.bits > best)
          best = q.bits, want = owner;
      ASSERT_EQ(t.lookup(a), P(want)) << a.string();
    }
  }
}

// A peer's change looks at its own path through the table, not the whole
// table: a map of thousands of peers replaces every peer's prefixes.
TEST(AllowedIPs, ChangesLookOnlyAtTheirPath) {
  constexpr int kPeers = 5000;
  // An IPv4 path is at most 33 nodes; a removal prunes at most that again.
  constexpr uint64_t kMaxStepsPerChange = 2 * 33 + 8;
  AllowedIPs t;
  auto host = [](int i) {
    uint8_t b[4] = {100, 64, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)};
    return netip::Prefix{netip::Addr::from4(b), 32};
  };
  auto subnet = [](int i) {
    uint8_t b[4] = {10, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250), 0};
    return netip::Prefix{netip::Addr::from4(b), 24};
  };
  uint64_t changes = 0;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kPeers; i++) {
      t.removeByPeer(P(i + 1));  // replacing the peer's set, as the device does
      t.insert(host(i), P(i + 1));
      if (i % 10 == 0) t.insert(subnet(i), P(i + 1));
      changes += i % 10 == 0 ? 3 : 2;
    }
  }
  EXPECT_EQ(t.size(), size_t{kPeers + kPeers / 10});
  for (int i = 0; i < kPeers; i += 2) t.remove(host(i), P(i + 1));
  for (int i = 0; i < kPeers; i++) t.removeByPeer(P(i + 1));
  changes += kPeers / 2 + kPeers;
  EXPECT_EQ(t.size(), 0u);
  EXPECT_LE(t.steps(), changes * kMaxStepsPerChange);
}

}  // namespace
}  // namespace vintrel::wireguard::device
