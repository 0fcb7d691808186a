#include "wireguard/device/device.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include "base/heap.h"
#include "wireguard/device/peer.h"

namespace vintrel::wireguard::device {

namespace {
// Names show in top -H and debuggers (15 characters at most).
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

constexpr auto kTimerTick = std::chrono::milliseconds(100);
constexpr uint64_t kMTUCheckTicks = 50;
constexpr uint64_t kPoolShrinkTicks = kPoolShrinkEvery / kTimerTick;

base::Error withErrno(base::Error e, int err) { return std::move(e).attach(uapi::Errno(err)); }
}  // namespace

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> b, Logger l, Options opts)
    : clock(opts.clock ? *opts.clock : base::systemClock()),
      log(std::move(l)),
      tunDev(std::move(tun)),
      bind(std::move(b)),
      pollSpin_(opts.pollSpin) {
  if (auto m = tunDev->mtu(); m && *m > 0) mtu_ = *m;
  // The data path's queues never allocate once packets flow.
  cryptoQueue_.reserve();
  handshakeQueue_.reserve();
  int n = opts.workers > 0 ? opts.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  timersCtx_ = ctx;
  cancelTimers_ = cancel;
  for (int i = 0; i < n; i++)
    workers_.emplace_back([this] {
      nameThread("wg-crypto");
      routineCrypto();
    });
  int hs = std::max(1, std::min(n, 2));
  for (int i = 0; i < hs; i++)
    workers_.emplace_back([this] {
      nameThread("wg-handshake");
      routineHandshakes();
    });
  // Readers take turns at the TUN and seal what they read without it: with
  // cores to spare, one seals a batch while the other reads the next.
  const int readers = tunDev->pollable() && std::thread::hardware_concurrency() >= 4 ? 2 : 1;
  for (int i = 0; i < readers; i++)
    tunReaders_.emplace_back([this] {
      nameThread("wg-tun-read");
      routineReadFromTUN();
    });
  tunEvents_ = std::thread([this] {
    nameThread("wg-tun-events");
    routineTUNEvents();
  });
  timers_ = std::thread([this] {
    nameThread("wg-timers");
    routineTimers();
  });
  keepalives_ = std::thread([this] {
    nameThread("wg-keepalive");
    routineKeepalives();
  });
}

Device::~Device() { close(); }

int64_t Device::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonic().time_since_epoch()).count();
}

noise::Identity Device::identity() const {
  std::shared_lock l(identityMu_);
  return identity_;
}

