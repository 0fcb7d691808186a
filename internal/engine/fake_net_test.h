// Test tooling: an operating system in memory for the route and engine
// tests. It records every changing call as one line ("add route velmora0
// 10.0.0.0/8") and can be told to fail calls whose line starts with a text.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/os_routes.h"

namespace vintrel::engine::testing {

class FakeNet : public netOS {
 public:
  // Interface name -> its routes (IPv4 and IPv6, no gateway).
  std::map<std::string, std::vector<netip::Prefix>> routes;
  std::map<std::string, std::vector<netip::Prefix>> addrs;
  std::map<std::string, std::string> links;  // name -> kind
  bool kernelWireGuard = false;
  std::vector<hostRoute> hosts;
  std::optional<gateway> gw = gateway{2, "eth0", *netip::Addr::parse("192.168.1.1")};
  std::vector<std::string> calls;   // changing calls, in order
  int gatewayReads = 0;
  std::vector<std::string> failing;  // call prefixes that fail
  // Call prefix -> how many of the next such calls fail.
  std::map<std::string, int> failNext;
  std::function<void(const linkStatus&)> watcher;
  std::map<std::string, int> indexes = {{"velmora0", 7}};
  bool linksUp = false;  // as linkState reads them

  FakeNet() { links["velmora0"] = "tun"; }

  std::vector<std::string> takeCalls() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  base::Result<std::vector<netip::Prefix>> interfaceRoutes(const std::string& iface) override {
    std::lock_guard l(mu);
    if (!links.count(iface)) return base::failf("no network interface named {}", iface);
    std::vector<netip::Prefix> v4;
    for (auto& p : routes[iface])
      if (p.addr.is4()) v4.push_back(p);
    return v4;
  }
  base::Status addRoute(const std::string& iface, const netip::Prefix& p) override {
    VTRY(record("add route " + iface + " " + p.string()));
    // As the kernel does.
    if (p.masked() != p) return base::failf("add route {} dev {}: Invalid argument", p.string(), iface);
    std::lock_guard l(mu);
    auto& v = routes[iface];
    if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(p);
    return {};
  }
  base::Status deleteRoute(const std::string& iface, const netip::Prefix& p) override {
    VTRY(record("delete route " + iface + " " + p.string()));
    std::lock_guard l(mu);
    auto& v = routes[iface];
    v.erase(std::remove(v.begin(), v.end(), p), v.end());
    return {};
  }
  base::Result<gateway> defaultGateway() override {
    std::lock_guard l(mu);
    ++gatewayReads;
    if (!gw) return base::failf("no default route to keep the tunnel's own traffic on");
    return *gw;
  }
  // Ours go in front of the others and replace none.
  base::Status addHostRoute(const netip::Addr& a, const gateway& via) override {
    VTRY(record("add host " + a.string() + " via " + via.addr.string()));
    std::lock_guard l(mu);
    hostRoute r{a, via, true};
    if (std::find(hosts.begin(), hosts.end(), r) == hosts.end()) hosts.insert(hosts.begin(), r);
    return {};
  }
  base::Status deleteHostRoute(const netip::Addr& a, const gateway& via) override {
    VTRY(record("delete host " + a.string() + " via " + via.addr.string()));
    std::lock_guard l(mu);
    std::erase_if(hosts, [&](const hostRoute& r) {
      return r.ours && r.addr == a && r.via.addr == via.addr && r.via.ifindex == via.ifindex;
    });
    return {};
  }
  base::Result<std::vector<hostRoute>> hostRoutes() override {
    std::lock_guard l(mu);
    return hosts;
  }
  base::Status setAddress(const std::string& iface, const netip::Prefix& p, int mtu) override {
    VTRY(record("set address " + iface + " " + p.string() + " mtu " + std::to_string(mtu)));
    std::lock_guard l(mu);
    addrs[iface] = {p};
    return {};
  }
  base::Status addAddress(const std::string& iface, const netip::Addr& a) override {
    VTRY(record("add address " + iface + " " + a.string()));
    std::lock_guard l(mu);
    addrs[iface].push_back({a, 32});
    return {};
  }
  base::Status deleteAddress(const std::string& iface, const netip::Addr& a) override {
    VTRY(record("delete address " + iface + " " + a.string()));
    std::lock_guard l(mu);
    std::erase(addrs[iface], netip::Prefix{a, 32});
    return {};
  }
  base::Result<std::optional<std::string>> linkKind(const std::string& iface) override {
    std::lock_guard l(mu);
    auto it = links.find(iface);
    if (it == links.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status addLink(const std::string& iface, const std::string& kind) override {
    VTRY(record("add link " + iface + " " + kind));
    std::lock_guard l(mu);
    if (!kernelWireGuard && kind == "wireguard")
      return base::fail(base::Error(ErrLinkKindUnsupported, "add wireguard link: Operation not supported"));
    links[iface] = kind;
    return {};
  }
  base::Status deleteLink(const std::string& iface) override {
    VTRY(record("delete link " + iface));
    std::lock_guard l(mu);
    links.erase(iface);
    routes.erase(iface);
    addrs.erase(iface);
    return {};
  }
  base::Result<linkStatus> linkState(const std::string& iface) override {
    std::lock_guard l(mu);
    auto it = indexes.find(iface);
    if (it == indexes.end() || !links.count(iface)) return base::failf("no network interface named {}", iface);
    return linkStatus{it->second, false, linksUp};
  }
  base::Result<std::unique_ptr<linkWatch>> watchLinks(std::function<void(const linkStatus&)> changed) override {
    std::lock_guard l(mu);
    watcher = std::move(changed);
    return std::make_unique<linkWatch>();
  }

  // Fires the watch as a link change would.
  void linkChanged(linkStatus c = {}) {
    std::function<void(const linkStatus&)> w;
    {
      std::lock_guard l(mu);
      w = watcher;
    }
    if (w) w(c);
  }

  std::mutex mu;

 private:
  base::Status record(std::string line) {
    std::lock_guard l(mu);
    calls.push_back(line);
    for (auto& f : failing)
      if (line.rfind(f, 0) == 0) return base::failf("{}: operation not permitted", line);
    for (auto& [f, n] : failNext)
      if (n > 0 && line.rfind(f, 0) == 0) {
        --n;
        return base::failf("{}: no such device", line);
      }
    return {};
  }
};

// Puts a fake in place for one test and clears the process's bypass table
// afterwards.
class ScopedFakeNet {
 public:
  ScopedFakeNet() : net(std::make_shared<FakeNet>()), saved_(setNetOS(net)) {}
  ~ScopedFakeNet() {
    net->failing.clear();
    (void)setBypassRoutes({}, bypassTableAddrs());
    setNetOS(saved_);
  }
  std::shared_ptr<FakeNet> net;

 private:
  std::shared_ptr<netOS> saved_;
};

}  // namespace vintrel::engine::testing
