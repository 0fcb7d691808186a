// The operating system's side of routing for both tunnel variants: the
// routes of a WireGuard configuration, the route sync of the tunnel
// interface, the bypass host routes that keep the tunnel's own traffic on
// the physical network, and the IPv6 block. Everything reaches the system
// through netOS, which the Linux layer implements over rtnetlink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "netip/netip.h"
#include "wgconf/wgconf.h"

namespace vintrel::engine {

inline constexpr int kTunnelMTU = 1280;

// The kernel can't make links of the asked kind.
inline const base::Sentinel ErrLinkKindUnsupported{"link kind not supported by this kernel"};

// The two halves of the IPv6 address space, in this order.
const std::vector<netip::Prefix>& ipv6BlockRoutes();

// The physical route that carries the default IPv4 route.
struct gateway {
  int ifindex = 0;
  std::string ifname;
  netip::Addr addr;

  bool operator==(const gateway&) const = default;
};

// Marks the routes this program adds (rtm_protocol), so that they are told
// apart from everyone else's, also after a run that ended without cleaning
// up. Not one of the kernel's or the well-known routing daemons' numbers.
inline constexpr int kRouteProtocol = 86;

// A host route, as the kernel holds it; via.addr is invalid for a route
// without a gateway.
struct hostRoute {
  netip::Addr addr;
  gateway via;
  bool ours = false;  // marked with kRouteProtocol

  bool operator==(const hostRoute&) const = default;
};

// A link as a watch reports its change (ifindex 0: anything else that
// could have taken routes away) and linkState reads it.
struct linkStatus {
  int ifindex = 0;
  bool removed = false;
  bool up = true;  // set up by an administrator (or by us)
};

// Stops watching when destroyed.
class linkWatch {
 public:
  virtual ~linkWatch() = default;
};

// What routing and the tunnel adapter ask of the operating system. The
// real one is the Linux layer; tests put a fake in its place.
class netOS {
 public:
  virtual ~netOS() = default;

  // IPv4 routes of the main table that go out through the interface.
  virtual base::Result<std::vector<netip::Prefix>> interfaceRoutes(const std::string& iface) = 0;
  // Routes into the interface (IPv4 or IPv6), with no gateway.
  virtual base::Status addRoute(const std::string& iface, const netip::Prefix& p) = 0;
  virtual base::Status deleteRoute(const std::string& iface, const netip::Prefix& p) = 0;
  // Adds, then deletes, routes into the interface; the first failure comes
  // back. Here one by one, stopping at a failure; the real system sends
  // them in batches, where the routes after a failing one still go in.
  virtual base::Status changeRoutes(const std::string& iface, const std::vector<netip::Prefix>& add,
                                    const std::vector<netip::Prefix>& del);

  // The best IPv4 default route; "no default route to keep the tunnel's
  // own traffic on" when there is none.
  virtual base::Result<gateway> defaultGateway() = 0;
  // A /32 route through the gateway, marked as ours. It goes in front of
  // other routes for the address and replaces none; the same route being
  // there already is no failure.
  virtual base::Status addHostRoute(const netip::Addr& a, const gateway& via) = 0;
  // Deletes that route if it is ours; anyone else's stays.
  virtual base::Status deleteHostRoute(const netip::Addr& a, const gateway& via) = 0;
  // Every IPv4 host route of the main table.
  virtual base::Result<std::vector<hostRoute>> hostRoutes() = 0;

  // The tunnel adapter: exactly this one IPv4 address (others go), the MTU,
  // and up.
  virtual base::Status setAddress(const std::string& iface, const netip::Prefix& p, int mtu) = 0;
  // Extra single addresses (hosted services).
  virtual base::Status addAddress(const std::string& iface, const netip::Addr& a) = 0;
  virtual base::Status deleteAddress(const std::string& iface, const netip::Addr& a) = 0;
  // The interface's kind ("wireguard", "tun", "" for plain devices);
  // nullopt when there is no such interface.
  virtual base::Result<std::optional<std::string>> linkKind(const std::string& iface) = 0;
  // Creates an interface of a kind; an error marked ErrLinkKindUnsupported
  // when the kernel can't make that kind.
  virtual base::Status addLink(const std::string& iface, const std::string& kind) = 0;
  // Deletes the interface; a missing one is no failure.
  virtual base::Status deleteLink(const std::string& iface) = 0;

  // The interface's index and whether it is set up; an error when there
  // is no such interface.
  virtual base::Result<linkStatus> linkState(const std::string& iface) = 0;

  // Calls changed (on a task of the watch) after link changes and lost
  // routes: whatever could have taken bypass routes away or the tunnel's
  // interface from under it.
  virtual base::Result<std::unique_ptr<linkWatch>> watchLinks(std::function<void(const linkStatus&)> changed) = 0;
};

// The operating system in use; tests replace it with setNetOS (restore the
// old one afterwards).
std::shared_ptr<netOS> hostNet();
std::shared_ptr<netOS> setNetOS(std::shared_ptr<netOS> n);
// The Linux layer.
std::shared_ptr<netOS> linuxNetOS();

// Address order: IPv4 before IPv6, then ascending; prefixes then by length.
bool prefixLess(const netip::Prefix& a, const netip::Prefix& b);
void sortPrefixes(std::vector<netip::Prefix>& v);

// Every peer's allowed prefixes, sorted, without repeats.
std::vector<netip::Prefix> peerRoutes(const wgconf::Config& c);

struct routeDiff {
  std::vector<netip::Prefix> add;
  std::vector<netip::Prefix> del;
};
// What to add (wanted, missing) and delete (present, unwanted, and either
// inside the mesh range or set by this program before).
routeDiff routeChanges(const std::vector<netip::Prefix>& current, const std::vector<netip::Prefix>& want,
                       const std::vector<netip::Prefix>& managed);

// Each prefix as its network (host bits cleared), each once, in order: the
// form the kernel takes routes in.
std::vector<netip::Prefix> routableNetworks(const std::vector<netip::Prefix>& v);

// Makes the interface's IPv4 routes match want: adds first, then deletes.
// Prefixes with host bits set count as their networks. The first failure
// stops it; what was done stays done.
base::Status syncRoutes(const std::string& iface, const std::vector<netip::Prefix>& want,
                        const std::vector<netip::Prefix>& managed);

// Makes the bypass host routes match want; installed is what the caller
// installed last. The process keeps one table of the routes it added. An
// address that already has someone else's route through a gateway keeps it
// (logged once per call) and is not recorded, so it is never deleted.
base::Status setBypassRoutes(const std::vector<netip::Addr>& want, const std::vector<netip::Addr>& installed,
                             const base::Logger& logf = {});
// Deletes the routes marked as ours that the table doesn't hold: what an
// earlier run left when it ended without cleaning up. Returns how many.
base::Result<int> removeLeftoverBypassRoutes();
// Puts back bypass routes that the system lost (a link went down and came
// back) or that still go through an old gateway; returns how many.
base::Result<int> repairBypassRoutes();
// The addresses the bypass table holds (for tests and the log).
std::vector<netip::Addr> bypassTableAddrs();

base::Result<gateway> defaultGateway();

// Adds (on) or removes the IPv6 block routes on the tunnel interface; both
// are tried, the first error is returned.
base::Status blockIPv6(const std::string& iface, bool on);
base::Status setIPv6Route(const std::string& iface, const netip::Prefix& p, bool add);

}  // namespace vintrel::engine
