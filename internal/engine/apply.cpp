#include "engine/apply.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/codec.h"
#include "base/heap.h"
#include "base/text.h"
#include "client/endpoints.h"
#include "client/serve_config.h"
#include "disco/disco.h"
#include "engine/engine.h"
#include "engine/kernel_forwarding.h"
#include "engine/packet_filter.h"
#include "engine/wg_config.h"
#include "wgkey/wgkey.h"

namespace vintrel::engine {

namespace {

// A map this many peers smaller than the last gives the freed memory back
// once the device, the magic socket and the routes have let go of them.
constexpr size_t kTrimAfterRemovedPeers = 1000;

// A usable map peer: its mesh address and its key in hexadecimal.
struct usablePeer {
  netip::Addr addr;
  std::string hex;
  wgkey::Key key;
};

std::optional<usablePeer> usable(const client::Peer& p) {
  auto a = netip::Addr::parse(p.ipv4);
  if (!a || !client::meshRange().contains(*a)) return std::nullopt;
  auto k = wgkey::Parse(p.nodeKey);
  if (!k) return std::nullopt;
  return usablePeer{*a, base::hexEncode(*k), *k};
}

const std::vector<netip::Prefix>& routesOf(const peerRoutesMap& m, const std::string& key) {
  static const std::vector<netip::Prefix> none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

}  // namespace

peerRoutesMap serviceRoutes(const client::mapResponse& map) {
  peerRoutesMap out;
  if (map.services.empty()) return out;
  // Only the hosts the services name are looked for among the peers: a
  // large map has far more peers than hosts.
  std::unordered_set<std::string_view> named, peerKeys;
  for (const auto& s : map.services)
    for (const auto& h : s.hosts) named.insert(h);
  for (const auto& p : map.peers)
    if (named.count(p.nodeKey)) peerKeys.insert(p.nodeKey);
  for (const auto& s : map.services) {
    auto vip = netip::Addr::parse(s.vip);
    if (!vip || !serviceRange().contains(*vip)) continue;
    for (const auto& h : s.hosts) {
      if (h == map.self.nodeKey) break;
      if (peerKeys.count(h)) {
        out[h].push_back({*vip, 32});
        break;
      }
    }
  }
  return out;
}

peerSetup buildPeerSetup(const client::mapResponse& map, const peerRoutesMap& services, const peerRoutesMap& apps,
                         const client::routePlan& plan, const std::set<std::string>& previous) {
  peerSetup s;
  s.device.peers.reserve(map.peers.size());
  s.transport.reserve(map.peers.size());
  for (const auto& p : map.peers) {
    auto u = usable(p);
    if (!u) continue;
    magicsock::PeerConfig pc;
    std::copy(u->key.begin(), u->key.end(), pc.key.b.begin());
    if (auto dk = disco::ParsePublic(p.discoKey)) pc.DiscoKey = *dk;
    for (const auto& e : p.endpoints)
      if (auto ap = netip::AddrPort::parse(e)) pc.Endpoints.push_back(*ap);
    s.transport.push_back(std::move(pc));

    netip::Prefix own{u->addr, 32};
    s.osRoutes.push_back(own);
    auto& wp = s.device.peers.emplace_back();
    std::copy(u->key.begin(), u->key.end(), wp.publicKey.begin());
    wp.endpoint = u->hex;  // the transport finds the peer by its key
    wp.persistentKeepalive = kPersistentKeepalive;
    wp.replaceAllowedIPs = true;
    const auto& svc = routesOf(services, p.nodeKey);
    const auto& app = routesOf(apps, p.nodeKey);
    const auto& planned = routesOf(plan.routesByPeer, p.nodeKey);
    wp.allowedIPs.reserve(1 + svc.size() + app.size() + planned.size());
    wp.allowedIPs.push_back(own);
    for (const auto* extra : {&svc, &app}) {
      for (const auto& r : *extra) {
        wp.allowedIPs.push_back(r);
        s.osRoutes.push_back(r);
      }
    }
    wp.allowedIPs.insert(wp.allowedIPs.end(), planned.begin(), planned.end());
    s.keys.insert(std::move(u->hex));
  }
  s.osRoutes.insert(s.osRoutes.end(), plan.allRoutes.begin(), plan.allRoutes.end());
  for (const auto& k : previous) {
    if (s.keys.count(k)) continue;
    auto key = wireguard::uapi::parseKeyHex(k);
    if (!key) continue;  // made by this engine from a key, so never
    auto& wp = s.device.peers.emplace_back();
    wp.publicKey = *key;
    wp.remove = true;
  }
  sortPrefixes(s.osRoutes);
  s.osRoutes.erase(std::unique(s.osRoutes.begin(), s.osRoutes.end()), s.osRoutes.end());
  return s;
}

std::vector<netip::Addr> lanGamesPeers(const client::mapResponse& map, const netip::Addr& self) {
  std::vector<netip::Addr> out;
  for (const auto& e : map.lanPeers) {
    auto a = netip::Addr::parse(e);
    if (!a || !client::meshRange().contains(*a) || *a == self) continue;
    // Broadcasts may show what runs on this LAN: they go to this owner's
    // own machines only.
    bool own = std::any_of(map.peers.begin(), map.peers.end(), [&](const client::Peer& p) {
      return p.user == map.self.user && netip::Addr::parse(p.ipv4).value_or(netip::Addr{}) == *a;
    });
    if (own) out.push_back(*a);
  }
  return out;
}

base::Status engine::apply(const client::State& st, const client::mapResponse& map) {
  VASSIGN(netip::Addr self, client::ownAddress(map));
  netip::Prefix mine{self, 32};
  if (!addr || *addr != mine) {
    keepMeshOnly({self});
    if (auto r = setTUNAddress(mine); !r) return base::fail(r.error().wrap("set address"));
    addr = mine;
    hostAddrs.clear();
    hostAddrsFailed.clear();
  }

  // DNS and hosting run however the rest ends.
  appRouteSet apps;
  struct closingSteps {
    engine* e;
    const appRouteSet& apps;
    const client::mapResponse& map;
    ~closingSteps() {
      e->applyDNS(apps, map);
      e->applyHosting(map);
    }
  } closing{this, apps, map};

  auto services = serviceRoutes(map);
  auto infraSet = infra.set(st, map);
  apps = appRoutes([&](const netip::Addr& a) { return infraSet.count(a) > 0; }, map);
  auto plan = planRoutes(infraSet, map);
  // The connector's lookups use the map's nameservers from its first pass.
  names.setUpstreams(map, addr->addr);
  conn->set(map.connector);
  if (filter) {
    if (map.filter)
      filter->set(compileFilter(*map.filter));
    else
      filter->set(std::nullopt);
    filter->setFlowLogging(map.flowLogs);
  }
  auto setup = buildPeerSetup(map, services, apps.routes, plan, peers);

  ms->SetPeers(setup.transport);
  if (auto r = dev->set(setup.device); !r) {
    // The device applies peer by peer: peers before the failing one are in
    // it now. Remember them all so that a later map can still remove them.
    peers.insert(setup.keys.begin(), setup.keys.end());
    return base::fail(r.error().wrap("configure wireguard"));
  }
  size_t fewer = peers.size() > setup.keys.size() ? peers.size() - setup.keys.size() : 0;
  peers = std::move(setup.keys);

  if (setup.osRoutes != routes) {
    if (auto r = syncRoutes(iface, setup.osRoutes, routes); !r) return base::fail(r.error().wrap("routes"));
    std::unique_lock l(routesMu);
    routes = std::move(setup.osRoutes);
  }
  if (fewer >= kTrimAfterRemovedPeers) {
    setup = {};
    base::trimHeap();
  }

  if (lan) lan->Set(self, lanGamesPeers(map, self));
  ms->SetSTUNServers(map.stun);
  if (map.relay)
    ms->SetRelay(map.relay->url, map.relay->ticket);
  else
    ms->SetRelay("", "");
  return {};
}

client::routePlan engine::planRoutes(const std::set<netip::Addr>& infraSet, const client::mapResponse& map) {
  auto lan = client::localNetworks();
  auto plan = client::planRoutes(prefs, map, lan);
  std::vector<netip::Addr> infraList(infraSet.begin(), infraSet.end());
  auto want = client::bypassAddrs(infraList, plan.allRoutes, lan);
  if (want != bypass) {
    if (auto r = setBypassRoutes(want, bypass, logf); !r) {
      logf("routes: can't keep the tunnel's own traffic direct ({}); not using other machines' routes", r.error());
      plan = client::routePlan{};
      // Routes the failed call added for new addresses go too.
      std::vector<netip::Addr> all = bypass;
      all.insert(all.end(), want.begin(), want.end());
      (void)setBypassRoutes({}, all);
      bypass.clear();
    } else {
      bypass = std::move(want);
    }
  }

  std::string problem;
  {
    std::shared_lock l(routesMu);
    problem = routeProblem;
  }
  if (plan.problem != problem) {
    if (!plan.problem.empty()) logf("routes: {}", plan.problem);
    std::unique_lock l(routesMu);
    routeProblem = plan.problem;
  }

  if (plan.exitKey != exitVia) {
    if (!plan.exitKey.empty()) {
      for (const auto& p : map.peers)
        if (p.nodeKey == plan.exitKey) {
          logf("routes: sending internet traffic through exit node {}", p.name);
          break;
        }
    } else {
      logf("routes: no longer using an exit node");
    }
    exitVia = plan.exitKey;
  }

  bool block = !plan.exitKey.empty() || plan.blackhole;
  if (block != ipv6Blocked) {
    if (auto r = blockIPv6(iface, block); !r && block)
      logf("routes: couldn't keep IPv6 off the direct path ({}): sites reached over IPv6 see this machine's own address",
           r.error());
    ms->SetIPv6(!block);
    ipv6Blocked = block;
  }
  applyServed(map);
  return plan;
}

void engine::applyServed(const client::mapResponse& map) {
  if (!routeSrv) return;
  std::vector<std::string> texts;
  auto want = offeredRoutes(prefs, map, &texts);
  if (want == served) return;
  if (auto r = routeSrv->serve(want, addr ? addr->addr : netip::Addr{}); !r) {
    logf("routes: {}", r.error());
    return;
  }
  if (!want.empty()) logf("routes: forwarding traffic for {}", fmt::join(texts, ", "));
  served = std::move(want);
}

void engine::applyDNS(const appRouteSet& apps, const client::mapResponse& map) {
  dns::Hooks hooks{
      .claims = [c = conn.get()](std::string_view name) { return c->claims(name); },
      .learn = [c = conn.get()](const base::Context& ctx, const std::string& name) { return c->learn(ctx, name); },
      .waitRoutes = [this](const std::vector<netip::Addr>& a) { waitRoutes(a); },
  };
  names.apply(apps.names, apps.forwards, map, addr->addr, hooks);
}

void engine::applyHosting(const client::mapResponse& map) {
  client::ServeConfig serve;
  if (!stateDir.empty()) {
    auto loaded = client::LoadServeConfig(stateDir);
    std::string problem = loaded.err ? "" : fmt::format("serve config: {}", loaded.err.error());
    if (problem != lastServeLog && !problem.empty()) logf.line(problem);
    lastServeLog = std::move(problem);
    serve = std::move(loaded.cfg);
  }
  std::vector<netip::Addr> want;
  std::vector<proxySpec> specs;
  for (const auto& h : map.hosting) {
    auto vip = netip::Addr::parse(h.vip);
    if (!vip || !h.approved || !serviceRange().contains(*vip)) continue;
    want.push_back(*vip);
    for (const auto& e : serve.list()) {
      if (e.service != h.name || e.port < 1 || e.port > 65535) continue;
      if (std::find(h.ports.begin(), h.ports.end(), fmt::format("tcp:{}", e.port)) == h.ports.end()) continue;
      specs.push_back({netip::AddrPort::of(*vip, static_cast<uint16_t>(e.port)), e.target});
    }
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (want != hostAddrs || !hostAddrsFailed.empty()) {
    keepMeshOnly(want);
    auto net = hostNet();
    for (const auto& a : hostAddrs)
      if (!std::binary_search(want.begin(), want.end(), a)) (void)net->deleteAddress(iface, a);
    std::set<netip::Addr> failed;
    for (const auto& a : want) {
      bool had = std::binary_search(hostAddrs.begin(), hostAddrs.end(), a) && !hostAddrsFailed.count(a);
      if (had) continue;
      if (auto r = net->addAddress(iface, a); !r) {
        logf("service address {}: {}", a.string(), r.error());
        failed.insert(a);
      }
    }
    hostAddrs = std::move(want);
    hostAddrsFailed = std::move(failed);
  }
  keepMeshOnly();
  prox->set(specs);
}

void engine::keepMeshOnly(const std::vector<netip::Addr>& adding) {
  if (!table) return;
  std::vector<netip::Addr> mesh = hostAddrs;
  if (addr) mesh.push_back(addr->addr);
  mesh.insert(mesh.end(), adding.begin(), adding.end());
  table->keepMeshOnly(std::move(mesh));
}

base::Status engine::setTUNAddress(const netip::Prefix& p) {
  auto net = hostNet();
  for (int attempt = 1;; ++attempt) {
    auto r = net->setAddress(iface, p, kTunnelMTU);
    if (r || attempt == kSetAddressAttempts) return r;
    if (!clock->sleep(ctx_, kSetAddressRetryWait)) return r;
  }
}

void engine::waitRoutes(const std::vector<netip::Addr>& addrs) {
  auto deadline = std::chrono::steady_clock::now() + kRouteWait;
  for (;;) {
    bool all = true;
    {
      std::shared_lock l(routesMu);
      for (const auto& a : addrs)
        if (std::find(routes.begin(), routes.end(), netip::Prefix{a, 32}) == routes.end()) {
          all = false;
          break;
        }
    }
    if (all || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kRouteWaitPoll);
  }
}

}  // namespace vintrel::engine
