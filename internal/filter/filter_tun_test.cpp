#include "filter/filter_tun.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using namespace std::chrono_literals;
using testing::pkt;

constexpr size_t kOffset = 16;

struct chain {
  base::FakeClock clock;
  std::shared_ptr<testing::memoryTUN> dev = std::make_shared<testing::memoryTUN>();
  filterTUN f{dev, clock, 1024};

  // Writes the packets down (inbound); returns what reached the device.
  std::vector<std::vector<uint8_t>> in(std::vector<std::vector<uint8_t>> pkts) {
    std::vector<std::vector<uint8_t>> bufs;
    for (auto& p : pkts) {
      std::vector<uint8_t> b(kOffset, 0);
      b.insert(b.end(), p.begin(), p.end());
      bufs.push_back(std::move(b));
    }
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    dev->written.clear();
    auto r = f.write(spans, kOffset);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, pkts.size());  // refused packets count as written
    }
    return dev->written;
  }
  bool passes(const std::vector<uint8_t>& p) { return in({p}).size() == 1; }

  // Reads packets up (outbound) through the filter.
  void out(std::vector<std::vector<uint8_t>> pkts) {
    dev->toRead = std::move(pkts);
    std::vector<std::vector<uint8_t>> bufs(128, std::vector<uint8_t>(kOffset + 2048));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(128);
    auto r = f.read(spans, sizes, kOffset);
    ASSERT_TRUE(r);
  }
};

std::vector<compiledRule> tcp22() {
  compiledRule r;
  r.src = {*netip::Prefix::parse("100.64.0.0/10")};
  r.dst = {*netip::Prefix::parse("100.64.0.0/10")};
  r.proto = kProtoTCP;
  r.ports = {{22, 22}};
  return {r};
}

TEST(FilterTUN, WithoutAFilterEverythingPasses) {
  chain c;
  EXPECT_TRUE(c.passes(pkt{.dport = 80}.build()));
  EXPECT_TRUE(c.passes(testing::ipv6Packet()));
  EXPECT_TRUE(c.passes({1, 2, 3}));
  EXPECT_FALSE(c.f.active());
}

TEST(FilterTUN, RulesAndReplies) {
  chain c;
  c.f.set(tcp22());
  EXPECT_TRUE(c.passes(pkt{.dport = 22}.build()));
  EXPECT_FALSE(c.passes(pkt{.dport = 80}.build()));
  EXPECT_FALSE(c.passes(testing::ipv6Packet()));
  EXPECT_FALSE(c.passes(std::vector<uint8_t>(10, 0x45)));

  // Outbound packets pass unchanged and open the way for their answers.
  auto query = pkt{.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9", .sport = 5000, .dport = 53}.build();
  auto answer = pkt{.proto = kProtoUDP, .src = "100.64.0.9", .dst = "100.64.0.5", .sport = 53, .dport = 5000}.build();
  EXPECT_FALSE(c.passes(answer));
  c.out({query});
  EXPECT_TRUE(c.passes(answer));
  c.clock.advance(4min);
  EXPECT_TRUE(c.passes(answer));  // and refreshed
  c.clock.advance(4min + 58s);
  EXPECT_TRUE(c.passes(answer));
  c.clock.advance(5min);
  EXPECT_FALSE(c.passes(answer));

  // An echo request lets the pinged address's replies, unreachables and
  // time-exceeded messages back.
  c.out({pkt{.proto = kProtoICMP, .src = "100.64.0.5", .dst = "100.64.0.9", .icmpType = kICMPEchoRequest}.build()});
  for (uint8_t t : {kICMPEchoReply, kICMPUnreachable, kICMPTimeExceeded})
    EXPECT_TRUE(c.passes(pkt{.proto = kProtoICMP, .src = "100.64.0.9", .dst = "100.64.0.5", .icmpType = t}.build()))
        << int(t);
  EXPECT_FALSE(c.passes(pkt{.proto = kProtoICMP, .src = "100.64.0.8", .dst = "100.64.0.5", .icmpType = 0}.build()));

  // A filter with no rules lets only replies in.
  c.f.set(std::vector<compiledRule>{});
  EXPECT_FALSE(c.passes(pkt{.dport = 22}.build()));
  c.out({pkt{.src = "100.64.0.5", .dst = "100.64.0.9", .sport = 33000, .dport = 80}.build()});
  EXPECT_TRUE(c.passes(pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 80, .dport = 33000}.build()));

  // No filter again: everything passes.
  c.f.set(std::nullopt);
  EXPECT_TRUE(c.passes(pkt{.dport = 80}.build()));
  EXPECT_EQ(c.f.dropped(), 7u);
}

