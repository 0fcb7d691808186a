// Hard-NAT traversal: the NAT kind read from STUN, port guesses for hole
// punching, and port spraying. The spraying node (behind a hard NAT) opens
// up to 256 alternate sockets, learns their outside port ranges from STUN
// and asks the peer through the relay to ping random ports of them; the
// first alternate socket that hears the peer becomes its path.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "base/text.h"
#include "magicsock/spray.h"
#include "wireguard/conn/udp_socket.h"

namespace vintrel::magicsock {

std::function<base::Result<int>()> openAltSocket = [] { return wireguard::conn::listenUDP(false, 0); };

namespace {

const netip::Prefix kNotOutside[] = {
    {netip::Addr::v4(100, 64, 0, 0), 10},  {netip::Addr::v4(10, 0, 0, 0), 8},     {netip::Addr::v4(172, 16, 0, 0), 12},
    {netip::Addr::v4(192, 168, 0, 0), 16}, {netip::Addr::v4(169, 254, 0, 0), 16}, {netip::Addr::v4(127, 0, 0, 0), 8},
};

constexpr int kBigBuffers = 4 << 20;
constexpr size_t kAltBatch = 16;

// The short form of a duration in log lines ("2m0s").
std::string compact(base::Duration d) { return base::formatDuration(d); }

std::string rangesText(const std::vector<disco::PortRange>& rs) {
  std::string s = "[";
  for (size_t i = 0; i < rs.size(); ++i) s += fmt::format("{}[{} {}]", i ? " " : "", rs[i].first, rs[i].second);
  return s + "]";
}

template <class T>
std::string listText(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{}", i ? " " : "", v[i]);
  return s + "]";
}

}  // namespace

// ---- pure pieces ----

std::string natKind(const std::vector<netip::AddrPort>& results) {
  std::vector<netip::AddrPort> v4;
  for (const auto& r : results)
    if (r.addr.unmap().is4()) v4.push_back({r.addr.unmap(), r.port});
  for (size_t i = 0; i < v4.size(); ++i)
    for (size_t j = i + 1; j < v4.size(); ++j)
      if (v4[i].addr == v4[j].addr && v4[i].port != v4[j].port) return "hard";
  return v4.size() >= 2 ? "easy" : "";
}

bool isOutside(const netip::Addr& addr, const std::vector<netip::Prefix>& localNets) {
  netip::Addr a = addr.unmap();
  if (!a.is4()) return false;
  for (const auto& p : kNotOutside)
    if (p.contains(a)) return false;
  for (const auto& n : localNets)
    if (n.masked().contains(a)) return false;
  return true;
}

std::vector<netip::AddrPort> portGuesses(const std::vector<netip::AddrPort>& candidates,
                                         const std::vector<netip::Prefix>& localNets) {
  std::vector<netip::AddrPort> out;
  int used = 0;
  for (const auto& c : candidates) {
    if (!isOutside(c.addr, localNets)) continue;
    if (used++ == kGuessCandidates) break;
    for (int port = int(c.port) - kGuessBelow; port <= int(c.port) + kGuessAbove; ++port) {
      if (port < 1024 || port > 65535 || port == c.port) continue;
      bool taken = std::any_of(candidates.begin(), candidates.end(), [&](const netip::AddrPort& o) {
        return o.addr == c.addr && o.port == port;
      });
      if (!taken) out.push_back({c.addr, uint16_t(port)});
    }
  }
  return out;
}

std::vector<disco::PortRange> portRanges(const std::vector<uint16_t>& ports) {
  if (ports.size() < kMinReportedPorts) return {};
  bool marked[65536 / kPortBucket] = {};
  for (auto p : ports) marked[p / kPortBucket] = true;
  std::vector<disco::PortRange> out;
  int total = 0;
  for (int b = 0; b < 65536 / kPortBucket; ++b) {
    if (!marked[b]) continue;
    uint16_t lo = uint16_t(b * kPortBucket), hi = uint16_t(b * kPortBucket + kPortBucket - 1);
    if (!out.empty() && int(out.back().second) + 1 == lo)
      out.back().second = hi;
    else
      out.push_back({lo, hi});
    total += kPortBucket;
  }
  if (out.size() > kMaxSprayRanges || total > kMaxSprayRangePorts) return {};
  return out;
}

int sprayPingsPerAddress(const std::vector<disco::PortRange>& ranges) {
  int64_t total = 0;
  if (ranges.empty()) total = kDefaultRangeHigh - kDefaultRangeLow + 1;
  for (const auto& [lo, hi] : ranges) total += int64_t(hi) - lo + 1;
  return int(std::clamp<int64_t>(4 * total / int64_t(kAltSockets), kSprayPingsMin, kSprayPingsMax));
}

// ---- what this node knows ----

std::string Conn::natLocked() const {
  std::vector<netip::AddrPort> v;
  for (const auto& [s, a] : stunSeen_) v.push_back(a);
  return natKind(v);
}

bool Conn::outsideLocked(const netip::Addr& a) const { return isOutside(a, localNets_); }

std::vector<netip::AddrPort> Conn::sprayTargetsLocked(const peer& p) const {
  std::vector<netip::AddrPort> out;
  for (const auto& c : p.candidates) {
    if (out.size() == kSprayTargets) break;
    if (outsideLocked(c.addr)) out.push_back(c);
  }
  return out;
}

std::vector<netip::AddrPort> Conn::guessesLocked(const peer& p) const { return portGuesses(p.candidates, localNets_); }

bool Conn::maySprayLocked(const peer& p, base::SteadyTime now) const {
  return !spray_ && !p.alt && (p.punches >= kPunchesBeforeSpray || (p.sprayWorked && p.punches > 0)) &&
         now >= p.nextSpray && !isZero(p.relayPongAt) && natLocked() == "hard" && !sprayTargetsLocked(p).empty();
}

// ---- the spraying node ----

std::shared_ptr<sprayAttempt> Conn::reserveSprayLocked(peer& p, base::SteadyTime now) {
  p.sprayWait = std::min<base::Duration>(kSprayWaitMax, std::max<base::Duration>(kSprayWaitMin, 2 * p.sprayWait));
  p.nextSpray = now + p.sprayWait;
  auto a = std::make_shared<sprayAttempt>();
  a->key = p.key;
  spray_ = a;  // holds the one place while the sockets open
  return a;
}

std::shared_ptr<altSocket> Conn::registerAltLocked(int fd, const Key& k) {
  auto s = std::make_shared<altSocket>();
  s->fd = fd;
  s->port = wireguard::conn::boundPort(fd);
  s->id = ++altIds_;
  s->key = k;
  alts_[s->id] = s;
  return s;
}

void Conn::forgetAltLocked(const std::shared_ptr<altSocket>& s) {
  if (!s || !alts_.erase(s->id)) return;
  // The reader may still hold a reference for a moment; the descriptor
  // closes with the last one.
  if (altEpoll_ >= 0) ::epoll_ctl(altEpoll_, EPOLL_CTL_DEL, s->fd, nullptr);
}

// Opens the sockets with no lock held, then registers them if the attempt
// still stands; whatever happens, sockets that are not registered close
// with the last reference here.
void Conn::startSpray(const std::shared_ptr<sprayAttempt>& a) {
  std::vector<int> fds;
  for (size_t i = 0; i < kAltSockets && !closed_; ++i) {
    auto fd = openAltSocket();
    if (!fd) break;
    fds.push_back(*fd);
  }
  std::vector<outPacket> out;
  std::vector<std::shared_ptr<altSocket>> socks;
  base::SteadyTime now = clock_->monotonic();
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(a->key);
    bool stands = !closed_ && spray_ == a && it != peers_.end();
    if (!stands || fds.empty()) {
      if (spray_ == a) spray_.reset();
      for (int fd : fds) ::close(fd);
      return;
    }
    for (int fd : fds) socks.push_back(registerAltLocked(fd, a->key));
    a->socks = socks;
    logf_("peer {}: no direct path by hole punching; trying {} ports at once", a->key.String(), socks.size());
    for (const auto& [server, addr] : stunAddrs_) {
      for (const auto& s : socks) {
        auto tx = stun::NewTxID();
        a->stunPending[tx] = {s->id, addr};
        auto req = stun::Request(tx);
        out.push_back(outPacket{std::vector<uint8_t>(req.begin(), req.end()), addr, a->key, s});
      }
    }
  }
  // Readable before the first answer can come.
  for (const auto& s : socks) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = s->id;
    ::epoll_ctl(altEpoll_, EPOLL_CTL_ADD, s->fd, &ev);
  }
  sendAll(out);
  std::lock_guard tl(sprayTaskMu_);
  if (sprayTask_.joinable()) sprayTask_.join();  // the previous attempt's task, already ended
  if (closed_) {
    endSpray(a);
    return;
  }
  sprayTask_ = std::jthread([this, a, now] { sprayRun(a, now); });
}

