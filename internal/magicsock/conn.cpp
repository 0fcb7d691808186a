#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "magicsock/magicsock.h"
#include "magicsock/spray.h"
#include "wireguard/conn/udp_send.h"
#include "wireguard/conn/udp_socket.h"
#include "stun/stun.h"

namespace vintrel::magicsock {

namespace {

constexpr size_t kRecvQueue = 1024;
// Storage a receive-queue slot keeps for the next datagram: every WireGuard
// datagram of a 1500-byte path fits. Larger ones (jumbo frames, junk) get
// storage of their own, freed when taken, so that a flood of large
// datagrams leaves no 64 MiB behind.
constexpr size_t kSlotKeep = 2048;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kMaxAdvertised = 16;
constexpr size_t kMaxLocal6 = 3;
constexpr auto kDeliverWait = 1s;
constexpr auto kInterfaceTick = 3s;
constexpr auto kSTUNTick = 20s;
constexpr auto kTickGap = 12s;

const netip::Prefix kMeshRange{netip::Addr::v4(100, 64, 0, 0), 10};

bool inMesh(const netip::Addr& a) { return kMeshRange.contains(a.unmap()); }

namespace udp = wireguard::conn;  // the socket pieces the plain transport uses too

// Big buffers and receive offload (coalesced datagrams of one flow);
// whether the kernel segments on send goes to gso.
void setUp(int fd, std::atomic<bool>& gso) {
  udp::setSocketBuffers(fd, kSocketBuffer);
  udp::enableGRO(fd);
  gso = udp::canSegment(fd);
}

}  // namespace

// ---- keys and endpoints ----

std::string Key::hex() const {
  static const char d[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = d[b[i] >> 4];
    s[2 * i + 1] = d[b[i] & 15];
  }
  return s;
}

std::string Key::String() const { return hex().substr(0, 8); }

bool Key::isZero() const {
  for (auto c : b)
    if (c) return false;
  return true;
}

peerEndpoint::peerEndpoint(const Key& k) : key(k) {
  uint8_t a[16];
  a[0] = 0xfd;
  std::memcpy(a + 1, k.b.data(), 15);
  ip = netip::Addr::from16(a);
}

std::string addrEndpoint::dstToBytes() const {
  std::string s(reinterpret_cast<const char*>(ap.addr.data()), ap.addr.size());
  if (ap.addr.zone()) {
    std::string z = ap.addr.string();
    s += z.substr(z.find('%') + 1);
  }
  s += char(ap.port & 0xff);
  s += char(ap.port >> 8);
  return s;
}

// ---- the receive queue ----

Conn::rxQueue::rxQueue(size_t cap) : slots_(cap) {
  if (!queuedEv_.open() || !closedEv_.open()) throw std::bad_alloc();
}

void Conn::rxQueue::push(std::span<const uint8_t> d, const wireguard::conn::EndpointPtr& ep) {
  std::span<const uint8_t> ds[1] = {d};
  pushBatch(ds, std::span(&ep, 1));
}

void Conn::rxQueue::pushBatch(std::span<const std::span<const uint8_t>> ds,
                              std::span<const wireguard::conn::EndpointPtr> eps) {
  std::unique_lock l(mu_);
  for (size_t i = 0; i < ds.size(); ++i) {
    if (count_ == slots_.size()) {
      // Only an open transport has a reader to wait for; while it is closed
      // waiting would only hold up the socket's STUN and disco traffic. A
      // close (or a close and a new open) during the wait ends it too.
      if (!open_ || shut_) continue;
      uint64_t gen = gen_;
      if (!notFull_.wait_for(l, kDeliverWait, [&] { return count_ < slots_.size() || shut_ || gen_ != gen; }) ||
          shut_ || gen_ != gen)
        continue;
    }
    auto& s = slots_[(head_ + count_) % slots_.size()];
    s.buf.assign(ds[i].begin(), ds[i].end());
    s.ep = eps[i];
    ++count_;
  }
  // Under mu_, the flag and the event follow the count: a push that waited
  // for room may find the ring emptied meanwhile.
  if (count_ > 0 && !queued_.load(std::memory_order_relaxed)) {
    queued_.store(true, std::memory_order_relaxed);
    queuedEv_.set();
  }
  notEmpty_.notify_one();
}

base::Result<size_t> Conn::rxQueue::pop(uint64_t gen, std::span<const std::span<uint8_t>> bufs,
                                        std::span<size_t> sizes, std::span<wireguard::conn::EndpointPtr> eps,
                                        bool wait) {
  std::unique_lock l(mu_);
  if (wait) notEmpty_.wait(l, [&] { return count_ > 0 || shut_ || gen_ != gen || !open_; });
  if (shut_ || gen_ != gen || !open_) return base::fail(base::ErrClosed);
  size_t n = 0;
  while (n < bufs.size() && count_ > 0) {
    auto& s = slots_[head_];
    size_t len = std::min(s.buf.size(), bufs[n].size());
    std::memcpy(bufs[n].data(), s.buf.data(), len);
    if (s.buf.capacity() > kSlotKeep) std::vector<uint8_t>().swap(s.buf);
    sizes[n] = len;
    eps[n] = std::move(s.ep);
    s.ep.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++n;
  }
  if (count_ == 0 && queued_.load(std::memory_order_relaxed)) {
    queued_.store(false, std::memory_order_relaxed);
    queuedEv_.clear();
  }
  notFull_.notify_all();
  return n;
}

uint64_t Conn::rxQueue::openBind() {
  std::lock_guard l(mu_);
  open_ = true;
  closedEv_.clear();
  openGen_.store(++gen_);
  return gen_;
}

void Conn::rxQueue::closeBind() {
  std::lock_guard l(mu_);
  open_ = false;
  ++gen_;
  openGen_.store(0);
  closedEv_.set();
  notEmpty_.notify_all();
  notFull_.notify_all();
  closed_.notify_all();
}

bool Conn::rxQueue::isOpen() {
  std::lock_guard l(mu_);
  return open_;
}

bool Conn::rxQueue::waitClosed() {
  std::unique_lock l(mu_);
  closed_.wait(l, [&] { return !open_ || shut_; });
  return !shut_;
}

void Conn::rxQueue::shutdown() {
  std::lock_guard l(mu_);
  shut_ = true;
  openGen_.store(0);
  closedEv_.set();
  notEmpty_.notify_all();
  notFull_.notify_all();
  closed_.notify_all();
}

// ---- creating and closing ----

Conn::Conn(Options opts) : opts_(std::move(opts)), recv_(kRecvQueue) {
  logf_ = opts_.Logf;
  clock_ = opts_.clock ? opts_.clock : &base::systemClock();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  closedCtx_ = ctx;
  closeFn_ = cancel;
}

base::Result<std::unique_ptr<Conn>> Conn::New(Options opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(opts)));
  VTRY(c->openSockets());
  c->discoPub_ = c->opts_.DiscoKey.Public();
  {
    auto nets = c->readLocalNetworks();
    auto six = c->readLocalAddrs6();
    std::lock_guard l(c->mu_);
    c->localNets_ = std::move(nets);
    c->local6_ = std::move(six);
    c->updateEndpointsLocked();
  }
  c->startPortMapper();
  Conn* p = c.get();
  c->tasks_.emplace_back([p] { p->readLoop(p->pc_); });
  if (c->pc6_ >= 0) c->tasks_.emplace_back([p] { p->readLoop(p->pc6_); });
  c->tasks_.emplace_back([p] {
    while (p->clock_->sleep(p->closedCtx_, kHeartbeat)) {
      p->heartbeat(p->clock_->monotonic());
    }
  });
  c->tasks_.emplace_back([p] { p->relayLoop(); });
  c->tasks_.emplace_back([p] { p->netLoop(); });
  c->tasks_.emplace_back([p] { p->timerLoop(); });
  c->tasks_.emplace_back([p] { p->altLoop(); });
  return c;
}

