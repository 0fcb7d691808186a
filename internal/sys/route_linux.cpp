#include "sys/route_linux.h"

#include <linux/if.h>

#include <map>

#include <fmt/format.h>

#include "sys/link_linux.h"

namespace vintrel::sys {

namespace {

int errnoOf(const base::Error& e) {
  auto* d = e.as<base::SysErrno>();
  return d ? d->err : 0;
}

// The route as `ip route` writes it, with the interface by name (its
// number only when the interface is gone). names keeps the names already
// looked up: a batch may have many refusals through one interface.
std::string describe(const Route& r, std::map<int, std::string>& names) {
  std::string s = r.dst.string();
  if (r.gateway.valid()) s += " via " + r.gateway.string();
  if (r.ifindex) {
    auto it = names.find(r.ifindex);
    if (it == names.end()) {
      auto l = findLink(r.ifindex);
      it = names.emplace(r.ifindex, l && *l ? (*l)->name : fmt::format("#{}", r.ifindex)).first;
    }
    s += " dev " + it->second;
  }
  return s;
}

void fillRoute(NetlinkMessage& m, const Route& r, bool forDelete, bool matchProtocol = false) {
  auto& rt = m.body<rtmsg>();
  rt.rtm_family = static_cast<uint8_t>(r.dst.addr.family);
  rt.rtm_dst_len = static_cast<uint8_t>(r.dst.bits);
  rt.rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  rt.rtm_protocol = forDelete && !matchProtocol ? RTPROT_UNSPEC : r.protocol;
  rt.rtm_type = r.type;
  rt.rtm_scope = forDelete ? RT_SCOPE_NOWHERE
                           : (r.gateway.valid() || r.type != RTN_UNICAST ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  if (r.table >= 256) m.attrU32(RTA_TABLE, r.table);
  if (r.dst.bits > 0 || !forDelete) m.attrIP(RTA_DST, r.dst.addr);
  if (r.ifindex) m.attrU32(RTA_OIF, static_cast<uint32_t>(r.ifindex));
  if (r.gateway.valid()) m.attrIP(RTA_GATEWAY, r.gateway);
  if (r.metric) m.attrU32(RTA_PRIORITY, r.metric);
}

}  // namespace

base::Result<std::vector<Route>> listRoutes(int family, uint32_t table) {
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(RTM_GETROUTE, NLM_F_DUMP);
  m.body<rtmsg>().rtm_family = static_cast<uint8_t>(family);
  std::vector<Route> out;
  VTRY_WRAP(s.dump(m,
                   [&](const nlmsghdr& h) {
                     if (h.nlmsg_type != RTM_NEWROUTE) return;
                     const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
                     if (rt->rtm_family != family) return;
                     auto attrs = NetlinkAttrs::of<rtmsg>(h);
                     Route r;
                     r.table = attrs.u32(RTA_TABLE).value_or(rt->rtm_table);
                     if (r.table != table) return;
                     if (rt->rtm_type != RTN_UNICAST) return;
                     r.type = rt->rtm_type;
                     r.protocol = rt->rtm_protocol;
                     auto dst = attrs.ip(RTA_DST, family);
                     r.dst = {dst ? *dst : IP::from(family, IP{}.b.data()), rt->rtm_dst_len};
                     r.ifindex = static_cast<int>(attrs.u32(RTA_OIF).value_or(0));
                     if (auto gw = attrs.ip(RTA_GATEWAY, family)) r.gateway = *gw;
                     r.metric = attrs.u32(RTA_PRIORITY).value_or(0);
                     out.push_back(r);
                   }),
            family == AF_INET ? "read IPv4 routes" : "read IPv6 routes");
  return out;
}

std::vector<base::Status> addRoutes(std::span<const Route> rs, AddMode mode) {
  auto s = NetlinkSocket::open();
  if (!s) return std::vector<base::Status>(rs.size(), base::fail(s.error()));
  uint16_t flags = NLM_F_CREATE;
  if (mode == AddMode::Exclusive) flags |= NLM_F_EXCL;
  if (mode == AddMode::Replace) flags |= NLM_F_REPLACE;
  std::vector<NetlinkMessage> ms;
  ms.reserve(rs.size());
  for (const auto& r : rs) fillRoute(ms.emplace_back(RTM_NEWROUTE, flags), r, false);
  auto out = s->requestAll(ms);
  std::map<int, std::string> names;
  for (size_t i = 0; i < out.size(); ++i)
    if (!out[i]) out[i] = base::fail(std::move(out[i]).error().wrap("add route " + describe(rs[i], names)));
  return out;
}

std::vector<base::Status> deleteRoutes(std::span<const Route> rs, bool matchProtocol) {
  auto s = NetlinkSocket::open();
  if (!s) return std::vector<base::Status>(rs.size(), base::fail(s.error()));
  std::vector<NetlinkMessage> ms;
  ms.reserve(rs.size());
  for (const auto& r : rs) fillRoute(ms.emplace_back(RTM_DELROUTE, 0), r, true, matchProtocol);
  auto out = s->requestAll(ms);
  std::map<int, std::string> names;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i]) continue;
    int err = errnoOf(out[i].error());
    if (err == ESRCH || err == ENODEV)
      out[i] = {};
    else
      out[i] = base::fail(std::move(out[i]).error().wrap("delete route " + describe(rs[i], names)));
  }
  return out;
}

base::Status addRoute(const Route& r, AddMode mode) { return std::move(addRoutes({&r, 1}, mode)[0]); }

base::Status deleteRoute(const Route& r, bool matchProtocol) {
  return std::move(deleteRoutes({&r, 1}, matchProtocol)[0]);
}

std::optional<Route> bestDefaultRoute(const std::vector<Route>& routes) {
  std::optional<Route> best;
  for (const auto& r : routes) {
    if (r.dst.addr.family != AF_INET || r.dst.bits != 0) continue;
    if (!r.gateway.valid() || r.gateway.family != AF_INET || r.gateway.isUnspecified()) continue;
    if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

base::Result<Gateway> defaultGateway() {
  VASSIGN(auto routes, listRoutes(AF_INET));
  auto best = bestDefaultRoute(routes);
  if (!best) return base::fail(ErrNoDefaultRoute);
  Gateway g{best->ifindex, {}, best->gateway};
  VASSIGN(auto link, findLink(best->ifindex));
  if (link) g.ifname = link->name;
  return g;
}

}  // namespace vintrel::sys
