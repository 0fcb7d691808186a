// netOS on Linux: rtnetlink through the sys layer.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/os_routes.h"
#include "sys/link_events_linux.h"
#include "sys/link_linux.h"
#include "sys/route_linux.h"

namespace vintrel::engine {

namespace {

sys::IP toSys(const netip::Addr& a) {
  netip::Addr u = a.unmap();
  return sys::IP::from(u.is4() ? AF_INET : AF_INET6, u.data());
}
// The network of the prefix: the kernel refuses host bits.
sys::IPPrefix toSys(const netip::Prefix& p) {
  auto m = p.masked();
  auto a = toSys(m.addr);
  return {a, m.addr.is4in6() ? m.bits - 96 : m.bits};
}
netip::Addr fromSys(const sys::IP& ip) {
  if (ip.family == AF_INET) return netip::Addr::from4(ip.b.data());
  if (ip.family == AF_INET6) return netip::Addr::from16(ip.b.data());
  return {};
}

bool fileExists(const base::Error& e) {
  auto* d = e.as<base::SysErrno>();
  return d && d->err == EEXIST;
}

sys::Route ownHostRoute(const netip::Addr& a, const gateway& via) {
  sys::Route r{sys::IPPrefix::host(toSys(a)), via.ifindex, toSys(via.addr)};
  r.protocol = kRouteProtocol;
  return r;
}

class linuxWatch final : public linkWatch {
 public:
  explicit linuxWatch(std::unique_ptr<sys::LinkMonitor> m) : m_(std::move(m)) {}

 private:
  std::unique_ptr<sys::LinkMonitor> m_;
};

class linuxNet final : public netOS {
 public:
  base::Result<std::vector<netip::Prefix>> interfaceRoutes(const std::string& iface) override {
    VASSIGN(int idx, sys::linkIndex(iface));
    VASSIGN(auto routes, sys::listRoutes(AF_INET));
    std::vector<netip::Prefix> out;
    for (const auto& r : routes)
      if (r.ifindex == idx && !r.gateway.valid()) out.push_back({fromSys(r.dst.addr), r.dst.bits});
    return out;
  }

  base::Status addRoute(const std::string& iface, const netip::Prefix& p) override {
    VASSIGN(int idx, indexOf(iface, false));
    // In front of routes for the same prefix through other interfaces, the
    // way a second route with its own interface behaves elsewhere; our own
    // route being there already is no failure.
    auto st = sys::addRoute(sys::Route{toSys(p), idx}, sys::AddMode::Prepend);
    if (!st && !fileExists(st.error())) {
      // The interface may have been made again under a new index.
      VASSIGN(int fresh, indexOf(iface, true));
      if (fresh == idx) return st;
      st = sys::addRoute(sys::Route{toSys(p), fresh}, sys::AddMode::Prepend);
      if (!st && !fileExists(st.error())) return st;
    }
    return {};
  }

  base::Status deleteRoute(const std::string& iface, const netip::Prefix& p) override {
    VASSIGN(auto link, sys::findLink(iface));
    if (!link) return {};
    return sys::deleteRoute(sys::Route{toSys(p), link->index});
  }

  // A map brings hundreds of routes: they go in batches, several requests
  // to a round trip.
  base::Status changeRoutes(const std::string& iface, const std::vector<netip::Prefix>& add,
                            const std::vector<netip::Prefix>& del) override {
    base::Status first;
    auto keep = [&](base::Status& st) {
      if (!st && first) first = std::move(st);
    };
    if (!add.empty()) {
      VASSIGN(int idx, indexOf(iface, false));
      auto routes = [&](const std::vector<netip::Prefix>& ps, int index) {
        std::vector<sys::Route> out;
        out.reserve(ps.size());
        for (const auto& p : ps) out.push_back(sys::Route{toSys(p), index});
        return out;
      };
      auto refused = [](std::vector<base::Status>& sts, const std::vector<netip::Prefix>& ps,
                        std::vector<netip::Prefix>& failed, base::Status& firstFailure) {
        for (size_t i = 0; i < sts.size(); ++i) {
          if (sts[i] || fileExists(sts[i].error())) continue;
          failed.push_back(ps[i]);
          if (firstFailure) firstFailure = std::move(sts[i]);
        }
      };
      // As addRoute: in front of other interfaces' routes, ours already there no failure.
      auto sts = sys::addRoutes(routes(add, idx), sys::AddMode::Prepend);
      std::vector<netip::Prefix> failed;
      base::Status failure;
      refused(sts, add, failed, failure);
      if (!failed.empty()) {
        // The interface may have been made again under a new index.
        VASSIGN(int fresh, indexOf(iface, true));
        if (fresh == idx) return failure;
        auto again = sys::addRoutes(routes(failed, fresh), sys::AddMode::Prepend);
        std::vector<netip::Prefix> still;
        base::Status stillFailure;
        refused(again, failed, still, stillFailure);
        keep(stillFailure);
      }
    }
    if (!del.empty()) {
      VASSIGN(auto link, sys::findLink(iface));
      if (!link) return first;
      std::vector<sys::Route> routes;
      routes.reserve(del.size());
      for (const auto& p : del) routes.push_back(sys::Route{toSys(p), link->index});
      for (auto& st : sys::deleteRoutes(routes)) keep(st);
    }
    return first;
  }

