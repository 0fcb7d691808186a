// The forwarding stack's bounds and times.
#pragma once

#include <chrono>
#include <cstddef>

namespace vintrel::netstack {

inline constexpr int kStackMTU = 1280;
// Connection attempts waiting for the host's dial, in all and per peer (a
// peer flooding SYNs can't take every slot).
inline constexpr size_t kMaxAttempts = 1024;
inline constexpr int kMaxAttemptsPerPeer = 256;
inline constexpr auto kDialTimeout = std::chrono::seconds(10);
// A released SYN whose connection the stack never hands over.
inline constexpr auto kAcceptTimeout = std::chrono::seconds(10);
// Relayed TCP connections, in all and per peer.
inline constexpr int kMaxRelays = 4096;
inline constexpr int kMaxRelaysPerPeer = 1024;
// A relayed connection that carried nothing either way this long ends with
// a reset at both ends: the shortest idle time a NAT may give an
// established connection (RFC 5382), so nothing that survives a home
// router is cut, and a peer can't hold its share of the relays forever.
inline constexpr auto kTCPRelayIdle = std::chrono::hours(2) + std::chrono::minutes(4);
// How often a relay thread looks for idle connections.
inline constexpr auto kRelaySweep = std::chrono::minutes(1);
// Threads that copy for every relayed connection, and the buffer a
// direction holds while what it read waits to be written.
inline constexpr int kRelayThreads = 4;
inline constexpr size_t kRelayBuffer = 128 * 1024;
// Free buffers a relay thread keeps for its next reads (the rest go back).
inline constexpr size_t kSpareBuffers = 8;
// UDP flows, in all and per peer, and their idle ends per direction.
inline constexpr size_t kMaxFlows = 4096;
inline constexpr int kMaxFlowsPerPeer = 1024;
inline constexpr auto kDNSIdle = std::chrono::seconds(30);
inline constexpr auto kUDPIdle = std::chrono::seconds(120);
inline constexpr size_t kMaxDatagram = 65535;
// Echo requests served at once, and how long a target may take.
inline constexpr int kMaxPings = 64;
inline constexpr auto kPingTimeout = std::chrono::seconds(5);

}  // namespace vintrel::netstack
