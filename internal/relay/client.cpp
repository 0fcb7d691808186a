#include "relay/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "base/sync.h"
#include "http/upgrade.h"
#include "http/url.h"

namespace vintrel::relay {

using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 15s;
constexpr auto kConnectTimeout = 10s;
constexpr auto kTCPKeepAlive = 30s;
constexpr auto kReadTimeout = 90s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kUDPFresh = 16s;
constexpr auto kBindIntervalAlive = 5s;
constexpr auto kBindIntervalDead = 2s;
constexpr size_t kMaxUDPPacket = 1400;
constexpr size_t kFrameQueue = 512;
constexpr char kUpgradeToken[] = "vintrel-relay";

base::SteadyTime now() { return std::chrono::steady_clock::now(); }

int64_t unixNanos(base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.now().time_since_epoch()).count();
}

}  // namespace

struct Conn::Impl {
  base::Clock* clock;
  std::unique_ptr<http::Stream> conn;
  BufReader br{nullptr};

  std::mutex wmu;
  std::vector<uint8_t> wbuf;  // guarded by wmu; reused by every frame write

  base::Queue<Frame> frames{kFrameQueue};
  base::Context failedCtx = base::Context::background();
  base::CancelFn failFn;
  std::once_flag once;
  base::Error err;  // written once, before failFn

  int udp = -1;
  base::EventFd udpWaker;
  netip::AddrPort udpTo;
  SessionID sid{};
  std::atomic<uint64_t> nonce{0};
  std::atomic<int64_t> udpOKAt{0};

  explicit Impl(base::Clock* c) : clock(c) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    failedCtx = ctx;
    failFn = cancel;
  }
  ~Impl() {
    if (udp >= 0) ::close(udp);
  }

  void fail(base::Error e) {
    std::call_once(once, [&] {
      err = std::move(e);
      failFn();
      conn->close();
      udpWaker.set();
    });
  }

  bool udpAlive() const {
    if (udp < 0) return false;
    int64_t at = udpOKAt.load();
    if (at == 0) return false;
    return unixNanos(*clock) - at < std::chrono::nanoseconds(kUDPFresh).count();
  }

  base::Status writeFrame(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    std::lock_guard l(wmu);
    wbuf.clear();
    VTRY(appendFrame(wbuf, type, a, b));
    conn->setWriteDeadline(now() + kWriteTimeout);
    return conn->write(wbuf.data(), wbuf.size());
  }

  // The stream's read deadline, kept on the clock so that tests can cross
  // it: the connection fails when nothing arrived for 90 s.
  std::atomic<int64_t> lastRead{0};  // clock's monotonic time, in ns
  int64_t monoNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->monotonic().time_since_epoch()).count();
  }
  void readDeadline() {
    for (;;) {
      auto left = std::chrono::nanoseconds(lastRead.load() - monoNanos()) + kReadTimeout;
      if (left <= base::Duration::zero()) {
        fail(base::Error(http::ErrIOTimeout, "read: i/o timeout"));
        return;
      }
      if (!clock->sleep(failedCtx, left)) return;
    }
  }

  void streamReader() {
    std::vector<uint8_t> payload;
    for (;;) {
      auto t = readFrame(br, payload, std::nullopt);
      if (!t) {
        fail(t.error());
        return;
      }
      lastRead.store(monoNanos());
      Frame f;
      switch (*t) {
        case kFrameError:
          fail(base::Error("relay: " + std::string(payload.begin(), payload.end())));
          return;
        case kFrameRecv:
          if (payload.size() < 32) {
            fail(base::Error("relay: short packet frame"));
            return;
          }
          std::memcpy(f.Src.data(), payload.data(), 32);
          f.Packet.assign(payload.begin() + 32, payload.end());
          break;
        case kFramePeerGone:
          if (payload.size() != 32) continue;
          std::memcpy(f.Src.data(), payload.data(), 32);
          f.PeerGone = true;
          break;
        default:
          continue;
      }
      if (!frames.push(failedCtx, std::move(f))) return;
    }
  }

  void sideReader() {
    uint8_t buf[2048];
    for (;;) {
      if (!waitFd(udp, POLLIN, std::nullopt, udpWaker)) return;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (n == 0) continue;
      auto from = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      from.addr = from.addr.unmap();
      if (from != udpTo) continue;
      auto d = parseSideDatagram(std::span<const uint8_t>(buf, size_t(n)));
      switch (d.kind) {
        case SideDatagram::BindAck:
          if (d.nonce == nonce.load()) udpOKAt.store(unixNanos(*clock));
          break;
        case SideDatagram::Packet: {
          Frame f;
          f.Src = d.key;
          f.Packet.assign(d.packet.begin(), d.packet.end());
          frames.tryPush(std::move(f));
          break;
        }
        case SideDatagram::PeerGone: {
          Frame f;
          f.Src = d.key;
          f.PeerGone = true;
          frames.tryPush(std::move(f));
          break;
        }
        default:
          break;
      }
    }
  }

  void sendUDP(std::span<const uint8_t> d) {
    sockaddr_storage ss;
    socklen_t sl = udpTo.toSockaddr(&ss);
    ::sendto(udp, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
  }

  void bindLoop() {
    for (;;) {
      uint8_t b[kUDPBindLen];
      b[0] = kUDPBind;
      std::memcpy(b + 1, sid.data(), 16);
      RAND_bytes(b + 17, 8);
      nonce.store(be64(b + 17));
      sendUDP(b);
      if (!clock->sleep(failedCtx, udpAlive() ? kBindIntervalAlive : kBindIntervalDead)) return;
    }
  }
};

