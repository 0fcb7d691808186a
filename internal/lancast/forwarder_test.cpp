// The LAN games forwarder: which packets qualify, the copies' bytes, the
// duplicate and rate gate, and switching on and off through a fake system.
#include <gtest/gtest.h>

#include <map>

#include "lancast/lancast.h"

namespace vintrel::lancast {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

netip::Addr ip(std::string_view s) { return *netip::Addr::parse(s); }
netip::Prefix pfx(std::string_view s) { return *netip::Prefix::parse(s); }

struct pkt {
  std::string src = "192.168.1.23", dst = "255.255.255.255";
  uint16_t sport = 27015, dport = 27016;
  size_t payload = 100;
  uint16_t frag = 0;     // flags and offset word
  uint8_t proto = 17;
  uint8_t ihl = 5;
  int udpLenDelta = 0;   // added to the UDP length field
};

Bytes build(const pkt& p) {
  size_t hl = p.ihl * 4u;
  Bytes b(hl + 8 + p.payload);
  b[0] = uint8_t(0x40 | p.ihl);
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[6] = uint8_t(p.frag >> 8);
  b[7] = uint8_t(p.frag);
  b[8] = 64;
  b[9] = p.proto;
  auto s = ip(p.src).as4(), d = ip(p.dst).as4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  uint8_t* u = &b[hl];
  u[0] = uint8_t(p.sport >> 8);
  u[1] = uint8_t(p.sport);
  u[2] = uint8_t(p.dport >> 8);
  u[3] = uint8_t(p.dport);
  size_t len = 8 + p.payload + size_t(p.udpLenDelta);
  u[4] = uint8_t(len >> 8);
  u[5] = uint8_t(len);
  for (size_t i = 0; i < p.payload; ++i) u[8 + i] = uint8_t(i * 7);
  return b;
}

TEST(Classify, OnlyThisMachinesBroadcastsQualify) {
  std::vector<netip::Prefix> own = {pfx("192.168.1.23/24"), pfx("10.0.0.5/16"), pfx("172.20.0.9/31")};
  struct testCase {
    const char* name;
    pkt p;
    bool copied;
  };
  auto with = [](auto f) {
    pkt p;
    f(p);
    return p;
  };
  std::vector<testCase> cases = {
      {"limited broadcast", pkt{}, true},
      {"directed broadcast of a /24", with([](pkt& p) { p.dst = "192.168.1.255"; }), true},
      {"not the broadcast of a /16", with([](pkt& p) { p.src = "10.0.0.5"; p.dst = "10.0.255.254"; }), false},
      {"the broadcast of a /16", with([](pkt& p) { p.src = "10.0.0.5"; p.dst = "10.0.255.255"; }), true},
      {"no directed broadcast on a /31", with([](pkt& p) { p.src = "172.20.0.9"; p.dst = "172.20.0.9"; }), false},
      {"multicast", with([](pkt& p) { p.dst = "239.1.2.3"; }), true},
      {"SSDP group", with([](pkt& p) { p.dst = "239.255.255.250"; }), false},
      {"local multicast", with([](pkt& p) { p.dst = "224.0.0.251"; }), false},
      {"another machine's broadcast", with([](pkt& p) { p.src = "192.168.1.99"; }), false},
      {"from the mesh", with([](pkt& p) { p.src = "100.64.0.1"; }), false},
      {"unicast", with([](pkt& p) { p.dst = "192.168.1.7"; }), false},
      {"more fragments", with([](pkt& p) { p.frag = 0x2000; }), false},
      {"a fragment offset", with([](pkt& p) { p.frag = 0x0010; }), false},
      {"don't fragment is fine", with([](pkt& p) { p.frag = 0x4000; }), true},
      {"1200 bytes", with([](pkt& p) { p.payload = 1200; }), true},
      {"1201 bytes", with([](pkt& p) { p.payload = 1201; }), false},
      {"DHCP", with([](pkt& p) { p.sport = 68; p.dport = 67; }), false},
      {"NetBIOS", with([](pkt& p) { p.dport = 137; }), false},
      {"mDNS source", with([](pkt& p) { p.sport = 5353; }), false},
      {"port 0", with([](pkt& p) { p.dport = 0; }), false},
      {"TCP", with([](pkt& p) { p.proto = 6; }), false},
      {"options in the header", with([](pkt& p) { p.ihl = 6; }), true},
      {"UDP length past the packet", with([](pkt& p) { p.udpLenDelta = 1; }), false},
      {"UDP length below 8", with([](pkt& p) { p.udpLenDelta = -int(p.payload) - 1; }), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = build(tc.p);
    auto got = classify(b, own);
    ASSERT_EQ(got.has_value(), tc.copied);
    if (got) {
      EXPECT_EQ(got->src, tc.p.sport);
      EXPECT_EQ(got->dst, tc.p.dport);
      EXPECT_EQ(got->payload.size(), tc.p.payload);
    }
  }
  // Bytes past the UDP length are dropped.
  auto b = build(pkt{});
  b.resize(b.size() + 10, 0xee);
  EXPECT_EQ(classify(b, own)->payload.size(), 100u);
  EXPECT_FALSE(classify(std::span(b.data(), 27), own));
}

TEST(Datagram, CopyCarriesPortsPayloadAndAValidChecksum) {
  auto b = build(pkt{});
  auto bc = *classify(b, std::vector<netip::Prefix>{pfx("192.168.1.23/24")});
  Bytes out;
  datagram(out, bc, ip("100.64.0.1"), ip("100.64.0.2"));
  ASSERT_EQ(out.size(), 108u);
  EXPECT_EQ((Bytes{out.begin(), out.begin() + 6}), (Bytes{0x69, 0x87, 0x69, 0x88, 0, 108}));
  EXPECT_EQ((Bytes{out.begin() + 8, out.end()}), (Bytes{b.begin() + 28, b.end()}));
  // Summing the pseudo-header and the datagram with its checksum gives all ones.
  uint32_t sum = 100 * 256 + 64 + 0 + 1 + 100 * 256 + 64 + 0 + 2 + 17 + 108;
  for (size_t i = 0; i < out.size(); i += 2) sum += uint32_t(out[i] << 8 | (i + 1 < out.size() ? out[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  EXPECT_EQ(lastAddr(pfx("192.168.1.23/24")), ip("192.168.1.255"));
  EXPECT_EQ(lastAddr(pfx("10.1.2.3/8")), ip("10.255.255.255"));
}

TEST(Gate, DuplicatesAndRate) {
  gate g;
  base::SteadyTime t{std::chrono::seconds(1000)};
  Bytes a{1, 2, 3}, b{4, 5, 6};
  EXPECT_TRUE(g.allow(1000, 2000, a, t));
  EXPECT_FALSE(g.allow(1000, 2000, a, t + 149ms));  // the same datagram on another interface
  EXPECT_TRUE(g.allow(1000, 2001, a, t + 149ms));   // other ports: another datagram
  EXPECT_TRUE(g.allow(1000, 2000, a, t + 200ms));   // sent again later

  gate burst;
  int passed = 0;
  for (int i = 0; i < 70; ++i) {
    Bytes d{uint8_t(i), uint8_t(i >> 8)};
    passed += burst.allow(1000, 2000, d, t);
  }
  EXPECT_EQ(passed, 60);
  // A refused datagram was remembered: its repeat is a duplicate.
  EXPECT_FALSE(burst.allow(1000, 2000, Bytes{69, 0}, t + 100ms));
  // Afterwards about 30 a second: 100 a second offered for 2 s.
  passed = 0;
  for (int i = 1; i <= 200; ++i) {
    Bytes d{uint8_t(i), uint8_t(i >> 8), 1};
    passed += burst.allow(1000, 2000, d, t + i * 10ms);
  }
  EXPECT_GE(passed, 59);
  EXPECT_LE(passed, 61);
}

// ---- the forwarder over a fake system ----

struct fakeSender final : sender {
  std::mutex* mu;
  std::vector<std::pair<netip::Addr, Bytes>>* sent;
  void send(std::span<const uint8_t> udp, const netip::Addr& to) override {
    std::lock_guard l(*mu);
    sent->push_back({to, Bytes(udp.begin(), udp.end())});
  }
};

struct fakeWatcher final : watcher {
  std::function<void(std::span<const uint8_t>)> seen;
  std::vector<std::vector<nic>>* refreshes;
  bool* closed;
  void close() override { *closed = true; }
  void refresh(const std::vector<nic>& n) override { refreshes->push_back(n); }
};

struct fixture {
  std::mutex mu;
  std::vector<std::pair<netip::Addr, Bytes>> sent;
  std::vector<std::vector<nic>> refreshes;
  std::vector<std::string> lines;
  std::function<void(std::span<const uint8_t>)> capture;  // the latest watcher's
  bool closed = false;
  std::string openError;
  base::FakeClock clock;
  std::unique_ptr<Forwarder> f;

  fixture() {
    system s;
    s.openSender = [this]() -> base::Result<std::unique_ptr<sender>> {
      if (!openError.empty()) return base::fail(base::Error(openError));
      auto fs = std::make_unique<fakeSender>();
      fs->mu = &mu;
      fs->sent = &sent;
      return std::unique_ptr<sender>(std::move(fs));
    };
    s.nics = [] { return std::vector<nic>{{"eth0", 2, {pfx("192.168.1.23/24")}}}; };
    s.newWatcher = [this](std::function<void(std::span<const uint8_t>)> seen, base::Logger) -> std::unique_ptr<watcher> {
      auto w = std::make_unique<fakeWatcher>();
      w->seen = seen;
      capture = seen;
      w->refreshes = &refreshes;
      w->closed = &closed;
      return w;
    };
    s.clock = &clock;
    f = std::make_unique<Forwarder>(base::Logger([this](std::string_view l) { lines.emplace_back(l); }), s);
  }
  std::vector<netip::Addr> peers(int n) {
    std::vector<netip::Addr> out;
    for (int i = 0; i < n; ++i) out.push_back(netip::Addr::v4(100, 64, 1, uint8_t(i + 1)));
    return out;
  }
};

TEST(Forwarder, CopiesGoToEveryPeerFromTheMeshAddress) {
  fixture x;
  x.f->Set(ip("100.64.0.1"), x.peers(2));
  EXPECT_EQ(x.lines, std::vector<std::string>{"lan games: on, carrying this machine's broadcasts to 2 machines"});
  ASSERT_EQ(x.refreshes.size(), 1u);
  auto b = build(pkt{});
  x.capture(b);
  ASSERT_EQ(x.sent.size(), 2u);
  EXPECT_EQ(x.sent[0].first, ip("100.64.1.1"));
  EXPECT_EQ(x.sent[1].first, ip("100.64.1.2"));
  Bytes want;
  datagram(want, *classify(b, std::vector<netip::Prefix>{pfx("192.168.1.23/24")}), ip("100.64.0.1"), ip("100.64.1.2"));
  EXPECT_EQ(x.sent[1].second, want);
  auto st = x.f->Status();
  EXPECT_EQ(st.peers, 2u);
  EXPECT_EQ(st.carried, 1u);

  // Not copied: a repeat within 150 ms, another machine's broadcast, a copy
  // a peer sent here.
  x.capture(b);
  x.capture(build(pkt{.src = "192.168.1.99"}));
  x.capture(build(pkt{.src = "100.64.1.1", .dst = "255.255.255.255"}));
  EXPECT_EQ(x.sent.size(), 2u);
  EXPECT_EQ(x.f->Status().carried, 1u);
}

TEST(Forwarder, SwitchingOffAndOn) {
  fixture x;
  x.f->Set(ip("100.64.0.1"), x.peers(40));
  EXPECT_EQ(x.lines.back(), "lan games: on, carrying this machine's broadcasts to 32 machines");
  EXPECT_EQ(x.f->Status().peers, 32u);
  auto old = x.capture;
  old(build(pkt{}));
  EXPECT_EQ(x.sent.size(), 32u);

  // A new list while on changes who gets the next copy, nothing else.
  x.f->Set(ip("100.64.0.1"), x.peers(1));
  EXPECT_EQ(x.lines.size(), 1u);

  x.f->Set(ip("100.64.0.1"), {});
  EXPECT_EQ(x.lines.back(), "lan games: off");
  EXPECT_TRUE(x.closed);
  auto st = x.f->Status();
  EXPECT_EQ(st.peers, 0u);
  EXPECT_EQ(st.carried, 0u);

  x.f->Set(ip("100.64.0.1"), x.peers(1));
  EXPECT_EQ(x.f->Status().carried, 0u);  // starts again at 0
  old(build(pkt{.sport = 4000}));          // a reader of the earlier switch-on
  EXPECT_EQ(x.sent.size(), 32u);
  x.capture(build(pkt{.sport = 4000}));
  EXPECT_EQ(x.sent.size(), 33u);
  EXPECT_EQ(x.f->Status().carried, 1u);
}

TEST(Forwarder, AFailedStartIsTheProblemUntilCleared) {
  fixture x;
  x.openError = "open raw UDP socket: Operation not permitted";
  x.f->Set(ip("100.64.0.1"), x.peers(1));
  x.f->Set(ip("100.64.0.1"), x.peers(1));
  EXPECT_EQ(x.lines, std::vector<std::string>{
                         "lan games: can't watch this machine's broadcasts: open raw UDP socket: Operation not permitted"});
  auto st = x.f->Status();
  EXPECT_EQ(st.peers, 0u);
  EXPECT_EQ(st.problem, "open raw UDP socket: Operation not permitted");
  x.f->Set(ip("100.64.0.1"), {});
  EXPECT_EQ(x.f->Status().problem, "");
  x.openError.clear();
  x.f->Set(ip("100.64.0.1"), x.peers(1));
  EXPECT_EQ(x.f->Status().problem, "");
  EXPECT_EQ(x.f->Status().peers, 1u);
}

TEST(Forwarder, RescanFollowsTheInterfaces) {
  fixture x;
  x.f->Set(ip("100.64.0.1"), x.peers(1));
  ASSERT_TRUE(x.clock.waitForSleepers(1));
  x.clock.advance(kRescan);
  ASSERT_TRUE(x.clock.waitForSleepers(1));
  EXPECT_EQ(x.refreshes.size(), 2u);
  x.f->Close();
  EXPECT_TRUE(x.closed);
}

}  // namespace
}  // namespace vintrel::lancast
