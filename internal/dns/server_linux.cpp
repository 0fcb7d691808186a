#include "dns/server.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <future>

#include "dns/slow_path.h"

namespace vintrel::dns {

bool sourceLimit::acquire(const netip::Addr& a) {
  std::lock_guard l(mu_);
  if (all_ >= total_) return false;
  auto& n = counts_[a];
  if (n >= per_) return false;
  n++;
  all_++;
  return true;
}

void sourceLimit::release(const netip::Addr& a) {
  std::lock_guard l(mu_);
  auto it = counts_.find(a);
  if (it == counts_.end()) return;
  all_--;
  if (--it->second == 0) counts_.erase(it);
}

// The UDP socket outlives the listener while hand-offs still hold it;
// they send nothing once it is closed.
struct listener::udpSocket {
  int fd = -1;
  std::atomic<bool> closed{false};
  sourceLimit limit{kMaxHandOffsPerSource, kMaxHandOffs};
  ~udpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// TCP state lives on the reactor's thread.
struct listener::tcpState : std::enable_shared_from_this<listener::tcpState> {
  struct conn {
    int fd = -1;
    netip::Addr src;
    std::vector<uint8_t> buf;
    size_t have = 0;
    std::vector<uint8_t> out;
    size_t sent = 0;
    reactor::Timer timer{};
    bool handedOff = false;
  };

  tcpState(devuzIRU& r) : r(r) {}
  ~tcpState() {
    for (auto& [fd, c] : conns) ::close(fd);
    if (fd >= 0) ::close(fd);
  }

  devuzIRU& r;
  int fd = -1;
  bool closed = false;
  std::unordered_map<int, std::unique_ptr<conn>> conns;
  sourceLimit perSource{kMaxTCPPerSource, kMaxTCP};
  sourceLimit handOffs{kMaxHandOffsPerSource, kMaxHandOffs};
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kMaxMessage);

  reactor& loop() { return r.slow().loop(); }

  void start() {
    auto self = shared_from_this();
    loop().add(fd, EPOLLIN, [self](uint32_t) { self->accept(); });
  }

  void stop() {
    closed = true;
    std::vector<int> fds;
    for (auto& [f, c] : conns) fds.push_back(f);
    for (int f : fds) drop(f);
    loop().remove(fd);
    ::close(fd);
    fd = -1;
  }

  void accept() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;  // EAGAIN, or a failed connection: wait for the next
      auto src = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).addr;
      if (!perSource.acquire(src)) {
        ::close(c);
        continue;
      }
      auto st = std::make_unique<conn>();
      st->fd = c;
      st->src = src;
      st->buf.resize(2 + kMaxMessage);
      auto self = shared_from_this();
      st->timer = loop().at(std::chrono::steady_clock::now() + r.tcpDeadline, [self, c] { self->drop(c, false); });
      conns.emplace(c, std::move(st));
      loop().add(c, EPOLLIN, [self, c](uint32_t ev) { self->onConn(c, ev); });
    }
  }

  void drop(int c, bool cancelTimer = true) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    if (cancelTimer) loop().cancel(it->second->timer);
    perSource.release(it->second->src);
    loop().remove(c);
    ::close(c);
    conns.erase(it);
  }

  void onConn(int c, uint32_t ev) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    conn& s = *it->second;
    if (!s.out.empty()) return flush(s);
    if (s.handedOff) {
      if (ev & (EPOLLHUP | EPOLLERR)) drop(c);
      return;
    }
    for (;;) {
      size_t want = s.have < 2 ? 2 : 2 + (static_cast<size_t>(s.buf[0]) << 8 | s.buf[1]);
      if (s.have >= 2 && want == 2) return drop(c);  // a zero length
      if (s.have == want) break;
      ssize_t n = ::recv(c, s.buf.data() + s.have, want - s.have, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return drop(c);
      s.have += static_cast<size_t>(n);
    }
    // One query per connection: nothing more is read.
    std::span<const uint8_t> query(s.buf.data() + 2, s.have - 2);
    auto d = r.decide(query, scratch, false);
    if (!d.slow) {
      if (!d.len) return drop(c);
      return reply(s, std::span<const uint8_t>(scratch.data(), d.len));
    }
    if (!handOffs.acquire(s.src)) return drop(c);
    s.handedOff = true;
    // Nothing to read until the reply is written; errors still come.
    loop().modify(c, 0);
    auto self = shared_from_this();
    netip::Addr src = s.src;
    r.handOn(std::move(*d.slow), std::vector<uint8_t>(query.begin(), query.end()), false,
             [self, c, src](std::vector<uint8_t> rep) {
               self->loop().post([self, c, src, rep = std::move(rep)] {
                 self->handOffs.release(src);
                 auto it = self->conns.find(c);
                 // The connection may have ended, and its number been reused.
                 if (it == self->conns.end() || !it->second->handedOff || self->closed) return;
                 if (rep.empty()) return self->drop(c);
                 self->reply(*it->second, rep);
               });
             });
  }

  void reply(conn& s, std::span<const uint8_t> rep) {
    s.out.resize(2 + rep.size());
    s.out[0] = static_cast<uint8_t>(rep.size() >> 8);
    s.out[1] = static_cast<uint8_t>(rep.size());
    std::copy(rep.begin(), rep.end(), s.out.begin() + 2);
    flush(s);
  }

  void flush(conn& s) {
    while (s.sent < s.out.size()) {
      ssize_t n = ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        loop().modify(s.fd, EPOLLOUT);
        return;
      }
      if (n <= 0) return drop(s.fd);
      s.sent += static_cast<size_t>(n);
    }
    // Bytes the client sent past its query would turn our close into a
    // reset, which can destroy the reply before the client reads it.
    ::shutdown(s.fd, SHUT_WR);
    while (::recv(s.fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
    }
    drop(s.fd);
  }
};

