#include "client/endpoints.h"

#include <algorithm>

#include "sys/local_addrs_linux.h"

namespace vintrel::client {

std::function<std::vector<netip::Prefix>()> localNetworks = sys::LocalNetworks;

std::vector<std::string> localEndpoints(uint16_t port) {
  std::vector<std::string> out;
  for (const auto& p : localNetworks()) out.push_back(netip::AddrPort::of(p.addr, port).string());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vintrel::client