// The router port mapper for the IPv4 port, when the engine can find the
// gateway. Its changes rebuild the endpoint list; a LAN device other than
// the gateway is believed only for an outside address STUN reported.
void Conn::startPortMapper() {
  if (!opts_.Gateway) return;
  portmapper::Options o;
  o.Port = port_;
  o.Gateway = opts_.Gateway;
  o.Local = [this] { return readLocalNetworks(); };
  o.Logf = logf_;
  o.OnChange = [this] {
    std::lock_guard l(mu_);
    updateEndpointsLocked();
  };
  o.Seen = [this] {
    std::vector<netip::Addr> out;
    std::lock_guard l(mu_);
    for (const auto& [server, a] : stunSeen_) out.push_back(a.addr.unmap());
    return out;
  };
  auto m = portmapper::Mapper::New(std::move(o));
  portmapper::Mapper* raw = m.get();
  {
    std::lock_guard l(mu_);
    pm_ = std::move(m);
  }
  raw->Start();
}

base::Status Conn::openSockets() {
  auto fd = udp::listenUDP(false, opts_.Port);
  if (!fd && opts_.Port != 0) {
    logf_("UDP port {} unavailable ({}); using a random port", opts_.Port, fd.error());
    fd = udp::listenUDP(false, 0);
  }
  if (!fd) return base::fail(fd.error());
  pc_ = *fd;
  setUp(pc_, gso4_);
  port_ = udp::boundPort(pc_);
  altEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (altEpoll_ < 0) return base::fail(base::sysError("epoll", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the close waker; alternate sockets have ids from 1
  ::epoll_ctl(altEpoll_, EPOLL_CTL_ADD, closeWaker_.fd(), &ev);
  auto fd6 = udp::listenUDP(true, port_);
  if (!fd6) fd6 = udp::listenUDP(true, 0);
  if (fd6) {
    pc6_ = *fd6;
    setUp(pc6_, gso6_);
    port6_ = udp::boundPort(pc6_);
  }
  return {};
}

base::Status Conn::Close() {
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    closeFn_();
    closeWaker_.set();
    recv_.shutdown();
    std::shared_ptr<relay::Conn> rc;
    portmapper::Mapper* pm;
    {
      std::lock_guard l(mu_);
      rc = relayConn_;
      // Every alternate socket goes: the attempt's and the adopted ones.
      for (auto& [k, p] : peers_) dropAltLocked(*p);
      for (auto& [id, a] : alts_) ::epoll_ctl(altEpoll_, EPOLL_CTL_DEL, a->fd, nullptr);
      alts_.clear();
      if (spray_) spray_->socks.clear();
      pm = pm_.get();
    }
    if (rc) rc->Close();
    {
      std::lock_guard l(timerMu_);
      timerCv_.notify_all();
    }
    // Gives the router mapping back; its callback may take mu_, which is
    // not held here.
    if (pm) pm->Close();
  });
  std::lock_guard jl(joinMu_);
  for (auto& t : tasks_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  {
    std::lock_guard tl(sprayTaskMu_);
    for (auto* t : {&sprayTask_, &sprayOutTask_})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  return {};
}

Conn::~Conn() {
  Close();
  // The sockets go only now, when no task can use their numbers any more.
  if (pc_ >= 0) ::close(pc_);
  if (pc6_ >= 0) ::close(pc6_);
  if (altEpoll_ >= 0) ::close(altEpoll_);
}

// ---- the datagram transport ----

// While open, the engine's receive functions read the main sockets
// themselves, straight into its buffers; the first one also hands on what
// the relay and the alternate sockets queued.
base::Result<wireguard::conn::Opened> Conn::open(uint16_t) {
  if (recv_.isOpen()) return base::fail(base::Error("magicsock: bind already open"));
  uint64_t gen = recv_.openBind();
  // A batch readLoop read before the open is queued before any receive
  // function reads the socket; the first one hands the queue on first.
  { std::lock_guard l(closedReadMu_); }
  wireguard::conn::Opened o;
  o.port = port_;
  for (int fd : {pc_, pc6_}) {
    if (fd < 0) continue;
    auto st = std::make_shared<sockRx>(fd);
    bool queue = o.receivers.empty();
    o.receivers.push_back([this, gen, st, queue](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                 std::span<wireguard::conn::EndpointPtr> eps) {
      return receive(*st, gen, queue, bufs, sizes, eps);
    });
    o.tryReceivers.push_back([this, gen, st, queue](std::span<const std::span<uint8_t>> bufs,
                                                    std::span<size_t> sizes,
                                                    std::span<wireguard::conn::EndpointPtr> eps) {
      return receive(*st, gen, queue, bufs, sizes, eps, false);
    });
    o.waiters.push_back([this, gen, st, queue](std::chrono::steady_clock::time_point until) {
      return waitReceive(*st, gen, queue, until);
    });
  }
  return o;
}

base::Status Conn::close() {
  recv_.closeBind();
  return {};
}

void Conn::deliverForTest(std::span<const uint8_t> d, const netip::AddrPort& from) {
  deliver(d, std::make_shared<addrEndpoint>(from));
}

base::Result<size_t> Conn::receive(sockRx& st, uint64_t gen, bool queue, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<wireguard::conn::EndpointPtr> eps, bool wait) {
  for (;;) {
    if (closed_ || !recv_.current(gen)) return base::fail(base::ErrClosed);
    if (queue && recv_.queued()) {
      auto n = recv_.pop(gen, bufs, sizes, eps, false);
      if (!n || *n > 0) return n;
    }
    if (st.next < st.nwg) {
      size_t n = 0;
      for (; n < bufs.size() && st.next < st.nwg; ++n, ++st.next) {
        const auto& g = st.wg[st.next];
        size_t len = std::min(g.len, bufs[n].size());
        std::memcpy(bufs[n].data(), g.p, len);
        sizes[n] = len;
        eps[n] = st.msgEp[g.msg];
      }
      st.left.store(st.next < st.nwg, std::memory_order_release);
      return n;
    }
    if (readSocket(st)) continue;
    if (!wait) return 0;
    bool readable;
    if (sleepReceive(st, queue, &readable) < 0 && errno != EINTR)
      return base::fail(base::sysError("magicsock: poll", errno));
  }
}

bool Conn::waitReceive(sockRx& st, uint64_t gen, bool queue, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (closed_ || !recv_.current(gen)) return false;
    if (st.left.load(std::memory_order_acquire) || (queue && recv_.queued())) return true;
    bool readable;
    int r = sleepReceive(st, queue, &readable, until);
    if (r < 0 && errno != EINTR) return false;
    if (readable || r == 0) return true;  // r == 0: the time has come
  }
}

int Conn::sleepReceive(const sockRx& st, bool queue, bool* readable, std::chrono::steady_clock::time_point until) {
  pollfd p[4] = {{st.fd, POLLIN, 0}, {closeWaker_.fd(), POLLIN, 0}, {recv_.closedFd(), POLLIN, 0},
                 {recv_.queuedFd(), POLLIN, 0}};
  int r = base::pollUntil(p, queue ? 4 : 3, until);
  *readable = r > 0 && p[0].revents;
  return r;
}

base::Result<wireguard::conn::EndpointPtr> Conn::parseEndpoint(std::string_view text) {
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uint8_t(c)); })) {
    Key k;
    for (size_t i = 0; i < 32; ++i) {
      std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, k.b[i], 16);
    }
    std::lock_guard l(mu_);
    auto it = peers_.find(k);
    if (it != peers_.end()) return wireguard::conn::EndpointPtr(it->second->ep);
    auto p = newPeerLocked(k);
    peers_[k] = p;
    return wireguard::conn::EndpointPtr(p->ep);
  }
  VASSIGN(auto ap, netip::AddrPort::parse(text));
  return wireguard::conn::EndpointPtr(std::make_shared<addrEndpoint>(ap));
}

