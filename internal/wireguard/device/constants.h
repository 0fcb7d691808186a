// Timers, limits and sizes of the protocol and of this engine's queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vintrel::wireguard::device {

using namespace std::chrono_literals;

// Protocol timers and limits.
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitiationRate = 20ms;  // at most 50 per second per peer
inline constexpr int kRekeyTimeoutJitterMaxMs = 334;
inline constexpr int kMaxTimerHandshakes = 18;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr uint64_t kRekeyAfterMessages = 1ULL << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ULL << 13);
// A new handshake is started by a receiver this long before its session
// would be rejected.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

// Load: past this many queued handshakes, or for this long after, the
// device asks initiators for cookies.
inline constexpr size_t kUnderLoadQueue = 128;
inline constexpr auto kUnderLoadAfterTime = 1s;

// Sizes.
inline constexpr size_t kPaddingMultiple = 16;
inline constexpr size_t kMaxSegment = 65535;  // largest datagram and IP packet
inline constexpr int kDefaultMTU = 1420;
inline constexpr size_t kMaxBatch = 128;      // packets per TUN read
inline constexpr size_t kCryptoChunk = 32;    // packets per worker job

// Queues.
inline constexpr size_t kMaxStagedPackets = 128;  // waiting for a handshake, per peer
inline constexpr size_t kPeerQueueBatches = 64;   // in-order batches per peer and direction
inline constexpr size_t kHandshakeQueue = 1024;
inline constexpr size_t kMaxPeers = 1 << 16;
// Buffers a burst took beyond what this period needed are freed then.
inline constexpr auto kPoolShrinkEvery = 5s;

}  // namespace vintrel::wireguard::device