namespace {

base::Result<int> bindSocket(int type, const netip::AddrPort& ap) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  } else {
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_storage ss{};
  socklen_t len = ap.toSockaddr(&ss);
  std::string what = std::string(type == SOCK_STREAM ? "listen tcp " : "listen udp ") + ap.string();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    int err = errno;
    ::close(fd);
    return base::fail(base::sysError(what, err));
  }
  return fd;
}

netip::AddrPort boundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

base::Result<std::unique_ptr<listener>> listener::open(const base::Context& ctx, devuzIRU& r, netip::Addr addr,
                                                       uint16_t port, int tries) {
  if (!addr.unmap().is4()) return base::failf("listen: {} is not an IPv4 address", addr.string());
  netip::AddrPort ap{addr.unmap(), port};
  base::Result<int> udp = base::failf("listen udp {}: not tried", ap.string());
  for (int i = 0; i < std::max(tries, 1); i++) {
    if (i > 0 && !base::sleepFor(ctx, kListenRetry)) return base::fail(ctx.err());
    udp = bindSocket(SOCK_DGRAM, ap);
    if (udp) break;
    auto* e = udp.error().as<base::SysErrno>();
    if (!e || e->err != EADDRNOTAVAIL) break;
  }
  if (!udp) return base::fail(udp.error());
  std::unique_ptr<listener> l(new listener(r));
  l->udp_ = std::make_shared<udpSocket>();
  l->udp_->fd = *udp;
  l->udpAddr_ = boundAddr(*udp);
  // The TCP port follows the UDP one. When the system picked that (tests),
  // another program may hold it for TCP: pick again.
  auto tcp = bindSocket(SOCK_STREAM, netip::AddrPort{ap.addr, l->udpAddr_.port});
  for (int i = 0; !tcp && port == 0 && i < 20; i++) {
    l->udp_.reset();
    VASSIGN(int u, bindSocket(SOCK_DGRAM, ap));
    l->udp_ = std::make_shared<udpSocket>();
    l->udp_->fd = u;
    l->udpAddr_ = boundAddr(u);
    tcp = bindSocket(SOCK_STREAM, netip::AddrPort{ap.addr, l->udpAddr_.port});
  }
  if (!tcp) return base::fail(tcp.error());
  l->tcp_ = std::make_shared<tcpState>(r);
  l->tcp_->fd = *tcp;
  l->tcpAddr_ = boundAddr(*tcp);
  auto tcpState = l->tcp_;
  r.slow().loop().post([tcpState] { tcpState->start(); });

  int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, kMaxUDPReaders);
  for (int i = 0; i < n; i++)
    l->readers_.emplace_back([p = l.get()] {
      pthread_setname_np(pthread_self(), "dns-udp");
      p->readUDP();
    });
  return l;
}