Conn::~Conn() {
  impl_->fail(base::Error(base::ErrClosed));
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

base::Status Conn::Send(const NodeKey& dst, std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacket) return base::fail(ErrFrameTooLarge);
  if (pkt.size() <= kMaxUDPPacket && impl_->udpAlive()) {
    uint8_t b[kUDPSendHeaderLen + kMaxUDPPacket];
    b[0] = kUDPSend;
    std::memcpy(b + 1, impl_->sid.data(), 16);
    std::memcpy(b + 17, dst.data(), 32);
    std::memcpy(b + kUDPSendHeaderLen, pkt.data(), pkt.size());
    sockaddr_storage ss;
    socklen_t sl = impl_->udpTo.toSockaddr(&ss);
    if (::sendto(impl_->udp, b, kUDPSendHeaderLen + pkt.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
                 sl) >= 0)
      return {};
  }
  return impl_->writeFrame(kFrameSend, dst, pkt);
}

base::Result<Frame> Conn::Recv() {
  for (;;) {
    if (auto f = impl_->frames.tryPop()) return std::move(*f);
    if (impl_->failedCtx.done()) return base::fail(impl_->err);
    if (auto f = impl_->frames.pop(impl_->failedCtx)) return std::move(*f);
  }
}

base::Status Conn::KeepAlive() { return impl_->writeFrame(kFrameKeepAlive, {}); }

base::Status Conn::RenewTicket(std::string_view ticket) {
  return impl_->writeFrame(kFrameRenewTicket,
                           std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
}

bool Conn::UDP() const { return impl_->udpAlive(); }

void Conn::Close() { impl_->fail(base::Error(base::ErrClosed)); }

base::Result<RelayURL> parseURL(std::string_view url) {
  auto u = http::parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::failf("relay: bad URL {:?}", std::string(url));
  RelayURL r;
  r.tls = u->isTLS();
  r.host = u->host;
  r.port = u->effectivePort();
  r.hostPort = u->hostPort();
  return r;
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, std::string_view ticket,
                                         DialOptions opts) {
  VASSIGN(RelayURL u, parseURL(url));
  if (!u.tls && !http::isLoopbackHost(u.host))
    return base::failf("relay: plain http is allowed only for a relay on this machine; use an https URL instead of {:?}",
                       std::string(url));
  if (ticket.size() > kMaxPayload) return base::fail(ErrFrameTooLarge);
  auto deadline = now() + kHandshakeTimeout;
  if (auto d = ctx.deadline()) deadline = *d;
  // The connection's own deadlines bound the handshake, so that a relay that
  // never answers reports the read that timed out; the caller's context
  // ends the dial early only when it is cancelled.
  auto [dctx, cancel] = base::withCancel(base::Context::background());
  base::ScopedCancel endDial(cancel);
  auto onCancel = ctx.onCancel([ctx, cancel] {
    if (!ctx.err().is(base::ErrDeadlineExceeded)) cancel();
  });

  // The relay always lives at "/relay", whatever path the URL has.
  http::UpgradeRequest req;
  req.url = fmt::format("{}://{}/relay", u.tls ? "https" : "http", u.hostPort);
  req.protocol = kUpgradeToken;
  req.timeout = std::max<base::Duration>(deadline - now(), std::chrono::milliseconds(1));
  req.connectTimeout = kConnectTimeout;
  req.keepAlive = kTCPKeepAlive;
  req.bareErrors = true;
  auto stream = http::dialUpgrade(dctx, req);
  if (!stream) {
    if (auto* st = stream.error().as<http::StatusDetail>())
      return base::failf("relay: upgrade refused: {}{}{}", st->status, st->reason.empty() ? "" : " ", st->reason);
    return base::fail(stream.error());
  }
  auto impl = std::make_shared<Conn::Impl>(opts.clock);
  impl->conn = std::move(*stream);
  impl->br = BufReader(impl->conn.get());
  auto reg = impl->conn->closeOnCancel(dctx);
  impl->conn->setDeadline(deadline);
  auto failed = [&](base::Error e) -> base::Result<std::shared_ptr<Conn>> {
    impl->conn->close();
    if (dctx.done()) return base::fail(ctx.err());
    return base::fail(std::move(e));
  };

  if (auto w = impl->writeFrame(kFrameHello, std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
      !w)
    return failed(w.error());
  std::vector<uint8_t> payload;
  auto t = readFrame(impl->br, payload, deadline);
  if (!t) return failed(t.error());
  if (*t == kFrameError) return failed(base::Error("relay: " + std::string(payload.begin(), payload.end())));
  if (*t != kFrameWelcome) return failed(base::Error("relay: unexpected reply to hello"));
  reg.reset();
  if (dctx.done()) return failed(ctx.err());
  impl->conn->setDeadline(std::nullopt);

  auto ep = impl->conn->remote();
  auto remote = netip::Addr::parse(ep.ip);
  if (auto offer = parseWelcome(payload); offer && offer->port != 0 && remote) {
    netip::AddrPort to{remote->unmap().withoutZone(), offer->port};
    int fd = ::socket(to.addr.is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      impl->udp = fd;
      impl->udpTo = to;
      impl->sid = offer->sid;
    }
  }
  auto c = std::shared_ptr<Conn>(new Conn(impl));
  impl->lastRead.store(impl->monoNanos());
  c->tasks_.emplace_back([impl] { impl->streamReader(); });
  c->tasks_.emplace_back([impl] { impl->readDeadline(); });
  if (impl->udp >= 0) {
    c->tasks_.emplace_back([impl] { impl->sideReader(); });
    c->tasks_.emplace_back([impl] { impl->bindLoop(); });
  }
  return c;
}

}  // namespace vintrel::relay