  base::Result<gateway> defaultGateway() override {
    VASSIGN(auto g, sys::defaultGateway());
    return gateway{g.ifindex, g.ifname, fromSys(g.addr)};
  }

  base::Status addHostRoute(const netip::Addr& a, const gateway& via) override {
    auto st = sys::addRoute(ownHostRoute(a, via), sys::AddMode::Prepend);
    if (!st && !fileExists(st.error())) return st;
    return {};
  }

  base::Status deleteHostRoute(const netip::Addr& a, const gateway& via) override {
    return sys::deleteRoute(ownHostRoute(a, via), true);
  }

  base::Result<std::vector<hostRoute>> hostRoutes() override {
    VASSIGN(auto routes, sys::listRoutes(AF_INET));
    std::vector<hostRoute> out;
    for (const auto& r : routes)
      if (r.dst.bits == 32)
        out.push_back({fromSys(r.dst.addr), gateway{r.ifindex, {}, r.gateway.valid() ? fromSys(r.gateway) : netip::Addr{}},
                       r.protocol == kRouteProtocol});
    return out;
  }

  // A map adds hundreds of routes: the interface's index is asked for once
  // (a netlink round trip and a socket each time), again after a failure.
  base::Result<int> indexOf(const std::string& iface, bool fresh) {
    std::lock_guard l(indexMu_);
    if (!fresh && iface == indexName_ && index_ > 0) return index_;
    VASSIGN(int idx, sys::linkIndex(iface));
    indexName_ = iface;
    index_ = idx;
    return idx;
  }

  base::Status setAddress(const std::string& iface, const netip::Prefix& p, int mtu) override {
    VTRY(sys::setLinkMTU(iface, mtu));
    VTRY(sys::setLinkUp(iface));
    auto want = toSys(p);
    VTRY(sys::addAddress(iface, want));
    // Adding an address keeps the old ones: the adapter holds one address,
    // so the rest go once the new one is in place.
    VASSIGN(auto have, sys::linkAddresses(iface, AF_INET));
    for (const auto& a : have)
      if (a != want) VTRY(sys::deleteAddress(iface, a));
    return {};
  }

  base::Status addAddress(const std::string& iface, const netip::Addr& a) override {
    return sys::addAddress(iface, sys::IPPrefix::host(toSys(a)));
  }

  base::Status deleteAddress(const std::string& iface, const netip::Addr& a) override {
    return sys::deleteAddress(iface, sys::IPPrefix::host(toSys(a)));
  }

  base::Result<std::optional<std::string>> linkKind(const std::string& iface) override {
    VASSIGN(auto l, sys::findLink(iface));
    if (!l) return std::optional<std::string>();
    return std::optional<std::string>(l->kind);
  }

  base::Status addLink(const std::string& iface, const std::string& kind) override {
    auto st = sys::addLink(iface, kind);
    if (!st && st.error().is(sys::ErrLinkKindUnsupported))
      return base::fail(std::move(st).error().mark(ErrLinkKindUnsupported));
    return st;
  }

  base::Status deleteLink(const std::string& iface) override { return sys::deleteLink(iface); }

  base::Result<linkStatus> linkState(const std::string& iface) override {
    VASSIGN(auto l, sys::findLink(iface));
    if (!l) return base::fail(base::Error(sys::ErrNoLink, fmt::format("no network interface named {}", iface)));
    return linkStatus{l->index, false, l->up};
  }

  base::Result<std::unique_ptr<linkWatch>> watchLinks(std::function<void(const linkStatus&)> changed) override {
    auto mon = sys::LinkMonitor::start([changed = std::move(changed)](const sys::LinkEvent& ev) {
      bool matters = false;
      switch (ev.kind) {
        case sys::LinkEvent::LinkChanged:
          changed(linkStatus{ev.ifindex, ev.removed, ev.adminUp});
          return;
        case sys::LinkEvent::Overflow:
          matters = true;
          break;
        case sys::LinkEvent::RouteDeleted:
          matters = ev.table == RT_TABLE_MAIN && ev.dst.addr.family == AF_INET && ev.dst.bits == 32;
          break;
        case sys::LinkEvent::RouteAdded:
          // A new default route may mean a new gateway.
          matters = ev.table == RT_TABLE_MAIN && ev.dst.addr.family == AF_INET && ev.dst.bits == 0;
          break;
        case sys::LinkEvent::AddressChanged:
          break;
      }
      if (matters) changed(linkStatus{});
    });
    if (!mon) return base::fail(mon.error().wrap("watch network changes"));
    return std::unique_ptr<linkWatch>(new linuxWatch(std::move(*mon)));
  }

 private:
  std::mutex indexMu_;
  std::string indexName_;
  int index_ = 0;
};

}  // namespace

std::shared_ptr<netOS> linuxNetOS() { return std::make_shared<linuxNet>(); }

}  // namespace vintrel::engine