base::Status Conn::send(std::span<const std::span<const uint8_t>> bufs, wireguard::conn::Endpoint& ep) {
  if (auto* pe = dynamic_cast<peerEndpoint*>(&ep)) {
    sendToPeer(pe->key, bufs);
    return {};
  }
  if (auto* ae = dynamic_cast<addrEndpoint*>(&ep)) {
    std::optional<Key> k;
    {
      std::lock_guard l(mu_);
      if (auto it = byAddr_.find(ae->ap); it != byAddr_.end()) {
        k = it->second->key;
      } else {
        for (auto b : bufs)
          if (isHandshakeResponse(b)) strangerRespLocked(ae->ap, b, clock_->monotonic());
      }
    }
    if (k) {
      sendToPeer(*k, bufs);
    } else {
      writeUDPBatch(bufs, ae->ap);
    }
    return {};
  }
  return base::fail(base::Error("magicsock: unknown endpoint type"));
}

void Conn::writeUDP(std::span<const uint8_t> d, const netip::AddrPort& to) {
  std::span<const uint8_t> one[1] = {d};
  writeUDPBatch(one, to);
}

// Sends with UDP segmentation offload where the kernel has it: runs of
// equal-sized datagrams (the last may be shorter) leave as one message,
// straight from the callers' buffers.
void Conn::writeUDPBatch(std::span<const std::span<const uint8_t>> bufs, const netip::AddrPort& to, int via) {
  if (closed_ || bufs.empty() || !to.valid()) return;
  int fd;
  netip::AddrPort dst = to;
  if (via >= 0) {
    if (!to.addr.unmap().is4()) return;
    fd = via;
    dst.addr = to.addr.unmap();
  } else if (to.addr.is4() || to.addr.is4in6()) {
    fd = pc_;
    dst.addr = to.addr.unmap();
  } else if (pc6_ >= 0 && !v6Off_) {
    fd = pc6_;
  } else {
    return;
  }
  sockaddr_storage ss;
  socklen_t sl = dst.toSockaddr(&ss);
  std::atomic<bool> plain{false};  // alternate sockets send plain batches
  std::atomic<bool>& gso = via >= 0 ? plain : fd == pc_ ? gso4_ : gso6_;
  // A full buffer gets a short wait rather than a drop; write errors are
  // not reported, a path that can't be written to shows through missing
  // answers.
  udp::SendPolicy policy{.noBufsIsFull = true, .invalidIsNoSegment = true, .dropFailed = true, .closed = &closed_};
  (void)udp::sendBatch(fd, bufs, reinterpret_cast<const sockaddr*>(&ss), sl, gso, policy);
}

