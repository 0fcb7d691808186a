#include "engine/apply.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/testing/eventually.h"
#include "client/serve_config.h"
#include "engine/engine_fakes_test.h"
#include "engine/wg_config.h"

namespace vintrel::engine {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::EngineFixture;
using ::vintrel::base::testing::eventually;

netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }

// Node key number i: 32 bytes of i, as base64 and as hex.
std::string key(int i) { return base::base64Encode(std::vector<uint8_t>(32, static_cast<uint8_t>(i))); }
std::string hex(int i) { return base::hexEncode(std::vector<uint8_t>(32, static_cast<uint8_t>(i))); }

client::Peer peer(int k, std::string ip, std::string name = "") {
  client::Peer p;
  p.name = name.empty() ? "peer" + std::to_string(k) : name;
  p.nodeKey = key(k);
  p.discoKey = key(100 + k);
  p.ipv4 = std::move(ip);
  p.online = true;
  return p;
}

client::mapResponse baseMap() {
  client::mapResponse m;
  m.self.ipv4 = "100.64.0.5";
  m.self.nodeKey = key(99);
  return m;
}

// A map whose one peer "nas" offers the default route from one endpoint,
// applied with "nas" as the exit node.
base::Status applyWithExitNode(EngineFixture& fx) {
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7", "nas")};
  m.peers[0].routes = {"0.0.0.0/0"};
  m.peers[0].endpoints = {"203.0.113.7:41642"};
  client::Prefs p;
  p.exitNode = "nas";
  fx.e->setPrefs(p);
  return fx.e->apply(client::State{}, m);
}

std::string block(int k, const std::vector<std::string>& allowed) {
  std::string s = "public_key=" + hex(k) + "\nendpoint=" + hex(k) +
                  "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n";
  for (auto& a : allowed) s += "allowed_ip=" + a + "\n";
  return s;
}

TEST(ServiceRoutes, Table) {
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7"), peer(2, "100.64.0.8")};
  auto svc = [](std::string vip, std::vector<std::string> hosts) {
    client::ServiceInfo s;
    s.name = "svc";
    s.vip = std::move(vip);
    s.hosts = std::move(hosts);
    return s;
  };
  m.services = {
      svc("100.100.0.1", {key(50), key(1), key(2)}),  // unknown host passed over: peer 1
      svc("100.100.0.2", {key(99), key(2)}),          // this node first: no route
      svc("100.100.0.3", {key(50)}),                  // no peer hosts it
      svc("10.0.0.1", {key(1)}),                      // outside the service range
      svc("100.100.0.4", {key(2), key(1)}),
  };
  auto r = serviceRoutes(m);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_THAT(r[key(1)], ElementsAre(P("100.100.0.1/32")));
  EXPECT_THAT(r[key(2)], ElementsAre(P("100.100.0.4/32")));
}

TEST(Apply, ConfiguresUsablePeersAndRoutesOnce) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7"), peer(2, "10.1.2.3"), peer(3, "100.64.0.9")};
  m.peers[0].endpoints = {"203.0.113.7:41642", "not an endpoint"};
  m.peers.push_back(peer(4, "100.64.0.10"));
  m.peers.back().nodeKey = key(4).substr(1);  // 43 characters
  m.peers[2].discoKey = "garbage";
  m.stun = {"198.51.100.3:3478"};
  m.relay = client::relayInfo{"https://relay.example/", "ticket"};

  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->last(), block(1, {"100.64.0.7/32"}) + block(3, {"100.64.0.9/32"}));
  ASSERT_EQ(fx.ms->peers.size(), 2u);
  EXPECT_THAT(fx.ms->peers[0].Endpoints, ElementsAre(*netip::AddrPort::parse("203.0.113.7:41642")));
  EXPECT_TRUE(fx.ms->peers[1].DiscoKey.isZero()) << "a disco key that doesn't parse is all zero";
  EXPECT_THAT(fx.ms->calls, ElementsAre("SetPeers", "SetSTUNServers", "SetRelay"));
  EXPECT_THAT(fx.ms->stun, ElementsAre("198.51.100.3:3478"));
  EXPECT_EQ(fx.ms->relay, (std::pair<std::string, std::string>{"https://relay.example/", "ticket"}));
  EXPECT_THAT(fx.f.net->takeCalls(),
              ElementsAre("set address velmora0 100.64.0.5/32 mtu 1280", "add route velmora0 100.64.0.7/32",
                          "add route velmora0 100.64.0.9/32"));

  // The same map again: WireGuard gets the whole text, the system nothing.
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->sets.size(), 2u);
  EXPECT_THAT(fx.f.net->takeCalls(), IsEmpty());

  // Peer 1 leaves: removed from WireGuard, its route goes; no relay now.
  m.peers.erase(m.peers.begin());
  m.relay.reset();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->last(), block(3, {"100.64.0.9/32"}) + "public_key=" + hex(1) + "\nremove=true\n");
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("delete route velmora0 100.64.0.7/32"));
  EXPECT_EQ(fx.ms->relay, (std::pair<std::string, std::string>{"", ""}));
}