void Conn::sprayRun(std::shared_ptr<sprayAttempt> a, base::SteadyTime start) {
  auto until = [&](base::Duration d) {
    auto left = start + d - clock_->monotonic();
    return left > base::Duration::zero() ? left : base::Duration::zero();
  };
  if (clock_->sleep(closedCtx_, until(kTellSprayAfter))) tellSpray(a);
  bool pinging = false;
  base::SteadyTime nextPing{};
  while (!closed_) {
    auto now = clock_->monotonic();
    if (now >= start + kSprayLife) break;
    if (pinging && now >= nextPing) {
      pinging = sprayPings(a);
      nextPing = now + kSprayPingEvery;
    }
    base::Duration wait = until(kSprayLife);
    if (pinging) wait = std::min<base::Duration>(wait, nextPing - now);
    auto w = a->go.waitFor(closedCtx_, *clock_, wait);
    if (w == base::WaitResult::Canceled) return;
    if (w == base::WaitResult::Signaled && !pinging) {
      pinging = true;
      nextPing = clock_->monotonic();
    }
  }
  endSpray(a);
}

void Conn::tellSpray(const std::shared_ptr<sprayAttempt>& a) {
  std::vector<outPacket> out;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(a->key);
    if (spray_ != a || it == peers_.end() || !sharedLocked(*it->second)) return;
    auto ranges = portRanges(a->seen);
    if (!ranges.empty()) logf_("peer {}: our outside ports fall in {}", a->key.String(), rangesText(ranges));
    disco::Message m{.Type = disco::kSprayRequest, .Ranges = ranges};
    out.push_back(outPacket{disco::Seal(it->second->shared, discoPub_, m), {}, a->key});
  }
  sendAll(out);
}