TEST(FilterTUN, ConnectionsAreNotedOnlyWhileAFilterIsInForce) {
  chain c;
  auto syn = pkt{.src = "100.64.0.5", .dst = "100.64.0.9", .sport = 33000, .dport = 80}.build();
  auto synAck = pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 80, .dport = 33000}.build();
  c.out({syn});
  c.f.set(std::vector<compiledRule>{});
  EXPECT_FALSE(c.passes(synAck));
  c.out({syn});
  EXPECT_TRUE(c.passes(synAck));
}

// A peer allowed to one port opens connection after connection and this
// side answers each (SYN-ACKs, SYN cookies): the answers' entries must not
// cost this side's own quiet connections theirs, to the flooding peer or
// to another.
TEST(FilterTUN, APeersFloodLeavesTheConnectionsThisSideOpened) {
  chain c;  // 1024 reply slots
  c.f.set(tcp22());
  const std::string_view here = "100.64.0.5", peer = "100.64.0.9", other = "100.64.0.7";
  auto open = [&](std::string_view to, uint16_t port) {
    c.out({pkt{.src = here, .dst = to, .sport = port, .dport = 443}.build()});
  };
  auto answer = [&](std::string_view from, uint16_t port) {
    return pkt{.src = from, .dst = here, .sport = 443, .dport = port, .tcpFlags = 0x10}.build();
  };
  open(peer, 33000);
  open(other, 33001);

  for (uint32_t start = 1024; start < 1024 + 20000; start += 128) {
    std::vector<std::vector<uint8_t>> syns, synAcks;
    for (uint32_t p = start; p < start + 128; p++) {
      syns.push_back(pkt{.src = peer, .dst = here, .sport = uint16_t(p), .dport = 22}.build());
      synAcks.push_back(pkt{.src = here, .dst = peer, .sport = 22, .dport = uint16_t(p), .tcpFlags = 0x12}.build());
    }
    EXPECT_EQ(c.in(syns).size(), 128u);
    c.out(synAcks);
    c.clock.advance(10ms);
  }
  c.clock.advance(4min);
  EXPECT_TRUE(c.passes(answer(peer, 33000)));
  EXPECT_TRUE(c.passes(answer(other, 33001)));
  // A connection this side opens after the flood gets a slot too.
  open(peer, 33002);
  EXPECT_TRUE(c.passes(answer(peer, 33002)));
  EXPECT_EQ(c.f.dropped(), 0u);
}

