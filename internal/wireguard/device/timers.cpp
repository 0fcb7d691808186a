// The protocol's timers, one small function per event and per expiry.
#include <random>

#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"

namespace vintrel::wireguard::device {
namespace {

base::Duration jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::chrono::milliseconds(rng() % kRekeyTimeoutJitterMaxMs);
}

}  // namespace

bool Peer::timersActive() const { return running() && device.isUp(); }

void Peer::mod(PeerTimer& t, base::Duration d) {
  if (!timersActive()) return;
  int64_t at = device.nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  t.at.store(at ? at : 1, std::memory_order_relaxed);
}

// Data went out: expect to hear back within keepalive + rekey timeout.
void Peer::timersDataSent() {
  if (timersActive() && !newHandshake.pending()) mod(newHandshake, kKeepaliveTimeout + kRekeyTimeout + jitter());
}

// Data came in: answer with a keepalive if we send nothing ourselves.
void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepaliveTimer.pending()) mod(sendKeepaliveTimer, kKeepaliveTimeout);
  else needAnotherKeepalive = true;
}

// Any authenticated packet (handshake, keepalive or data) went out.
void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepaliveTimer.del();
}

// Any authenticated packet came in.
void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshake.del();
}

// We sent an initiation.
void Peer::timersHandshakeInitiated() {
  if (timersActive()) mod(retransmitHandshake, kRekeyTimeout + jitter());
}

// A handshake completed (response consumed, or first data on a new session).
void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitHandshake.del();
  handshakeAttempts = 0;
  sentLastMinuteHandshake = false;
  lastHandshakeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           device.clock.now().time_since_epoch()).count();
}

// A session was derived: its keys die after three reject periods at most.
void Peer::timersSessionDerived() {
  if (timersActive()) mod(zeroKeyMaterial, kRejectAfterTime * 3);
}

// Any authenticated packet passed either way.
void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint16_t iv = persistentKeepaliveInterval.load();
  if (iv > 0 && timersActive()) mod(persistentKeepalive, std::chrono::seconds(iv));
}

void Peer::timersStop() {
  retransmitHandshake.del();
  sendKeepaliveTimer.del();
  newHandshake.del();
  zeroKeyMaterial.del();
  persistentKeepalive.del();
}

void Peer::timersFire(int64_t now) {
  auto due = [&](PeerTimer& t) {
    int64_t at = t.at.load(std::memory_order_relaxed);
    return at != 0 && at <= now && t.at.compare_exchange_strong(at, 0);
  };
  if (!timersActive()) return;

  if (due(retransmitHandshake)) {
    if (handshakeAttempts.load() > kMaxTimerHandshakes) {
      device.log.verbosef("peer({}) - Handshake did not complete after {} attempts, giving up", peerTag(publicKey),
                          kMaxTimerHandshakes + 2);
      sendKeepaliveTimer.del();
      flushStaged();
      if (!zeroKeyMaterial.pending()) mod(zeroKeyMaterial, kRejectAfterTime * 3);
    } else {
      int n = ++handshakeAttempts;
      device.log.verbosef("peer({}) - Handshake did not complete after {} seconds, retrying (try {})", peerTag(publicKey),
                          std::chrono::seconds(kRekeyTimeout).count(), n + 1);
      clearEndpointSrc();
      sendHandshakeInitiation(true);
    }
  }
  if (due(sendKeepaliveTimer)) {
    sendKeepalive();
    if (needAnotherKeepalive.exchange(false)) mod(sendKeepaliveTimer, kKeepaliveTimeout);
  }
  if (due(newHandshake)) {
    device.log.verbosef("peer({}) - Retrying handshake because we stopped hearing back after {} seconds", peerTag(publicKey),
                        std::chrono::seconds(kKeepaliveTimeout + kRekeyTimeout).count());
    clearEndpointSrc();
    sendHandshakeInitiation(false);
  }
  if (due(zeroKeyMaterial)) {
    device.log.verbosef("peer({}) - Removing all keys, since we haven't received a new one in {} seconds", peerTag(publicKey),
                        std::chrono::seconds(kRejectAfterTime * 3).count());
    zeroAndFlushAll();
  }
  if (due(persistentKeepalive)) {
    if (persistentKeepaliveInterval.load() > 0) sendKeepalive();
  }
}

}  // namespace vintrel::wireguard::device