bool Conn::sprayPings(const std::shared_ptr<sprayAttempt>& a) {
  std::vector<outPacket> out;
  {
    auto now = clock_->monotonic();
    std::lock_guard l(mu_);
    auto it = peers_.find(a->key);
    if (spray_ != a || it == peers_.end() || it->second->alt) return false;
    for (const auto& t : a->targets) {
      auto ping = pingLocked(*it->second, t, now);
      for (const auto& s : a->socks) out.push_back(outPacket{ping.pkt, t, a->key, s});
    }
  }
  sendAll(out);
  return true;
}

void Conn::endSpray(const std::shared_ptr<sprayAttempt>& a) {
  std::lock_guard l(mu_);
  if (spray_ == a) spray_.reset();
  auto it = peers_.find(a->key);
  peer* p = it == peers_.end() ? nullptr : it->second.get();
  for (const auto& s : a->socks)
    if (!p || s != p->alt) forgetAltLocked(s);
  a->socks.clear();
  a->stunPending.clear();
  if (p && !p->alt && !closed_)
    logf_("peer {}: none of the ports was found; staying on the relay, trying again in {}", a->key.String(),
          compact(p->sprayWait));
}

void Conn::handleSprayGoLocked(peer& p, const std::vector<netip::AddrPort>& eps) {
  if (!spray_ || spray_->key != p.key || !spray_->targets.empty()) return;
  auto targets = sprayTargetsLocked(p);
  for (const auto& e : eps) {
    if (spray_->targets.size() == kSprayGoEndpoints) break;
    if (std::any_of(targets.begin(), targets.end(), [&](const netip::AddrPort& t) { return t.addr == e.addr; }))
      spray_->targets.push_back(e);
  }
  if (spray_->targets.empty()) spray_->targets = targets;
  spray_->go.notify();
}

bool Conn::viaAltLocked(peer& p, const std::shared_ptr<altSocket>& s, const netip::AddrPort& src) {
  if (s->key != p.key) return false;
  if (!p.alt) {
    p.alt = s;
    p.altRemote = src;
    wireguard::conn::setSocketBuffers(s->fd, kBigBuffers);
    if (!p.sprayWorked && opts_.OnSprayWorked) {
      auto fn = opts_.OnSprayWorked;
      Key k = p.key;
      after(base::Duration::zero(), [fn, k] { fn(k); });
    }
    p.sprayWorked = true;
    logf_("peer {}: found a way through, on local port {}", p.key.String(), s->port);
  }
  return s == p.alt && src == p.altRemote;
}

