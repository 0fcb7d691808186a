// "lockdown", "emergency" and "rescue": the parts their tests reach.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/vintrel/cli.h"
#include "netip/netip.h"

namespace vintrel::cli {

// The relay host whose STUN server (UDP 3478) tells `emergency open` this
// computer's public address when VELMORA_STUN doesn't name one.
extern std::string defaultRelayHost;

// `emergency open`'s arguments, read left to right in any order.
struct emergencyArgs {
  std::string host, key, ip;
  bool anySource = false;
};
base::Result<emergencyArgs> parseEmergencyOpen(const Args& args);

// This computer's public address for a knock to server, sent from local:
// by STUN for an IPv4 server, the local address for an IPv6 one.
base::Result<netip::Addr> publicAddr(const netip::Addr& server, const netip::Addr& local);

// Sends the knock three times and says what to do next.
base::Status emergencyOpen(const emergencyArgs& a);

}  // namespace vintrel::cli
