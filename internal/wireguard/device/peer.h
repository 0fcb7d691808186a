// One configured peer: its handshake, keypairs, endpoint, counters, the
// packets waiting for a session, its two ordered queues (towards the
// transport and towards the TUN, made when first used) and its timers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wireguard/conn/conn.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/pools.h"
#include "wireguard/noise/handshake.h"

namespace vintrel::wireguard::device {

class Device;

// A peer as log lines name it: the first four bytes of its key in hex.
std::string peerTag(const noise::Key& k);

// A protocol timer: a deadline on the device clock's monotonic time, or
// none. The device's timer task fires deadlines that have passed.
struct PeerTimer {
  std::atomic<int64_t> at{0};  // nanoseconds; 0: not pending
  bool pending() const { return at.load(std::memory_order_relaxed) != 0; }
  void del() { at.store(0, std::memory_order_relaxed); }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device& dev, const noise::Key& publicKey);
  ~Peer();

  Device& device;
  const noise::Key publicKey;

  // Handshake state, under handshakeMu.
  std::mutex handshakeMu;
  noise::Handshake handshake;
  bool staticStaticDue = true;  // handshake.precomputedStaticStatic not made yet
  std::optional<base::SteadyTime> lastSentHandshake;
  std::optional<base::SteadyTime> lastInitiationConsumed;
  // Our initiation that crossed the peer's (both sent one at once), kept
  // when we answered theirs so that their answer to ours still completes:
  // otherwise each side drops the other's answer and both wait out a retry.
  // Null when none: it is rare, and a map of thousands of peers would
  // otherwise carry one for each.
  std::unique_ptr<noise::Handshake> crossed;
  // Forgets handshake or crossed with the index it holds (handshakeMu held).
  void forgetHandshake(noise::Handshake& hs);
  void forgetCrossed();  // frees it too
  CookieGenerator cookies;

  Keypairs keypairs;

  std::atomic<uint64_t> txBytes{0}, rxBytes{0};
  std::atomic<int64_t> lastHandshakeNanos{0};  // wall clock; 0: never
  std::atomic<uint16_t> persistentKeepaliveInterval{0};

  // The last address the peer was heard from, or the configured one.
  conn::EndpointPtr endpoint() const;
  void setEndpoint(const conn::EndpointPtr& ep);
  void clearEndpointSrc();

  // Starts and stops the peer's ordered tasks.
  void start();
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Whether its ordered queues exist yet (they come with its first batch).
  bool holdsQueues() const { return out_.made() || in_.made(); }

  // Send path (send.cpp).
  void stagePackets(std::span<Element* const> elems);
  // With alone set (the caller's read held only this peer's packets), a
  // batch is sealed and sent on the caller's thread when nothing of the
  // peer is in flight; otherwise the workers take it.
  // With `own` set, one batch is queued in order and left there for the
  // caller to seal (when no other thread is sending the peer's); the caller
  // then sends again if hasStaged().
  void sendStagedPackets(bool alone = true, Batch** own = nullptr);
  bool hasStaged();
  void sendKeepalive();
  void sendHandshakeInitiation(bool isRetry);
  void sendHandshakeResponse();
  void sendBuffer(std::span<const uint8_t> msg);
  void flushStaged();
  bool enqueueInbound(Batch* b);  // receive.cpp
  // Forgets sessions and handshake, drops staged packets.
  void zeroAndFlushAll();
  void expireCurrentKeypairs();
  // A received transport packet used the next keypair: it becomes current.
  bool receivedWithKeypair(const KeypairPtr& kp);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();

  // Timer events (timers.cpp): called when the thing in the name happened.
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersStop();
  // Fires every timer whose deadline has passed.
  void timersFire(int64_t now);

  PeerTimer retransmitHandshake, sendKeepaliveTimer, newHandshake, zeroKeyMaterial, persistentKeepalive;
  std::atomic<int> handshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};

 private:
  bool timersActive() const;
  void mod(PeerTimer& t, base::Duration d);
  // Hand a finished batch to the transport, or check it and write it to the
  // TUN; both free the batch.
  void processOutbound(Batch* b);
  void processInbound(Batch* b);
  void drainStaged(bool alone, Batch** own);  // the one sender's loop

 public:
  // A batch skips the workers when nothing of the peer is in flight: no
  // thread hand-off at all, which costs more than the crypto it would
  // spread (a wake-up per job; most on a busy machine).
  bool tryInboundInline(Batch* b);
  // Called by the worker that finished a batch of this peer.
  void drainOutbound();
  void drainInbound();

 private:

  mutable std::mutex endpointMu_;
  conn::EndpointPtr endpoint_;

  std::mutex stagedMu_;
  Ring<Element*> staged_{kMaxStagedPackets + kMaxBatch};
  // A keepalive waiting for a session takes its buffer only when sealed:
  // a map of thousands of new peers stages one for each.
  bool keepaliveStaged_ = false;
  std::atomic<uint32_t> sendCalls_{0};  // callers of sendStagedPackets in flight

  std::atomic<bool> running_{false};
  LazyOrderedQueue out_{kPeerQueueBatches}, in_{kPeerQueueBatches};
};

}  // namespace vintrel::wireguard::device
