// The per-peer record of the magic socket. Every field is guarded by the
// magic socket's mutex.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "magicsock/magicsock.h"

namespace vintrel::magicsock {

using namespace std::chrono_literals;

// Times and limits of the peer paths.
inline constexpr auto kHeartbeat = 1s;
inline constexpr auto kDirectFresh = 8s;
inline constexpr auto kAlsoRelayAfter = 4500ms;
inline constexpr auto kBestPingEvery = 3s;
inline constexpr auto kRelayPingEvery = 10s;
inline constexpr auto kDiscoverEvery = 5s;
inline constexpr auto kPingLife = 5s;
inline constexpr auto kLearnedLife = 120s;
inline constexpr auto kPingBackEvery = 1s;
inline constexpr auto kPunchFirst = 35s;
inline constexpr auto kPunchMax = 60s;
inline constexpr auto kInitResendWindow = 5s;
inline constexpr int kInitResendMax = 3;
inline constexpr auto kRelayGoneShown = 10s;
inline constexpr auto kRelayLatencyShown = 20s;
inline constexpr auto kRelayDialLimit = 15s;
inline constexpr auto kRelayBackoffMax = 30s;
inline constexpr auto kRelayKeepAlive = 30s;
// A relay connection must live this long before a drop redials at once
// with a fresh back-off; shorter lives keep backing off.
inline constexpr auto kRelayStable = 30s;
// Learned addresses kept per peer, and how often an endpoints message may
// start a round of pings.
inline constexpr size_t kMaxLearned = 32;
inline constexpr auto kEndpointsPunchEvery = 5s;
// Memory of disco nonces, against replayed packets.
inline constexpr auto kNonceMemory = 130s;
inline constexpr size_t kMaxNonces = 8192;
// Shared disco keys made between two holds of the lock.
inline constexpr size_t kSharedKeysAtOnce = 256;

struct Conn::peer {
  Key key;
  std::shared_ptr<peerEndpoint> ep;
  disco::Public disco;
  // The key disco messages with the peer are sealed with: an X25519 each,
  // so made on first use (a map brings thousands of peers at once); Conn's
  // sharedLocked hands it out.
  disco::Shared shared;
  enum class sharedKey : uint8_t { none, due, ok } sharedState = sharedKey::none;
  uint64_t listed = 0;  // the SetPeers call that last named the peer
  std::vector<netip::AddrPort> candidates;
  std::unordered_map<netip::AddrPort, base::SteadyTime> learned;
  std::map<disco::TxID, pingInfo> pending;
  netip::AddrPort best;
  base::SteadyTime bestAt{};
  base::Duration bestLatency{};
  base::Duration relayLatency{};
  base::SteadyTime relayPongAt{};
  base::SteadyTime relayGoneAt{};
  base::SteadyTime lastDiscover{};
  base::SteadyTime lastBestPing{};
  base::SteadyTime lastRelayPing{};
  base::SteadyTime lastPingBack{};
  base::SteadyTime lastEndpointsPunch{};
  base::SteadyTime nextPunch{};
  base::Duration punchWait{};
  int punches = 0;
  bool wasDirect = false;
  // Hard-NAT traversal: the adopted alternate socket and the peer address
  // heard on it, since when it lives without a fresh direct path, and the
  // spacing of spray attempts.
  std::shared_ptr<altSocket> alt;
  netip::AddrPort altRemote;
  base::SteadyTime altLostAt{};
  base::SteadyTime nextSpray{};
  base::Duration sprayWait{};
  base::SteadyTime lastSprayAsk{};
  bool sprayWorked = false;
  base::SteadyTime lastRecv{};
  std::vector<uint8_t> lastInit;
  bool hasInit = false;
  base::SteadyTime lastInitAt{};
  int initResends = 0;
  // The last handshake initiation that came from the peer and the engine's
  // response to it. A copy of that initiation arriving again is one the
  // engine drops as a replay: the peer's magic socket resends it when the
  // response got lost, so we repeat the response ourselves.
  std::vector<uint8_t> lastInitIn;
  std::vector<uint8_t> lastResp;
  bool hasResp = false;
  base::SteadyTime lastRespAt{};
  int respResends = 0;
};

inline bool isZero(base::SteadyTime t) { return t == base::SteadyTime{}; }

// WireGuard handshake messages: an initiation is 148 bytes of type 1, a
// response 92 bytes of type 2 (the type is a little-endian 32-bit word).
inline bool isHandshakeInit(std::span<const uint8_t> d) {
  return d.size() == 148 && d[0] == 1 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}
inline bool isHandshakeResponse(std::span<const uint8_t> d) {
  return d.size() == 92 && d[0] == 2 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

}  // namespace vintrel::magicsock
