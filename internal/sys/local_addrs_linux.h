// This machine's networks, read from the interface list: what the peer
// transport and the registration offer as LAN endpoints.
#pragma once

#include <vector>

#include "netip/netip.h"

namespace vintrel::sys {

// This machine's LAN networks: IPv4 addresses of up, non-loopback
// interfaces with their mask length, sorted by address.
std::vector<netip::Prefix> LocalNetworks();
// Global unicast IPv6 addresses of up, non-loopback interfaces, at most 3.
std::vector<netip::Addr> localAddrs6();

}  // namespace vintrel::sys
