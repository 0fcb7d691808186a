// Forwarding for the system tunnel: a WireGuard interface of the kernel has
// no packet path of ours, so the kernel itself carries the peers' traffic
// for the prefixes this node serves: IPv4 forwarding on, and in the node's
// table (node_table.h) a forward chain that lets only served destinations
// out of the interface and a postrouting chain that gives them this host's
// address. Turning off removes both chains and puts the forwarding switch
// back as it was found (kept in the state folder across runs).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/node_table.h"
#include "netip/netip.h"

namespace vintrel::client {
struct Prefs;
struct mapResponse;
}  // namespace vintrel::client

namespace vintrel::engine {

inline constexpr char kForwardSwitch[] = "/proc/sys/net/ipv4/ip_forward";
inline constexpr char kForwardSwitchSaved[] = "ip_forward.saved";

struct kernelForwarding {
  std::string iface;
  std::string stateDir;
  std::vector<netip::Prefix> served;  // in force now

  // Serves want (empty: stops serving). Only acts on a change.
  base::Status set(const std::vector<netip::Prefix>& want);

  // Removes what an earlier run left serving (its saved switch is the
  // sign), as `down` does for the system tunnel.
  base::Status cleanUp();

  // The table that holds the chains; none: one of its own for each change.
  nodeTable* table = nullptr;
  // Replaced by tests.
  std::function<base::Status(const std::vector<netip::Prefix>& served)> chains;
  std::string forwardSwitch = kForwardSwitch;

 private:
  base::Status writeChains(const std::vector<netip::Prefix>& want);
};

// The prefixes of the map's own routes that this machine's owner offers
// (the others are never served, whatever the map says).
std::vector<netip::Prefix> offeredRoutes(const client::Prefs& prefs, const client::mapResponse& map,
                                         std::vector<std::string>* texts = nullptr);

}  // namespace vintrel::engine