// Only a first fragment carries ports; the rest of its datagram follows its
// judgement, by source, destination, protocol and IP identification.
TEST(FilterTUN, FragmentsFollowTheirFirstFragment) {
  chain c;
  auto rules = tcp22();
  rules.push_back(rules[0]);
  rules.back().proto = kProtoUDP;
  rules.back().ports = {{5353, 5353}};
  c.f.set(rules);
  // This side asks 100.64.0.9's nameserver; a large answer comes in three
  // fragments.
  c.out({pkt{.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9", .sport = 5000, .dport = 53}.build()});
  struct frag {
    const char* name;
    pkt packet;
    bool passes;
  };
  auto first = [](uint16_t id, uint16_t sport = 53, uint16_t dport = 5000) {
    return pkt{.proto = kProtoUDP, .sport = sport, .dport = dport, .payload = 1200, .moreFragments = true, .id = id};
  };
  auto later = [](uint16_t id, uint16_t offset, bool more = true) {
    return pkt{.proto = kProtoUDP, .payload = 1200, .fragOffset = offset, .moreFragments = more, .id = id};
  };
  frag steps[] = {
      {"the answer's first fragment", first(1), true},
      {"its second", later(1, 151), true},
      {"its last", later(1, 302, false), true},
      {"the same id from another address", [&] { auto p = later(1, 151); p.src = "100.64.0.8"; return p; }(), false},
      {"the same id to another address", [&] { auto p = later(1, 151); p.dst = "100.64.0.6"; return p; }(), false},
      {"the same id of another protocol", [&] { auto p = later(1, 151); p.proto = 47; return p; }(), false},
      {"a first fragment nothing lets in", first(2, 54), false},
      {"the rest of its datagram", later(2, 151), false},
      {"a later fragment ahead of its first", later(3, 151), false},
      {"then the first", first(3), true},
      {"then the last", later(3, 302, false), true},
      {"a datagram the rules let in", first(4, 40000, 5353), true},
      {"its later fragment", later(4, 151, false), true},
      {"a whole datagram's id", pkt{.proto = kProtoUDP, .sport = 53, .dport = 5000, .id = 5}, true},
      {"lets no fragment in", later(5, 151, false), false},
  };
  for (const auto& s : steps) EXPECT_EQ(c.passes(s.packet.build()), s.passes) << s.name;

  // The rest of a datagram may follow its last fragment for 30 seconds.
  c.clock.advance(29s);
  EXPECT_TRUE(c.passes(later(1, 151).build()));
  c.clock.advance(30s);
  EXPECT_FALSE(c.passes(later(1, 151).build()));
}

TEST(FilterTUN, ABatchKeepsItsOrderAndAllRefusedWritesNothing) {
  chain c;
  c.f.set(tcp22());
  auto a = pkt{.dport = 22, .payload = 1}.build(), b = pkt{.dport = 22, .payload = 2}.build();
  auto got = c.in({a, pkt{.dport = 80}.build(), b});
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{a, b}));

  bool wrote = false;
  c.dev->onWrite = [&] { wrote = true; };
  EXPECT_TRUE(c.in({pkt{.dport = 80}.build(), pkt{.dport = 81}.build()}).empty());
  EXPECT_FALSE(wrote);

  // More packets than one group of the layer.
  std::vector<std::vector<uint8_t>> many(300, a);
  EXPECT_EQ(c.in(many).size(), 300u);
}

TEST(FilterTUN, FlowLog) {
  chain c;
  EXPECT_FALSE(c.f.takeFlows());  // off
  c.f.setFlowLogging(true);
  EXPECT_FALSE(c.f.takeFlows());  // on, nothing counted

  // Without a filter both directions count, IPv6 not at all.
  c.out({pkt{.src = "100.64.0.5", .dst = "100.64.0.9", .sport = 5000, .dport = 22}.build()});
  c.in({pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 22, .dport = 5000}.build(), testing::ipv6Packet()});
  auto r = c.f.takeFlows();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conns.size(), 1u);
  EXPECT_EQ(r->conns[0].stats, (flowStats{1, 48, 1, 48, 0}));

  // A refused packet counts as blocked on the connection of this side.
  c.f.set(tcp22());
  c.clock.advance(10s);
  c.in({pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 40000, .dport = 80}.build()});
  r = c.f.takeFlows();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conns.size(), 1u);
  EXPECT_EQ(r->conns[0].key, (flowKey{kProtoTCP, testing::ip("100.64.0.5"), testing::ip("100.64.0.9"), 80, 40000}));
  EXPECT_EQ(r->conns[0].stats, (flowStats{0, 0, 0, 0, 1}));
  EXPECT_EQ(r->end - r->start, 10s);

  // Off drops the open period.
  c.in({pkt{.dport = 22}.build()});
  c.f.setFlowLogging(false);
  c.f.setFlowLogging(true);
  EXPECT_FALSE(c.f.takeFlows());
}

// The flow counter's lock is not held while the layer below writes: a take
// (from the control loop) during that write does not wait for it.
TEST(FilterTUN, NoLockAcrossTheWriteBelow) {
  chain c;
  c.f.set(tcp22());
  c.f.setFlowLogging(true);
  std::promise<void> took;
  auto done = took.get_future();
  std::jthread taker;
  bool tookInTime = false;
  c.dev->onWrite = [&] {
    taker = std::jthread([&] {
      (void)c.f.takeFlows();
      took.set_value();
    });
    tookInTime = done.wait_for(5s) == std::future_status::ready;
  };
  c.in({pkt{.dport = 22}.build()});
  taker.join();
  EXPECT_TRUE(tookInTime);
}

}  // namespace
}  // namespace vintrel::filter