void Conn::deliver(std::span<const uint8_t> d, const wireguard::conn::EndpointPtr& ep) { recv_.push(d, ep); }

void Conn::readLoop(int fd) {
  sockRx st(fd);
  std::vector<std::span<const uint8_t>> wg(sockRx::kMaxSegs);
  std::vector<wireguard::conn::EndpointPtr> eps(sockRx::kMaxSegs);
  // While the transport is open its receive functions read the socket.
  while (recv_.waitClosed()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {closeWaker_.fd(), POLLIN, 0}};
    (void)::poll(p, 2, -1);
    if (closed_) return;
    // The transport may have opened during the wait: from then on the
    // socket is the receive functions' alone, or datagrams would pass each
    // other on the two ways up.
    std::lock_guard l(closedReadMu_);
    if (recv_.isOpen()) continue;
    if (!readSocket(st)) continue;
    for (size_t i = 0; i < st.nwg; ++i) {
      wg[i] = std::span(st.wg[i].p, st.wg[i].len);
      eps[i] = st.msgEp[st.wg[i].msg];
    }
    if (st.nwg) recv_.pushBatch(std::span(wg.data(), st.nwg), std::span(eps.data(), st.nwg));
    for (size_t i = 0; i < st.nwg; ++i) eps[i].reset();
    st.nwg = st.next = 0;
  }
}

