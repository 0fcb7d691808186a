// The kernel's route table through rtnetlink: reading it, adding and
// deleting routes, and the default IPv4 gateway.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/netlink_linux.h"

namespace vintrel::sys {

inline const base::Sentinel ErrNoDefaultRoute{"no default route to keep the tunnel's own traffic on"};

struct Route {
  IPPrefix dst;
  int ifindex = 0;          // the output interface (0: none given)
  IP gateway;               // invalid: on-link
  uint32_t metric = 0;      // the priority; lower wins
  uint32_t table = RT_TABLE_MAIN;
  uint8_t type = RTN_UNICAST;
  uint8_t protocol = RTPROT_STATIC;

  bool operator==(const Route&) const = default;
};

// The unicast routes of one family (AF_INET or AF_INET6) in one table, in
// the kernel's order. Routes that go through several next hops have no
// ifindex and no gateway.
base::Result<std::vector<Route>> listRoutes(int family, uint32_t table = RT_TABLE_MAIN);

enum class AddMode {
  Exclusive,  // fails with "File exists" when a route for the same
              // destination and metric is there
  Replace,    // changes such a route in place
  Prepend,    // goes in front of routes through other next hops; only an
              // identical route fails with "File exists"
};
base::Status addRoute(const Route& r, AddMode mode = AddMode::Exclusive);
// Deletes the route matching destination, interface, gateway and metric as
// far as they are given, and its protocol with matchProtocol (so that only
// a route its owner marked goes). A route that is not there is no failure.
base::Status deleteRoute(const Route& r, bool matchProtocol = false);
// Many at once, in batches: one status per route, in order, each failure
// naming its route as above. A failing route holds back none of the others.
std::vector<base::Status> addRoutes(std::span<const Route> rs, AddMode mode = AddMode::Exclusive);
std::vector<base::Status> deleteRoutes(std::span<const Route> rs, bool matchProtocol = false);

// The IPv4 default gateway.
struct Gateway {
  int ifindex = 0;
  std::string ifname;
  IP addr;

  bool operator==(const Gateway&) const = default;
};

// Among IPv4 default routes (0.0.0.0/0) whose next hop is a real address,
// the one with the lowest metric; the first of equal metrics.
std::optional<Route> bestDefaultRoute(const std::vector<Route>& routes);
// The main table's best default route as a gateway; ErrNoDefaultRoute when
// there is none.
base::Result<Gateway> defaultGateway();

}  // namespace vintrel::sys
