#include "sys/link_events_linux.h"

#include <linux/if.h>
#include <poll.h>

namespace vintrel::sys {

namespace {

constexpr uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;

std::optional<LinkEvent> parse(const nlmsghdr& h) {
  LinkEvent ev;
  switch (h.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
      ev.kind = LinkEvent::LinkChanged;
      ev.ifindex = ifi->ifi_index;
      ev.removed = h.nlmsg_type == RTM_DELLINK;
      ev.adminUp = !ev.removed && (ifi->ifi_flags & IFF_UP);
      ev.up = ev.adminUp && (ifi->ifi_flags & IFF_RUNNING);
      return ev;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
      ev.kind = LinkEvent::AddressChanged;
      ev.ifindex = static_cast<int>(ifa->ifa_index);
      return ev;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      auto attrs = NetlinkAttrs::of<rtmsg>(h);
      ev.kind = h.nlmsg_type == RTM_NEWROUTE ? LinkEvent::RouteAdded : LinkEvent::RouteDeleted;
      ev.table = attrs.u32(RTA_TABLE).value_or(rt->rtm_table);
      ev.ifindex = static_cast<int>(attrs.u32(RTA_OIF).value_or(0));
      auto dst = attrs.ip(RTA_DST, rt->rtm_family);
      ev.dst = {dst ? *dst : IP::from(rt->rtm_family, IP{}.b.data()), rt->rtm_dst_len};
      return ev;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<LinkMonitor>> LinkMonitor::start(Handler h) {
  VASSIGN(auto s, NetlinkSocket::open(kGroups));
  std::unique_ptr<LinkMonitor> m(new LinkMonitor(std::move(s), std::move(h)));
  if (!m->wake_.open()) return base::fail(base::sysError("eventfd", errno));
  m->task_ = std::jthread([p = m.get()] { p->loop(); });
  return m;
}

LinkMonitor::LinkMonitor(NetlinkSocket s, Handler h) : sock_(std::move(s)), handler_(std::move(h)) {}

LinkMonitor::~LinkMonitor() {
  wake_.set();
  if (task_.joinable()) task_.join();
}

void LinkMonitor::loop() {
  for (;;) {
    pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    auto st = sock_.receive([&](const nlmsghdr& h) {
      if (auto ev = parse(h)) handler_(*ev);
    });
    if (!st) {
      // The kernel dropped events (ENOBUFS): whoever listens must look again.
      auto* d = st.error().as<base::SysErrno>();
      if (d && d->err == ENOBUFS) {
        LinkEvent ev;
        ev.kind = LinkEvent::Overflow;
        handler_(ev);
        continue;
      }
      return;
    }
  }
}

}  // namespace vintrel::sys