bool Conn::readSocket(sockRx& st) {
  constexpr size_t kSlots = sockRx::kSlots;
  if (!st.store) st.store = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer * kSlots);
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage from[kSlots];
  alignas(cmsghdr) char ctrl[kSlots][udp::kSegmentControlLen];
  for (size_t i = 0; i < kSlots; ++i) {
    iov[i] = {st.store.get() + i * kReadBuffer, kReadBuffer};
    udp::prepareReceive(msgs[i], iov[i], from[i], ctrl[i]);
  }
  st.nwg = st.next = 0;
  int n = ::recvmmsg(st.fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return false;
    // A read error that persists must not spin a core: back off a little.
    st.backoff = std::min<std::chrono::milliseconds>(st.backoff * 2 + std::chrono::milliseconds(5), 1s);
    (void)clock_->sleep(closedCtx_, st.backoff);
    return false;
  }
  st.backoff = std::chrono::milliseconds(0);
  // Split coalesced slots: STUN and disco are handled at once, the rest is
  // WireGuard and waits for the engine. A slot's datagrams share a source,
  // so the peer is looked up once per slot, under one lock per read.
  netip::AddrPort src[kSlots];
  bool anyWG = false;
  for (int i = 0; i < n; ++i) {
    auto a = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
    a.addr = a.addr.unmap();
    src[i] = a;
    size_t len = msgs[i].msg_len, segSize = udp::segmentSize(msgs[i].msg_hdr, len);
    const uint8_t* base = st.store.get() + size_t(i) * kReadBuffer;
    for (size_t off = 0; off < len && st.nwg < sockRx::kMaxSegs; off += segSize) {
      std::span<const uint8_t> d(base + off, std::min(segSize, len - off));
      if (stun::Is(d)) {
        handleSTUN(d);
      } else if (disco::Looks(d)) {
        handleDisco(d, a, nullptr);
      } else {
        st.wg[st.nwg++] = {d.data(), d.size(), size_t(i)};
        anyWG = true;
      }
    }
  }
  if (!anyWG) return true;
  auto now = clock_->monotonic();
  {
    std::lock_guard l(mu_);
    size_t k = 0;
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<peer> owner;
      bool any = false;
      for (; k < st.nwg && st.wg[k].msg == size_t(i); ++k) {
        if (!any) {
          any = true;
          if (auto it = byAddr_.find(src[i]); it != byAddr_.end()) {
            owner = it->second;
            owner->lastRecv = now;
          }
        }
        std::span<const uint8_t> d(st.wg[k].p, st.wg[k].len);
        if (isHandshakeInit(d)) {
          if (owner) {
            initArrivedLocked(*owner, d, now, st.repeats);
          } else {
            strangerInitLocked(src[i], d, now);
          }
        }
      }
      if (!any) continue;
      if (owner) {
        st.msgEp[i] = owner->ep;
      } else {
        auto* last = static_cast<addrEndpoint*>(st.stranger.get());
        if (!last || last->ap != src[i]) st.stranger = std::make_shared<addrEndpoint>(src[i]);
        st.msgEp[i] = st.stranger;
      }
    }
  }
  if (!st.repeats.empty()) {
    sendAll(st.repeats);
    st.repeats.clear();
  }
  return true;
}

