// Applying a network map to the user-space engine: the pieces of the
// WireGuard configuration that don't need the engine, so that they can be
// tested and measured alone. engine::apply (apply.cpp) puts them to work.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/map_records.h"
#include "client/route_plan.h"
#include "magicsock/magicsock.h"
#include "netip/netip.h"
#include "wireguard/uapi/config.h"

namespace vintrel::engine {

inline constexpr auto kRouteWait = std::chrono::seconds(2);
inline constexpr auto kRouteWaitPoll = std::chrono::milliseconds(40);

// Node key (base64) of a peer -> the prefixes routed to it.
using peerRoutesMap = std::map<std::string, std::vector<netip::Prefix>>;

// The service addresses routed to each peer: a service goes to the first
// of its hosts that is a peer, unless this node comes first.
peerRoutesMap serviceRoutes(const client::mapResponse& map);

// What one map asks of WireGuard and the peer transport.
struct peerSetup {
  wireguard::uapi::DeviceConfig device;   // the device's configuration
  std::set<std::string> keys;             // hex node keys configured by it
  std::vector<netip::Prefix> osRoutes;    // sorted, each once
  std::vector<magicsock::PeerConfig> transport;
};

// Builds the configuration of the map's usable peers (address in the mesh
// range, valid node key), with removals for the previous keys that are
// gone.
peerSetup buildPeerSetup(const client::mapResponse& map, const peerRoutesMap& services, const peerRoutesMap& apps,
                         const client::routePlan& plan, const std::set<std::string>& previous);

// The peers that get this machine's LAN game broadcasts: entries of the
// map's lanPeers in the mesh range, not this node, and only machines of
// the map with the same owner as this one, in map order.
std::vector<netip::Addr> lanGamesPeers(const client::mapResponse& map, const netip::Addr& self);

}  // namespace vintrel::engine