void Conn::dropAltLocked(peer& p) {
  if (!p.alt) return;
  forgetAltLocked(p.alt);
  p.alt.reset();
  p.altRemote = {};
  p.altLostAt = {};
}

// ---- the alternate sockets' reader ----

void Conn::altLoop() {
  std::vector<uint8_t> store(kAltReadBuffer * kAltBatch);
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(altEpoll_, evs, 64, -1);
    if (closed_) return;
    if (n < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) continue;  // the close waker
      std::shared_ptr<altSocket> s;
      {
        std::lock_guard l(mu_);
        if (auto it = alts_.find(evs[i].data.u64); it != alts_.end()) s = it->second;
      }
      if (s) altRead(s, store);
    }
  }
}

// Reads everything waiting on one alternate socket (edge-triggered).
void Conn::altRead(const std::shared_ptr<altSocket>& s, std::vector<uint8_t>& store) {
  mmsghdr msgs[kAltBatch];
  iovec iov[kAltBatch];
  sockaddr_storage from[kAltBatch];
  std::span<const uint8_t> wg[kAltBatch];
  for (;;) {
    for (size_t i = 0; i < kAltBatch; ++i) {
      iov[i] = {store.data() + i * kAltReadBuffer, kAltReadBuffer};
      wireguard::conn::prepareReceive(msgs[i], iov[i], from[i]);
    }
    int n = ::recvmmsg(s->fd, msgs, kAltBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // drained, or an error: the next datagram raises a new event
    }
    size_t nwg = 0;
    size_t origin[kAltBatch];  // which datagram of the batch each WireGuard one is
    auto now = clock_->monotonic();
    netip::AddrPort src[kAltBatch];
    for (int i = 0; i < n; ++i) {
      src[i] = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
      src[i].addr = src[i].addr.unmap();
      std::span<const uint8_t> d(store.data() + size_t(i) * kAltReadBuffer, msgs[i].msg_len);
      if (stun::Is(d)) {
        auto r = stun::ParseResponse(d);
        if (!r.ok()) continue;
        std::lock_guard l(mu_);
        if (!spray_ || spray_->key != s->key) continue;
        // Only the answer to a request this socket sent, from the server
        // it was sent to, and only once.
        auto it = spray_->stunPending.find(r.tx);
        if (it == spray_->stunPending.end() || it->second.first != s->id || it->second.second != src[i]) continue;
        spray_->stunPending.erase(it);
        spray_->seen.push_back(r.addr.port);
      } else if (disco::Looks(d)) {
        handleDisco(d, src[i], nullptr, s);
      } else {
        origin[nwg] = size_t(i);
        wg[nwg++] = d;
      }
    }
    if (!nwg) continue;
    // WireGuard only from the peer's address on its adopted socket.
    size_t keep = 0;
    std::shared_ptr<peerEndpoint> ep;
    {
      std::lock_guard l(mu_);
      auto it = peers_.find(s->key);
      if (it != peers_.end() && it->second->alt == s) {
        ep = it->second->ep;
        for (size_t j = 0; j < nwg; ++j)
          if (src[origin[j]] == it->second->altRemote) wg[keep++] = wg[j];
        if (keep) it->second->lastRecv = now;
      }
    }
    if (keep) {
      wireguard::conn::EndpointPtr eps[kAltBatch];
      for (size_t j = 0; j < keep; ++j) eps[j] = ep;
      recv_.pushBatch(std::span<const std::span<const uint8_t>>(wg, keep), std::span(eps, keep));
    }
  }
}

// ---- the asked node ----

void Conn::handleSprayLocked(peer& p, base::SteadyTime now, const std::vector<disco::PortRange>& ranges,
                             std::optional<sprayOutArgs>& out) {
  if (natLocked() == "hard") {
    // Both behind hard NATs: neither can find the other; this node leaves
    // the peer alone for a day.
    p.sprayWait = kSprayWaitMax;
    p.nextSpray = now + kBothHardPause;
    return;
  }
  if (sprayingOut_ || freshLocked(p, now)) return;
  if (!isZero(p.lastSprayAsk) && now - p.lastSprayAsk < kSprayAskSpacing) return;
  std::vector<netip::Addr> addrs;
  for (const auto& t : sprayTargetsLocked(p))
    if (std::find(addrs.begin(), addrs.end(), t.addr) == addrs.end()) addrs.push_back(t.addr);
  if (addrs.empty()) return;
  p.lastSprayAsk = now;
  sprayingOut_ = true;
  logf_("peer {}: asked us to try many ports at {} (in {})", p.key.String(), listText(addrs), rangesText(ranges));
  out = sprayOutArgs{std::move(addrs), ranges, p.key};
}

