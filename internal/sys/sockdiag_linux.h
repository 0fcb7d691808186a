// Socket lookups through the kernel's sock_diag netlink interface.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vintrel::sys {

// One end of an IPv4 TCP connection; address and port in host order.
struct TCPEnd {
  uint32_t addr = 0;
  uint16_t port = 0;
};

struct TCPSocketInfo {
  uint64_t inode = 0;  // the socket's inode, as in "socket:[inode]"
  uint32_t uid = 0;    // the user that created it
};

// The connection was not found (closed already, or never existed).
inline const base::Sentinel ErrNoSuchSocket{"no process has that connection"};

// The IPv4 TCP socket of this network namespace whose own end is `local`
// and whose peer is `remote`.
base::Result<TCPSocketInfo> findTCPSocket(TCPEnd local, TCPEnd remote);

// "127.0.0.1" into host order; nullopt-like failure for anything that is
// not a plain dotted IPv4 address.
base::Result<uint32_t> parseIPv4(const std::string& text);

}  // namespace vintrel::sys
