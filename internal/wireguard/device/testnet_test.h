// Test doubles for the device: an in-memory datagram network with one
// transport per address, and a TUN whose packets the test feeds and reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/conn/conn.h"
#include "wireguard/tun/tun.h"

namespace vintrel::wireguard::testing {

using Bytes = std::vector<uint8_t>;

template <class T>
class Chan {
 public:
  void push(T v) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits up to `timeout` (real time).
  std::optional<T> pop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> tryPop() { return pop(std::chrono::milliseconds(0)); }
  // Waits until something is there (true) or the channel is closed and empty.
  bool waitReady() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    return !q_.empty();
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t size() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

class MemEndpoint : public conn::Endpoint {
 public:
  explicit MemEndpoint(netip::AddrPort ap) : ap(ap) {}
  std::string dstToString() const override { return ap.string(); }
  std::string dstToBytes() const override {
    std::string s(reinterpret_cast<const char*>(ap.addr.data()), ap.addr.size());
    s.push_back(static_cast<char>(ap.port & 0xff));
    s.push_back(static_cast<char>(ap.port >> 8));
    return s;
  }
  netip::Addr dstIP() const override { return ap.addr; }
  void clearSrc() override {}
  netip::AddrPort ap;
};

class MemBind;

// Datagrams between MemBinds by address; a send to an unknown address is lost.
class MemNet {
 public:
  void attach(netip::AddrPort a, MemBind* b) {
    std::lock_guard l(mu_);
    binds_[a] = b;
  }
  void detach(netip::AddrPort a) {
    std::lock_guard l(mu_);
    binds_.erase(a);
  }
  void deliver(netip::AddrPort from, netip::AddrPort to, Bytes d);
  // Datagrams seen on the wire, by first byte (message type).
  std::atomic<int> sent[5] = {0, 0, 0, 0, 0};
  std::atomic<bool> dropAll{false};
  // Called on the sending thread before each datagram goes on the wire
  // (set before the devices send).
  std::function<void()> onSend;
  // Called on the sending thread once a datagram is on the wire, with its
  // first byte (set before the devices send).
  std::function<void(uint8_t type)> afterSend;
  // While set, datagrams wait on the wire; release() delivers them in the
  // order they were sent and stops holding.
  std::atomic<bool> hold{false};
  void release();
  // Delivers, in the order they were sent, only the held datagrams that
  // match; the rest go on waiting and holding goes on.
  void releaseIf(const std::function<bool(netip::AddrPort to, const Bytes& d)>& match);
  size_t held() {
    std::lock_guard l(mu_);
    return held_.size();
  }

 private:
  struct Held {
    netip::AddrPort from, to;
    Bytes d;
  };
  std::mutex mu_;
  std::map<netip::AddrPort, MemBind*> binds_;
  std::vector<Held> held_;
  void routeLocked(netip::AddrPort to, netip::AddrPort from, Bytes d);
};

class MemBind : public conn::Bind {
 public:
  // polled: also hands out receives without waiting and their waits.
  MemBind(MemNet& net, const char* addr, bool polled = false)
      : net_(net), addr_(*netip::Addr::parse(addr)), polled_(polled) {}
  ~MemBind() override { (void)close(); }

  base::Result<conn::Opened> open(uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return base::failf("already open");
    port_ = port ? port : 40000;
    open_ = true;
    queue_.reopen();
    net_.attach(self(), this);
    conn::Opened o;
    o.port = port_;
    o.receivers.push_back([this](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<conn::EndpointPtr> eps) -> base::Result<size_t> {
      auto first = queue_.pop(std::chrono::hours(1));
      if (!first) return base::fail(base::ErrClosed);
      size_t n = 0;
      auto put = [&](std::pair<netip::AddrPort, Bytes>& d) {
        size_t len = std::min(d.second.size(), bufs[n].size());
        std::memcpy(bufs[n].data(), d.second.data(), len);
        sizes[n] = len;
        eps[n] = endpointFor(d.first);
        n++;
      };
      put(*first);
      while (n < bufs.size()) {
        auto more = queue_.tryPop();
        if (!more) break;
        put(*more);
      }
      return n;
    });
    if (polled_) {
      o.tryReceivers.push_back([this](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<conn::EndpointPtr> eps) -> base::Result<size_t> {
        size_t n = 0;
        while (n < bufs.size()) {
          auto d = queue_.tryPop();
          if (!d) break;
          size_t len = std::min(d->second.size(), bufs[n].size());
          std::memcpy(bufs[n].data(), d->second.data(), len);
          sizes[n] = len;
          eps[n] = endpointFor(d->first);
          n++;
        }
        return n;
      });
      o.waiters.push_back([this](std::chrono::steady_clock::time_point) { return queue_.waitReady(); });
    }
    return o;
  }
  base::Status close() override {
    std::lock_guard l(mu_);
    if (!open_) return {};
    open_ = false;
    net_.detach(self());
    queue_.close();
    return {};
  }
  base::Status setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return 16; }
  base::Result<conn::EndpointPtr> parseEndpoint(std::string_view text) override {
    auto ap = netip::AddrPort::parse(text);
    if (!ap) return base::fail(ap.error());
    return endpointFor(*ap);
  }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint& ep) override {
    auto& me = dynamic_cast<MemEndpoint&>(ep);
    for (auto b : bufs) net_.deliver(self(), me.ap, Bytes(b.begin(), b.end()));
    return {};
  }

