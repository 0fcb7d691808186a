// The lockdown ruleset: the allowed-port list the owner gives, the record
// one ruleset is built from, and the nftables text built from it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::lockdown {

// One port left open to everyone.
struct Port {
  int Num = 0;
  std::string Proto;  // "tcp" or "udp"

  // "8443/tcp"
  std::string String() const;
  bool operator==(const Port&) const = default;
};

// A port that a container publishes on the host.
struct DockerPort {
  std::string Container;
  int Port = 0;
  std::string Proto;

  base::json::Value toJSON() const;
  bool operator==(const DockerPort&) const = default;
};

// A listening socket of this machine.
struct Listen {
  int Port = 0;
  std::string Proto;
  std::string Process;  // the owning program's name; may be empty

  base::json::Value toJSON() const;
  bool operator==(const Listen&) const = default;
};

// Each text may hold several ports separated by ","; a port without
// "/proto" is TCP. Sorted by protocol, then number, without duplicates.
base::Result<std::vector<Port>> ParseAllow(const std::vector<std::string>& list);

// Everything one ruleset is built from.
struct Config {
  std::string Iface;         // the mesh interface
  int ListenPort = 0;        // the node's WireGuard UDP port
  bool Web = false;          // TCP 80 and 443 open to everyone
  std::vector<Port> Allow;   // as ParseAllow gives them
  std::vector<int> SSHPorts; // the SSH server's TCP ports
  std::vector<std::string> Bridges;  // local container and VM bridges

  // Whether the lockdown leaves the port open to everyone.
  bool Allowed(int port, const std::string& proto) const;
  // "80/tcp", ..., "53/udp", "41642/udp": every port open to everyone.
  std::vector<std::string> OpenList() const;

  // The sorted TCP and UDP lists of ports open to everyone (neither holds
  // the SSH ports nor the WireGuard port).
  struct lists {
    std::vector<int> tcp, udp;
  };
  lists open() const;
};

// Whether an interface name may go into the ruleset: letters, digits,
// ".", "-" and "_", at most 15 bytes. nftables strings have no escapes,
// so nothing else is ever written between its quotes.
bool validIfaceName(std::string_view name);

// "{ 22, 2222 }"
std::string portSet(const std::vector<int>& ports);

// The nftables ruleset text of the config; loading it replaces the
// lockdown table whole. Refused when an interface name isn't valid.
base::Result<std::string> Ruleset(const Config& c);

}  // namespace vintrel::lockdown
