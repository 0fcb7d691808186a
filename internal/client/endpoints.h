// This machine's LAN addresses and the endpoints formed from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disco/netip.h"

namespace vintrel::client {

// IPv4 prefixes of the interfaces that are up, host bits kept (for example
// 192.168.1.23/24), sorted by address. Loopback and link-local addresses,
// addresses in 100.64.0.0/10 and the tunnel's own link are left out. Empty
// when the interfaces can't be read. Read afresh on every call.
std::vector<netip::Prefix> LocalNetworks();

// Where localEndpoints takes the LAN prefixes from; tests replace it.
extern std::function<std::vector<netip::Prefix>()> localNetworks;

// "address:port" of every LAN address, in byte order, each once.
std::vector<std::string> localEndpoints(uint16_t port);

}  // namespace vintrel::client
