// Sockets of this network namespace and the processes that hold them, from
// /proc: the socket tables in net/tcp, tcp6, udp and udp6, the open files
// under <pid>/fd and the program under <pid>/exe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vintrel::sys {

inline constexpr uint8_t kTCPListen = 0x0A;
inline constexpr uint8_t kUDPUnconnected = 0x07;

// One line of a socket table. Addresses are in network order: the first 4
// bytes for IPv4, all 16 for IPv6.
struct SocketRow {
  bool v6 = false;
  uint8_t local[16] = {};
  uint16_t localPort = 0;
  uint8_t remote[16] = {};
  uint16_t remotePort = 0;
  uint8_t state = 0;
  uint64_t inode = 0;
};

// The rows of a socket table's text (net/tcp6 and net/udp6 when v6), in
// the kernel's order; the header and lines that don't read are skipped.
std::vector<SocketRow> socketTable(std::string_view text, bool v6);

struct ListenSocket {
  std::string addr;  // as inet_ntop writes it; IPv4 in net/tcp6 as ::ffff:a.b.c.d
  uint16_t port = 0;
  uint64_t inode = 0;
};

// The sockets in the LISTEN state, net/tcp first, then net/tcp6, each in the
// kernel's order. A table that can't be read is an error; lines that don't
// read are skipped.
base::Result<std::vector<ListenSocket>> listeningTCP(const std::string& procRoot = "/proc");

// The process holding each of the sockets, in one pass over every
// process's open files: `prefer` when it holds one, else the lowest process
// id. Sockets nobody holds (or that we may not see) are left out.
std::map<uint64_t, pid_t> socketOwners(const std::set<uint64_t>& inodes, pid_t prefer,
                                       const std::string& procRoot = "/proc");

// The name of the program a process runs: the file name of its exe link
// (without " (deleted)"), else its comm; empty when neither can be read.
std::string processName(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace vintrel::sys
