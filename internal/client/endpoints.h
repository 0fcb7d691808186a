// The endpoints formed from this machine's LAN addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netip/netip.h"

namespace vintrel::client {

// Where localEndpoints takes the LAN prefixes from (the interface list, as
// the peer transport reads it); tests replace it.
extern std::function<std::vector<netip::Prefix>()> localNetworks;

// "address:port" of every LAN address, in byte order, each once.
std::vector<std::string> localEndpoints(uint16_t port);

}  // namespace vintrel::client
