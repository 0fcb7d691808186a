// "lockdown", "emergency" and "rescue": the parts their tests reach.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vintrel/cli.h"
#include "netip/netip.h"

namespace vintrel::cli {

// The state folders where `emergency open` looks for this computer's
// network map (its STUN servers): the running service's, then the
// default ones. Tests replace it.
extern std::function<std::vector<std::string>()> knockStateDirs;
// The STUN servers of the offline map copy in the first of the folders
// that has one with any.
std::vector<std::string> networkSTUN(const std::vector<std::string>& stateDirs);

// `emergency open`'s arguments, read left to right in any order.
inline constexpr int kDefaultSSHPort = 22;
struct emergencyArgs {
  std::string host, key, ip;
  bool anySource = false;
  int sshPort = kDefaultSSHPort;  // tried after the knock
};
base::Result<emergencyArgs> parseEmergencyOpen(const Args& args);

// This computer's public address for a knock to server, sent from local:
// by STUN for an IPv4 server (VELMORA_STUN, else the network's own STUN
// servers), the local address for an IPv6 one.
base::Result<netip::Addr> publicAddr(const netip::Addr& server, const netip::Addr& local);

// Sends the knock three times, then tries SSH: success only when it
// answers.
base::Status emergencyOpen(const emergencyArgs& a);

}  // namespace vintrel::cli
