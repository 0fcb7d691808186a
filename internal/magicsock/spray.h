// Hard-NAT traversal inside the magic socket: the NAT kind, port guesses,
// and port spraying with alternate sockets. Every field is guarded by the
// magic socket's mutex.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "magicsock/peer.h"

namespace vintrel::magicsock {

// Values of hard-NAT traversal.
inline constexpr auto kAltGiveUp = 45s;
inline constexpr size_t kAltSockets = 256;
inline constexpr int kSprayPingsMax = 1024;
inline constexpr int kSprayPingsMin = 128;
inline constexpr int kSprayPingsPerTick = 5;
inline constexpr auto kSprayOutTick = 100ms;
inline constexpr auto kTellSprayAfter = 500ms;
inline constexpr auto kSprayGoAfterSTUN = 600ms;
inline constexpr auto kSprayLife = 32s;
inline constexpr auto kSprayPingEvery = 1s;
inline constexpr int kPunchesBeforeSpray = 3;
inline constexpr auto kSprayWaitMin = 120s;
inline constexpr auto kSprayWaitMax = 1800s;
inline constexpr auto kSprayAskSpacing = 45s;
inline constexpr uint16_t kDefaultRangeLow = 1024;
inline constexpr uint16_t kDefaultRangeHigh = 65535;
inline constexpr int kPortBucket = 2048;
inline constexpr size_t kMaxSprayRanges = 8;
inline constexpr int kMaxSprayRangePorts = 40000;
inline constexpr size_t kMinReportedPorts = 32;
inline constexpr int kGuessBelow = 8;
inline constexpr int kGuessAbove = 64;
inline constexpr int kGuessCandidates = 2;
inline constexpr size_t kSprayTargets = 3;
inline constexpr size_t kSprayGoEndpoints = 2;
inline constexpr auto kBothHardPause = std::chrono::hours(24);
inline constexpr size_t kAltReadBuffer = 2048;

// Opens an alternate socket: IPv4 UDP on all local addresses, a port of
// the system's choosing, non-blocking. Tests replace it.
extern std::function<base::Result<int>()> openAltSocket;

// One alternate socket. The descriptor closes with the last reference, so
// a reader still holding one never sees its number reused.
struct altSocket {
  int fd = -1;
  uint16_t port = 0;
  uint64_t id = 0;  // its key in Conn::alts_
  Key key;          // the peer it was opened for
  altSocket() = default;
  altSocket(const altSocket&) = delete;
  altSocket& operator=(const altSocket&) = delete;
  ~altSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// One spray attempt of this node (at most one at a time).
struct sprayAttempt {
  Key key;
  std::vector<std::shared_ptr<altSocket>> socks;
  // Binding requests in flight: transaction id to the alternate socket and
  // the STUN server's address it was sent to. A reply counts only when it
  // matches both, and only once.
  std::map<stun::TxID, std::pair<uint64_t, netip::AddrPort>> stunPending;
  std::vector<uint16_t> seen;
  std::vector<netip::AddrPort> targets;
  base::Signal go;  // the spray go chose the targets
};

// The NAT kind from STUN results: "hard" when one outside address was
// seen with two ports, "easy" with two or more IPv4 results, else "".
std::string natKind(const std::vector<netip::AddrPort>& results);
// An IPv4 address in no private, shared, loopback or link-local range and
// in none of this machine's networks.
bool isOutside(const netip::Addr& a, const std::vector<netip::Prefix>& localNets);
// Port guesses around the first two outside candidates.
std::vector<netip::AddrPort> portGuesses(const std::vector<netip::AddrPort>& candidates,
                                         const std::vector<netip::Prefix>& localNets);
// The 2048-port buckets holding the reported ports, joined into ranges;
// none with fewer than 32 ports, more than 8 ranges or 40000 ports.
std::vector<disco::PortRange> portRanges(const std::vector<uint16_t>& ports);
// Pings per address of an asked node: 4 per 256 ports of the ranges (the
// whole range when none), at least 128, at most 1024.
int sprayPingsPerAddress(const std::vector<disco::PortRange>& ranges);

}  // namespace vintrel::magicsock