std::shared_ptr<Peer> Device::lookupPeer(const noise::Key& pub) const {
  std::shared_lock l(peersMu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

void Device::queueCrypto(Batch* b) {
  uint32_t chunks = static_cast<uint32_t>((b->n + kCryptoChunk - 1) / kCryptoChunk);
  if (chunks == 0) chunks = 1;
  b->pending.store(chunks, std::memory_order_release);
  for (uint32_t c = 0; c < chunks; c++) {
    CryptoJob j{b, static_cast<uint32_t>(c * kCryptoChunk),
                static_cast<uint32_t>(std::min(b->n, (c + 1) * kCryptoChunk))};
    if (!cryptoQueue_.push(j)) (void)b->chunkDone();  // closed: the pools free it with the device
  }
}

void Device::freeBatch(Batch* b) {
  elements.put(std::span<Element* const>(b->elems, b->n));
  batches.put(b);
}

bool Device::underLoad() {
  if (forceUnderLoad_) return true;
  int64_t now = nowNanos();
  if (handshakeQueue_.size() >= kUnderLoadQueue) {
    underLoadUntil_ = now + std::chrono::nanoseconds(kUnderLoadAfterTime).count();
    return true;
  }
  return underLoadUntil_.load() > now;
}

void Device::routineTimers() {
  while (!timersCtx_.done()) {
    if (!clock.sleep(timersCtx_, kTimerTick)) break;
    std::vector<std::shared_ptr<Peer>> ps;
    {
      std::shared_lock l(peersMu_);
      ps.reserve(peers_.size());
      for (auto& [k, p] : peers_) ps.push_back(p);
    }
    int64_t now = nowNanos();
    for (auto& p : ps) p->timersFire(now);
    // Padding follows the interface's MTU; `ip link set mtu` sends no event.
    uint64_t pass = timerPasses_.fetch_add(1);
    if (pass % kMTUCheckTicks == 0) {
      if (auto m = tunDev->mtu(); m && *m > 0) mtu_ = *m;
    }
    // After a burst, the buffers it took go back to the system.
    if (pass % kPoolShrinkTicks == kPoolShrinkTicks - 1 && elements.shrink() > 0) base::trimHeap();
  }
}

void Device::queueKeepalive(const std::shared_ptr<Peer>& p) {
  if (!keepaliveQueue_.tryPush(p->publicKey)) p->sendKeepalive();
}

void Device::routineKeepalives() {
  while (auto k = keepaliveQueue_.pop(base::Context::background()))
    if (auto p = lookupPeer(*k); p && p->persistentKeepaliveInterval.load() > 0) p->sendKeepalive();
}

void Device::routineTUNEvents() {
  auto& q = tunDev->events();
  while (auto ev = q.pop(base::Context::background())) {
    if (*ev & tun::kEventMTUUpdate) {
      if (auto m = tunDev->mtu(); m && *m > 0 && *m != mtu_.load()) {
        log.verbosef("MTU updated: {}", *m);
        mtu_ = *m;
      }
    }
    if (*ev & tun::kEventUp) {
      log.verbosef("Interface up requested");
      if (auto s = up(); !s) log.errorf("bring device up: {}", s.error());
    }
    if (*ev & tun::kEventDown) {
      log.verbosef("Interface down requested");
      (void)down();
    }
  }
}

base::Status Device::openBind(uint16_t port) {
  auto opened = bind->open(port);
  if (!opened) return base::fail(withErrno(opened.error().wrap("open transport"), EADDRINUSE));
  boundPort_ = opened->port;
  if (fwmark_) {
    if (auto s = bind->setMark(fwmark_); !s) log.errorf("set fwmark: {}", s.error());
  }
  std::vector<std::shared_ptr<Source>> srcs;
  for (size_t i = 0; i < opened->receivers.size(); i++) {
    auto src = std::make_shared<Source>();
    src->recv = opened->receivers[i];
    if (i < opened->tryReceivers.size() && i < opened->waiters.size()) {
      src->tryRecv = opened->tryReceivers[i];
      src->wait = opened->waiters[i];
    }
    srcs.push_back(src);
  }
  {
    std::unique_lock l(sourcesMu_);
    sources_.clear();
    for (auto& src : srcs)
      if (src->tryRecv) sources_.push_back(src);
  }
  for (auto& src : srcs)
    receivers_.emplace_back([this, src] {
      nameThread("wg-receive");
      routineReceive(src);
    });
  log.verbosef("UDP bind has been updated");
  return {};
}

void Device::closeBind() {
  (void)bind->close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  std::unique_lock l(sourcesMu_);
  sources_.clear();
}

base::Status Device::up() {
  std::lock_guard l(stateMu_);
  if (closed_) return base::failf("device is closed");
  if (up_) return {};
  VTRY(openBind(listenPort_));
  up_ = true;
  log.verbosef("Device started");
  std::vector<std::shared_ptr<Peer>> ps;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, p] : peers_) ps.push_back(p);
  }
  for (auto& p : ps) {
    if (p->persistentKeepaliveInterval.load() > 0) queueKeepalive(p);
  }
  return {};
}

base::Status Device::down() {
  std::lock_guard l(stateMu_);
  if (!up_) return {};
  up_ = false;
  closeBind();
  std::vector<std::shared_ptr<Peer>> ps;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, p] : peers_) ps.push_back(p);
  }
  for (auto& p : ps) {
    p->timersStop();
    p->zeroAndFlushAll();
  }
  log.verbosef("Device closing");
  return {};
}

