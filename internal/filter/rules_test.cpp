#include "filter/rules.h"

#include <random>

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using testing::pkt;

compiledRule rule(std::vector<std::string_view> src, std::vector<std::string_view> dst, uint8_t proto,
                  std::vector<std::pair<uint16_t, uint16_t>> ports) {
  compiledRule r;
  for (auto s : src) r.src.push_back(*netip::Prefix::parse(s));
  for (auto s : dst) r.dst.push_back(*netip::Prefix::parse(s));
  r.proto = proto;
  r.ports = std::move(ports);
  for (auto [lo, hi] : r.ports) r.allPorts = r.allPorts || (lo == 0 && hi == 65535);
  return r;
}

packetInfo info(pkt p) { return *parse(p.build()); }

TEST(RuleTable, JudgesAsTheRulesSay) {
  const auto mesh = std::vector<std::string_view>{"100.64.0.0/10"};
  struct tc {
    const char* name;
    std::vector<compiledRule> rules;
    pkt packet;
    bool allowed;
  };
  tc cases[] = {
      {"no rules", {}, pkt{}, false},
      {"tcp 22 allowed", {rule(mesh, mesh, kProtoTCP, {{22, 22}})}, pkt{.dport = 22}, true},
      {"tcp 80 not allowed", {rule(mesh, mesh, kProtoTCP, {{22, 22}})}, pkt{.dport = 80}, false},
      {"source port is not the port", {rule(mesh, mesh, kProtoTCP, {{22, 22}})}, pkt{.sport = 22, .dport = 5000}, false},
      {"udp under a tcp rule", {rule(mesh, mesh, kProtoTCP, {{22, 22}})}, pkt{.proto = kProtoUDP, .dport = 22}, false},
      {"any protocol, a port range", {rule(mesh, mesh, 0, {{20, 30}})}, pkt{.proto = kProtoUDP, .dport = 30}, true},
      {"all ports pass echo requests", {rule(mesh, mesh, 0, {{0, 65535}})}, pkt{.proto = kProtoICMP}, true},
      {"all ports pass later fragments", {rule(mesh, mesh, 0, {{0, 65535}})}, pkt{.fragOffset = 9}, true},
      {"a port pair passes no echo request", {rule(mesh, mesh, 0, {{22, 22}})}, pkt{.proto = kProtoICMP}, false},
      {"a port pair passes no later fragment", {rule(mesh, mesh, 0, {{22, 22}})}, pkt{.fragOffset = 9}, false},
      {"empty ports pass nothing", {rule(mesh, mesh, 0, {})}, pkt{.dport = 22}, false},
      {"low above high matches nothing", {rule(mesh, mesh, kProtoTCP, {{30, 20}})}, pkt{.dport = 25}, false},
      {"icmp rule", {rule(mesh, mesh, kProtoICMP, {{0, 65535}})}, pkt{.proto = kProtoICMP}, true},
      {"other protocol under any", {rule(mesh, mesh, 0, {{0, 65535}})}, pkt{.proto = 47}, true},
      {"other protocol under icmp", {rule(mesh, mesh, kProtoICMP, {{0, 65535}})}, pkt{.proto = 47}, false},
      {"source outside", {rule({"100.64.0.0/24"}, mesh, 0, {{0, 65535}})}, pkt{.src = "100.64.1.9"}, false},
      {"destination outside", {rule(mesh, {"100.64.0.4/32"}, 0, {{0, 65535}})}, pkt{.dst = "100.64.0.5"}, false},
      {"one of several prefixes", {rule({"10.0.0.0/8", "100.64.0.9/32"}, mesh, 0, {{0, 65535}})}, pkt{}, true},
      {"host bits of a prefix are ignored", {rule({"100.64.0.77/24"}, mesh, 0, {{0, 65535}})}, pkt{}, true},
      {"everything", {rule({"0.0.0.0/0"}, {"0.0.0.0/0"}, 0, {{0, 65535}})}, pkt{.src = "255.255.255.255"}, true},
      {"IPv6 prefixes hold no IPv4 address", {rule({"::/0"}, mesh, 0, {{0, 65535}})}, pkt{}, false},
      {"the second rule allows",
       {rule(mesh, mesh, kProtoUDP, {{53, 53}}), rule(mesh, mesh, kProtoTCP, {{1, 1024}})},
       pkt{.dport = 443},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = info(c.packet);
    ruleTable compiled(c.rules), oneByOne(c.rules, 0);
    EXPECT_TRUE(compiled.compiled());
    EXPECT_EQ(compiled.allows(p), c.allowed);
    EXPECT_EQ(oneByOne.allows(p), c.allowed);
  }
}

// The bit-set tables agree with trying the rules one by one, for random
// rule sets (more than 64 rules, so several words) and packets.
TEST(RuleTable, TablesAgreeWithTheRules) {
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto prefix = [&] {
    // Few distinct networks so that packets hit rules often.
    uint32_t a = 0x64400000u | pick(4) << 8 | pick(4);
    int bits = std::vector<int>{0, 8, 16, 22, 24, 30, 32}[pick(7)];
    return netip::Prefix{netip::Addr::v4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)), bits};
  };
  for (int round = 0; round < 20; round++) {
    std::vector<compiledRule> rules(1 + pick(150));
    for (auto& r : rules) {
      for (uint32_t i = 0, n = 1 + pick(3); i < n; i++) r.src.push_back(prefix());
      for (uint32_t i = 0, n = 1 + pick(3); i < n; i++) r.dst.push_back(prefix());
      r.proto = std::vector<uint8_t>{0, kProtoTCP, kProtoUDP, kProtoICMP}[pick(4)];
      for (uint32_t i = 0, n = pick(3); i < n; i++) {
        uint16_t lo = static_cast<uint16_t>(pick(100)), hi = static_cast<uint16_t>(pick(100));
        r.ports.emplace_back(lo, hi);
      }
      if (pick(10) == 0) r.ports.emplace_back(0, 65535);
      for (auto [lo, hi] : r.ports) r.allPorts = r.allPorts || (lo == 0 && hi == 65535);
    }
    ruleTable t(rules);
    ASSERT_TRUE(t.compiled());
    for (int i = 0; i < 2000; i++) {
      packetInfo p;
      p.proto = std::vector<uint8_t>{kProtoTCP, kProtoUDP, kProtoICMP, 47}[pick(4)];
      p.src = 0x64400000u | pick(4) << 8 | pick(4);
      p.dst = 0x64400000u | pick(4) << 8 | pick(4);
      p.hasPorts = (p.proto == kProtoTCP || p.proto == kProtoUDP) && pick(8) != 0;
      p.fragment = !p.hasPorts && p.proto != kProtoICMP;
      p.dstPort = static_cast<uint16_t>(pick(110));
      bool want = false;
      for (const auto& r : rules) want = want || ruleAllows(r, p);
      ASSERT_EQ(t.allows(p), want) << "round " << round << " packet " << i;
    }
  }
}

TEST(RuleTable, ManyRulesOverTheBudgetAreTriedOneByOne) {
  std::vector<compiledRule> rules;
  for (int i = 0; i < 300; i++)
    rules.push_back(rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, kProtoTCP, {{uint16_t(i), uint16_t(i)}}));
  ruleTable small(rules, 1024);
  EXPECT_FALSE(small.compiled());
  EXPECT_TRUE(small.allows(info(pkt{.dport = 299})));
  EXPECT_FALSE(small.allows(info(pkt{.dport = 300})));
}

}  // namespace
}  // namespace vintrel::filter
