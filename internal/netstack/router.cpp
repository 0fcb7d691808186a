#include "netstack/router.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"

namespace vintrel::netstack {

using base::be16;
using base::be32;

namespace {

uint32_t v4(const netip::Addr& a) {
  auto b = a.as4();
  return be32(b.data());
}

uint32_t maskOf(int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1); }

constexpr uint32_t kMeshNet = 0x64400000u, kMeshMask = 0xffc00000u;  // 100.64.0.0/10

// How often the host's own addresses are read again.
constexpr int64_t kOwnRefreshSeconds = 2;

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint32_t> readHostAddrs() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const base::Sentinel kFileClosed{"file already closed"};

}  // namespace

std::function<std::vector<uint32_t>()> hostAddrs = readHostAddrs;

bool isWake(std::span<const uint8_t> pkt) {
  if (pkt.size() < 28 || pkt[0] != 0x45 || pkt[9] != 17 || be32(pkt.data() + 16) != kWakeAddr) return false;
  return be16(pkt.data() + 22) == kWakePort;
}

void wakeInterface(const std::string& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Bound to the interface, the datagram leaves through it whatever the
  // routes say.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) == 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakePort);
    to.sin_addr.s_addr = htonl(kWakeAddr);
    uint8_t b = 0;
    (void)::sendto(fd, &b, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

bool forwardable(std::span<const uint8_t> pkt, const serveTables& t, const std::vector<uint32_t>& own) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4) return false;
  uint32_t src = be32(pkt.data() + 12), dst = be32(pkt.data() + 16);
  if ((src & kMeshMask) != kMeshNet) return false;
  if ((dst & kMeshMask) == kMeshNet) return false;
  if (dst == t.self) return false;
  if ((dst >> 24) == 127 || (dst >> 28) == 0xe || dst == 0 || (dst >> 16) == 0xa9fe || dst == 0xffffffffu)
    return false;
  if (std::binary_search(own.begin(), own.end(), dst)) return false;
  if (t.apps.count(dst)) return true;
  for (const auto& [net, mask] : t.routes)
    if ((dst & mask) == net) return true;
  return false;
}

netstackRouter::ring::ring() {
  void* p = mmap(nullptr, kQueuePackets * kSlotSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mem = static_cast<uint8_t*>(p);
}

netstackRouter::ring::~ring() { munmap(mem, kQueuePackets * kSlotSize); }

netstackRouter::netstackRouter(std::shared_ptr<wireguard::tun::Device> inner, forwarderFactory make,
                               std::function<void()> wake)
    : layer(std::move(inner)), make_(std::move(make)), wake_(std::move(wake)) {
  if (!wake_)
    wake_ = [this] {
      if (auto n = inner_->name(); n && !n->empty()) wakeInterface(*n);
    };
  server_.r = this;
  tables_ = std::make_shared<serveTables>();
  own_.store(std::make_shared<const std::vector<uint32_t>>());
  reader_ = std::thread([this] { readOS(); });
  registerRouter(this);
}

netstackRouter::~netstackRouter() {
  (void)close();
  if (reader_.joinable()) reader_.join();
}

void netstackRouter::readOS() {
  const size_t bs = std::max<size_t>(1, inner_->batchSize());
  std::vector<std::span<uint8_t>> bufs(bs);
  std::vector<size_t> sizes(bs);
  for (;;) {
    size_t k, at;
    {
      std::unique_lock l(qmu_);
      for (;;) {
        room_.wait(l, [&] { return done_ || (owner_.load() == kTask && os_.room() > 0); });
        if (done_) return;
        if (divert_.load()) break;
        // Serving ended before this read: the caller reads again.
        owner_.store(kCaller);
        ready_.notify_all();
      }
      k = std::min(bs, os_.room());
      at = os_.tail;
    }
    for (size_t i = 0; i < k; i++) bufs[i] = std::span<uint8_t>(os_.slot(at + i), kSlotSize);
    auto n = inner_->read(std::span(bufs.data(), k), std::span(sizes.data(), k), wireguard::tun::kMinOffset);
    std::unique_lock l(qmu_);
    if (done_) return;
    if (!n) {
      osErr_ = n.error();
      ready_.notify_all();
      return;
    }
    for (size_t i = 0; i < *n; i++) os_.len[(at + i) % kQueuePackets] = sizes[i];
    os_.tail += *n;
    if (!divert_.load()) owner_.store(kCaller);
    ready_.notify_all();
  }
}

base::Result<bool> netstackRouter::readFrom(wireguard::tun::Device& dev, const std::atomic<bool>& stop) {
  // One producer at a time: the stack's drain task.
  size_t k, at;
  {
    std::unique_lock l(qmu_);
    room_.wait(l, [&] { return done_ || stop.load() || stack_.room() > 0; });
    if (done_ || stop.load()) return false;
    k = std::min(dev.batchSize() ? dev.batchSize() : 1, stack_.room());
    at = stack_.tail;
  }
  std::span<uint8_t> bufs[kQueuePackets];
  size_t sizes[kQueuePackets];
  for (size_t i = 0; i < k; i++) bufs[i] = std::span<uint8_t>(stack_.slot(at + i), kSlotSize);
  auto n = dev.read(std::span(bufs, k), std::span(sizes, k), wireguard::tun::kMinOffset);
  if (!n) return base::fail(n.error());
  std::unique_lock l(qmu_);
  if (done_) return false;
  for (size_t i = 0; i < *n; i++) stack_.len[(at + i) % kQueuePackets] = sizes[i];
  stack_.tail += *n;
  if (*n) ready_.notify_one();
  return true;
}

void netstackRouter::wake() {
  std::lock_guard l(qmu_);
  room_.notify_all();
}

void netstackRouter::emit(std::span<const uint8_t> pkt) {
  std::lock_guard l(qmu_);
  // Replies and resets are few (at most one per attempt or echo in
  // flight); beyond the queue's size they are dropped like a lost packet.
  if (done_ || misc_.size() >= kQueuePackets) return;
  misc_.emplace_back(pkt.begin(), pkt.end());
  ready_.notify_one();
}

size_t netstackRouter::dropWakes(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t n,
                                 size_t offset) {
  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    if (isWake(std::span<const uint8_t>(bufs[i].data() + offset, sizes[i]))) {
      if (wakes_.load() > 0) wakes_.fetch_sub(1);
      continue;
    }
    if (kept != i) {
      std::memcpy(bufs[kept].data() + offset, bufs[i].data() + offset, sizes[i]);
      sizes[kept] = sizes[i];
    }
    kept++;
  }
  return kept;
}

