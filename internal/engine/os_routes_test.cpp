#include "engine/os_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fake_net_test.h"
#include "sys/link_linux.h"
#include "sys/netns_test.h"
#include "sys/route_linux.h"

namespace vintrel::engine {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedFakeNet;

netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::parse(s); }
std::vector<netip::Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<netip::Prefix> v;
  for (auto s : l) v.push_back(P(s));
  return v;
}

TEST(PeerRoutes, SortedWithoutRepeats) {
  wgconf::Config c;
  c.Peers.push_back({"a", "k1", Ps({"100.64.0.9/32", "10.0.0.0/16", "fd00::/64"})});
  c.Peers.push_back({"b", "k2", Ps({"10.0.0.0/8", "100.64.0.9/32", "100.64.0.2/32"})});
  EXPECT_THAT(peerRoutes(c),
              ElementsAre(P("10.0.0.0/8"), P("10.0.0.0/16"), P("100.64.0.2/32"), P("100.64.0.9/32"), P("fd00::/64")));
}

TEST(RouteChanges, Table) {
  struct Case {
    const char* name;
    std::vector<netip::Prefix> current, want, managed, add, del;
  } cases[] = {
      {"unwanted mesh route goes though never wanted", Ps({"100.64.5.0/24"}), {}, {}, {}, Ps({"100.64.5.0/24"})},
      {"unmanaged outside route stays", Ps({"10.0.0.0/8"}), {}, {}, {}, {}},
      {"managed outside route goes", Ps({"10.0.0.0/8"}), {}, Ps({"10.0.0.0/8"}), {}, Ps({"10.0.0.0/8"})},
      {"shorter than the mesh range counts as outside", Ps({"100.0.0.0/8"}), {}, {}, {}, {}},
      {"equal lists change nothing", Ps({"100.64.0.2/32", "10.0.0.0/8"}), Ps({"100.64.0.2/32", "10.0.0.0/8"}), {}, {},
       {}},
      {"adds in want order, deletes in current order", Ps({"100.64.0.3/32", "100.64.0.1/32"}),
       Ps({"100.64.0.9/32", "100.64.0.8/32"}), {}, Ps({"100.64.0.9/32", "100.64.0.8/32"}),
       Ps({"100.64.0.3/32", "100.64.0.1/32"})},
  };
  for (auto& c : cases) {
    auto d = routeChanges(c.current, c.want, c.managed);
    EXPECT_EQ(d.add, c.add) << c.name;
    EXPECT_EQ(d.del, c.del) << c.name;
  }
}

TEST(SyncRoutes, AddsThenDeletesAndStopsAtFirstFailure) {
  ScopedFakeNet f;
  f.net->routes["velmora0"] = Ps({"100.64.0.3/32", "10.1.0.0/16"});
  ASSERT_TRUE(syncRoutes("velmora0", Ps({"100.64.0.2/32", "10.0.0.0/8"}), Ps({"10.1.0.0/16"})));
  EXPECT_THAT(f.net->takeCalls(),
              ElementsAre("add route velmora0 100.64.0.2/32", "add route velmora0 10.0.0.0/8",
                          "delete route velmora0 100.64.0.3/32", "delete route velmora0 10.1.0.0/16"));

  f.net->failing = {"add route velmora0 100.64.0.7/32"};
  auto st = syncRoutes("velmora0", Ps({"100.64.0.7/32", "100.64.0.8/32"}), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("100.64.0.7/32"));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add route velmora0 100.64.0.7/32"));
}