void Device::close() {
  {
    std::lock_guard l(stateMu_);
    if (closed_.exchange(true)) return;
    (void)down();
    removeAllPeers();
  }
  (void)tunDev->close();
  tunDev->events().close();
  cancelTimers_();
  cryptoQueue_.close();
  handshakeQueue_.close();
  keepaliveQueue_.close();
  for (auto& t : tunReaders_) t.join();
  tunReaders_.clear();
  if (keepalives_.joinable()) keepalives_.join();
  if (tunEvents_.joinable()) tunEvents_.join();
  if (timers_.joinable()) timers_.join();
  for (auto& t : workers_) t.join();
  workers_.clear();
  while (auto e = handshakeQueue_.tryPop()) elements.putOne(*e);
  indices.clear();
  log.verbosef("Device closed");
}

base::Status Device::setPrivateKey(const noise::Key& k) {
  noise::Identity id;
  bool has = !noise::isZero(k);
  {
    std::shared_lock l(identityMu_);
    if (has == hasIdentity_ && (!has || noise::equal(k.data(), identity_.priv.data(), 32))) return {};
  }
  if (has) {
    id.priv = k;
    // Clamp as X25519 does, so the key we report is the key we use.
    id.priv[0] &= 248;
    id.priv[31] = (id.priv[31] & 127) | 64;
    id.pub = noise::publicKey(id.priv);
  }
  // A peer with our own public key would be ourselves.
  if (has && lookupPeer(id.pub)) removePeer(id.pub);
  {
    std::unique_lock l(identityMu_);
    identity_ = id;
    hasIdentity_ = has;
  }
  cookieChecker.init(id.pub);
  std::vector<std::shared_ptr<Peer>> ps;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [key, p] : peers_) ps.push_back(p);
  }
  for (auto& p : ps) {
    {
      std::lock_guard hl(p->handshakeMu);
      p->handshake.precomputedStaticStatic = {};
      p->staticStaticDue = true;
      p->handshake.clear();
    }
    p->expireCurrentKeypairs();
  }
  return {};
}

std::shared_ptr<Peer> Device::newPeer(const noise::Key& pub) {
  auto p = std::make_shared<Peer>(*this, pub);
  {
    std::lock_guard hl(p->handshakeMu);
    p->handshake.remoteStatic = pub;
  }
  p->cookies.init(pub);
  {
    std::unique_lock l(peersMu_);
    peers_[pub] = p;
  }
  p->start();
  return p;
}

void Device::removePeer(const noise::Key& pub) {
  std::shared_ptr<Peer> p;
  {
    std::unique_lock l(peersMu_);
    auto it = peers_.find(pub);
    if (it == peers_.end()) return;
    p = it->second;
    peers_.erase(it);
  }
  {
    std::unique_lock l(allowedMu);
    allowed.removeByPeer(p.get());
  }
  p->stop();
  p->zeroAndFlushAll();
}

void Device::removeAllPeers() {
  std::vector<noise::Key> keys;
  {
    std::shared_lock l(peersMu_);
    for (auto& [k, p] : peers_) keys.push_back(k);
  }
  for (auto& k : keys) removePeer(k);
}