listener::~listener() {
  stop_.set();
  for (auto& t : readers_) t.join();
  if (udp_) {
    udp_->closed = true;
    // Wakes nothing (the readers are gone) but ends the port's use now,
    // even while hand-offs still hold the socket.
    ::shutdown(udp_->fd, SHUT_RDWR);
  }
  if (tcp_) {
    std::promise<void> done;
    auto st = tcp_;
    r_.slow().loop().post([st, &done] {
      st->stop();
      done.set_value();
    });
    done.get_future().wait();
  }
}

void listener::readUDP() {
  std::array<std::array<uint8_t, kUDPQueryBuf>, kUDPBatch> in;
  std::array<std::array<uint8_t, kUDPReplyCap>, kUDPBatch> out;
  std::array<sockaddr_storage, kUDPBatch> from;
  std::array<iovec, kUDPBatch> inIov, outIov;
  std::array<mmsghdr, kUDPBatch> inMsg, outMsg;
  for (int i = 0; i < kUDPBatch; i++) {
    inIov[i] = {in[i].data(), in[i].size()};
    outIov[i] = {out[i].data(), 0};
  }
  int fd = udp_->fd;
  pollfd pf[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(pf, 2, -1) < 0 && errno != EINTR) return;
    if (pf[1].revents) return;
    for (;;) {
      for (int i = 0; i < kUDPBatch; i++) {
        inMsg[i] = {};
        inMsg[i].msg_hdr.msg_name = &from[i];
        inMsg[i].msg_hdr.msg_namelen = sizeof from[i];
        inMsg[i].msg_hdr.msg_iov = &inIov[i];
        inMsg[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, inMsg.data(), kUDPBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;  // drained, or an error that the next datagram clears
      int replies = 0;
      for (int i = 0; i < n; i++) {
        if (inMsg[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than any query we take
        std::span<const uint8_t> query(in[i].data(), inMsg[i].msg_len);
        auto d = r_.decide(query, out[replies], true);
        if (d.slow) {
          auto src = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
          if (!udp_->limit.acquire(src.addr)) continue;
          size_t limit = std::min(d.slow->q.udpLimit, kUDPReplyCap);
          r_.handOn(std::move(*d.slow), std::vector<uint8_t>(query.begin(), query.end()), true,
                    [sock = udp_, src, limit](std::vector<uint8_t> rep) {
                      sock->limit.release(src.addr);
                      if (rep.empty() || sock->closed) return;
                      rep = fitUDP(std::move(rep), limit);
                      sockaddr_storage ss{};
                      socklen_t len = src.toSockaddr(&ss);
                      (void)::sendto(sock->fd, rep.data(), rep.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
                    });
          continue;
        }
        if (!d.len) continue;
        outIov[replies].iov_len = d.len;
        outMsg[replies] = {};
        outMsg[replies].msg_hdr.msg_name = &from[i];
        outMsg[replies].msg_hdr.msg_namelen = inMsg[i].msg_hdr.msg_namelen;
        outMsg[replies].msg_hdr.msg_iov = &outIov[replies];
        outMsg[replies].msg_hdr.msg_iovlen = 1;
        replies++;
      }
      for (int sent = 0; sent < replies;) {
        int m = ::sendmmsg(fd, outMsg.data() + sent, static_cast<unsigned>(replies - sent), MSG_DONTWAIT);
        // A reply that can't be sent is lost, as a datagram may be; the
        // others still go.
        sent += m > 0 ? m : 1;
      }
      if (n < kUDPBatch) break;
    }
  }
}

}  // namespace vintrel::dns

namespace vintrel::dns {

base::Status devuzIRU::serve(const base::Context& ctx, netip::Addr addr) {
  VASSIGN(auto l, listener::open(ctx, *this, addr));
  ctx.wait();
  return {};
}

}  // namespace vintrel::dns