TEST(Apply, AppRoutesGoToTheConnectorPeer) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7"), peer(2, "100.64.0.8")};
  m.peers[1].endpoints = {"198.51.100.40:41641"};
  client::AppInfo app;
  app.id = "app1";
  app.domains = {"app.example.com", "*.example.org"};
  // The peer's endpoint is never an app route: the tunnel's own packets
  // would go into the tunnel.
  app.addrs = {{"app.example.com", {{"203.0.113.20", "198.51.100.40"}}}, {"x.example.org", {{"203.0.113.21"}}}};
  app.connectors = {key(2)};
  m.apps = {app};

  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->last(),
            block(1, {"100.64.0.7/32"}) + block(2, {"100.64.0.8/32", "203.0.113.20/32", "203.0.113.21/32"}));
  EXPECT_THAT(fx.f.net->takeCalls(),
              ElementsAre("set address velmora0 100.64.0.5/32 mtu 1280", "add route velmora0 100.64.0.7/32",
                          "add route velmora0 100.64.0.8/32", "add route velmora0 203.0.113.20/32",
                          "add route velmora0 203.0.113.21/32"));
  // Not a connector here: nothing to report.
  EXPECT_FALSE(fx.e->appAddrs());
  EXPECT_FALSE(fx.e->appsChanged());

  // The connector goes offline: the routes go with it.
  m.peers[1].online = false;
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->last(), block(1, {"100.64.0.7/32"}) + block(2, {"100.64.0.8/32"}));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("delete route velmora0 203.0.113.20/32",
                                                 "delete route velmora0 203.0.113.21/32"));
}

TEST(Apply, RejectedTextLeavesNoPeerBehind) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7")};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));

  // The device takes peers 2 and 3 and then refuses the text.
  m.peers = {peer(1, "100.64.0.7"), peer(2, "100.64.0.8"), peer(3, "100.64.0.9")};
  fx.dev->failOn = hex(3);
  auto r = fx.e->apply(client::State{}, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configure wireguard: too many peers");
  EXPECT_THAT(fx.f.net->takeCalls(), Not(Contains(HasSubstr("100.64.0.8"))))
      << "routes stay as they were after a refused text";

  // A later map without them removes every key that was tried.
  fx.dev->failOn.clear();
  m.peers = {peer(1, "100.64.0.7")};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.dev->last(), HasSubstr("public_key=" + hex(2) + "\nremove=true\n"));
  EXPECT_THAT(fx.dev->last(), HasSubstr("public_key=" + hex(3) + "\nremove=true\n"));
}

TEST(Apply, FailedRouteSyncIsRetried) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7")};
  fx.f.net->failing = {"add route velmora0 100.64.0.7/32"};
  auto r = fx.e->apply(client::State{}, m);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("routes: "));
  fx.f.net->failing.clear();
  fx.f.net->takeCalls();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("add route velmora0 100.64.0.7/32"));
}