// ---- the peer set ----

void Conn::SetPeers(const std::vector<PeerConfig>& list) {
  std::lock_guard l(mu_);
  // Peers the list names carry this call's number; the others go.
  uint64_t call = ++setPeersCalls_;
  if (list.size() > peers_.size()) peers_.reserve(list.size());
  if (list.size() > byDisco_.size()) byDisco_.reserve(list.size());
  for (const auto& pc : list) {
    auto& slot = peers_[pc.key];
    if (!slot) slot = newPeerLocked(pc.key);
    auto& p = *slot;
    p.listed = call;
    if (p.disco != pc.DiscoKey) {
      if (!p.disco.isZero()) {
        if (auto it = byDisco_.find(p.disco); it != byDisco_.end() && it->second == slot) byDisco_.erase(it);
      }
      p.disco = pc.DiscoKey;
      p.sharedState = peer::sharedKey::none;
      if (!p.disco.isZero()) {
        p.sharedState = peer::sharedKey::due;
        sharedDue_ = true;
        byDisco_[p.disco] = slot;
      }
    }
    if (p.candidates != pc.Endpoints) {
      p.candidates = pc.Endpoints;
      p.nextPunch = {};
      p.punchWait = {};
    }
  }
  bool removed = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second->listed == call) {
      ++it;
      continue;
    }
    auto p = it->second;
    dropAltLocked(*p);
    if (!p->disco.isZero()) {
      if (auto d = byDisco_.find(p->disco); d != byDisco_.end() && d->second == p) byDisco_.erase(d);
    }
    it = peers_.erase(it);
    removed = true;
  }
  if (removed) std::erase_if(byAddr_, [&](const auto& e) { return e.second->listed != call; });
}

// ---- STUN ----

void Conn::SetSTUNServers(const std::vector<std::string>& servers) {
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = servers != stunServers_;
    stunServers_ = servers;
  }
  if (changed) sendSTUN();
}

void Conn::sendSTUN() {
  std::vector<std::string> list;
  {
    std::lock_guard l(mu_);
    list = stunServers_;
    stunPending_.clear();
  }
  for (const auto& s : list) {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = s.substr(0, colon), port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) continue;
    auto ap = netip::AddrPort::fromSockaddr(res->ai_addr);
    freeaddrinfo(res);
    ap.addr = ap.addr.unmap();
    auto tx = stun::NewTxID();
    {
      std::lock_guard l(mu_);
      stunPending_[tx] = s;
      stunAddrs_[s] = ap;
    }
    auto req = stun::Request(tx);
    writeUDP(req, ap);
  }
}

void Conn::handleSTUN(std::span<const uint8_t> d) {
  auto r = stun::ParseResponse(d);
  if (!r.ok()) return;
  std::lock_guard l(mu_);
  auto it = stunPending_.find(r.tx);
  if (it == stunPending_.end()) return;
  std::string server = it->second;
  stunPending_.erase(it);
  auto seen = stunSeen_.find(server);
  if (seen == stunSeen_.end() || seen->second != r.addr) logf_("STUN {}: public address {}", server, r.addr);
  stunSeen_[server] = r.addr;
  updateEndpointsLocked();
}

