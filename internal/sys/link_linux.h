// Network interfaces and their addresses through rtnetlink: what the tunnel
// adapter needs around the TUN device (remove an old link, MTU, up, the
// mesh address and extra service addresses) and the kernel WireGuard link.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/netlink_linux.h"

namespace vintrel::sys {

// The kernel has no such interface (ENODEV).
inline const base::Sentinel ErrNoLink{"no such network interface"};
// The kernel can't make a link of that kind (no module: EOPNOTSUPP).
inline const base::Sentinel ErrLinkKindUnsupported{"link kind not supported by this kernel"};

struct LinkInfo {
  int index = 0;
  std::string name;
  int mtu = 0;
  bool up = false;        // administratively up (IFF_UP)
  bool running = false;   // carrier (IFF_RUNNING)
  std::string kind;       // "wireguard", "tun", "veth"...; empty for plain devices
};

// nullopt when no interface has that name.
base::Result<std::optional<LinkInfo>> findLink(const std::string& name);
base::Result<std::optional<LinkInfo>> findLink(int index);
base::Result<std::vector<LinkInfo>> listLinks();
// The index of the named interface; ErrNoLink when there is none.
base::Result<int> linkIndex(const std::string& name);

// Creates a link of a kind with no further settings ("wireguard").
// ErrLinkKindUnsupported when the kernel lacks it.
base::Status addLink(const std::string& name, const std::string& kind);
// Deletes the interface; one that is not there is no failure.
base::Status deleteLink(const std::string& name);
base::Status setLinkUp(const std::string& name, bool up = true);
base::Status setLinkMTU(const std::string& name, int mtu);

// The interface's addresses of one family (AF_INET, AF_INET6, or AF_UNSPEC
// for both), with their prefix lengths, in the kernel's order.
base::Result<std::vector<IPPrefix>> linkAddresses(const std::string& name, int family = AF_INET);
// Adds an address; an address that is already there is no failure.
base::Status addAddress(const std::string& name, const IPPrefix& p);
// Removes an address; one that is not there is no failure.
base::Status deleteAddress(const std::string& name, const IPPrefix& p);

}  // namespace vintrel::sys