// The kernel refuses a route whose address has host bits set; one such
// route of a peer must not hold back the rest of every later map.
TEST(Apply, PeerRouteWithHostBitsIsRoutedAsItsNetwork) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7")};
  m.peers[0].routes = {"10.20.1.5/16"};
  m.stun = {"198.51.100.3:3478"};
  m.relay = client::relayInfo{"https://relay.example/", "t1"};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.dev->last(), block(1, {"100.64.0.7/32", "10.20.1.5/16"})) << "WireGuard keeps it as it came";
  EXPECT_THAT(fx.f.net->routes["velmora0"], ElementsAre(P("10.20.0.0/16"), P("100.64.0.7/32")));

  // Later maps still reach STUN and the relay, and touch no route.
  fx.f.net->takeCalls();
  m.stun = {"198.51.100.4:3478"};
  m.relay = client::relayInfo{"https://relay2.example/", "t2"};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.ms->stun, ElementsAre("198.51.100.4:3478"));
  EXPECT_EQ(fx.ms->relay, (std::pair<std::string, std::string>{"https://relay2.example/", "t2"}));
  EXPECT_THAT(fx.f.net->takeCalls(), IsEmpty());

  // The route goes with the peer's offer.
  m.peers[0].routes = {};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->routes["velmora0"], ElementsAre(P("100.64.0.7/32")));
}

// An own address that doesn't parse, or lies outside the mesh range (the
// coordinator's own address, say), changes nothing: the tunnel keeps the
// previous configuration instead of taking the machine's traffic.
TEST(Apply, BadOwnAddressChangesNothing) {
  struct Case {
    const char* ipv4;
    const char* want;
  } cases[] = {
      {"100.64.0", "own address \"100.64.0\": "},
      {"198.18.1.2", "own address \"198.18.1.2\" lies outside 100.64.0.0/10; keeping the previous configuration"},
      {"100.128.0.1", "own address \"100.128.0.1\" lies outside 100.64.0.0/10"},
      {"fd7a::1", "own address \"fd7a::1\" lies outside 100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipv4);
    EngineFixture fx;
    auto good = baseMap();
    good.peers = {peer(1, "100.64.0.7")};
    good.stun = {"198.51.100.3:3478"};
    ASSERT_TRUE(fx.e->apply(client::State{}, good));
    fx.f.net->takeCalls();
    size_t sets = fx.dev->sets.size();

    auto m = good;
    m.self.ipv4 = c.ipv4;
    m.peers = {};
    m.stun = {};
    auto r = fx.e->apply(client::State{}, m);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(fx.dev->sets.size(), sets);
    EXPECT_THAT(fx.f.net->takeCalls(), IsEmpty());
    EXPECT_THAT(fx.ms->stun, ElementsAre("198.51.100.3:3478"));
    EXPECT_THAT(fx.f.net->addrs["velmora0"], ElementsAre(P("100.64.0.5/32")));
    EXPECT_FALSE(buildConfig(client::State{}, m, {})) << "nor does the system tunnel take it";
  }
}

// A fresh adapter may refuse its address for a moment: 20 attempts,
// 250 ms apart, before the map fails.
TEST(Apply, AddressIsRetried) {
  for (int failures : {19, 20}) {
    SCOPED_TRACE(failures);
    EngineFixture fx;
    base::FakeClock clock;
    fx.e->clock = &clock;
    fx.f.net->failNext["set address"] = failures;
    std::optional<base::Status> r;
    std::thread t([&] { r = fx.e->apply(client::State{}, baseMap()); });
    int waits = 0;
    while (clock.waitForSleepers(1, std::chrono::milliseconds(500))) {
      clock.advance(std::chrono::milliseconds(250));
      ++waits;
    }
    t.join();
    ASSERT_TRUE(r);
    size_t attempts = 0;
    for (const auto& c : fx.f.net->takeCalls()) attempts += c.starts_with("set address velmora0 100.64.0.5/32");
    if (failures < 20) {
      EXPECT_TRUE(*r);
      EXPECT_EQ(attempts, 20u);
      EXPECT_EQ(waits, 19);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), "set address: set address velmora0 100.64.0.5/32 mtu 1280: no such device");
      EXPECT_EQ(attempts, 20u);
      EXPECT_TRUE(fx.dev->sets.empty());
    }
  }
}

