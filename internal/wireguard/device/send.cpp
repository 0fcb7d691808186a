// The way out: TUN batches to peers, staging until a session exists,
// encryption by the reading thread or the workers, and in-order hand-off to
// the transport.
#include <cstring>
#include <thread>

#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/scratch.h"

namespace vintrel::wireguard::device {
namespace {

// Pads to a multiple of 16 without going past the MTU.
size_t paddingSize(size_t size, int mtu) {
  size_t last = size;
  if (mtu <= 0) return ((last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1)) - last;
  size_t m = static_cast<size_t>(mtu);
  if (last > m) last %= m;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > m) padded = m;
  return padded - last;
}

// The destination address of an IP packet, or null.
const uint8_t* destination(const uint8_t* p, size_t n, bool* v6) {
  if (n < 1) return nullptr;
  switch (p[0] >> 4) {
    case 4:
      if (n < 20) return nullptr;
      *v6 = false;
      return p + 16;
    case 6:
      if (n < 40) return nullptr;
      *v6 = true;
      return p + 24;
  }
  return nullptr;
}

}  // namespace

void encryptElement(const Keypair& kp, Element* e, int mtu) {
  uint8_t* p = e->buf + kPacketOffset;
  size_t len = e->len;
  size_t pad = paddingSize(len, mtu);
  std::memset(p + len, 0, pad);
  len += pad;
  noise::TransportHeader h{noise::kTransport, kp.remoteIndex, e->counter};
  std::memcpy(e->buf, &h, sizeof h);
  noise::seal(kp.sendKey, e->counter, p, len, {}, p);
  e->len = kPacketOffset + len + noise::kTagSize;
  e->ok = true;
}

void Device::handleOut(OutScratch& s, size_t n) { sendOut(s, stageOut(s, n), n); }

size_t Device::stageOut(OutScratch& s, size_t n) {
  if (!up_.load(std::memory_order_relaxed) || n == 0) return 0;
  size_t ng = 0;
  {
    std::shared_lock l(allowedMu);
    for (size_t i = 0; i < n; i++) {
      bool v6 = false;
      const uint8_t* dst = destination(s.elems[i]->buf + kPacketOffset, s.sizes[i], &v6);
      if (!dst) continue;
      Peer* p = allowed.lookup(dst, v6);
      if (!p) continue;
      OutGroup* g = nullptr;
      for (size_t k = 0; k < ng; k++)
        if (s.groups[k].peer == p) {
          g = &s.groups[k];
          break;
        }
      if (!g) {
        g = &s.groups[ng++];
        g->peer = p;
        g->n = 0;
        s.refs[ng - 1] = p->shared_from_this();
      }
      s.elems[i]->len = s.sizes[i];
      g->elems[g->n++] = s.elems[i];
      s.elems[i] = nullptr;
    }
  }
  for (size_t k = 0; k < ng; k++) s.refs[k]->stagePackets(std::span<Element* const>(s.groups[k].elems, s.groups[k].n));
  return ng;
}

void Device::sendOut(OutScratch& s, size_t ng, size_t n) {
  for (size_t k = 0; k < ng; k++) {
    s.refs[k]->sendStagedPackets(ng == 1);
    s.refs[k].reset();
  }
  s.refill(n);
}

bool Device::pollTUN(OutScratch& s, bool wait, std::optional<base::Error>* err) {
  std::unique_lock l(tunMu_, std::defer_lock);
  if (wait) l.lock();
  else if (!l.try_lock()) return false;
  auto n = tunDev->tryRead(s.prepare(), s.sizes, kPacketOffset);
  if (!n) {
    if (err) *err = n.error();
    return false;
  }
  // Staged and given nonces in the TUN's order; sealing and sending go on
  // without the TUN, so another thread reads and seals the next batch
  // meanwhile. Whoever finishes the batch at the head sends every finished
  // one in order.
  size_t ng = stageOut(s, *n);
  Batch* own = nullptr;
  std::shared_ptr<Peer> peer;
  if (ng == 1) {
    peer = std::move(s.refs[0]);
    peer->sendStagedPackets(true, &own);
    ng = 0;
  }
  l.unlock();
  sendOut(s, ng, *n);
  if (own) {
    finishOwn(own);
    if (peer->hasStaged()) peer->sendStagedPackets(true);
  }
  return *n > 0;
}

