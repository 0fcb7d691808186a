// The process-wide registration of the current forwarding router: the
// forwarding calls of forwarding.h find it here. A newer engine's router
// replaces an older one; closing the older one leaves the newer in place.
#pragma once

#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::netstack {

// What the registration needs of a router.
class appServer {
 public:
  virtual ~appServer() = default;
  // With merge false, or when no set exists yet, starts a new empty set;
  // then adds addrs and brings the stack in step.
  virtual base::Status setApps(const std::vector<netip::Addr>& addrs, bool merge) = 0;
};

// Makes s the current router.
void registerRouter(appServer* s);
// Clears the registration if it still names s.
void unregisterRouter(appServer* s);

}  // namespace vintrel::netstack