TEST(Hosting, AddressesFollowTheMapAndFailuresAreRetried) {
  EngineFixture fx;
  auto m = baseMap();
  auto hosted = [](std::string vip, bool ok) {
    client::HostedService h;
    h.name = "web";
    h.vip = std::move(vip);
    h.approved = ok;
    return h;
  };
  m.hosting = {hosted("100.100.0.9", true), hosted("100.100.0.8", false), hosted("10.0.0.1", true),
               hosted("100.100.0.7", true)};
  fx.f.net->failing = {"add address velmora0 100.100.0.9"};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("set address velmora0 100.64.0.5/32 mtu 1280",
                                                 "add address velmora0 100.100.0.7", "add address velmora0 100.100.0.9"));
  EXPECT_THAT(fx.takeLogs(), Contains(HasSubstr("service address 100.100.0.9: ")));

  // The next map tries the failed one again, and only that one.
  fx.f.net->failing.clear();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("add address velmora0 100.100.0.9"));
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), IsEmpty());

  // A new own address: every service address is added again.
  m.self.ipv4 = "100.64.0.6";
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("set address velmora0 100.64.0.6/32 mtu 1280",
                                                 "add address velmora0 100.100.0.7", "add address velmora0 100.100.0.9"));

  // Unhosted: the address goes.
  m.hosting.pop_back();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("delete address velmora0 100.100.0.7"));
}

TEST(Hosting, ProxiesForApprovedServicePorts) {
  base::testing::TempDir d;
  client::ServeConfig c;
  c.Set("web", 80, "127.0.0.1:8080");
  c.Set("web", 443, "127.0.0.1:8443");  // not a port the server allows
  c.Set("db", 5432, "127.0.0.1:5432");  // not approved
  ASSERT_TRUE(client::SaveServeConfig(d.path(), c));
  EngineFixture fx(d.path());
  auto m = baseMap();
  m.hosting = {client::HostedService{"web", "100.100.0.7", {"tcp:80", "tcp:22"}, true},
               client::HostedService{"db", "100.100.0.8", {"tcp:5432"}, false}};
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.e->prox->keys(), ElementsAre("100.100.0.7:80\u2192127.0.0.1:8080"));
  EXPECT_THAT(fx.f.net->takeCalls(), Contains("add address velmora0 100.100.0.7"));

  // A changed target is another proxy; no hosting, no proxies.
  c.Set("web", 80, "127.0.0.1:9090");
  ASSERT_TRUE(client::SaveServeConfig(d.path(), c));
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.e->prox->keys(), ElementsAre("100.100.0.7:80\u2192127.0.0.1:9090"));
  m.hosting.clear();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_THAT(fx.e->prox->keys(), IsEmpty());

  // A serve file that can't be read is logged once.
  ASSERT_TRUE(base::writeFileAtomic(d.path() + "/serve.json", "{"));
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  auto logs = fx.takeLogs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("serve config: "); }), 1);
}