base::Result<size_t> netstackRouter::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          size_t offset) {
  return take(bufs, sizes, offset, true);
}

base::Result<size_t> netstackRouter::tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                             size_t offset) {
  return take(bufs, sizes, offset, false);
}

// While packets are diverted the wait is for the rings alone, without a
// deadline.
base::Status netstackRouter::waitReadable(std::chrono::steady_clock::time_point until) {
  if (readErrSet_.load()) return {};
  if (direct_.load()) {
    if (!divert_.load()) return inner_->waitReadable(until);
    return {};  // the next read hands the device to the task
  }
  std::unique_lock l(qmu_);
  ready_.wait(l, [&] { return ringsReadyLocked(); });
  return {};
}

bool netstackRouter::ringsReadyLocked() const {
  return done_ || os_.avail() || stack_.avail() || !misc_.empty() || (osErr_ && !os_.avail()) ||
         owner_.load() == kCaller;
}

base::Result<size_t> netstackRouter::take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          size_t offset, bool wait) {
  for (;;) {
    if (readErr_) {
      auto e = std::move(*readErr_);
      readErr_.reset();
      readErrSet_ = false;
      return base::fail(std::move(e));
    }
    if (bufs.empty()) return 0;
    if (direct_.load(std::memory_order_relaxed)) {
      if (!divert_.load(std::memory_order_relaxed)) {
        auto n = wait ? inner_->read(bufs, sizes, offset) : inner_->tryRead(bufs, sizes, offset);
        if (!n || *n == 0 || wakes_.load(std::memory_order_relaxed) == 0) return n;
        size_t kept = dropWakes(bufs, sizes, *n, offset);
        if (kept > 0 || !wait) return kept;
        continue;
      }
      std::lock_guard l(qmu_);
      direct_ = false;
      owner_.store(kTask);
      room_.notify_all();
    }
    bool again = false;
    auto n = readRings(bufs, sizes, offset, again, wait);
    if (!again) return n;
  }
}