void Conn::startSprayOut(sprayOutArgs args) {
  std::lock_guard tl(sprayTaskMu_);
  if (sprayOutTask_.joinable()) sprayOutTask_.join();  // the previous one cleared sprayingOut_ as it ended
  if (closed_) {
    std::lock_guard l(mu_);
    sprayingOut_ = false;
    return;
  }
  sprayOutTask_ = std::jthread([this, args = std::move(args)] { sprayOut(args); });
}

void Conn::sprayOut(sprayOutArgs args) {
  struct done {
    Conn* c;
    ~done() {
      std::lock_guard l(c->mu_);
      c->sprayingOut_ = false;
    }
  } clear{this};
  sendSTUN();
  if (!clock_->sleep(closedCtx_, kSprayGoAfterSTUN)) return;
  std::vector<outPacket> out;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(args.key);
    if (it == peers_.end() || !sharedLocked(*it->second)) return;
    std::vector<netip::AddrPort> mine;
    for (const auto& [server, a] : stunSeen_) {
      if (mine.size() == kSprayGoEndpoints) break;
      if (outsideLocked(a.addr) && std::find(mine.begin(), mine.end(), a) == mine.end()) mine.push_back(a);
    }
    disco::Message m{.Type = disco::kSprayGo, .Endpoints = mine};
    out.push_back(outPacket{disco::Seal(it->second->shared, discoPub_, m), {}, args.key});
  }
  sendAll(out);

  auto ranges = args.ranges;
  if (ranges.empty()) ranges = {{kDefaultRangeLow, kDefaultRangeHigh}};
  int total = 0;
  for (const auto& [lo, hi] : ranges) total += int(hi) - lo + 1;
  int n = sprayPingsPerAddress(args.ranges);
  std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, total - 1);
  auto port = [&] {
    int i = pick(gen);
    for (const auto& [lo, hi] : ranges) {
      if (i <= int(hi) - lo) return uint16_t(lo + i);
      i -= int(hi) - lo + 1;
    }
    return uint16_t(0);
  };
  for (int sent = 0; sent < n; sent += kSprayPingsPerTick) {
    if (!clock_->sleep(closedCtx_, kSprayOutTick)) return;
    out.clear();
    {
      auto now = clock_->monotonic();
      std::lock_guard l(mu_);
      auto it = peers_.find(args.key);
      if (it == peers_.end() || !sharedLocked(*it->second) || freshLocked(*it->second, now)) return;
      for (int k = 0; k < kSprayPingsPerTick; ++k)
        for (const auto& a : args.addrs) {
          uint16_t p = port();
          if (p >= 1024) out.push_back(pingLocked(*it->second, {a, p}, now));
        }
    }
    sendAll(out);
  }
}

// ---- for tests ----

base::Result<uint16_t> Conn::altSocketForTest(const Key& k) {
  VASSIGN(int fd, openAltSocket());
  std::shared_ptr<altSocket> s;
  {
    std::lock_guard l(mu_);
    s = registerAltLocked(fd, k);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = s->id;
  ::epoll_ctl(altEpoll_, EPOLL_CTL_ADD, s->fd, &ev);
  return s->port;
}

std::string Conn::natForTest() {
  std::lock_guard l(mu_);
  return natLocked();
}

size_t Conn::altsForTest() {
  std::lock_guard l(mu_);
  return alts_.size();
}

void Conn::sprayForTest(const Key& k) {
  std::shared_ptr<sprayAttempt> a;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(k);
    if (it == peers_.end() || spray_) return;
    a = reserveSprayLocked(*it->second, clock_->monotonic());
  }
  startSpray(a);
}

size_t Conn::spraySeenForTest() {
  std::lock_guard l(mu_);
  return spray_ ? spray_->seen.size() : 0;
}

}  // namespace vintrel::magicsock