void Device::spinAfterWork(OutScratch& out, InScratch& in, Source* own, LookWindow& look) {
  auto now = std::chrono::steady_clock::now();
  const auto window = look.woke(now);
  auto until = now + window;
  bool longLook = false;  // this thread holds the device's look past kPollSpinShared
  CryptoAssist::Looker looker(assist);
  // A device going down or away stops the look at once: its transport's
  // threads are being joined.
  while (!closed_.load(std::memory_order_relaxed) && up_.load(std::memory_order_relaxed)) {
    bool any = looker.help();
    any |= lookOnce(out, in, longLook ? nullptr : own);  // the one long looker answers for every source
    now = std::chrono::steady_clock::now();
    if (any) {
      look.worked(now);
      until = now + window;
    } else if (now >= until) {
      break;
    } else if (!longLook && now - look.lastWork() >= kPollSpinShared) {
      if (longLook_.exchange(true, std::memory_order_acquire)) break;  // another looks on
      longLook = true;
    }
    std::this_thread::yield();  // a thread woken on this CPU runs first
  }
  if (longLook) longLook_.store(false, std::memory_order_release);
}

bool Device::lookOnce(OutScratch& out, InScratch& in, Source* own) {
  bool any = false;
  if (tunDev->pollable()) any |= pollTUN(out, false);
  if (own) {
    any |= pollSource(*own, in, false);
  } else {
    std::shared_lock l(sourcesMu_);
    for (auto& src : sources_) any |= pollSource(*src, in, false);
  }
  return any;
}

