// What other parts of the node ask of the forwarding stack, without knowing
// the router: the app connector hands it the app addresses it learned, so
// that peers' packets to them are carried like those to a served prefix.
//
// The calls reach the current router of the user-space engine (one per
// process, registered when the engine builds its packet chain). They never
// wait on the network; the call that makes the stack (the first address
// while nothing else is served) sets up its namespace, which takes a few
// system commands, so a caller should not hold a lock that its packet or
// DNS path needs across it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::netstack {

// The text of the error when no user-space engine runs.
inline constexpr char kNotRunning[] = "the tunnel isn't running";

// Replaces the app addresses this node carries with addrs (iface is the
// adapter's name; unused here). Fails with kNotRunning when no engine
// runs, or with the stack's error when it can't be made ("forwarding
// stack: ..."); the addresses are kept and the next call tries again.
base::Status enableForwarding(const std::string& iface, const std::vector<netip::Addr>& addrs);
// Adds addrs to the app addresses (starting a set when there is none).
base::Status addForwarding(const std::vector<netip::Addr>& addrs);
// Forgets every app address (the connector stopped); nothing when no
// engine runs. The stack goes when nothing else is served.
void stopForwarding();

}  // namespace vintrel::netstack