base::Status Device::applyPeer(const uapi::PeerConfig& pc) {
  auto id = identity();
  if (pc.remove) {
    removePeer(pc.publicKey);
    return {};
  }
  auto p = lookupPeer(pc.publicKey);
  if (!p) {
    if (pc.updateOnly) return {};
    if (hasIdentity_ && noise::equal(pc.publicKey.data(), id.pub.data(), 32)) return {};  // ourselves
    {
      std::shared_lock l(peersMu_);
      if (peers_.size() >= kMaxPeers) return base::fail(withErrno(base::Error("too many peers"), EINVAL));
    }
    p = newPeer(pc.publicKey);
  }
  if (pc.presharedKey) {
    std::lock_guard hl(p->handshakeMu);
    p->handshake.presharedKey = *pc.presharedKey;
  }
  if (pc.endpoint) {
    auto cur = p->endpoint();
    if (!cur || cur->dstToString() != *pc.endpoint) {
      auto ep = bind->parseEndpoint(*pc.endpoint);
      if (!ep) return base::fail(withErrno(ep.error().wrap(fmt::format("endpoint {:?}", *pc.endpoint)), EINVAL));
      p->setEndpoint(*ep);
    }
  }
  if (pc.replaceAllowedIPs || !pc.allowedIPs.empty()) {
    std::unique_lock l(allowedMu);  // one hold: a lookup sees the old set or the new one
    if (pc.replaceAllowedIPs) allowed.removeByPeer(p.get());
    for (const auto& a : pc.allowedIPs) allowed.insert(a.masked(), p.get());
  }
  if (pc.persistentKeepalive) {
    uint16_t old = p->persistentKeepaliveInterval.exchange(*pc.persistentKeepalive);
    if (old == 0 && *pc.persistentKeepalive > 0 && up_) queueKeepalive(p);
  }
  return {};
}

base::Status Device::ipcSet(std::string_view text) {
  auto cfg = uapi::parseSet(text);
  if (!cfg) {
    log.errorf("configuration: {}", cfg.error());
    return base::fail(cfg.error());
  }
  return set(*cfg);
}

base::Status Device::set(const uapi::DeviceConfig& cfg) {
  std::lock_guard l(stateMu_);
  if (closed_) return base::fail(withErrno(base::Error("device is closed"), EIO));
  if (cfg.privateKey) VTRY(setPrivateKey(*cfg.privateKey));
  if (cfg.fwmark && *cfg.fwmark != fwmark_) {
    fwmark_ = *cfg.fwmark;
    if (up_) {
      if (auto s = bind->setMark(fwmark_); !s)
        return base::fail(withErrno(s.error().wrap("set fwmark"), EINVAL));
    }
  }
  if (cfg.listenPort && *cfg.listenPort != listenPort_) {
    listenPort_ = *cfg.listenPort;
    if (up_ && (listenPort_ == 0 ? false : listenPort_ != boundPort_)) {
      closeBind();
      VTRY(openBind(listenPort_));
    }
  }
  if (cfg.replacePeers) removeAllPeers();
  for (const auto& pc : cfg.peers) {
    if (auto s = applyPeer(pc); !s) {
      log.errorf("configuration: {}", s.error());
      return s;
    }
  }
  return {};
}

base::Result<std::string> Device::ipcGet() {
  std::lock_guard l(stateMu_);
  uapi::DeviceStatus st;
  {
    std::shared_lock il(identityMu_);
    if (hasIdentity_) st.privateKey = identity_.priv;
  }
  st.listenPort = up_ ? boundPort_ : listenPort_;
  st.fwmark = fwmark_;
  std::vector<std::shared_ptr<Peer>> ps;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, p] : peers_) ps.push_back(p);
  }
  std::sort(ps.begin(), ps.end(), [](auto& a, auto& b) { return a->publicKey < b->publicKey; });
  std::shared_lock al(allowedMu);
  for (auto& p : ps) {
    uapi::PeerStatus ps2;
    ps2.publicKey = p->publicKey;
    {
      std::lock_guard hl(p->handshakeMu);
      ps2.presharedKey = p->handshake.presharedKey;
    }
    if (auto ep = p->endpoint()) ps2.endpoint = ep->dstToString();
    int64_t hn = p->lastHandshakeNanos.load();
    ps2.lastHandshakeSec = hn / 1'000'000'000;
    ps2.lastHandshakeNsec = hn % 1'000'000'000;
    ps2.txBytes = p->txBytes.load();
    ps2.rxBytes = p->rxBytes.load();
    ps2.persistentKeepalive = p->persistentKeepaliveInterval.load();
    ps2.allowedIPs = allowed.entriesForPeer(p.get());
    st.peers.push_back(std::move(ps2));
  }
  return uapi::formatGet(st);
}

}  // namespace vintrel::wireguard::device
