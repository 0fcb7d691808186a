#include "engine/os_routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "client/route_plan.h"

namespace vintrel::engine {

namespace {

std::mutex netMu;
std::shared_ptr<netOS>& netSlot() {
  static std::shared_ptr<netOS> n = linuxNetOS();
  return n;
}

// The bypass host routes this process added and has not deleted: address
// to the gateway it went through. Outlives every engine.
struct bypassTable {
  std::mutex mu;
  std::map<netip::Addr, gateway> routes;
};
bypassTable& bypass() {
  static bypassTable t;
  return t;
}

// Membership through a sorted copy: route lists of a large map run to
// tens of thousands, too many to search one by one for each other.
class prefixSet {
 public:
  explicit prefixSet(std::vector<netip::Prefix> v) : v_(std::move(v)) { sortPrefixes(v_); }
  bool has(const netip::Prefix& p) const { return std::binary_search(v_.begin(), v_.end(), p, prefixLess); }

 private:
  std::vector<netip::Prefix> v_;
};

// Inside the mesh range: overlaps it and is at least as long.
bool inMesh(const netip::Prefix& p) { return p.bits >= client::meshRange().bits && client::overlaps(p, client::meshRange()); }

}  // namespace

std::shared_ptr<netOS> hostNet() {
  std::lock_guard l(netMu);
  return netSlot();
}

std::shared_ptr<netOS> setNetOS(std::shared_ptr<netOS> n) {
  std::lock_guard l(netMu);
  return std::exchange(netSlot(), std::move(n));
}

const std::vector<netip::Prefix>& ipv6BlockRoutes() {
  static const std::vector<netip::Prefix> v = {*netip::Prefix::parse("::/1"), *netip::Prefix::parse("8000::/1")};
  return v;
}

bool prefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (auto c = a.addr <=> b.addr; c != 0) return c < 0;
  return a.bits < b.bits;
}

void sortPrefixes(std::vector<netip::Prefix>& v) { std::sort(v.begin(), v.end(), prefixLess); }

std::vector<netip::Prefix> peerRoutes(const wgconf::Config& c) {
  std::vector<netip::Prefix> out;
  for (const auto& p : c.Peers) out.insert(out.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
  sortPrefixes(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

routeDiff routeChanges(const std::vector<netip::Prefix>& current, const std::vector<netip::Prefix>& want,
                       const std::vector<netip::Prefix>& managed) {
  routeDiff d;
  prefixSet has(current), wanted(want), ours(managed);
  for (const auto& p : want)
    if (!has.has(p)) d.add.push_back(p);
  for (const auto& p : current)
    if (!wanted.has(p) && (inMesh(p) || ours.has(p))) d.del.push_back(p);
  return d;
}

std::vector<netip::Prefix> routableNetworks(const std::vector<netip::Prefix>& v) {
  std::vector<netip::Prefix> out;
  out.reserve(v.size());
  std::set<netip::Prefix, decltype(&prefixLess)> seen(prefixLess);
  for (const auto& p : v) {
    auto m = p.masked();
    if (seen.insert(m).second) out.push_back(m);
  }
  return out;
}

base::Status syncRoutes(const std::string& iface, const std::vector<netip::Prefix>& want,
                        const std::vector<netip::Prefix>& managed) {
  auto net = hostNet();
  VASSIGN(auto current, net->interfaceRoutes(iface));
  // The kernel holds (and lists) only network addresses.
  auto d = routeChanges(current, routableNetworks(want), routableNetworks(managed));
  return net->changeRoutes(iface, d.add, d.del);
}

base::Status netOS::changeRoutes(const std::string& iface, const std::vector<netip::Prefix>& add,
                                 const std::vector<netip::Prefix>& del) {
  for (const auto& p : add) VTRY(addRoute(iface, p));
  for (const auto& p : del) VTRY(deleteRoute(iface, p));
  return {};
}

base::Result<gateway> defaultGateway() { return hostNet()->defaultGateway(); }

base::Status setBypassRoutes(const std::vector<netip::Addr>& want, const std::vector<netip::Addr>& installed,
                             const base::Logger& logf) {
  auto& t = bypass();
  std::lock_guard l(t.mu);
  auto net = hostNet();
  for (const auto& a : installed) {
    auto it = t.routes.find(a);
    if (it == t.routes.end() || std::find(want.begin(), want.end(), a) != want.end()) continue;
    (void)net->deleteHostRoute(a, it->second);
    t.routes.erase(it);
  }
  if (want.empty()) return {};
  VASSIGN(gateway gw, net->defaultGateway());
  std::optional<std::vector<hostRoute>> present;
  for (const auto& a : want) {
    auto it = t.routes.find(a);
    if (it != t.routes.end() && it->second == gw) continue;
    if (!present) {
      VASSIGN(auto routes, net->hostRoutes());
      present = std::move(routes);
    }
    // An administrator's own way to the address stays as it is.
    auto foreign = std::find_if(present->begin(), present->end(),
                                [&](const hostRoute& r) { return r.addr == a && !r.ours && r.via.addr.valid(); });
    if (foreign != present->end()) {
      logf("routes: {} already has a route through {}; leaving it alone", a.string(), foreign->via.addr.string());
      continue;
    }
    VTRY(net->addHostRoute(a, gw));
    // A route through an earlier gateway would still come first.
    if (it != t.routes.end()) (void)net->deleteHostRoute(a, it->second);
    t.routes[a] = gw;
  }
  return {};
}

base::Result<int> repairBypassRoutes() {
  auto& t = bypass();
  std::lock_guard l(t.mu);
  if (t.routes.empty()) return 0;
  auto net = hostNet();
  VASSIGN(gateway gw, net->defaultGateway());
  VASSIGN(auto present, net->hostRoutes());
  base::Status first;
  int put = 0;
  for (auto& [a, via] : t.routes) {
    bool there = std::any_of(present.begin(), present.end(), [&](const hostRoute& r) {
      return r.ours && r.addr == a && r.via.addr == gw.addr && r.via.ifindex == gw.ifindex;
    });
    if (via == gw && there) continue;
    if (auto st = net->addHostRoute(a, gw); !st) {
      if (first) first = st;
      continue;
    }
    if (!(via == gw)) (void)net->deleteHostRoute(a, via);
    via = gw;
    ++put;
  }
  if (!first) return base::fail(first.error());
  return put;
}

base::Result<int> removeLeftoverBypassRoutes() {
  auto& t = bypass();
  std::lock_guard l(t.mu);
  auto net = hostNet();
  VASSIGN(auto present, net->hostRoutes());
  int removed = 0;
  for (const auto& r : present) {
    if (!r.ours || !r.via.addr.valid()) continue;
    auto it = t.routes.find(r.addr);
    if (it != t.routes.end() && it->second.addr == r.via.addr && it->second.ifindex == r.via.ifindex) continue;
    VTRY(net->deleteHostRoute(r.addr, r.via));
    ++removed;
  }
  return removed;
}

std::vector<netip::Addr> bypassTableAddrs() {
  auto& t = bypass();
  std::lock_guard l(t.mu);
  std::vector<netip::Addr> out;
  for (const auto& [a, _] : t.routes) out.push_back(a);
  return out;
}

base::Status setIPv6Route(const std::string& iface, const netip::Prefix& p, bool add) {
  auto net = hostNet();
  return add ? net->addRoute(iface, p) : net->deleteRoute(iface, p);
}

base::Status blockIPv6(const std::string& iface, bool on) {
  base::Status first;
  for (const auto& p : ipv6BlockRoutes()) {
    auto st = setIPv6Route(iface, p, on);
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace vintrel::engine
