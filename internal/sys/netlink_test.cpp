#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/link_events_linux.h"
#include "sys/link_linux.h"
#include "sys/netns_test.h"
#include "sys/route_linux.h"

namespace vintrel::sys {
namespace {

using ::testing::Contains;
using ::testing::Not;

IPPrefix P(const char* s) { return *IPPrefix::parse(s); }
IP A(const char* s) { return *IP::parse(s); }

// A veth link with carrier: both ends up, so that routes through it are
// accepted. The kernel names the other end itself.
void vethUp(const std::string& name) {
  ASSERT_TRUE(addLink(name, "veth"));
  auto links = listLinks();
  ASSERT_TRUE(links);
  for (auto& l : *links) {
    if (l.kind == "veth") {
      ASSERT_TRUE(setLinkUp(l.name));
    }
  }
}

TEST(Addresses, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  } cases[] = {
      {"100.64.0.5/32", true, "100.64.0.5/32"},
      {"100.64.0.5", true, "100.64.0.5/32"},
      {"::/1", true, "::/1"},
      {"8000::/1", true, "8000::/1"},
      {"10.0.0.0/33", false, ""},
      {"10.0.0.0/", false, ""},
      {"10.0.0/8", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    auto p = IPPrefix::parse(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->string(), c.printed);
    }
  }
}

TEST(DefaultRoute, LowestMetricWithRealGateway) {
  auto def = [](const char* gw, uint32_t metric, int ifindex) {
    Route r{P("0.0.0.0/0"), ifindex, gw ? A(gw) : IP{}, metric};
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Route> routes;
    std::optional<int> want;  // ifindex of the winner
  } cases[] = {
      {"lower metric wins", {def("10.0.0.1", 35, 1), def("10.0.1.1", 25, 2)}, 2},
      {"first of equal metrics", {def("10.0.0.1", 25, 1), def("10.0.1.1", 25, 2)}, 1},
      {"on-link default skipped", {def(nullptr, 0, 7), def("10.0.1.1", 50, 2)}, 2},
      {"unspecified gateway skipped", {def("0.0.0.0", 0, 7), def("10.0.1.1", 50, 2)}, 2},
      {"other prefixes ignored", {Route{P("0.0.0.0/1"), 3, A("10.0.0.1"), 0}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (auto& c : cases) {
    auto best = bestDefaultRoute(c.routes);
    ASSERT_EQ(best.has_value(), c.want.has_value()) << c.name;
    if (best) {
      EXPECT_EQ(best->ifindex, *c.want) << c.name;
    }
  }
}

TEST(Links, CreateConfigureDelete) {
  VINTREL_IN_NETNS([] {
    auto missing = linkIndex("nothere0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrNoLink)) << missing.error().message();
    EXPECT_TRUE(deleteLink("nothere0")) << "deleting a missing link is no failure";

    ASSERT_TRUE(addLink("vt0", "veth"));
    ASSERT_TRUE(setLinkMTU("vt0", 1280));
    ASSERT_TRUE(setLinkUp("vt0"));
    auto l = findLink("vt0");
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->mtu, 1280);
    EXPECT_TRUE((*l)->up);
    EXPECT_EQ((*l)->kind, "veth");
    auto byIndex = findLink((*l)->index);
    ASSERT_TRUE(byIndex && *byIndex);
    EXPECT_EQ((*byIndex)->name, "vt0");

    ASSERT_TRUE(deleteLink("vt0"));
    auto gone = findLink("vt0");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
  });
}

TEST(Links, KernelWireGuardOrUnsupported) {
  VINTREL_IN_NETNS([] {
    auto st = addLink("wgt0", "wireguard");
    if (st) {
      auto l = findLink("wgt0");
      ASSERT_TRUE(l && *l);
      EXPECT_EQ((*l)->kind, "wireguard");
    } else {
      EXPECT_TRUE(st.error().is(ErrLinkKindUnsupported)) << st.error().message();
    }
  });
}

TEST(Addresses, AddListDeleteAreIdempotent) {
  VINTREL_IN_NETNS([] {
    ASSERT_TRUE(addLink("vt0", "veth"));
    ASSERT_TRUE(addAddress("vt0", P("100.64.0.5/32")));
    ASSERT_TRUE(addAddress("vt0", P("100.64.0.5/32"))) << "adding twice is no failure";
    ASSERT_TRUE(addAddress("vt0", P("100.100.0.9/32")));
    auto got = linkAddresses("vt0");
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, Contains(P("100.64.0.5/32")));
    EXPECT_THAT(*got, Contains(P("100.100.0.9/32")));

    ASSERT_TRUE(deleteAddress("vt0", P("100.64.0.5/32")));
    ASSERT_TRUE(deleteAddress("vt0", P("100.64.0.5/32"))) << "deleting twice is no failure";
    got = linkAddresses("vt0");
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, Not(Contains(P("100.64.0.5/32"))));
    EXPECT_EQ(got->size(), 1u);

    auto noLink = addAddress("nothere0", P("100.64.0.5/32"));
    ASSERT_FALSE(noLink);
    EXPECT_TRUE(noLink.error().is(ErrNoLink));
  });
}

TEST(Routes, AddReplaceListDelete) {
  VINTREL_IN_NETNS([] {
    vethUp("vt0");
    int idx = *linkIndex("vt0");
    Route r{P("10.9.0.0/16"), idx};
    ASSERT_TRUE(addRoute(r));
    auto again = addRoute(r);
    ASSERT_FALSE(again) << "an exclusive add of an existing route fails";
    // The error names the interface as people know it.
    EXPECT_EQ(again.error().message(), "add route 10.9.0.0/16 dev vt0: File exists");
    ASSERT_TRUE(addRoute(r, AddMode::Replace)) << "replace";

    auto routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    auto it = std::find_if(routes->begin(), routes->end(), [&](const Route& x) { return x.dst == r.dst; });
    ASSERT_NE(it, routes->end());
    EXPECT_EQ(it->ifindex, idx);
    EXPECT_FALSE(it->gateway.valid());

    // The IPv6 halves go onto the same link.
    ASSERT_TRUE(addRoute(Route{P("::/1"), idx}));
    ASSERT_TRUE(addRoute(Route{P("8000::/1"), idx}));
    auto r6 = listRoutes(AF_INET6);
    ASSERT_TRUE(r6);
    int halves = 0;
    for (auto& x : *r6)
      if (x.dst == P("::/1") || x.dst == P("8000::/1")) ++halves;
    EXPECT_EQ(halves, 2);

    ASSERT_TRUE(deleteRoute(r));
    ASSERT_TRUE(deleteRoute(r)) << "deleting a missing route is no failure";
    routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_TRUE(std::none_of(routes->begin(), routes->end(), [&](const Route& x) { return x.dst == r.dst; }));
  });
}

// Past two batches, with refusals in the first, at its end, in the middle
// of the second and at the very end: each answer goes to its own route, and
// the others go in.
TEST(Routes, ManyAtOnce) {
  VINTREL_IN_NETNS([] {
    vethUp("vt0");
    int idx = *linkIndex("vt0");
    ASSERT_TRUE(addAddress("vt0", P("192.168.7.2/24")));
    ASSERT_TRUE(addRoute(Route{P("10.50.70.0/24"), idx}));
    ASSERT_TRUE(addRoute(Route{P("10.50.149.0/24"), idx}));
    std::vector<Route> rs;
    for (int i = 0; i < 150; ++i) rs.push_back(Route{P(fmt::format("10.50.{}.0/24", i).c_str()), idx});
    rs[5].gateway = A("10.1.1.1");  // unreachable through the link
    rs[63].gateway = A("10.1.1.2");
    std::map<size_t, std::string> refused = {
        {5, "add route 10.50.5.0/24 via 10.1.1.1 dev vt0: Network is unreachable"},
        {63, "add route 10.50.63.0/24 via 10.1.1.2 dev vt0: Network is unreachable"},
        {70, "add route 10.50.70.0/24 dev vt0: File exists"},
        {149, "add route 10.50.149.0/24 dev vt0: File exists"},
    };
    auto sts = addRoutes(rs);
    ASSERT_EQ(sts.size(), rs.size());
    for (size_t i = 0; i < sts.size(); ++i) {
      auto it = refused.find(i);
      if (it == refused.end()) {
        EXPECT_TRUE(sts[i]) << i << ": " << sts[i].error().message();
      } else {
        ASSERT_FALSE(sts[i]) << i;
        EXPECT_THAT(sts[i].error().message(), ::testing::StartsWith(it->second));
      }
    }
    auto routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    auto there = [&](const IPPrefix& p) {
      return std::any_of(routes->begin(), routes->end(), [&](const Route& x) { return x.dst == p; });
    };
    EXPECT_FALSE(there(P("10.50.5.0/24")));
    EXPECT_FALSE(there(P("10.50.63.0/24")));
    for (int i : {0, 4, 6, 62, 64, 69, 71, 127, 128, 148, 149}) EXPECT_TRUE(there(rs[i].dst)) << i;

    // Deleting, a missing route among them is no failure.
    rs[5].gateway = {};
    rs[63].gateway = {};
    auto dels = deleteRoutes(rs);
    ASSERT_EQ(dels.size(), rs.size());
    for (size_t i = 0; i < dels.size(); ++i) EXPECT_TRUE(dels[i]) << i << ": " << dels[i].error().message();
    routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    for (const auto& r : rs) EXPECT_FALSE(there(r.dst)) << r.dst.string();
  });
}

TEST(Routes, DefaultGatewayAndHostRouteThroughIt) {
  VINTREL_IN_NETNS([] {
    auto none = defaultGateway();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrNoDefaultRoute));
    EXPECT_EQ(none.error().message(), "no default route to keep the tunnel's own traffic on");

    vethUp("vt0");
    int idx = *linkIndex("vt0");
    ASSERT_TRUE(addAddress("vt0", P("192.168.7.2/24")));
    ASSERT_TRUE(addRoute(Route{P("0.0.0.0/0"), idx, A("192.168.7.1"), 100}));
    ASSERT_TRUE(addRoute(Route{P("0.0.0.0/0"), idx, A("192.168.7.254"), 200}));
    auto gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ(gw->ifname, "vt0");
    EXPECT_EQ(gw->ifindex, idx);
    EXPECT_EQ(gw->addr, A("192.168.7.1"));

    Route host{P("203.0.113.7/32"), gw->ifindex, gw->addr};
    ASSERT_TRUE(addRoute(host, AddMode::Replace));
    auto routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_THAT(*routes, Contains(::testing::Field(&Route::gateway, A("192.168.7.1"))));
    ASSERT_TRUE(deleteRoute(host));

    // A gateway the link can't reach: the kernel refuses, the error says
    // through which link it was asked.
    auto far = addRoute(Route{P("203.0.113.9/32"), idx, A("10.1.1.1")});
    ASSERT_FALSE(far);
    EXPECT_THAT(far.error().message(),
                ::testing::StartsWith("add route 203.0.113.9/32 via 10.1.1.1 dev vt0: Network is unreachable"));
  });
}

