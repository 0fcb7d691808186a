// The mapper against scripted routers on loopback: which protocol wins,
// what is published and logged, renewals on the mapper's clock, refresh,
// release on close, and the failures that end a probe.
#include <gtest/gtest.h>

#include <regex>

#include "portmapper/fake_router_test.h"

namespace vintrel::portmapper {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 41641;
const netip::Addr kOutside = netip::Addr::v4(198, 51, 100, 7);

uint16_t unusedUDPPort() {
  udpResponder r([](const Bytes&) { return std::vector<Bytes>{}; });
  return r.port();
}

// A mapper aimed at 127.0.0.1 with short waits and a fake clock.
struct fixture {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  std::unique_ptr<Mapper> m;

  explicit fixture(uint16_t pmpPort, uint16_t ssdpPort = unusedUDPPort(),
                   std::function<base::Result<netip::Addr>()> gw = [] { return netip::Addr::v4(127, 0, 0, 1); },
                   std::vector<netip::Prefix> local = {}) {
    Options o;
    o.Port = kPort;
    o.Gateway = std::move(gw);
    o.Local = [local] { return local; };
    o.OnChange = [this] { ++changes; };
    o.Logf = base::Logger([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
    o.clock = &clock;
    m = Mapper::New(std::move(o));
    auto& s = m->settingsForTest();
    s.pmpPort = pmpPort;
    s.pmpTries = {150ms, 150ms};
    s.ssdpGroup = {};
    s.ssdpPort = ssdpPort;
    s.ssdpWait = 300ms;
  }
  ~fixture() {
    if (m) m->Close();
  }
  void start() { m->Start(); }
  // For a router that answers every request: a request is then sent again
  // only when this machine is too slow to hear the answer in 150 ms, and
  // the tests count the requests.
  void waitForEachAnswer() { m->settingsForTest().pmpTries = {20s}; }
  std::vector<std::string> log() {
    std::lock_guard g(mu);
    return lines;
  }
  // Waits until the run loop published something and sleeps.
  void settle() { ASSERT_TRUE(clock.waitForSleepers(1)); }
  std::string lastLine() {
    auto l = log();
    return l.empty() ? "" : l.back();
  }
};

// A NAT-PMP router granting what it is asked, with the given lifetime.
udpResponder::Script pmpRouter(uint32_t life, netip::Addr outside = kOutside) {
  return [=](const Bytes& req) -> std::vector<Bytes> {
    if (req.size() == 2 && req[1] == 0) return {pmpExternalAnswer(0, outside)};
    if (req.size() == 12 && req[1] == 1) {
      uint32_t want = be32(req, 8);
      return {pmpMapAnswer(0, be16(req, 4), want ? be16(req, 6) : 0, want ? life : 0)};
    }
    return {};
  };
}

// A router that speaks only PCP: NAT-PMP requests get "unsupported
// version" in a PCP answer.
udpResponder::Script pcpRouter(uint32_t life, netip::Addr outside = kOutside, uint8_t code = 0) {
  return [=](const Bytes& req) -> std::vector<Bytes> {
    if (req[0] == 0) {
      Bytes b(24);
      b[0] = 2;
      b[1] = 0x80;
      b[3] = 1;
      return {b};
    }
    if (req.size() == 60 && req[1] == 1) return {pcpMapAnswer(req, code, outside, be32(req, 4) ? 40001 : 0, be32(req, 4) ? life : 0)};
    return {};
  };
}

TEST(Mapper, NatPmpMappingIsPublishedRenewedAndDeletedOnClose) {
  udpResponder router(pmpRouter(7200));
  fixture f(router.port());
  f.waitForEachAnswer();
  f.start();
  f.settle();
  EXPECT_EQ(f.m->Mapping(), (Mapping{"NAT-PMP", {kOutside, kPort}}));
  EXPECT_EQ(f.log(), std::vector<std::string>{"port mapping: NAT-PMP, 198.51.100.7:41641"});
  EXPECT_EQ(f.changes, 1);
  auto first = router.requests();
  ASSERT_EQ(first.size(), 2u);
  auto want = pmpMapRequest(kPort, kPort, 7200);
  EXPECT_EQ(first[1], Bytes(want.begin(), want.end()));

  // Half the 7200 s lifetime later it is renewed, without a new log line.
  f.clock.advance(3599s);
  f.settle();
  EXPECT_EQ(router.count(), 2u);
  f.clock.advance(1s);
  ASSERT_TRUE(router.waitCount(4));
  f.settle();
  EXPECT_EQ(f.log().size(), 1u);

  f.m->Close();
  auto all = router.requests();
  ASSERT_EQ(all.size(), 5u);
  auto del = pmpMapRequest(kPort, 0, 0);
  EXPECT_EQ(all.back(), Bytes(del.begin(), del.end()));
}

TEST(Mapper, RenewalComesBeforeTheLeaseRunsOut) {
  struct testCase {
    const char* name;
    uint32_t life;
    base::Duration renewedAfter;
  };
  for (const auto& tc : std::vector<testCase>{
           {"long lease: half its lifetime", 7200, 3600s},
           {"100 s: the 60 s minimum", 100, 60s},
           {"30 s: three quarters, not the 60 s minimum", 30, 22500ms},
       }) {
    SCOPED_TRACE(tc.name);
    udpResponder router(pmpRouter(tc.life));
    fixture f(router.port());
    f.waitForEachAnswer();
    f.start();
    f.settle();
    ASSERT_EQ(router.count(), 2u);
    f.clock.advance(tc.renewedAfter - 1ms);
    f.settle();
    EXPECT_EQ(router.count(), 2u);
    f.clock.advance(1ms);
    EXPECT_TRUE(router.waitCount(4));
  }
}

TEST(Mapper, PcpRouterGetsPcpFromThenOn) {
  udpResponder router(pcpRouter(7200));
  fixture f(router.port());
  f.waitForEachAnswer();
  f.start();
  f.settle();
  EXPECT_EQ(f.m->Mapping(), (Mapping{"PCP", {kOutside, 40001}}));
  EXPECT_EQ(f.lastLine(), "port mapping: PCP, 198.51.100.7:40001");
  auto reqs = router.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Bytes& map = reqs[1];
  ASSERT_EQ(map.size(), 60u);
  EXPECT_EQ(be32(map, 4), 7200u);
  EXPECT_EQ(Bytes(map.begin() + 8, map.begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));  // the client
  EXPECT_EQ(map[36], 17);
  EXPECT_EQ(be16(map, 40), kPort);
  EXPECT_EQ(be16(map, 42), kPort);
  EXPECT_EQ(Bytes(map.begin() + 44, map.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}));

  // The renewal asks PCP again, with the same nonce and the granted port.
  f.clock.advance(3600s);
  ASSERT_TRUE(router.waitCount(3));
  auto renew = router.requests()[2];
  EXPECT_EQ(renew[0], 2);
  EXPECT_EQ(Bytes(renew.begin() + 24, renew.begin() + 36), Bytes(map.begin() + 24, map.begin() + 36));
  EXPECT_EQ(be16(renew, 42), 40001);
  f.settle();

  f.m->Close();
  auto del = router.requests().back();
  EXPECT_EQ(be32(del, 4), 0u);
  EXPECT_EQ(be16(del, 42), 0);
  EXPECT_EQ(Bytes(del.begin() + 24, del.begin() + 36), Bytes(map.begin() + 24, map.begin() + 36));
}

TEST(Mapper, AnswersForAnotherPortOrNonceAreIgnored) {
  auto wrongFirst = [](const Bytes& req) -> std::vector<Bytes> {
    if (req[0] == 0 && req.size() == 2) return {pmpExternalAnswer(0, kOutside)};
    if (req[0] == 0 && req.size() == 12)
      return {pmpMapAnswer(0, kPort + 1, 50000, 7200), pmpMapAnswer(0, kPort, 40002, 7200)};
    return {};
  };
  udpResponder pmp(wrongFirst);
  {
    fixture f(pmp.port());
    f.start();
    f.settle();
    EXPECT_EQ(f.m->Mapping(), (Mapping{"NAT-PMP", {kOutside, 40002}}));
  }

  auto otherNonce = [](const Bytes& req) -> std::vector<Bytes> {
    if (req[0] == 0) return {Bytes{2, 0x80, 0, 1}};
    Bytes bad = pcpMapAnswer(req, 0, kOutside, 50000, 7200);
    bad[30] ^= 1;
    return {bad, pcpMapAnswer(req, 0, kOutside, 40003, 7200)};
  };
  udpResponder pcp(otherNonce);
  fixture f(pcp.port());
  f.start();
  f.settle();
  EXPECT_EQ(f.m->Mapping(), (Mapping{"PCP", {kOutside, 40003}}));
}

TEST(Mapper, ProbeFailuresAreLoggedAsTheReason) {
  struct testCase {
    const char* name;
    udpResponder::Script router;
    std::function<base::Result<netip::Addr>()> gateway;
    std::vector<netip::Prefix> local;
    std::string line;  // a regex
  };
  auto gw = [] { return netip::Addr::v4(127, 0, 0, 1); };
  auto pmpCode = [](uint16_t code) -> udpResponder::Script {
    return [code](const Bytes& req) -> std::vector<Bytes> {
      if (req.size() == 2) return {pmpExternalAnswer(0, kOutside)};
      return {pmpMapAnswer(code, kPort, 0, 0)};
    };
  };
  std::vector<testCase> cases = {
      {"a public address of our own", pmpRouter(7200), gw, {*netip::Prefix::parse("198.18.0.2/24")},
       R"(port mapping: none \(not needed: this machine has the public address 198\.18\.0\.2\))"},
      {"no default route", pmpRouter(7200), [] { return base::Result<netip::Addr>(base::failf("no default route to keep the tunnel's own traffic on")); }, {},
       R"(port mapping: none \(no router found: no default route to keep the tunnel's own traffic on\))"},
      {"IPv6 router", pmpRouter(7200), [] { return netip::Addr::parse("fe80::1"); }, {},
       R"(port mapping: none \(router fe80::1 is not IPv4\))"},
      {"mapping turned off", pmpCode(2), gw, {},
       R"(port mapping: none \(router 127\.0\.0\.1: NAT-PMP/PCP: refused: port mapping is turned off on the router; UPnP: no reply\))"},
      {"out of mappings", pmpCode(4), gw, {}, R"(NAT-PMP/PCP: the router is out of mappings; UPnP)"},
      {"other code", pmpCode(9), gw, {}, R"(NAT-PMP/PCP: error 9; UPnP)"},
      {"PCP won't give the port", pcpRouter(7200, kOutside, 11), gw, {}, R"(NAT-PMP/PCP: the router won't give that port; UPnP)"},
      {"PCP other code", pcpRouter(7200, kOutside, 7), gw, {}, R"(NAT-PMP/PCP: error 7; UPnP)"},
      {"silent router", [](const Bytes&) { return std::vector<Bytes>{}; }, gw, {}, R"(NAT-PMP/PCP: no reply; UPnP: no reply)"},
      {"zero lifetime", pmpRouter(0), gw, {}, R"(NAT-PMP/PCP: the router granted nothing; UPnP)"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    udpResponder router(tc.router);
    fixture f(router.port(), unusedUDPPort(), tc.gateway, tc.local);
    f.start();
    f.settle();
    EXPECT_EQ(f.m->Mapping(), Mapping{});
    EXPECT_EQ(f.log().size(), 1u);
    EXPECT_TRUE(std::regex_search(f.lastLine(), std::regex(tc.line))) << f.lastLine();
    // The next probe comes after 10 minutes and says nothing new.
    size_t asked = router.count();
    f.clock.advance(10min);
    f.settle();
    if (asked) {
      EXPECT_TRUE(router.waitCount(asked + 1));
    }
    EXPECT_EQ(f.log().size(), 1u);
  }
}

TEST(Mapper, RouterBehindAnotherNatStopsTheProbe) {
  const auto cgnat = netip::Addr::v4(100, 64, 1, 1);
  {
    udpResponder router(pmpRouter(7200, cgnat));
    fakeIGD igd([](const fakeIGD::Call& c) { return fakeIGD::ok(c.action); });
    fixture f(router.port(), igd.ssdpPort());
    f.waitForEachAnswer();
    f.start();
    f.settle();
    EXPECT_EQ(f.lastLine(),
              "port mapping: none (the router's outside address 100.64.1.1 is not public: it is behind another NAT)");
    EXPECT_EQ(router.count(), 1u);  // no mapping asked for
    EXPECT_EQ(igd.searches(), 0u);  // and UPnP not tried
  }
  // With PCP the mapping was granted before the address was seen: it is
  // deleted at once.
  udpResponder router(pcpRouter(7200, cgnat));
  fixture f(router.port());
  f.waitForEachAnswer();
  f.start();
  f.settle();
  EXPECT_EQ(f.m->Mapping(), Mapping{});
  auto reqs = router.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(be32(reqs[2], 4), 0u);
}

TEST(Mapper, RefreshWithdrawsAndRenewsAtOnceWithoutANewLine) {
  udpResponder router(pmpRouter(7200));
  fixture f(router.port());
  f.waitForEachAnswer();
  f.start();
  f.settle();
  ASSERT_EQ(f.changes, 1);
  f.m->Refresh();
  ASSERT_TRUE(router.waitCount(4));
  f.settle();
  EXPECT_EQ(f.changes, 3);  // withdrawn, then published again
  EXPECT_EQ(f.m->Mapping(), (Mapping{"NAT-PMP", {kOutside, kPort}}));
  EXPECT_EQ(f.log().size(), 1u);
}

TEST(Mapper, CloseDuringAnExchangeReturnsPromptly) {
  udpResponder silent([](const Bytes&) { return std::vector<Bytes>{}; });
  fixture f(silent.port());
  f.m->settingsForTest().pmpTries = {30s};
  f.start();
  ASSERT_TRUE(silent.waitCount(1));
  auto t0 = std::chrono::steady_clock::now();
  f.m->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(f.m->Mapping(), Mapping{});
}

}  // namespace
}  // namespace vintrel::portmapper
