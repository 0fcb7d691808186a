// The handshake as the device runs it: indices, peer lookup, replay and
// flood checks around the pure Noise steps, and keypair rotation.
#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"

namespace vintrel::wireguard::device {

// The DH of the two static keys waits for the peer's first handshake: a map
// brings hundreds of peers at once, most of which stay quiet, and each DH
// costs tens of microseconds.
void Device::prepareStaticStatic(Peer& p) {
  if (!p.staticStaticDue) return;
  auto id = identity();
  if (noise::isZero(id.priv)) return;
  if (!noise::dh(&p.handshake.precomputedStaticStatic, id.priv, p.publicKey)) p.handshake.precomputedStaticStatic = {};
  p.staticStaticDue = false;
}

bool Device::createInitiation(Peer& p, noise::Initiation* msg) {
  auto id = identity();
  if (noise::isZero(id.priv)) return false;
  std::lock_guard l(p.handshakeMu);
  prepareStaticStatic(p);
  if (p.handshake.localIndex) indices.remove(p.handshake.localIndex);
  p.forgetCrossed();  // this one supersedes it
  uint32_t idx = indices.newIndexForHandshake(p.shared_from_this());
  if (!noise::createInitiation(id, p.handshake, idx, noise::tai64n(clock.now()), msg)) {
    indices.remove(idx);
    p.handshake.localIndex = 0;
    return false;
  }
  return true;
}

std::shared_ptr<Peer> Device::consumeInitiation(const noise::Initiation& msg) {
  auto id = identity();
  if (noise::isZero(id.priv)) return nullptr;
  auto st = noise::openInitiationStatic(id, msg);
  if (!st) return nullptr;
  auto p = lookupPeer(st->peerStatic);
  if (!p || !p->running()) return nullptr;
  std::lock_guard l(p->handshakeMu);
  prepareStaticStatic(*p);
  noise::Tai64n ts;
  if (!noise::openInitiationTimestamp(*st, p->handshake.precomputedStaticStatic, msg, &ts)) return nullptr;
  // A replayed initiation carries a timestamp we have seen.
  if (!noise::after(ts, p->handshake.lastTimestamp)) return nullptr;
  auto now = clock.monotonic();
  if (p->lastInitiationConsumed && now - *p->lastInitiationConsumed <= kHandshakeInitiationRate) return nullptr;
  if (p->handshake.state == noise::HandshakeState::kInitiationCreated) {
    if (p->crossed) p->forgetHandshake(*p->crossed);
    else p->crossed = std::make_unique<noise::Handshake>();
    *p->crossed = p->handshake;  // keeps its index
  } else if (p->handshake.localIndex) {
    indices.remove(p->handshake.localIndex);
  }
  p->handshake.localIndex = 0;
  noise::acceptInitiation(p->handshake, *st, msg, ts);
  p->lastInitiationConsumed = now;
  return p;
}

bool Device::createResponse(Peer& p, noise::Response* msg) {
  std::lock_guard l(p.handshakeMu);
  if (p.handshake.state != noise::HandshakeState::kInitiationConsumed) return false;
  uint32_t idx = indices.newIndexForHandshake(p.shared_from_this());
  if (!noise::createResponse(p.handshake, idx, msg)) {
    indices.remove(idx);
    return false;
  }
  if (beginSymmetricSession(p, p.handshake)) return true;
  p.forgetHandshake(p.handshake);
  return false;
}

std::shared_ptr<Peer> Device::consumeResponse(const noise::Response& msg) {
  IndexTable::Entry e;
  if (!indices.lookup(msg.receiver, &e) || !e.keypair.expired()) return nullptr;
  auto p = e.peer.lock();
  if (!p || !p->running()) return nullptr;
  auto id = identity();
  std::lock_guard l(p->handshakeMu);
  // The answer to an initiation that crossed the peer's completes on its
  // own state, whatever our answer to theirs is doing meanwhile.
  const bool crossed = p->handshake.localIndex != msg.receiver;
  if (crossed && !p->crossed) return nullptr;
  noise::Handshake& hs = crossed ? *p->crossed : p->handshake;
  if (hs.localIndex != msg.receiver || !noise::consumeResponse(id, hs, msg)) return nullptr;
  if (!beginSymmetricSession(*p, hs)) return nullptr;
  return p;
}

bool Device::beginSymmetricSession(Peer& p, noise::Handshake& hs) {
  auto kp = std::make_shared<Keypair>();
  bool initiator = false;
  auto keys = noise::deriveSession(hs, &initiator);
  if (!keys) return false;
  kp->sendKey = keys->send;
  kp->recvKey = keys->receive;
  kp->isInitiator = initiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  hs.localIndex = 0;  // the index now names the keypair
  noise::wipe(keys->send.data(), 32);
  noise::wipe(keys->receive.data(), 32);
  kp->created = clock.monotonic();
  kp->peer = p.weak_from_this();
  indices.swapIndexForKeypair(kp->localIndex, kp);

  KeypairPtr drop1, drop2;
  {
    std::lock_guard l(p.keypairs.mu);
    if (kp->isInitiator) {
      if (p.keypairs.next) {
        drop1 = std::move(p.keypairs.previous);
        p.keypairs.previous = std::move(p.keypairs.next);
        drop2 = std::move(p.keypairs.current);
      } else {
        drop1 = std::move(p.keypairs.previous);
        p.keypairs.previous = std::move(p.keypairs.current);
      }
      p.keypairs.current = kp;
    } else {
      drop1 = std::move(p.keypairs.next);
      drop2 = std::move(p.keypairs.previous);
      p.keypairs.next = kp;
    }
  }
  deleteKeypair(drop1);
  deleteKeypair(drop2);
  return true;
}

void Device::deleteKeypair(const KeypairPtr& kp) {
  if (kp) indices.remove(kp->localIndex);
}

}  // namespace vintrel::wireguard::device
