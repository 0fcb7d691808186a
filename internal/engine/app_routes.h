// App routes on the machines that use apps served elsewhere: from the map's
// apps, the host routes through each app's connector peer, the names this
// machine's resolver answers itself, and the wildcard suffixes whose
// questions go to the connector's resolver.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/map_records.h"
#include "engine/apply.h"
#include "netip/netip.h"

namespace vintrel::engine {

struct appRouteSet {
  peerRoutesMap routes;                                   // connector's node key -> /32 prefixes
  std::map<std::string, std::vector<netip::Addr>> names;  // full app domain -> addresses
  std::map<std::string, netip::Addr> forwards;            // wildcard suffix -> connector's mesh address
};

// infra tells the tunnel's own addresses, which never become app routes.
appRouteSet appRoutes(const std::function<bool(const netip::Addr&)>& infra, const client::mapResponse& map);

}  // namespace vintrel::engine
