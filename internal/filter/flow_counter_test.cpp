#include "filter/flow_counter.h"

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using testing::ip;
using testing::pkt;

const base::SysTime t0{std::chrono::seconds(1'700'000'000)};

TEST(FlowCounter, CountsEachConnectionFromThisSide) {
  flowCounter c(t0);
  auto out = parse(pkt{.src = "100.64.0.5", .dst = "100.64.0.9", .sport = 5000, .dport = 22}.build());
  auto in = parse(pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 22, .dport = 5000, .payload = 100}.build());
  auto refused = parse(pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = 40000, .dport = 80}.build());
  {
    std::lock_guard l(c.mu);
    c.addLocked(out, true, false);
    c.addLocked(out, true, false);
    c.addLocked(in, false, false);
    c.addLocked(refused, false, true);
    c.addLocked(std::nullopt, false, true);  // not IPv4: not counted
  }
  auto r = c.take(t0 + std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, t0);
  EXPECT_EQ(r->end, t0 + std::chrono::seconds(30));
  ASSERT_EQ(r->conns.size(), 2u);
  std::map<uint16_t, flowEntry> byPort;
  for (const auto& e : r->conns) byPort[e.key.srcPort] = e;
  EXPECT_EQ(byPort[5000].key, (flowKey{kProtoTCP, ip("100.64.0.5"), ip("100.64.0.9"), 5000, 22}));
  EXPECT_EQ(byPort[5000].stats, (flowStats{2, 2 * out->length, 1, in->length, 0}));
  // The refused packet counts on the connection as this side sees it.
  EXPECT_EQ(byPort[80].key, (flowKey{kProtoTCP, ip("100.64.0.5"), ip("100.64.0.9"), 80, 40000}));
  EXPECT_EQ(byPort[80].stats, (flowStats{0, 0, 0, 0, 1}));

  // The next period starts at the take and holds nothing yet.
  EXPECT_FALSE(c.take(t0 + std::chrono::seconds(60)));
}

TEST(FlowCounter, BoundedTableAndReport) {
  flowCounter c(t0);
  auto packet = [](uint32_t i, size_t payload) {
    std::string src = fmt::format("100.64.{}.{}", i >> 8, i & 255);
    return parse(pkt{.src = src, .payload = payload}.build());
  };
  {
    std::lock_guard l(c.mu);
    for (uint32_t i = 0; i < kMaxFlowConns + 10; i++) c.addLocked(packet(i, 0), false, false);
    // A connection already counted goes on being counted.
    c.addLocked(packet(0, 0), false, false);
  }
  auto r = c.take(t0);
  ASSERT_TRUE(r);
  // At most 2000 in a report, the heaviest first.
  EXPECT_EQ(r->conns.size(), kMaxReportConns);

  flowCounter heavy(t0);
  {
    std::lock_guard l(heavy.mu);
    for (uint32_t i = 0; i < 2500; i++) heavy.addLocked(packet(i, i), false, false);
  }
  r = heavy.take(t0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conns.size(), kMaxReportConns);
  for (size_t i = 1; i < r->conns.size(); i++) EXPECT_GE(r->conns[i - 1].stats.rxBytes, r->conns[i].stats.rxBytes);
  // The 500 lightest (payloads 0 to 499) are the ones left out.
  EXPECT_EQ(r->conns.back().stats.rxBytes, 20u + 20u + 500u);

  // After 8000 connections a new one is not counted until the next take.
  flowCounter full(t0);
  {
    std::lock_guard l(full.mu);
    for (uint32_t i = 0; i < kMaxFlowConns; i++) full.addLocked(packet(i, 0), false, false);
    full.addLocked(packet(kMaxFlowConns, 5), false, false);
  }
  r = full.take(t0);
  for (const auto& e : r->conns) EXPECT_NE(e.stats.rxBytes, 45u);
  {
    std::lock_guard l(full.mu);
    full.addLocked(packet(kMaxFlowConns, 5), false, false);
  }
  r = full.take(t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conns.size(), 1u);
}

}  // namespace
}  // namespace vintrel::filter
