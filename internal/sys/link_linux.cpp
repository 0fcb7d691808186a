#include "sys/link_linux.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>

#include <cstring>

#include <fmt/format.h>

namespace vintrel::sys {

namespace {

int errnoOf(const base::Error& e) {
  auto* d = e.as<base::SysErrno>();
  return d ? d->err : 0;
}

LinkInfo parseLink(const nlmsghdr& h) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
  auto attrs = NetlinkAttrs::of<ifinfomsg>(h);
  LinkInfo l;
  l.index = ifi->ifi_index;
  l.up = ifi->ifi_flags & IFF_UP;
  l.running = ifi->ifi_flags & IFF_RUNNING;
  l.name = attrs.string(IFLA_IFNAME).value_or("");
  l.mtu = static_cast<int>(attrs.u32(IFLA_MTU).value_or(0));
  if (auto* info = attrs.get(IFLA_LINKINFO))
    l.kind = NetlinkAttrs::nested(info).string(IFLA_INFO_KIND).value_or("");
  return l;
}

base::Result<std::optional<LinkInfo>> getLink(const std::string* name, int index) {
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(RTM_GETLINK, 0);
  auto& ifi = m.body<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  if (name) m.attrString(IFLA_IFNAME, *name);
  std::optional<LinkInfo> found;
  auto st = s.dump(m, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == RTM_NEWLINK) found = parseLink(h);
  });
  if (!st) {
    int err = errnoOf(st.error());
    if (err == ENODEV) return std::optional<LinkInfo>();
    return base::fail(std::move(st).error().wrap(
        name ? fmt::format("read interface {}", *name) : fmt::format("read interface #{}", index)));
  }
  return found;
}

// A link change by name: flags, MTU or deletion.
base::Status changeLink(const std::string& name, uint16_t type, const std::function<void(NetlinkMessage&)>& fill) {
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(type, 0);
  m.body<ifinfomsg>().ifi_family = AF_UNSPEC;
  fill(m);
  m.attrString(IFLA_IFNAME, name);
  return s.request(m);
}

base::Status addressRequest(uint16_t type, uint16_t flags, const std::string& name, const IPPrefix& p) {
  VASSIGN(int index, linkIndex(name));
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(type, flags);
  auto& ifa = m.body<ifaddrmsg>();
  ifa.ifa_family = static_cast<uint8_t>(p.addr.family);
  ifa.ifa_prefixlen = static_cast<uint8_t>(p.bits);
  ifa.ifa_index = static_cast<uint32_t>(index);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  m.attrIP(IFA_LOCAL, p.addr);
  m.attrIP(IFA_ADDRESS, p.addr);
  if (type == RTM_NEWADDR && p.addr.family == AF_INET6) m.attrU32(IFA_FLAGS, IFA_F_NODAD);
  return s.request(m);
}

}  // namespace

base::Result<std::optional<LinkInfo>> findLink(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::optional<LinkInfo>();
  return getLink(&name, 0);
}

base::Result<std::optional<LinkInfo>> findLink(int index) {
  if (index <= 0) return std::optional<LinkInfo>();
  return getLink(nullptr, index);
}

base::Result<std::vector<LinkInfo>> listLinks() {
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(RTM_GETLINK, NLM_F_DUMP);
  m.body<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<LinkInfo> out;
  VTRY_WRAP(s.dump(m,
                   [&](const nlmsghdr& h) {
                     if (h.nlmsg_type == RTM_NEWLINK) out.push_back(parseLink(h));
                   }),
            "list interfaces");
  return out;
}

base::Result<int> linkIndex(const std::string& name) {
  VASSIGN(auto l, findLink(name));
  if (!l) return base::fail(base::Error(ErrNoLink, fmt::format("no network interface named {}", name)));
  return l->index;
}

base::Status addLink(const std::string& name, const std::string& kind) {
  auto st = changeLink(name, RTM_NEWLINK, [&](NetlinkMessage& m) {
    m.header()->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    size_t info = m.beginNest(IFLA_LINKINFO);
    m.attrString(IFLA_INFO_KIND, kind);
    m.endNest(info);
  });
  if (!st) {
    base::Error e = std::move(st).error().wrap(fmt::format("add {} link {}", kind, name));
    if (errnoOf(e) == EOPNOTSUPP) e = std::move(e).mark(ErrLinkKindUnsupported);
    return base::fail(std::move(e));
  }
  return {};
}

base::Status deleteLink(const std::string& name) {
  VASSIGN(auto l, findLink(name));
  if (!l) return {};
  auto st = changeLink(name, RTM_DELLINK, [](NetlinkMessage&) {});
  if (!st && errnoOf(st.error()) != ENODEV)
    return base::fail(std::move(st).error().wrap(fmt::format("delete interface {}", name)));
  return {};
}

base::Status setLinkUp(const std::string& name, bool up) {
  auto st = changeLink(name, RTM_NEWLINK, [&](NetlinkMessage& m) {
    auto& ifi = m.body<ifinfomsg>();
    ifi.ifi_change = IFF_UP;
    ifi.ifi_flags = up ? IFF_UP : 0;
  });
  if (!st) return base::fail(std::move(st).error().wrap(fmt::format("set {} {}", name, up ? "up" : "down")));
  return {};
}

base::Status setLinkMTU(const std::string& name, int mtu) {
  auto st = changeLink(name, RTM_NEWLINK, [&](NetlinkMessage& m) { m.attrU32(IFLA_MTU, static_cast<uint32_t>(mtu)); });
  if (!st) return base::fail(std::move(st).error().wrap(fmt::format("set {} mtu {}", name, mtu)));
  return {};
}

base::Result<std::vector<IPPrefix>> linkAddresses(const std::string& name, int family) {
  VASSIGN(int index, linkIndex(name));
  VASSIGN(auto s, NetlinkSocket::open());
  NetlinkMessage m(RTM_GETADDR, NLM_F_DUMP);
  m.body<ifaddrmsg>().ifa_family = static_cast<uint8_t>(family);
  std::vector<IPPrefix> out;
  VTRY_WRAP(s.dump(m,
                   [&](const nlmsghdr& h) {
                     if (h.nlmsg_type != RTM_NEWADDR) return;
                     const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
                     if (static_cast<int>(ifa->ifa_index) != index) return;
                     if (family != AF_UNSPEC && ifa->ifa_family != family) return;
                     auto attrs = NetlinkAttrs::of<ifaddrmsg>(h);
                     auto ip = attrs.ip(IFA_LOCAL, ifa->ifa_family);
                     if (!ip) ip = attrs.ip(IFA_ADDRESS, ifa->ifa_family);
                     if (ip) out.push_back({*ip, ifa->ifa_prefixlen});
                   }),
            fmt::format("read addresses of {}", name));
  return out;
}

base::Status addAddress(const std::string& name, const IPPrefix& p) {
  auto st = addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, name, p);
  if (!st && errnoOf(st.error()) != EEXIST)
    return base::fail(std::move(st).error().wrap(fmt::format("add address {} to {}", p.string(), name)));
  return {};
}

base::Status deleteAddress(const std::string& name, const IPPrefix& p) {
  auto st = addressRequest(RTM_DELADDR, 0, name, p);
  if (!st && errnoOf(st.error()) != EADDRNOTAVAIL && !st.error().is(ErrNoLink))
    return base::fail(std::move(st).error().wrap(fmt::format("delete address {} from {}", p.string(), name)));
  return {};
}

}  // namespace vintrel::sys