TEST(SyncRoutes, HostBitsCountAsTheirNetwork) {
  ScopedFakeNet f;
  ASSERT_TRUE(syncRoutes("velmora0", Ps({"10.20.1.5/16", "10.20.0.0/16", "100.64.0.7/32"}), {}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add route velmora0 10.20.0.0/16", "add route velmora0 100.64.0.7/32"));
  // Asked for last time with host bits: still ours to delete.
  ASSERT_TRUE(syncRoutes("velmora0", Ps({"100.64.0.7/32"}), Ps({"10.20.1.5/16"})));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete route velmora0 10.20.0.0/16"));
}

TEST(BypassRoutes, OnlyChangesWhatDiffers) {
  ScopedFakeNet f;
  auto a = A("203.0.113.7"), b = A("198.51.100.1");

  ASSERT_TRUE(setBypassRoutes({a, b}, {}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add host 203.0.113.7 via 192.168.1.1", "add host 198.51.100.1 via 192.168.1.1"));

  // Already recorded through the same gateway: no command.
  ASSERT_TRUE(setBypassRoutes({a, b}, {a, b}));
  EXPECT_THAT(f.net->takeCalls(), IsEmpty());

  // Empty want only deletes and never reads the gateway.
  int reads = f.net->gatewayReads;
  ASSERT_TRUE(setBypassRoutes({}, {a}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete host 203.0.113.7 via 192.168.1.1"));
  EXPECT_EQ(f.net->gatewayReads, reads);
  EXPECT_THAT(bypassTableAddrs(), ElementsAre(b));
}

TEST(BypassRoutes, FailuresKeepWhatWasAdded) {
  ScopedFakeNet f;
  auto a = A("203.0.113.7"), b = A("198.51.100.1"), c = A("192.0.2.5");
  ASSERT_TRUE(setBypassRoutes({c}, {}));
  f.net->takeCalls();

  // No gateway: deletions still happen, nothing is added.
  f.net->gw.reset();
  auto st = setBypassRoutes({a}, {c});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no default route to keep the tunnel's own traffic on");
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete host 192.0.2.5 via 192.168.1.1"));

  // A failed addition stops at once; the earlier one stays recorded.
  f.net->gw = gateway{2, "eth0", A("192.168.1.1")};
  f.net->failing = {"add host 198.51.100.1"};
  ASSERT_FALSE(setBypassRoutes({a, b, c}, {}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add host 203.0.113.7 via 192.168.1.1", "add host 198.51.100.1 via 192.168.1.1"));
  EXPECT_THAT(bypassTableAddrs(), ElementsAre(a));
}

TEST(BypassRoutes, OtherRoutesStayAndLeftoversOfOursGo) {
  ScopedFakeNet f;
  auto admin = hostRoute{A("198.51.100.9"), gateway{2, "eth0", A("192.168.1.3")}, false};
  auto leftover = hostRoute{A("192.0.2.44"), gateway{2, "eth0", A("192.168.1.1")}, true};
  f.net->hosts = {admin, leftover};
  EXPECT_EQ(removeLeftoverBypassRoutes(), 1);
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete host 192.0.2.44 via 192.168.1.1"));

  std::vector<std::string> logs;
  base::Logger logf([&](std::string_view l) { logs.emplace_back(l); });
  ASSERT_TRUE(setBypassRoutes({A("198.51.100.9"), A("203.0.113.7")}, {}, logf));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add host 203.0.113.7 via 192.168.1.1"));
  EXPECT_THAT(logs, ElementsAre("routes: 198.51.100.9 already has a route through 192.168.1.3; leaving it alone"));
  EXPECT_THAT(bypassTableAddrs(), ElementsAre(A("203.0.113.7")));
  ASSERT_TRUE(setBypassRoutes({}, {A("198.51.100.9"), A("203.0.113.7")}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete host 203.0.113.7 via 192.168.1.1"));
  EXPECT_THAT(f.net->hosts, ElementsAre(admin));
  EXPECT_EQ(removeLeftoverBypassRoutes(), 0) << "a table entry of this run is no leftover";
}

TEST(BypassRoutes, RepairPutsBackLostRoutesAndFollowsTheGateway) {
  ScopedFakeNet f;
  auto a = A("203.0.113.7"), b = A("198.51.100.1");
  ASSERT_TRUE(setBypassRoutes({a, b}, {}));
  f.net->takeCalls();

  EXPECT_EQ(repairBypassRoutes(), 0);
  EXPECT_THAT(f.net->takeCalls(), IsEmpty()) << "all there: nothing to do";

  // A link flap took one route away.
  std::erase_if(f.net->hosts, [&](const hostRoute& r) { return r.addr == a; });
  EXPECT_EQ(repairBypassRoutes(), 1);
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add host 203.0.113.7 via 192.168.1.1"));

  // The default route moved to another gateway: every route follows.
  f.net->gw = gateway{3, "wlan0", A("10.0.0.1")};
  EXPECT_EQ(repairBypassRoutes(), 2);
  EXPECT_THAT(f.net->takeCalls(),
              ElementsAre("add host 198.51.100.1 via 10.0.0.1", "delete host 198.51.100.1 via 192.168.1.1",
                          "add host 203.0.113.7 via 10.0.0.1", "delete host 203.0.113.7 via 192.168.1.1"));
  // Later removals go through the new gateway.
  ASSERT_TRUE(setBypassRoutes({}, {a, b}));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete host 203.0.113.7 via 10.0.0.1", "delete host 198.51.100.1 via 10.0.0.1"));
}

TEST(IPv6Block, BothTriedFirstErrorReturned) {
  ScopedFakeNet f;
  f.net->failing = {"add route velmora0 ::/1"};
  auto st = blockIPv6("velmora0", true);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("::/1"));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add route velmora0 ::/1", "add route velmora0 8000::/1"));
  f.net->failing.clear();
  ASSERT_TRUE(blockIPv6("velmora0", false));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("delete route velmora0 ::/1", "delete route velmora0 8000::/1"));
}

// Host routes marked as this program's.
std::vector<hostRoute> ownHostRoutes(netOS& net) {
  std::vector<hostRoute> out;
  if (auto hosts = net.hostRoutes())
    for (const auto& h : *hosts)
      if (h.ours) out.push_back(h);
  return out;
}

// A physical stand-in "eth0" (192.168.7.2/24) with the default route
// through 192.168.7.1; returns its index.
int physicalLink() {
  EXPECT_TRUE(sys::addLink("eth0", "veth"));
  auto links = sys::listLinks();
  if (links)
    for (auto& l : *links)
      if (l.kind == "veth") {
        EXPECT_TRUE(sys::setLinkUp(l.name));
      }
  EXPECT_TRUE(sys::addAddress("eth0", *sys::IPPrefix::parse("192.168.7.2/24")));
  int eth = *sys::linkIndex("eth0");
  EXPECT_TRUE(sys::addRoute(sys::Route{*sys::IPPrefix::parse("0.0.0.0/0"), eth, *sys::IP::parse("192.168.7.1")}));
  return eth;
}

// The Linux layer itself, in a namespace of the test's own.
TEST(LinuxNet, AddressRoutesAndBypassAfterLinkFlap) {
  VINTREL_IN_NETNS([] {
    auto net = linuxNetOS();
    // The tunnel stand-in and a physical link with a default route.
    ASSERT_TRUE(sys::addLink("velmora0", "veth"));
    int eth = physicalLink();

    // A new mesh address replaces the old one instead of piling up.
    ASSERT_TRUE(net->setAddress("velmora0", P("100.64.0.5/32"), kTunnelMTU));
    ASSERT_TRUE(net->addAddress("velmora0", A("100.100.0.9")));
    ASSERT_TRUE(net->setAddress("velmora0", P("100.64.0.6/32"), kTunnelMTU));
    auto addrs = sys::linkAddresses("velmora0");
    ASSERT_TRUE(addrs);
    EXPECT_THAT(*addrs, ElementsAre(*sys::IPPrefix::parse("100.64.0.6/32")));
    auto link = sys::findLink("velmora0");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->mtu, kTunnelMTU);
    EXPECT_TRUE((*link)->up);

    // Route sync through the real table, twice (the second run is a no-op).
    auto saved = setNetOS(net);
    ASSERT_TRUE(syncRoutes("velmora0", Ps({"100.64.0.7/32", "10.0.0.0/8"}), {}));
    ASSERT_TRUE(syncRoutes("velmora0", Ps({"100.64.0.7/32", "10.0.0.0/8"}), {}));
    auto have = net->interfaceRoutes("velmora0");
    ASSERT_TRUE(have);
    EXPECT_THAT(*have, ::testing::UnorderedElementsAre(P("100.64.0.7/32"), P("10.0.0.0/8")));
    // Host bits set: the kernel gets (and keeps) the network.
    ASSERT_TRUE(net->addRoute("velmora0", P("10.20.1.5/16")));
    have = net->interfaceRoutes("velmora0");
    ASSERT_TRUE(have);
    EXPECT_THAT(*have, Contains(P("10.20.0.0/16")));
    ASSERT_TRUE(net->deleteRoute("velmora0", P("10.20.1.5/16")));
    have = net->interfaceRoutes("velmora0");
    ASSERT_TRUE(have);
    EXPECT_THAT(*have, Not(Contains(P("10.20.0.0/16"))));
    ASSERT_TRUE(blockIPv6("velmora0", true));
    ASSERT_TRUE(blockIPv6("velmora0", true)) << "blocking twice is no failure";

    // Bypass route through the default gateway, lost in a link flap and
    // put back by the repair.
    auto gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ(gw->ifname, "eth0");
    ASSERT_TRUE(setBypassRoutes({A("203.0.113.7")}, {}));
    ASSERT_TRUE(sys::setLinkUp("eth0", false));
    ASSERT_TRUE(sys::setLinkUp("eth0", true));
    ASSERT_TRUE(sys::addRoute(sys::Route{*sys::IPPrefix::parse("0.0.0.0/0"), eth, *sys::IP::parse("192.168.7.1")},
                              sys::AddMode::Replace));
    EXPECT_THAT(ownHostRoutes(*net), IsEmpty()) << "the kernel dropped the route with the link";
    EXPECT_EQ(repairBypassRoutes(), 1);
    auto hosts = ownHostRoutes(*net);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].addr, A("203.0.113.7"));
    EXPECT_EQ(hosts[0].via.addr, A("192.168.7.1"));
    ASSERT_TRUE(setBypassRoutes({}, {A("203.0.113.7")}));
    setNetOS(saved);
  });
}

// An administrator's host route through another gateway is neither
// replaced nor deleted; routes marked as ours that a crashed run left are
// recognised and removed.
TEST(LinuxNet, BypassRoutesLeaveOtherRoutesAlone) {
  VINTREL_IN_NETNS([] {
    auto net = linuxNetOS();
    auto saved = setNetOS(net);
    int eth = physicalLink();
    auto admin = sys::Route{*sys::IPPrefix::parse("198.51.100.9/32"), eth, *sys::IP::parse("192.168.7.3")};
    ASSERT_TRUE(sys::addRoute(admin));
    auto leftover = sys::Route{*sys::IPPrefix::parse("192.0.2.44/32"), eth, *sys::IP::parse("192.168.7.1")};
    leftover.protocol = kRouteProtocol;
    ASSERT_TRUE(sys::addRoute(leftover));

    EXPECT_EQ(removeLeftoverBypassRoutes(), 1);
    std::vector<std::string> logs;
    base::Logger logf([&](std::string_view l) { logs.emplace_back(l); });
    auto want = std::vector<netip::Addr>{A("198.51.100.9"), A("203.0.113.7")};
    ASSERT_TRUE(setBypassRoutes(want, {}, logf));
    EXPECT_THAT(logs, ElementsAre("routes: 198.51.100.9 already has a route through 192.168.7.3; leaving it alone"));
    auto routes = sys::listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    auto find = [&](const char* dst) {
      std::vector<sys::Route> out;
      for (const auto& r : *routes)
        if (r.dst == *sys::IPPrefix::parse(dst)) out.push_back(r);
      return out;
    };
    EXPECT_THAT(find("198.51.100.9/32"), ElementsAre(admin)) << "the administrator's route as it was";
    ASSERT_EQ(find("203.0.113.7/32").size(), 1u);
    EXPECT_EQ(find("203.0.113.7/32")[0].protocol, kRouteProtocol);
    EXPECT_THAT(find("192.0.2.44/32"), IsEmpty());

    ASSERT_TRUE(setBypassRoutes({}, want));
    routes = sys::listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_THAT(find("198.51.100.9/32"), ElementsAre(admin));
    EXPECT_THAT(find("203.0.113.7/32"), IsEmpty());
    setNetOS(saved);
  });
}

}  // namespace
}  // namespace vintrel::engine
