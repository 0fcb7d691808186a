// The way in: transport batches to keypairs, decryption by the receiving
// thread or the workers, handshakes on their own tasks, and in-order checks
// and TUN writes per peer.
#include <cstring>

#include "base/bytes.h"
#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/scratch.h"

namespace vintrel::wireguard::device {

using base::be16;
void decryptElement(const Keypair& kp, Element* e) {
  noise::TransportHeader h;
  std::memcpy(&h, e->buf, sizeof h);
  e->counter = h.counter;
  uint8_t* p = e->buf + kPacketOffset;
  size_t clen = e->len - kPacketOffset;
  e->ok = noise::open(kp.recvKey, h.counter, p, clen, {}, p);
  e->len = e->ok ? clen - noise::kTagSize : 0;
}

namespace {
thread_local bool tlsCryptoWorker = false;
}

bool inCryptoWorker() { return tlsCryptoWorker; }

void Device::routineCrypto() {
  tlsCryptoWorker = true;
  while (auto j = cryptoQueue_.pop()) {
    cryptElements(j->batch, j->begin, j->end);
    partDone(j->batch);
  }
}

void Device::cryptElements(Batch* b, size_t begin, size_t end) {
  const Keypair& kp = *b->keypair;
  if (b->kind == Batch::kEncrypt) {
    const int m = mtu();
    for (size_t i = begin; i < end; i++) encryptElement(kp, b->elems[i], m);
  } else {
    for (size_t i = begin; i < end; i++) decryptElement(kp, b->elems[i]);
  }
}

void Device::cryptBatch(Batch* b) {
  auto slice = [this, b](size_t begin, size_t end) { cryptElements(b, begin, end); };
  assist.run(b->n, slice);
}

void Device::partDone(Batch* b) {
  std::shared_ptr<Peer> p = b->peer;  // the batch may be gone once done
  const Batch::Kind kind = b->kind;
  if (!b->chunkDone()) return;
  if (kind == Batch::kEncrypt) p->drainOutbound();
  else p->drainInbound();
}

void Device::finishOwn(Batch* b) {
  cryptBatch(b);
  partDone(b);
}

void Device::handleIn(InScratch& s, size_t n, Batch** own) {
  auto now = clock.monotonic();
  size_t ng = 0;
  for (size_t i = 0; i < n; i++) {
    Element* e = s.elems[i];
    size_t size = s.sizes[i];
    auto type = noise::messageType({e->buf, size});
    if (!type) continue;
    if (*type != noise::kTransport) {
      e->len = size;
      e->ep = std::move(s.eps[i]);
      if (!handshakeQueue_.tryPush(e)) {
        e->ep.reset();
        continue;  // dropped: the slot keeps its element
      }
      s.elems[i] = nullptr;
      continue;
    }
    uint32_t idx;
    std::memcpy(&idx, e->buf + 4, 4);
    InGroup* g = nullptr;
    for (size_t k = ng; k-- > 0;)
      if (s.groups[k].index == idx) {
        g = &s.groups[k];
        break;
      }
    if (!g) {
      IndexTable::Entry entry;
      if (!indices.lookup(idx, &entry)) continue;
      auto kp = entry.keypair.lock();
      if (!kp || now - kp->created >= kRejectAfterTime) continue;
      auto peer = kp->peer.lock();
      if (!peer || !peer->running()) continue;
      g = &s.groups[ng++];
      g->index = idx;
      g->keypair = std::move(kp);
      g->peer = std::move(peer);
      g->n = 0;
    }
    e->len = size;
    e->ep = std::move(s.eps[i]);
    g->elems[g->n++] = e;
    s.elems[i] = nullptr;
  }
  for (size_t k = 0; k < ng; k++) {
    InGroup& g = s.groups[k];
    Batch* b = batches.get();
    b->kind = Batch::kDecrypt;
    b->peer = std::move(g.peer);
    b->keypair = std::move(g.keypair);
    std::memcpy(b->elems, g.elems, g.n * sizeof(Element*));
    b->n = g.n;
    std::shared_ptr<Peer> p = b->peer;  // outlives the batch it frees
    // Several peers: spread over the workers.
    if (ng == 1 && !own && p->tryInboundInline(b)) continue;
    b->pending.store(1);
    if (!p->enqueueInbound(b)) {
      b->pending.store(0);
      freeBatch(b);
      continue;
    }
    if (ng == 1 && own) {
      *own = b;
      continue;
    }
    queueCrypto(b);
  }
  s.refill(n);
}

bool Device::pollSource(Source& src, InScratch& s, bool wait) {
  std::unique_lock l(src.mu, std::defer_lock);
  if (wait) l.lock();
  else if (!l.try_lock()) return false;
  auto n = src.tryRecv(s.prepare(), s.sizes, s.eps);
  if (!n || *n == 0) return false;  // closed: the source's own thread ends
  // Queued in the order it came; opened without the source, so another
  // thread receives and opens the next batch meanwhile. Whoever finishes
  // the batch at the head writes every finished one in order.
  Batch* own = nullptr;
  handleIn(s, *n, &own);
  l.unlock();
  if (own) finishOwn(own);
  return true;
}

void Device::routineReceive(std::shared_ptr<Source> src) {
  InScratch in(*this);
  if (src->tryRecv) {
    OutScratch out(*this);
    LookWindow look(pollSpin_, kPollSpinMax);
    // Waits without the lock, so a thread that just sent can take the
    // answer meanwhile; for a steady slow flow, only until a little before
    // its next packet.
    while (true) {
      const auto wakeAt = look.wakeAt();
      if (!src->wait(wakeAt)) break;
      if (pollSource(*src, in, true)) spinAfterWork(out, in, src.get(), look);
      else if (wakeAt != LookWindow::kNever && std::chrono::steady_clock::now() >= wakeAt)
        lookAhead(out, in, src.get(), look);
    }
    return;
  }
  int errors = 0;
  while (true) {
    auto n = src->recv(in.prepare(), in.sizes, in.eps);
    if (!n) {
      if (n.error().is(base::ErrClosed) || closed_) break;
      if (++errors % 1000 == 1) log.verbosef("Failed to receive packet: {}", n.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    errors = 0;
    handleIn(in, *n);
  }
}

void Device::routineHandshakes() {
  while (auto e = handshakeQueue_.pop()) {
    handleHandshake(*e);
    elements.putOne(*e);
  }
}

void Device::handleHandshake(Element* e) {
  std::span<const uint8_t> msg(e->buf, e->len);
  auto type = noise::messageType(msg);
  if (!type || !e->ep) return;
  auto now = clock.monotonic();

  if (*type == noise::kCookieReply) {
    auto reply = noise::parseMessage<noise::CookieReply>(msg, noise::kCookieReply);
    if (!reply) return;
    IndexTable::Entry entry;
    if (!indices.lookup(reply->receiver, &entry)) return;
    auto p = entry.peer.lock();
    if (!p || !p->running()) return;
    if (!p->cookies.consumeReply(*reply, now))
      log.verbosef("Could not decrypt invalid cookie response");
    return;
  }

  if (!cookieChecker.checkMac1(msg)) {
    log.verbosef("Received packet with invalid mac1");
    return;
  }
  if (underLoad()) {
    std::string src = e->ep->dstToBytes();
    if (!cookieChecker.checkMac2(msg, src, now)) {
      uint32_t sender;
      std::memcpy(&sender, e->buf + 4, 4);
      auto reply = cookieChecker.createReply(msg, sender, src, now);
      std::span<const uint8_t> one[1] = {noise::asBytes(reply)};
      (void)bind->send(one, *e->ep);
      return;
    }
  }

  if (*type == noise::kInitiation) {
    auto m = noise::parseMessage<noise::Initiation>(msg, noise::kInitiation);
    if (!m) return;
    auto p = consumeInitiation(*m);
    if (!p) {
      log.verbosef("Received invalid initiation message from {}", e->ep->dstToString());
      return;
    }
    p->timersAnyAuthenticatedPacketTraversal();
    p->timersAnyAuthenticatedPacketReceived();
    p->setEndpoint(e->ep);
    p->rxBytes += msg.size();
    log.verbosef("peer({}) - Received handshake initiation", peerTag(p->publicKey));
    p->sendHandshakeResponse();
    return;
  }

  if (*type == noise::kResponse) {
    auto m = noise::parseMessage<noise::Response>(msg, noise::kResponse);
    if (!m) return;
    auto p = consumeResponse(*m);
    if (!p) {
      log.verbosef("Received invalid response message from {}", e->ep->dstToString());
      return;
    }
    p->timersAnyAuthenticatedPacketTraversal();
    p->timersAnyAuthenticatedPacketReceived();
    p->setEndpoint(e->ep);
    p->rxBytes += msg.size();
    log.verbosef("peer({}) - Received handshake response", peerTag(p->publicKey));
    p->timersSessionDerived();
    p->timersHandshakeComplete();
    p->sendKeepalive();
  }
}

bool Peer::enqueueInbound(Batch* b) {
  if (!running()) return false;
  return in_->push(b);
}

bool Peer::tryInboundInline(Batch* b) {
  if (!running() || !in_->tryInline()) return false;
  device.cryptBatch(b);
  processInbound(b);
  in_->endInline([this](Batch* d) { processInbound(d); });
  return true;
}

void Peer::processInbound(Batch* b) {
  std::span<uint8_t> out[kMaxBatch];
  size_t nout = 0;
  Element* candidates[kMaxBatch];
  size_t ncand = 0;
  if (!running()) {
    device.freeBatch(b);
    return;
  }
  const KeypairPtr& kp = b->keypair;
  Element* last = nullptr;
  uint64_t bytes = 0;
  bool data = false;
  for (size_t i = 0; i < b->n; i++) {
    Element* e = b->elems[i];
    if (!e->ok) continue;
    if (!kp->replay.validate(e->counter, kRejectAfterMessages)) continue;
    last = e;
    bytes += e->len + noise::kTransportMinSize;
    if (e->len == 0) continue;  // keepalive
    data = true;
    const uint8_t* p = e->buf + kPacketOffset;
    size_t len;
    switch (p[0] >> 4) {
      case 4:
        if (e->len < 20) continue;
        len = be16(p + 2);
        if (len > e->len || len < 20) continue;
        break;
      case 6:
        if (e->len < 40) continue;
        len = be16(p + 4) + 40u;
        if (len > e->len) continue;
        break;
      default:
        continue;
    }
    e->len = len;
    candidates[ncand++] = e;
  }
  if (!last) {
    device.freeBatch(b);
    return;
  }
  if (receivedWithKeypair(kp)) {
    timersHandshakeComplete();
    sendStagedPackets();
  }
  setEndpoint(last->ep);
  keepKeyFreshReceiving();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketReceived();
  rxBytes += bytes;
  if (data) timersDataReceived();
  {
    std::shared_lock l(device.allowedMu);
    for (size_t i = 0; i < ncand; i++) {
      Element* e = candidates[i];
      const uint8_t* p = e->buf + kPacketOffset;
      bool v6 = (p[0] >> 4) == 6;
      if (device.allowed.lookup(v6 ? p + 8 : p + 12, v6) != this) continue;  // not from its allowed addresses
      out[nout++] = {e->buf, kPacketOffset + e->len};
    }
  }
  if (nout > 0) {
    if (auto s = device.tunDev->write(std::span<const std::span<uint8_t>>(out, nout), kPacketOffset); !s)
      device.log.errorf("Failed to write packets to TUN device: {}", s.error());
  }
  device.freeBatch(b);
}

}  // namespace vintrel::wireguard::device