TEST(Apply, ExitNodeRoutesBypassAndIPv6Block) {
  EngineFixture fx;
  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7", "nas"), peer(2, "100.64.0.8", "lab")};
  m.peers[0].routes = {"0.0.0.0/0"};
  m.peers[0].endpoints = {"203.0.113.7:41642", "192.168.1.40:41642"};
  m.peers[1].routes = {"10.20.0.0/16"};
  m.stun = {"198.51.100.3:3478"};
  m.relay = client::relayInfo{"https://198.51.100.4/", "t"};
  client::State st;
  st.serverUrl = "https://198.51.100.5:8443";
  client::Prefs p;
  p.exitNode = "NAS.";
  fx.e->setPrefs(p);

  ASSERT_TRUE(fx.e->apply(st, m));
  EXPECT_EQ(fx.dev->last(), block(1, {"100.64.0.7/32", "0.0.0.0/0"}) + block(2, {"100.64.0.8/32", "10.20.0.0/16"}));
  auto calls = fx.f.net->takeCalls();
  // The coordination server, relay, STUN server and the peer's public
  // endpoint stay direct; the LAN endpoint needs nothing.
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"add host 198.51.100.3 via 192.168.1.1", "add host 198.51.100.4 via 192.168.1.1",
                                              "add host 198.51.100.5 via 192.168.1.1", "add host 203.0.113.7 via 192.168.1.1",
                                              "add route velmora0 0.0.0.0/1", "add route velmora0 128.0.0.0/1",
                                              "add route velmora0 10.20.0.0/16", "add route velmora0 ::/1",
                                              "add route velmora0 8000::/1"}));
  EXPECT_THAT(calls, Not(Contains(HasSubstr("192.168.1.40"))));
  EXPECT_FALSE(fx.ms->ipv6) << "direct IPv6 paths are off while blocked";
  EXPECT_THAT(fx.takeLogs(), Contains("routes: sending internet traffic through exit node nas"));

  // The exit node goes offline: strict keeps internet traffic in the tunnel.
  p.exitNodeStrict = true;
  fx.e->setPrefs(p);
  m.peers[0].online = false;
  ASSERT_TRUE(fx.e->apply(st, m));
  EXPECT_EQ(fx.e->routingProblem(),
            "exit node nas is offline; internet traffic is blocked until it's back (or pick another exit node, or none)");
  EXPECT_THAT(fx.takeLogs(), ElementsAre("routes: exit node nas is offline; internet traffic is blocked until it's back "
                                         "(or pick another exit node, or none)",
                                         "routes: no longer using an exit node"));
  fx.f.net->takeCalls();

  // No exit node at all: half routes, bypass routes and the block go.
  fx.e->setPrefs(client::Prefs{});
  ASSERT_TRUE(fx.e->apply(st, m));
  calls = fx.f.net->takeCalls();
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"delete host 198.51.100.3 via 192.168.1.1", "delete route velmora0 0.0.0.0/1",
                                              "delete route velmora0 128.0.0.0/1", "delete route velmora0 ::/1"}));
  EXPECT_TRUE(fx.ms->ipv6);
  EXPECT_EQ(fx.e->routingProblem(), "");
}

TEST(Apply, WithoutBypassRoutesNoOtherMachinesRoutes) {
  EngineFixture fx;
  fx.f.net->gw.reset();
  ASSERT_TRUE(applyWithExitNode(fx));
  EXPECT_EQ(fx.dev->last(), block(1, {"100.64.0.7/32"}));
  EXPECT_THAT(fx.takeLogs(), ElementsAre("routes: can't keep the tunnel's own traffic direct (no default route to keep "
                                         "the tunnel's own traffic on); not using other machines' routes"));
  EXPECT_EQ(fx.e->routingProblem(), "");
  EXPECT_THAT(fx.f.net->takeCalls(), Not(Contains(HasSubstr("0.0.0.0/1"))));
}

TEST(Apply, BypassRoutesComeBackAfterALinkChange) {
  EngineFixture fx;
  ASSERT_TRUE(applyWithExitNode(fx));
  fx.f.net->takeCalls();

  {
    std::lock_guard l(fx.f.net->mu);
    fx.f.net->hosts.clear();  // the link went down and took them
  }
  fx.f.net->linkChanged();
  // The repair runs on the engine's own thread and logs once the route is in.
  std::vector<std::string> logs;
  EXPECT_TRUE(eventually([&] {
    for (auto& l : fx.takeLogs()) logs.push_back(std::move(l));
    return std::ranges::count(logs, "routes: put back 1 direct route(s) that a network change removed") > 0;
  })) << ::testing::PrintToString(logs);
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("add host 203.0.113.7 via 192.168.1.1"));
}

