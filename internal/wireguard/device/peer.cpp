#include "wireguard/device/peer.h"

#include <fmt/format.h>

#include "wireguard/device/device.h"

namespace vintrel::wireguard::device {

std::string peerTag(const noise::Key& k) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", k[0], k[1], k[2], k[3]); }

Peer::Peer(Device& dev, const noise::Key& pub) : device(dev), publicKey(pub) {}

Peer::~Peer() { stop(); }

conn::EndpointPtr Peer::endpoint() const {
  std::lock_guard l(endpointMu_);
  return endpoint_;
}

void Peer::setEndpoint(const conn::EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard l(endpointMu_);
  if (endpoint_ != ep) endpoint_ = ep;
}

void Peer::clearEndpointSrc() {
  std::lock_guard l(endpointMu_);
  if (endpoint_) endpoint_->clearSrc();
}

void Peer::start() {
  running_.store(true);
}

void Peer::stop() {
  if (!running_.exchange(false)) return;
  timersStop();
  // Batches still queued are freed by whoever drains them (not running).
  out_.close();
  in_.close();
  flushStaged();
}

void Peer::drainOutbound() {
  out_->drain([this](Batch* b) { processOutbound(b); });
}

void Peer::drainInbound() {
  in_->drain([this](Batch* b) { processInbound(b); });
}

void Peer::flushStaged() {
  Element* drop[kMaxStagedPackets + kMaxBatch];
  size_t n = 0;
  {
    std::lock_guard l(stagedMu_);
    keepaliveStaged_ = false;
    while (!staged_.empty()) {
      drop[n++] = staged_.front();
      staged_.pop_front();
    }
  }
  device.elements.put(std::span<Element* const>(drop, n));
}

void Peer::zeroAndFlushAll() {
  KeypairPtr prev, cur, next;
  {
    std::lock_guard l(keypairs.mu);
    prev = std::move(keypairs.previous);
    cur = std::move(keypairs.current);
    next = std::move(keypairs.next);
  }
  device.deleteKeypair(prev);
  device.deleteKeypair(cur);
  device.deleteKeypair(next);
  {
    std::lock_guard l(handshakeMu);
    forgetHandshake(handshake);
    forgetCrossed();
  }
  flushStaged();
}

void Peer::forgetHandshake(noise::Handshake& hs) {
  if (hs.localIndex) device.indices.remove(hs.localIndex);
  hs.clear();
}

void Peer::forgetCrossed() {
  if (!crossed) return;
  forgetHandshake(*crossed);
  noise::wipe(crossed->presharedKey.data(), crossed->presharedKey.size());
  noise::wipe(crossed->precomputedStaticStatic.data(), crossed->precomputedStaticStatic.size());
  crossed.reset();
}

void Peer::expireCurrentKeypairs() {
  {
    std::lock_guard l(handshakeMu);
    forgetHandshake(handshake);
    forgetCrossed();
    lastSentHandshake.reset();
  }
  std::lock_guard l(keypairs.mu);
  if (keypairs.current) keypairs.current->sendNonce.store(kRejectAfterMessages);
  if (keypairs.next) keypairs.next->sendNonce.store(kRejectAfterMessages);
}

bool Peer::receivedWithKeypair(const KeypairPtr& kp) {
  KeypairPtr old;
  {
    std::lock_guard l(keypairs.mu);
    if (keypairs.next != kp) return false;
    old = std::move(keypairs.previous);
    keypairs.previous = std::move(keypairs.current);
    keypairs.current = std::move(keypairs.next);
  }
  device.deleteKeypair(old);
  return true;
}

void Peer::keepKeyFreshSending() {
  auto kp = keypairs.currentKeypair();
  if (!kp) return;
  auto age = device.clock.monotonic() - kp->created;
  if (kp->sendNonce.load() > kRekeyAfterMessages || (kp->isInitiator && age > kRekeyAfterTime))
    sendHandshakeInitiation(false);
}

void Peer::keepKeyFreshReceiving() {
  if (sentLastMinuteHandshake.load()) return;
  auto kp = keypairs.currentKeypair();
  if (!kp || !kp->isInitiator) return;
  if (device.clock.monotonic() - kp->created > kRekeyOnReceiveAge) {
    sentLastMinuteHandshake = true;
    sendHandshakeInitiation(false);
  }
}

}  // namespace vintrel::wireguard::device
