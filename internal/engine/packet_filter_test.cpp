#include "engine/packet_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fakes_test.h"
#include "filter/testpackets_test.h"

namespace vintrel::engine {
namespace {

using ::testing::ElementsAre;

client::FilterRule rule(std::vector<std::string> src, std::vector<std::string> dst, std::string proto,
                std::vector<std::pair<uint16_t, uint16_t>> ports) {
  return client::FilterRule{std::move(src), std::move(dst), std::move(proto), std::move(ports)};
}

TEST(CompileFilter, UsableRulesInMapOrder) {
  client::PacketFilter f;
  f.rules = {
      rule({"100.64.0.0/10"}, {"100.64.0.5/32"}, "tcp", {{22, 22}}),
      rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, "TCP", {{22, 22}}),          // capitals: dropped
      rule({"bogus", "also bogus"}, {"100.64.0.0/10"}, "any", {{0, 65535}}),   // no source left
      rule({"100.64.0.0/10"}, {}, "", {{0, 65535}}),                          // no destination
      rule({"nonsense", "10.0.0.0/8"}, {"0.0.0.0/0"}, "", {{80, 80}, {0, 65535}}),
      rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, "icmp", {}),
      rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, "gre", {{0, 65535}}),        // unknown: dropped
      rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, "udp", {{53, 53}}),
  };
  auto c = compileFilter(f);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].proto, filter::kProtoTCP);
  EXPECT_FALSE(c[0].allPorts);
  EXPECT_THAT(c[1].src, ElementsAre(*netip::Prefix::parse("10.0.0.0/8")));
  EXPECT_EQ(c[1].proto, 0);
  EXPECT_TRUE(c[1].allPorts);
  EXPECT_EQ(c[1].ports.size(), 2u);
  EXPECT_EQ(c[2].proto, filter::kProtoICMP);
  EXPECT_TRUE(c[2].ports.empty());
  EXPECT_EQ(c[3].proto, filter::kProtoUDP);
}

TEST(FlowReport, ConnectionsAsTheRequestCarriesThem) {
  filter::flowPeriod p;
  p.start = base::SysTime(std::chrono::seconds(1714564800)) + std::chrono::nanoseconds(123456789);
  p.end = base::SysTime(std::chrono::seconds(1714564860));
  p.conns = {
      {{filter::kProtoTCP, 0x64400005, 0x64400009, 80, 40000}, {0, 0, 0, 0, 1}},
      {{filter::kProtoICMP, 0x64400005, 0x64400009, 0, 0}, {1, 84, 1, 84, 0}},
      {{47, 0x0a000001, 0xc0a80101, 0, 0}, {2, 200, 0, 0, 0}},
  };
  auto r = flowReport(p);
  EXPECT_EQ(base::json::compact(r.toJSON()),
            R"({"start":"2024-05-01T12:00:00.123456789Z","end":"2024-05-01T12:01:00Z","conns":[)"
            R"({"proto":"tcp","src":"100.64.0.5:80","dst":"100.64.0.9:40000","txPkts":0,"txBytes":0,"rxPkts":0,"rxBytes":0,"blocked":1},)"
            R"({"proto":"icmp","src":"100.64.0.5:0","dst":"100.64.0.9:0","txPkts":1,"txBytes":84,"rxPkts":1,"rxBytes":84},)"
            R"({"proto":"47","src":"10.0.0.1:0","dst":"192.168.1.1:0","txPkts":2,"txBytes":200,"rxPkts":0,"rxBytes":0}]})");
}

TEST(Engine, EveryMapSetsTheFilterAndFlowLogging) {
  testing::ScopedFakeNet net;
  auto sink = std::make_shared<filter::testing::memoryTUN>();
  packetChain chain;
  chain.filter = std::make_shared<filter::filterTUN>(sink);
  auto e = std::make_shared<engine>("velmora0", base::Logger(), "", std::make_shared<testing::FakeDevice>(),
                                    std::make_shared<testing::FakeTransport>(), chain);
  e->infra.lookup = [](const std::string&) { return std::vector<netip::Addr>{}; };
  client::mapResponse m;
  m.self.ipv4 = "100.64.0.5";
  m.filter = client::PacketFilter{{rule({"100.64.0.0/10"}, {"100.64.0.0/10"}, "tcp", {{22, 22}})}};
  m.flowLogs = true;
  ASSERT_TRUE(e->apply(client::State{}, m));
  EXPECT_TRUE(chain.filter->active());

  // A refused packet shows in the next report; then nothing until more.
  auto syn = filter::testing::pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 40000, .dport = 80}.build();
  std::span<uint8_t> s(syn);
  ASSERT_TRUE(chain.filter->write(std::span<const std::span<uint8_t>>(&s, 1), 0));
  EXPECT_TRUE(sink->written.empty());
  auto r = e->takeFlows();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conns.size(), 1u);
  EXPECT_EQ(r->conns[0].src, "100.64.0.5:80");
  EXPECT_EQ(r->conns[0].dst, "100.64.0.9:40000");
  EXPECT_EQ(r->conns[0].blocked, 1u);
  EXPECT_FALSE(e->takeFlows());

  // A map without a filter or flow logs: everything passes, nothing counts.
  m.filter.reset();
  m.flowLogs = false;
  ASSERT_TRUE(e->apply(client::State{}, m));
  EXPECT_FALSE(chain.filter->active());
  ASSERT_TRUE(chain.filter->write(std::span<const std::span<uint8_t>>(&s, 1), 0));
  EXPECT_EQ(sink->written.size(), 1u);
  EXPECT_FALSE(e->takeFlows());
  e->close(false);
}

}  // namespace
}  // namespace vintrel::engine