// The tunnel's interface deleted or set down under the engine: it says so
// (once) and fires its change signal. Down before our first address is how
// the adapter was made, and other links don't count.
TEST(Engine, LostInterfaceIsReported) {
  struct Case {
    const char* name;
    bool seenUp;  // the adapter was up, or the kernel reported it so
    linkStatus change;
    std::string want;
  } cases[] = {
      {"deleted", true, {7, true, false}, "the tunnel interface velmora0 was deleted"},
      {"set down", true, {7, false, false}, "the tunnel interface velmora0 was set down"},
      {"deleted before it was up", false, {7, true, false}, "the tunnel interface velmora0 was deleted"},
      {"down before it was up", false, {7, false, false}, ""},
      {"up", true, {7, false, true}, ""},
      {"another link", true, {3, true, false}, ""},
      {"not about a link", true, {0, true, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx;
    if (c.seenUp) fx.f.net->linkChanged({7, false, true});
    fx.e->notify->tryTake();
    fx.f.net->linkChanged(c.change);
    EXPECT_EQ(fx.e->lost(), c.want);
    EXPECT_EQ(fx.e->notify->tryTake(), !c.want.empty());
    fx.f.net->linkChanged(c.change);
    EXPECT_FALSE(fx.e->notify->tryTake()) << "reported once";
  }

  // An adapter that was up before the watch began (the TUN layer may set
  // it up itself) is watched all the same.
  EngineFixture fx;
  fx.f.net->linksUp = true;
  auto e = std::make_shared<engine>("velmora0", base::Logger{}, "", fx.dev, fx.ms);
  fx.f.net->linkChanged({7, false, false});
  EXPECT_EQ(e->lost(), "the tunnel interface velmora0 was set down");
  e->close(false);
}

TEST(Engine, ReportsFromTransportAndDevice) {
  EngineFixture fx;
  magicsock::PeerStatus direct, relayed;
  direct.key.b.fill(1);
  direct.Path = "direct";
  direct.Endpoint = *netip::AddrPort::parse("203.0.113.7:41642");
  direct.Latency = std::chrono::microseconds(1500);
  relayed.key.b.fill(2);
  relayed.Path = "relay";
  fx.ms->status = {relayed, direct};
  fx.dev->getText = "private_key=x\npublic_key=" + hex(1) +
                    "\nrx_bytes=100\ntx_bytes=200\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
                    "public_key=" + hex(2) + "\nrx_bytes=x\nlast_handshake_time_sec=0\n";
  auto c = fx.e->conns();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].nodeKey, key(1)) << "sorted by key text";
  EXPECT_EQ(c[0].path, "direct");
  EXPECT_EQ(c[0].endpoint, "203.0.113.7:41642");
  EXPECT_DOUBLE_EQ(c[0].latencyMs, 1.5);
  EXPECT_EQ(c[0].rxBytes, 100u);
  EXPECT_EQ(c[0].txBytes, 200u);
  EXPECT_EQ(c[0].lastHandshake, base::SysTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(c[1].path, "relay");
  EXPECT_EQ(c[1].endpoint, "");
  EXPECT_EQ(c[1].latencyMs, 0);
  EXPECT_EQ(c[1].lastHandshake, base::SysTime{});
  EXPECT_EQ(c[1].rxBytes, 0u);

  fx.dev->getFails = true;
  c = fx.e->conns();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].rxBytes, 0u) << "no counters when the device can't be read";

  EXPECT_EQ(fx.e->portMapping(), "");
  fx.ms->mapping = {"NAT-PMP", *netip::AddrPort::parse("198.51.100.9:41642")};
  EXPECT_EQ(fx.e->portMapping(), "NAT-PMP, 198.51.100.9:41642");
  EXPECT_FALSE(fx.e->relayStatus());
  fx.ms->relayStatus = {"https://relay.example/", false, "dial: refused"};
  fx.ms->relayUDP = true;
  auto rs = fx.e->relayStatus();
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, (client::RelayStatus{"https://relay.example/", false, "dial: refused", false})) << "udp only when connected";
  fx.ms->endpoints = {*netip::AddrPort::parse("[2001:db8::1]:41642")};
  EXPECT_THAT(fx.e->endpoints(client::State{}), ElementsAre("[2001:db8::1]:41642"));
  EXPECT_EQ(fx.e->describe("velmora9"), "userspace WireGuard on velmora9");

  // The transport's endpoint news reach the loop's change signal.
  fx.ms->epChanged.notify();
  EXPECT_TRUE(fx.e->changed()->wait(base::withTimeout(base::Context::background(), std::chrono::seconds(5)).first));
}

