#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "client/endpoints.h"
#include "client/state.h"

namespace vintrel::client {

namespace {

bool inCGNAT(const netip::Addr& a) {
  auto b = a.as4();
  return b[0] == 100 && (b[1] & 0xc0) == 64;
}

int maskBits(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  // A mapped IPv6 mask counts its 96 leading bits; keep the IPv4 part.
  if (n == 16) bits = std::max(0, bits - 96);
  return bits;
}

}  // namespace

std::vector<netip::Prefix> LocalNetworks() {
  std::vector<netip::Prefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (std::strcmp(i->ifa_name, kDefaultInterface) == 0) continue;
    auto ap = netip::AddrPort::fromSockaddr(i->ifa_addr);
    if (!ap.valid()) continue;
    netip::Addr a = ap.addr.unmap();
    if (!a.is4() || a.isLoopback() || a.isLinkLocal() || inCGNAT(a)) continue;
    int bits = maskBits(i->ifa_netmask);
    if (bits < 0 || bits > 32) continue;
    out.push_back(netip::Prefix{a.withoutZone(), bits});
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [](const netip::Prefix& x, const netip::Prefix& y) { return x.addr < y.addr; });
  return out;
}

std::function<std::vector<netip::Prefix>()> localNetworks = LocalNetworks;

std::vector<std::string> localEndpoints(uint16_t port) {
  std::vector<std::string> out;
  for (const auto& p : localNetworks()) out.push_back(netip::AddrPort::of(p.addr, port).string());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vintrel::client
