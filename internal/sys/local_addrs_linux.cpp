#include "sys/local_addrs_linux.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>

namespace vintrel::sys {

namespace {

const netip::Prefix kMesh{netip::Addr::v4(100, 64, 0, 0), 10};
const netip::Prefix kGlobal6{netip::Addr::from16(std::array<uint8_t, 16>{0x20}.data()), 3};

bool usable(const ifaddrs* ifa) {
  return ifa->ifa_addr && (ifa->ifa_flags & IFF_UP) && !(ifa->ifa_flags & IFF_LOOPBACK);
}

// The length of a mask that is a run of leading ones; 0 for any other mask.
int maskLen(const uint8_t* m, size_t n) {
  int bits = 0;
  size_t i = 0;
  for (; i < n && m[i] == 0xff; ++i) bits += 8;
  if (i < n) {
    int ones = std::countl_one(m[i]);
    if (uint8_t(m[i] << ones) != 0) return 0;
    bits += ones;
    for (++i; i < n; ++i)
      if (m[i]) return 0;
  }
  return bits;
}

}  // namespace

std::vector<netip::Prefix> LocalNetworks() {
  std::vector<netip::Prefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!usable(ifa)) continue;
    auto ap = netip::AddrPort::fromSockaddr(ifa->ifa_addr);
    netip::Addr a = ap.addr.unmap();
    if (!a.is4() || a.isLoopback() || a.isLinkLocal() || kMesh.contains(a)) continue;
    int bits = 0;
    if (ifa->ifa_netmask) {
      auto m = netip::AddrPort::fromSockaddr(ifa->ifa_netmask).addr;
      if (ifa->ifa_netmask->sa_family == AF_INET) bits = maskLen(m.data(), 4);
      else if (m.is4in6()) bits = maskLen(m.unmap().data(), 4);
    }
    out.push_back({a, bits});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.addr < y.addr; });
  return out;
}

std::vector<netip::Addr> localAddrs6() {
  std::vector<netip::Addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!usable(ifa) || ifa->ifa_addr->sa_family != AF_INET6) continue;
    auto a = netip::AddrPort::fromSockaddr(ifa->ifa_addr).addr.withoutZone();
    if (a.is4in6() || !kGlobal6.contains(a)) continue;
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
    if (out.size() == 3) break;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vintrel::sys