TEST(LanGames, PeersAreThisOwnersMachinesOfTheMap) {
  auto m = baseMap();
  m.self.user = "ann@example.com";
  m.peers = {peer(1, "100.64.0.7"), peer(2, "100.64.0.8"), peer(3, "100.64.0.9")};
  m.peers[0].user = m.peers[1].user = "ann@example.com";
  m.peers[2].user = "bob@example.com";
  m.lanPeers = {"100.64.0.8", "100.64.0.5", "100.64.0.9", "192.168.1.9", "100.64.0.77", "junk", "100.64.0.7"};
  auto self = netip::Addr::v4(100, 64, 0, 5);
  EXPECT_THAT(lanGamesPeers(m, self), ElementsAre(netip::Addr::v4(100, 64, 0, 8), netip::Addr::v4(100, 64, 0, 7)));
  m.lanPeers.clear();
  EXPECT_THAT(lanGamesPeers(m, self), IsEmpty());
}

TEST(LanGames, StatusText) {
  EngineFixture fx;
  EXPECT_EQ(fx.e->lanGames(), "");
  std::string failure;
  lancast::system sys;
  sys.openSender = [&]() -> base::Result<std::unique_ptr<lancast::sender>> {
    if (!failure.empty()) return base::fail(base::Error(failure));
    struct none : lancast::sender {
      void send(std::span<const uint8_t>, const netip::Addr&) override {}
    };
    return std::unique_ptr<lancast::sender>(std::make_unique<none>());
  };
  sys.nics = [] { return std::vector<lancast::nic>{}; };
  sys.newWatcher = [](auto, base::Logger) -> std::unique_ptr<lancast::watcher> {
    struct idle : lancast::watcher {
      void close() override {}
      void refresh(const std::vector<lancast::nic>&) override {}
    };
    return std::make_unique<idle>();
  };
  fx.e->lan = std::make_unique<lancast::Forwarder>(base::Logger(), sys);

  auto m = baseMap();
  m.peers = {peer(1, "100.64.0.7")};
  m.lanPeers = {"100.64.0.7"};
  failure = "open raw UDP socket: Operation not permitted";
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.e->lanGames(), "not working: open raw UDP socket: Operation not permitted");
  failure.clear();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.e->lanGames(), "this machine's broadcasts go to 1 machines (0 so far)");
  m.lanPeers.clear();
  ASSERT_TRUE(fx.e->apply(client::State{}, m));
  EXPECT_EQ(fx.e->lanGames(), "");
}

TEST(Engine, CloseTakesItsRoutesAlong) {
  EngineFixture fx;
  ASSERT_TRUE(applyWithExitNode(fx));
  fx.f.net->takeCalls();
  fx.e->close(true);
  EXPECT_THAT(fx.f.net->takeCalls(), ElementsAre("delete host 203.0.113.7 via 192.168.1.1", "delete route velmora0 ::/1",
                                                 "delete route velmora0 8000::/1"));
  EXPECT_TRUE(fx.dev->closed);
  EXPECT_TRUE(fx.ms->closed);
  EXPECT_THAT(bypassTableAddrs(), IsEmpty());
}

TEST(Engine, KeyTextsAndHints) {
  EXPECT_EQ(*b64Hex(key(1)), hex(1));
  for (auto bad : {std::string("short"), key(1).substr(1), std::string("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh=")}) {
    auto r = b64Hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad key");
  }

  base::testing::TempDir d;
  std::string file = d / kSprayHintsFile;
  base::json::Value v = base::json::Value::array();
  for (int i = 1; i <= 70; ++i) v.push_back(hex(i));
  v.push_back("not hex");
  ASSERT_TRUE(base::writeFileAtomic(file, base::json::compact(v)));
  auto h = loadSprayHints(d.path());
  EXPECT_EQ(h->peers().size(), 70u) << "read whole; bad entries skipped";

  magicsock::Key k5;
  k5.b.fill(5);
  h->worked(k5);
  EXPECT_EQ(base::testing::readAll(file), base::json::compact(v)) << "a known key leaves the file alone";
  magicsock::Key k80;
  k80.b.fill(80);
  h->worked(k80);
  auto back = base::json::parse(base::testing::readAll(file));
  ASSERT_TRUE(back && back->is_array());
  ASSERT_EQ(back->size(), 64u);
  EXPECT_EQ(back->back(), hex(80));
  EXPECT_EQ(base::testing::modeOf(file), 0600);
  EXPECT_TRUE(loadSprayHints("")->peers().empty());
}

}  // namespace
}  // namespace vintrel::engine
