// WireGuard configuration text, as the wg tool and wg-quick read it: the
// full form is the tunnel's configuration file, the stripped form (no
// comment, no Address) is what a running tunnel is synchronised from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netip/netip.h"

namespace vintrel::wgconf {

struct Peer {
  std::string Name;  // written as a comment above the peer
  std::string PublicKey;  // base64
  std::vector<netip::Prefix> AllowedIPs;
  std::string Endpoint;   // "address:port", or empty
  int PersistentKeepalive = 0;  // seconds; 0 writes no line

  bool operator==(const Peer&) const = default;
};

struct Config {
  std::string PrivateKey;  // base64
  std::optional<netip::Prefix> Address;
  int ListenPort = 0;  // 0 writes no line
  std::vector<Peer> Peers;

  bool operator==(const Config&) const = default;
};

// The same Config always renders to the same bytes.
std::string Full(const Config& c);
std::string Stripped(const Config& c);

// The part both forms share: the listen port and the peers.
void writeCommon(std::string& out, const Config& c);
// A name fit for a one-line comment: line breaks become blanks.
std::string oneLine(std::string s);

}  // namespace vintrel::wgconf