TEST(LinkEvents, LinkDownAndRouteDeletionAreReported) {
  VINTREL_IN_NETNS([] {
    vethUp("vt0");
    int idx = *linkIndex("vt0");
    ASSERT_TRUE(addAddress("vt0", P("192.168.7.2/24")));
    Route host{P("203.0.113.7/32"), idx, A("192.168.7.1")};
    Route other{P("203.0.113.8/32"), idx, A("192.168.7.1")};
    ASSERT_TRUE(addRoute(host));
    ASSERT_TRUE(addRoute(other));

    std::mutex mu;
    std::condition_variable cv;
    bool deleted = false, down = false, up = false;
    auto mon = LinkMonitor::start([&](const LinkEvent& ev) {
      std::lock_guard l(mu);
      if (ev.kind == LinkEvent::RouteDeleted && ev.dst == other.dst) deleted = true;
      if (ev.kind == LinkEvent::LinkChanged && ev.ifindex == idx) (ev.up ? up : down) = true;
      cv.notify_all();
    });
    ASSERT_TRUE(mon);
    auto waitFor = [&](bool& flag) {
      std::unique_lock l(mu);
      return cv.wait_for(l, std::chrono::seconds(5), [&] { return flag; });
    };

    ASSERT_TRUE(deleteRoute(other));
    EXPECT_TRUE(waitFor(deleted));

    // A link that goes down takes its gateway routes with it, and the
    // kernel says so only through the link event.
    ASSERT_TRUE(setLinkUp("vt0", false));
    EXPECT_TRUE(waitFor(down));
    auto routes = listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_THAT(*routes, Not(Contains(::testing::Field(&Route::dst, host.dst))));
    ASSERT_TRUE(setLinkUp("vt0", true));
    EXPECT_TRUE(waitFor(up));
    mon->reset();
  });
}

}  // namespace
}  // namespace vintrel::sys
