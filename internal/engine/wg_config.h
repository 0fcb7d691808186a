// The WireGuard configuration of the system tunnel: the node's state and
// the network map as a wgconf::Config.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "client/map_records.h"
#include "client/state.h"
#include "netip/netip.h"
#include "wgconf/wgconf.h"

namespace vintrel::engine {

inline constexpr int kPersistentKeepalive = 25;

// One peer per usable map peer (address in the mesh range, valid node key),
// in map order. Fails only on an own address that doesn't parse.
base::Result<wgconf::Config> buildConfig(const client::State& st, const client::mapResponse& map,
                                         const std::vector<netip::Prefix>& lan);

// The first endpoint on one of this machine's LAN networks, else the first
// endpoint that parses, else empty.
std::string bestEndpoint(const std::vector<std::string>& endpoints, const std::vector<netip::Prefix>& lan);

}  // namespace vintrel::engine
