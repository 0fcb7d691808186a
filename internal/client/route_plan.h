// The route plan: what the tunnel installs for the routing preferences and
// the current map, and which infrastructure addresses must stay outside
// the tunnel.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/map_records.h"
#include "client/routing.h"
#include "netip/netip.h"

namespace vintrel::client {

// 0.0.0.0/1 and 128.0.0.0/1: together they take internet traffic into the
// tunnel without touching the system's default route.
const std::vector<netip::Prefix>& halfRoutes();

// An address, "/" and a length; the address keeps its host bits. Refuses
// zones, signs and leading zeros in the length.
std::optional<netip::Prefix> parsePrefix(std::string_view text);
// Both are IPv4 and share at least one address.
bool overlaps(const netip::Prefix& a, const netip::Prefix& b);

struct routePlan {
  // Peer node key -> the prefixes routed to that peer.
  std::map<std::string, std::vector<netip::Prefix>> routesByPeer;
  // Every prefix routed into the tunnel, in the order accepted.
  std::vector<netip::Prefix> allRoutes;
  // Node key of the exit peer in use; empty when none.
  std::string exitKey;
  // The routing problem as a sentence; empty when none.
  std::string problem;
  // Internet traffic goes into the tunnel but no peer carries it.
  bool blackhole = false;
};

routePlan planRoutes(const Prefs& prefs, const mapResponse& map, const std::vector<netip::Prefix>& localNets);

// The peer an exit-node choice names, found as the route plan finds it: by
// name, DNS name (a final dot or not), host name or mesh address, letter
// case aside; nullptr when no peer has it.
const Peer* findExitNode(std::string_view want, const std::vector<Peer>& peers);
// Whether want names a machine of the map that offers an exit node (its
// approved routes hold "0.0.0.0/0"); the refusal says what is wrong and
// which machines are on offer.
base::Status checkExitNode(std::string_view want, const Peer& self, const std::vector<Peer>& peers);

// The infrastructure addresses (peer endpoints, coordinator, relay, STUN)
// that the routed prefixes would pull into the tunnel, sorted, each once.
std::vector<netip::Addr> bypassAddrs(const std::vector<netip::Addr>& infra, const std::vector<netip::Prefix>& routed,
                                     const std::vector<netip::Prefix>& localNets);

}  // namespace vintrel::client