  void receive(netip::AddrPort from, Bytes d) { queue_.push({from, std::move(d)}); }
  netip::AddrPort self() const { return {addr_, port_}; }
  // Datagrams that arrived and wait for the device to receive them. Unlike a
  // socket's buffer the queue never drops, so a test that floods it paces
  // itself by this.
  size_t queued() { return queue_.size(); }

 private:
  conn::EndpointPtr endpointFor(netip::AddrPort ap) {
    std::lock_guard l(epMu_);
    auto& ep = eps_[ap];
    if (!ep) ep = std::make_shared<MemEndpoint>(ap);
    return ep;
  }
  MemNet& net_;
  netip::Addr addr_;
  bool polled_;
  std::mutex mu_;
  bool open_ = false;
  uint16_t port_ = 0;
  Chan<std::pair<netip::AddrPort, Bytes>> queue_;
  std::mutex epMu_;
  std::map<netip::AddrPort, conn::EndpointPtr> eps_;
};

inline void MemNet::deliver(netip::AddrPort from, netip::AddrPort to, Bytes d) {
  if (onSend) onSend();
  if (!d.empty() && d[0] < 5) sent[d[0]]++;
  if (dropAll) return;
  const uint8_t type = d.empty() ? 0 : d[0];
  {
    std::lock_guard l(mu_);
    if (hold) {
      held_.push_back({from, to, std::move(d)});
      return;
    }
    routeLocked(to, from, std::move(d));
  }
  if (afterSend) afterSend(type);
}

inline void MemNet::routeLocked(netip::AddrPort to, netip::AddrPort from, Bytes d) {
  auto it = binds_.find(to);
  if (it != binds_.end()) it->second->receive(from, std::move(d));
}

// Under the lock throughout, so nothing sent meanwhile overtakes them.
inline void MemNet::release() {
  std::lock_guard l(mu_);
  hold = false;
  for (auto& x : held_) routeLocked(x.to, x.from, std::move(x.d));
  held_.clear();
}

inline void MemNet::releaseIf(const std::function<bool(netip::AddrPort to, const Bytes& d)>& match) {
  std::lock_guard l(mu_);
  std::vector<Held> keep;
  for (auto& x : held_) {
    if (match(x.to, x.d)) routeLocked(x.to, x.from, std::move(x.d));
    else keep.push_back(std::move(x));
  }
  held_ = std::move(keep);
}

class FakeTun : public tun::Device {
 public:
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    auto p = in.pop(std::chrono::hours(1));
    if (!p) return base::fail(base::ErrClosed);
    size_t n = 0;
    while (true) {
      std::memcpy(bufs[n].data() + offset, p->data(), p->size());
      sizes[n++] = p->size();
      if (n == bufs.size()) break;
      p = in.tryPop();
      if (!p) break;
    }
    return n;
  }
  bool pollable() const override { return polled; }
  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override {
    size_t n = 0;
    while (n < bufs.size()) {
      auto p = in.tryPop();
      if (!p) break;
      std::memcpy(bufs[n].data() + offset, p->data(), p->size());
      sizes[n++] = p->size();
    }
    if (n == 0 && in.closed()) return base::fail(base::ErrClosed);
    return n;
  }
  base::Status waitReadable(std::chrono::steady_clock::time_point) override {
    if (!in.waitReady()) return base::fail(base::ErrClosed);
    return {};
  }
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) out.push(Bytes(b.begin() + offset, b.end()));
    return bufs.size();
  }
  size_t batchSize() const override { return 128; }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("fake0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override {
    in.close();
    return {};
  }

  bool polled = false;  // set before the device is made
  Chan<Bytes> in;       // packets the OS sends towards peers
  Chan<Bytes> out;  // packets the device delivered

 private:
  base::Queue<uint32_t> events_{8};
};

// A minimal IPv4 packet with a payload of n bytes.
inline Bytes ipv4Packet(const char* src, const char* dst, size_t n = 64, uint8_t fill = 0xab) {
  Bytes p(20 + n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((20 + n) >> 8);
  p[3] = static_cast<uint8_t>(20 + n);
  p[8] = 64;
  p[9] = 17;
  auto s = *netip::Addr::parse(src), d = *netip::Addr::parse(dst);
  std::memcpy(p.data() + 12, s.data(), 4);
  std::memcpy(p.data() + 16, d.data(), 4);
  return p;
}

}  // namespace vintrel::wireguard::testing