base::Result<size_t> netstackRouter::readRings(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                               size_t offset, bool& again, bool wait) {
  std::unique_lock l(qmu_);
  if (wait) ready_.wait(l, [&] { return ringsReadyLocked(); });
  else if (!ringsReadyLocked()) return 0;
  size_t n = 0;
  auto fits = [&](size_t i, size_t len) { return offset + len <= bufs[i].size(); };
  while (n < bufs.size() && !misc_.empty()) {
    auto& p = misc_.front();
    if (fits(n, p.size())) {
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n++] = p.size();
    }
    misc_.pop_front();
  }
  // The two rings take turns at going first, so neither starves the other.
  ring* order[2] = {&os_, &stack_};
  if (stackFirst_) std::swap(order[0], order[1]);
  stackFirst_ = !stackFirst_;
  size_t take[2], from[2];
  size_t left = bufs.size() - n;
  for (int r = 0; r < 2; r++) {
    take[r] = std::min(left, order[r]->avail());
    from[r] = order[r]->head;
    left -= take[r];
  }
  if (n == 0 && take[0] == 0 && take[1] == 0) {
    if (osErr_) {
      auto e = std::move(*osErr_);
      osErr_.reset();
      return base::fail(std::move(e));
    }
    if (!done_ && owner_.load() == kCaller) {
      // The task gave the device back and the rings are empty.
      direct_ = true;
      again = true;
      return 0;
    }
    return base::fail(base::Error(kFileClosed));
  }
  // The slots taken belong to this call until the heads move.
  l.unlock();
  bool wakes = wakes_.load(std::memory_order_relaxed) > 0;
  for (int r = 0; r < 2; r++)
    for (size_t i = 0; i < take[r]; i++) {
      size_t len = order[r]->len[(from[r] + i) % kQueuePackets];
      const uint8_t* p = order[r]->slot(from[r] + i) + wireguard::tun::kMinOffset;
      if (!fits(n, len)) continue;
      if (wakes && order[r] == &os_ && isWake(std::span(p, len))) {
        wakes_.fetch_sub(1);
        continue;
      }
      std::memcpy(bufs[n].data() + offset, p, len);
      sizes[n++] = len;
    }
  l.lock();
  os_.head += order[0] == &os_ ? take[0] : take[1];
  stack_.head += order[0] == &stack_ ? take[0] : take[1];
  room_.notify_all();
  // An error of the device below is returned after its packets.
  if (osErr_ && !os_.avail() && n > 0) {
    readErr_ = std::move(*osErr_);
    osErr_.reset();
    readErrSet_ = true;
  }
  if (n == 0) again = wait;  // only wake datagrams
  return n;
}

base::Result<size_t> netstackRouter::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!divert_.load(std::memory_order_relaxed)) return inner_->write(bufs, offset);
  std::shared_lock l(mu_);
  if (!fwd_) {
    l.unlock();
    return inner_->write(bufs, offset);
  }
  refreshOwn();
  auto own = own_.load();
  thread_local std::vector<std::span<uint8_t>> pass, divert;
  pass.clear();
  divert.clear();
  for (const auto& b : bufs) {
    if (b.size() > offset && forwardable(b.subspan(offset), *tables_, *own))
      divert.push_back(b);
    else
      pass.push_back(b);
  }
  if (!divert.empty()) fwd_->inject(divert, offset);
  l.unlock();
  if (!pass.empty()) {
    auto r = inner_->write(pass, offset);
    if (!r) return base::fail(r.error());
  }
  return bufs.size();
}

void netstackRouter::refreshOwn() {
  int64_t now = steadySeconds(), at = ownAt_.load(std::memory_order_relaxed);
  if (now - at < kOwnRefreshSeconds) return;
  if (!ownAt_.compare_exchange_strong(at, now)) return;
  own_.store(std::make_shared<const std::vector<uint32_t>>(hostAddrs()));
}

base::Status netstackRouter::serve(const std::vector<netip::Prefix>& routes, netip::Addr self) {
  std::unique_lock l(mu_);
  routes_ = routes;
  if (self.valid()) self_ = self;
  return updateLocked();
}

base::Status netstackRouter::setApps(const std::vector<netip::Addr>& addrs, bool merge) {
  std::unique_lock l(mu_);
  if (!merge || !apps_) apps_.emplace();
  for (const auto& a : addrs)
    if (a.is4()) apps_->insert(v4(a));
  return updateLocked();
}

base::Status netstackRouter::updateLocked() {
  auto t = std::make_shared<serveTables>();
  for (const auto& p : routes_)
    if (p.addr.is4()) t->routes.emplace_back(v4(p.addr) & maskOf(p.bits), maskOf(p.bits));
  if (apps_) t->apps = *apps_;
  if (self_.is4()) t->self = v4(self_);
  tables_ = std::move(t);
  if (tables_->routes.empty() && tables_->apps.empty()) {
    divert_.store(false);
    fwd_.reset();
    return {};
  }
  if (!fwd_) {
    ownAt_.store(0);
    auto f = make_(*this);
    if (!f) return base::fail(f.error());
    fwd_ = std::move(*f);
    divert_.store(true);
    // A caller blocked in the device below must come out to hand it over.
    if (owner_.load() == kCaller) {
      wakes_.fetch_add(1);
      wake_();
    }
  }
  return {};
}

bool netstackRouter::stackRunning() {
  std::shared_lock l(mu_);
  return fwd_ != nullptr;
}

base::Status netstackRouter::close() {
  std::call_once(closeOnce_, [this] {
    {
      std::unique_lock l(mu_);
      routes_.clear();
      apps_.reset();
      (void)updateLocked();
    }
    unregisterRouter(this);
    std::lock_guard l(qmu_);
    done_ = true;
    ready_.notify_all();
    room_.notify_all();
  });
  return inner_->close();
}

}  // namespace vintrel::netstack