bool Device::lookAhead(OutScratch& out, InScratch& in, Source* own, LookWindow& look) {
  const auto until = look.lookUntil();
  while (!closed_.load(std::memory_order_relaxed) && up_.load(std::memory_order_relaxed)) {
    if (lookOnce(out, in, own)) {
      spinAfterWork(out, in, own, look);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  look.missed();
  return false;
}

void Device::routineReadFromTUN() {
  OutScratch out(*this);
  InScratch in(*this);
  LookWindow look(pollSpin_, kPollSpinMax);
  const bool pollable = tunDev->pollable();
  // A failed read: false when the device is gone, else a pause before the
  // next try.
  auto readFailed = [&](const base::Error& e) {
    if (closed_ || e.is(base::ErrClosed)) return false;
    log.errorf("Failed to read packet from TUN device: {}", e);
    clock.sleep(timersCtx_, std::chrono::milliseconds(10));
    return !timersCtx_.done();
  };
  while (true) {
    if (pollable) {
      // Waits without the lock, so a thread that just wrote to the TUN can
      // take the answer meanwhile; for a steady slow flow, only until a
      // little before its next packet.
      const auto wakeAt = look.wakeAt();
      auto w = tunDev->waitReadable(wakeAt);
      if (!w) {
        if (!readFailed(w.error())) break;
        continue;
      }
      if (closed_) break;
      std::optional<base::Error> err;
      if (pollTUN(out, true, &err)) spinAfterWork(out, in, nullptr, look);
      else if (err && !readFailed(*err)) break;
      else if (wakeAt != LookWindow::kNever && std::chrono::steady_clock::now() >= wakeAt)
        lookAhead(out, in, nullptr, look);
      continue;
    }
    auto n = tunDev->read(out.prepare(), out.sizes, kPacketOffset);
    if (!n) {
      if (!readFailed(n.error())) break;
      continue;
    }
    handleOut(out, *n);
  }
}

void Peer::stagePackets(std::span<Element* const> elems) {
  Element* dropped[kMaxBatch + kMaxStagedPackets];
  size_t nd = 0;
  {
    std::unique_lock l(stagedMu_);
    // While another thread sends the peer's packets, room comes soon: wait
    // for it rather than drop (and the TUN waits meanwhile). Without a
    // sender (no session yet) the oldest go.
    while (!staged_.empty() && staged_.size() + elems.size() > kMaxStagedPackets &&
           sendCalls_.load(std::memory_order_acquire) != 0) {
      l.unlock();
      std::this_thread::yield();
      l.lock();
    }
    for (Element* e : elems) {
      if (staged_.full()) {  // the oldest waiting packets go first
        dropped[nd++] = staged_.front();
        staged_.pop_front();
      }
      staged_.push_back(e);
    }
    while (staged_.size() > kMaxStagedPackets) {
      dropped[nd++] = staged_.front();
      staged_.pop_front();
    }
  }
  if (nd > 0) device.elements.put(std::span<Element* const>(dropped, nd));
}

void Peer::sendStagedPackets(bool alone, Batch** own) {
  if (!running() || !device.isUp()) return;
  // One thread sends a peer's packets at a time, so nonce order is queue
  // order. A caller that finds another sending leaves its packets staged
  // for that one, which goes round again before it lets go.
  if (sendCalls_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  for (uint32_t seen = 1;; seen = sendCalls_.load(std::memory_order_acquire)) {
    drainStaged(alone, own);
    if (own && *own) {
      // The caller seals its batch before it sends anything more (a full
      // queue would wait on that batch): what others staged meanwhile
      // waits for its next call.
      sendCalls_.store(0, std::memory_order_release);
      return;
    }
    if (sendCalls_.fetch_sub(seen, std::memory_order_acq_rel) == seen) return;
  }
}

void Peer::drainStaged(bool alone, Batch** own) {
  while (true) {
    auto kp = keypairs.currentKeypair();
    bool usable = kp && kp->sendNonce.load() < kRejectAfterMessages &&
                  device.clock.monotonic() - kp->created < kRejectAfterTime;
    if (!usable) {
      sendHandshakeInitiation(false);
      return;
    }
    Batch* b = device.batches.get();
    {
      std::lock_guard l(stagedMu_);
      if (keepaliveStaged_) {  // it was staged first: it goes first
        keepaliveStaged_ = false;
        Element* e = device.elements.getOne();
        e->len = 0;
        b->elems[b->n++] = e;
      }
      while (b->n < kMaxBatch && !staged_.empty()) {
        b->elems[b->n++] = staged_.front();
        staged_.pop_front();
      }
    }
    if (b->n == 0) {
      device.batches.put(b);
      return;
    }
    uint64_t first = kp->sendNonce.fetch_add(b->n);
    if (first + b->n > kRejectAfterMessages) {
      {
        std::lock_guard l(stagedMu_);
        size_t keep = b->n;
        while (keep > 0 && !staged_.full()) staged_.push_front(b->elems[--keep]);
        b->n = keep;
      }
      device.freeBatch(b);
      continue;  // now unusable: starts a handshake
    }
    for (size_t i = 0; i < b->n; i++) b->elems[i]->counter = first + i;
    b->kind = Batch::kEncrypt;
    b->peer = shared_from_this();
    b->keypair = kp;
    if (own) {  // queued in order now, sealed by the caller
      b->pending.store(1);
      if (!out_->push(b)) {
        b->pending.store(0);
        device.freeBatch(b);
        return;
      }
      *own = b;
      return;
    }
    if (alone && out_->tryInline()) {
      // Everything queued before has been sent: send this one right here.
      device.cryptBatch(b);
      processOutbound(b);
      out_->endInline([this](Batch* d) { processOutbound(d); });
      continue;
    }
    b->pending.store(1);  // not done until the workers have it
    // A crypto worker must never wait for room: the queue drains through
    // the workers. It leaves the packets staged for the next send instead.
    bool queued = inCryptoWorker() ? out_->tryPush(b) : out_->push(b);
    if (!queued) {
      b->pending.store(0);
      if (inCryptoWorker() && running()) {
        std::lock_guard l(stagedMu_);
        size_t keep = b->n;
        while (keep > 0 && !staged_.full()) staged_.push_front(b->elems[--keep]);
        b->n = keep;  // what did not fit is dropped
      }
      device.freeBatch(b);
      return;
    }
    device.queueCrypto(b);
  }
}

bool Peer::hasStaged() {
  std::lock_guard l(stagedMu_);
  return !staged_.empty() || keepaliveStaged_;
}

void Peer::sendKeepalive() {
  if (!running()) return;
  {
    std::lock_guard l(stagedMu_);
    if (staged_.empty()) keepaliveStaged_ = true;
  }
  sendStagedPackets();
}

void Peer::sendBuffer(std::span<const uint8_t> msg) {
  auto ep = endpoint();
  if (!ep) {
    device.log.verbosef("peer({}) - No known endpoint; cannot send", peerTag(publicKey));
    return;
  }
  std::span<const uint8_t> one[1] = {msg};
  if (auto s = device.bind->send(one, *ep); !s) {
    device.log.verbosef("peer({}) - Failed to send handshake: {}", peerTag(publicKey), s.error());
    return;
  }
  txBytes += msg.size();
}

void Peer::sendHandshakeInitiation(bool isRetry) {
  if (!running() || !device.isUp()) return;
  if (!isRetry) handshakeAttempts = 0;
  auto now = device.clock.monotonic();
  {
    std::lock_guard l(handshakeMu);
    if (lastSentHandshake && now - *lastSentHandshake < kRekeyTimeout) return;
    lastSentHandshake = now;
  }
  noise::Initiation msg;
  if (!device.createInitiation(*this, &msg)) {
    device.log.errorf("peer({}) - Failed to create initiation message", peerTag(publicKey));
    return;
  }
  device.log.verbosef("peer({}) - Sending handshake initiation", peerTag(publicKey));
  cookies.addMacs({reinterpret_cast<uint8_t*>(&msg), sizeof msg}, now);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  // The retry is set before the initiation leaves: its answer may be taken
  // in on another thread before this one goes on, and a retry set after
  // that would start a handshake that was already complete.
  timersHandshakeInitiated();
  sendBuffer(noise::asBytes(msg));
}

void Peer::sendHandshakeResponse() {
  auto now = device.clock.monotonic();
  {
    std::lock_guard l(handshakeMu);
    lastSentHandshake = now;
  }
  noise::Response msg;
  if (!device.createResponse(*this, &msg)) {
    device.log.errorf("peer({}) - Failed to create response message", peerTag(publicKey));
    return;
  }
  cookies.addMacs({reinterpret_cast<uint8_t*>(&msg), sizeof msg}, now);
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  device.log.verbosef("peer({}) - Sending handshake response", peerTag(publicKey));
  sendBuffer(noise::asBytes(msg));
}

void Peer::processOutbound(Batch* b) {
  if (!running() || !device.isUp()) {
    device.freeBatch(b);
    return;
  }
  std::span<const uint8_t> bufs[kMaxBatch];
  uint64_t bytes = 0;
  bool data = false;
  for (size_t i = 0; i < b->n; i++) {
    Element* e = b->elems[i];
    bufs[i] = {e->buf, e->len};
    bytes += e->len;
    data |= e->len > noise::kTransportMinSize;
  }
  auto ep = endpoint();
  if (!ep) {
    device.freeBatch(b);
    return;
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  if (auto s = device.bind->send(std::span<const std::span<const uint8_t>>(bufs, b->n), *ep); !s) {
    device.log.verbosef("peer({}) - Failed to send data packets: {}", peerTag(publicKey), s.error());
  } else {
    txBytes += bytes;
    if (data) timersDataSent();
  }
  device.freeBatch(b);
  keepKeyFreshSending();
}

}  // namespace vintrel::wireguard::device