// ---- the advertised endpoints ----

void Conn::updateEndpointsLocked() {
  std::vector<netip::AddrPort> c;
  for (const auto& [s, a] : stunSeen_)
    if (!inMesh(a.addr)) c.push_back(a);
  if (pm_) {
    auto m = pm_->Mapping();
    if (m.External.valid()) c.push_back(m.External);
  }
  if (pc6_ >= 0 && !v6Off_)
    for (const auto& a : local6_) c.push_back({a, port6_});
  for (const auto& [s, a] : stunSeen_)
    if (a.addr.is4() && !inMesh(a.addr) && a.port != port_) c.push_back({a.addr, port_});
  for (const auto& n : localNets_) c.push_back({n.addr, port_});
  if (c.size() > kMaxAdvertised) c.resize(kMaxAdvertised);
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  if (c == endpoints_) return;
  endpoints_ = std::move(c);
  epChanged_.notify();
}

std::vector<netip::AddrPort> Conn::Endpoints() {
  std::lock_guard l(mu_);
  return endpoints_;
}

Mapping Conn::PortMapping() {
  std::lock_guard l(mu_);
  return pm_ ? pm_->Mapping() : Mapping{};
}

void Conn::SetIPv6(bool on) {
  std::lock_guard l(mu_);
  if (v6Off_ == !on) return;
  v6Off_ = !on;
  if (!on) {
    for (auto& [k, p] : peers_)
      if (p->best.valid() && p->best.addr.is6() && !p->best.addr.is4in6()) p->bestAt -= kDirectFresh;
  }
  updateEndpointsLocked();
}

// ---- the network watch ----

std::vector<netip::Prefix> Conn::readLocalNetworks() const {
  return opts_.localNetworks ? opts_.localNetworks() : LocalNetworks();
}
std::vector<netip::Addr> Conn::readLocalAddrs6() const {
  return opts_.localAddrs6 ? opts_.localAddrs6() : localAddrs6();
}

void Conn::netLoop() {
  auto start = clock_->monotonic();
  auto prev = start, nextIf = start + kInterfaceTick, nextSTUN = start + kSTUNTick;
  for (;;) {
    auto now = clock_->monotonic();
    auto due = std::min(nextIf, nextSTUN);
    if (due > now && !clock_->sleep(closedCtx_, due - now)) return;
    now = clock_->monotonic();
    if (now >= nextSTUN) {
      nextSTUN += kSTUNTick;
      if (nextSTUN <= now) nextSTUN = now + kSTUNTick;
      sendSTUN();
    }
    if (now >= nextIf) {
      nextIf += kInterfaceTick;
      if (nextIf <= now) nextIf = now + kInterfaceTick;
      interfaceTick(now, prev);
      prev = now;
    }
  }
}

void Conn::interfaceTick(base::SteadyTime t, base::SteadyTime prev) {
  auto nets = readLocalNetworks();
  auto six = readLocalAddrs6();
  bool changedNets;
  std::shared_ptr<relay::Conn> rc;
  {
    std::lock_guard l(mu_);
    changedNets = nets != localNets_;
    if (six != local6_) {
      local6_ = six;
      updateEndpointsLocked();
    }
    if (changedNets || t - prev > kTickGap) {
      logf_("network changed; re-discovering paths");
      localNets_ = std::move(nets);
      stunSeen_.clear();
      resetPathsLocked();
      updateEndpointsLocked();
      rc = relayConn_;
      ++relayEpoch_;
      changedNets = true;
    }
  }
  // A relay loop waiting out a back-off dials the new network at once (the
  // wake-up goes first, so that a loop woken by the close takes it along).
  if (changedNets) relayWake_.notify();
  if (rc) rc->Close();
  if (changedNets) {
    sendSTUN();
    portmapper::Mapper* pm;
    {
      std::lock_guard l(mu_);
      pm = pm_.get();
    }
    if (pm && !closed_) pm->Refresh();
  }
}

// ---- timers ----

void Conn::after(base::Duration d, std::function<void()> fn) {
  std::lock_guard l(timerMu_);
  timers_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  timerCv_.notify_all();
}

void Conn::timerLoop() {
  std::unique_lock l(timerMu_);
  while (!closed_) {
    if (timers_.empty()) {
      timerCv_.wait(l);
      continue;
    }
    auto when = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      timerCv_.wait_until(l, when);
      continue;
    }
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace vintrel::magicsock
