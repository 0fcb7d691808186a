#include "relay_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "netip/netip.h"
#include "http/server.h"
#include "relay/frame.h"
#include "relay/stream.h"

namespace vintrel::devserver {

using namespace std::chrono_literals;
namespace r = vintrel::relay;

namespace {

constexpr auto kHandshakeTimeout = 10s;
// A client hears from the relay at least this often (its read deadline is
// 90 s), whatever it sends itself.
constexpr auto kKeepAlive = 30s;
constexpr auto kKeepAliveTick = 5s;
constexpr auto kWriteTimeout = 5s;
constexpr size_t kMaxUDPPacket = 1400;

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int a = v(s[i]), b = v(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(uint8_t(a << 4 | b));
  }
  return out;
}

std::string mac(std::string_view secret, const NodeKey& node) {
  uint8_t out[32];
  unsigned len = sizeof out;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), node.data(), node.size(), out, &len);
  return hex(out, len);
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string makeRelayTicket(std::string_view secret, const NodeKey& node) {
  return hex(node.data(), node.size()) + "." + mac(secret, node);
}

std::optional<NodeKey> checkRelayTicket(std::string_view secret, std::string_view ticket) {
  if (ticket.size() != 129 || ticket[64] != '.') return std::nullopt;
  auto k = unhex(ticket.substr(0, 64));
  if (!k) return std::nullopt;
  NodeKey node;
  std::memcpy(node.data(), k->data(), 32);
  std::string want = mac(secret, node);
  if (CRYPTO_memcmp(want.data(), ticket.data() + 65, 64) != 0) return std::nullopt;
  return node;
}

struct Session {
  NodeKey key{};
  std::unique_ptr<http::Stream> s;
  base::Clock* clock = nullptr;
  std::mutex wmu;
  std::vector<uint8_t> wbuf;
  base::SteadyTime lastWrite;  // guarded by wmu
  r::SessionID sid{};
  // Guarded by the server's mutex.
  std::optional<netip::AddrPort> udpAddr;
  std::set<NodeKey> talkedTo;

  bool write(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    std::lock_guard l(wmu);
    wbuf.clear();
    if (!r::appendFrame(wbuf, type, a, b)) return false;
    s->setWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
    if (!s->write(wbuf.data(), wbuf.size())) {
      s->close();
      return false;
    }
    lastWrite = clock->monotonic();
    return true;
  }

  // A keep-alive when nothing was written for kKeepAlive.
  void keepAlive() {
    {
      std::lock_guard l(wmu);
      if (clock->monotonic() - lastWrite < kKeepAlive) return;
    }
    write(r::kFrameKeepAlive, {});
  }
};

struct RelayServer::Impl {
  RelayOptions opts;
  RelayFaults faults;
  int udpFd = -1;
  uint16_t port = 0;
  netip::Addr listenAddr;
  bool tls = false;
  std::unique_ptr<http::Server> server;
  base::EventFd stop;
  std::atomic<bool> stopping{false};
  base::Clock* clock = &base::systemClock();
  base::Context stopCtx = base::Context::background();
  base::CancelFn stopFn;
  std::atomic<uint64_t> viaStream{0}, viaUDP{0}, dials{0}, welcomed{0};

  mutable std::mutex mu;
  std::map<NodeKey, std::shared_ptr<Session>> sessions;
  std::map<r::SessionID, std::shared_ptr<Session>> bySid;
  std::list<std::jthread> threads;
  std::set<std::shared_ptr<Session>> all;  // every session, also before hello

  ~Impl() {
    if (udpFd >= 0) ::close(udpFd);
  }

  void sendUDP(const netip::AddrPort& to, std::span<const uint8_t> d) {
    sockaddr_storage ss;
    socklen_t sl = to.toSockaddr(&ss);
    ::sendto(udpFd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
  }

  // Hands a packet from src to the session of dst: by the side path when
  // both use it and it is small, else on the stream.
  void forward(const std::shared_ptr<Session>& from, const NodeKey& dst, std::span<const uint8_t> pkt) {
    std::shared_ptr<Session> to;
    std::optional<netip::AddrPort> toUDP, fromUDP;
    {
      std::lock_guard l(mu);
      from->talkedTo.insert(dst);
      if (auto it = sessions.find(dst); it != sessions.end()) {
        to = it->second;
        toUDP = to->udpAddr;
      }
      fromUDP = from->udpAddr;
    }
    if (!to) {
      from->write(r::kFramePeerGone, dst);
      return;
    }
    if (toUDP && pkt.size() <= kMaxUDPPacket) {
      uint8_t b[33 + kMaxUDPPacket];
      b[0] = r::kUDPRecv;
      std::memcpy(b + 1, from->key.data(), 32);
      std::memcpy(b + 33, pkt.data(), pkt.size());
      viaUDP++;  // counted first: a test may read the count as soon as the packet lands
      sendUDP(*toUDP, std::span<const uint8_t>(b, 33 + pkt.size()));
      return;
    }
    viaStream++;
    to->write(r::kFrameRecv, from->key, pkt);
  }

  void leave(const std::shared_ptr<Session>& s) {
    std::vector<std::shared_ptr<Session>> tell;
    {
      std::lock_guard l(mu);
      all.erase(s);
      bySid.erase(s->sid);
      auto it = sessions.find(s->key);
      if (it == sessions.end() || it->second != s) return;
      sessions.erase(it);
      for (auto& [k, o] : sessions)
        if (o->talkedTo.count(s->key)) tell.push_back(o);
    }
    for (auto& o : tell) o->write(r::kFramePeerGone, s->key);
  }

  void handle(http::ServerRequest& req, http::ServerResponse& res) {
    if (req.path != "/relay") {
      res.text(404, "404 page not found\n");
      return;
    }
    dials++;
    if (faults.refuseUpgrade) {
      res.text(503, "");
      return;
    }
    if (lower(req.headers.get("Upgrade")) != "vintrel-relay") {
      res.text(426, "this is a relay: upgrade to vintrel-relay\n");
      return;
    }
    res.upgrade("vintrel-relay", [this](std::unique_ptr<http::Stream> st) {
      auto s = std::make_shared<Session>();
      s->s = std::move(st);
      s->clock = clock;
      s->lastWrite = clock->monotonic();
      {
        std::lock_guard l(mu);
        if (stopping) return;
        all.insert(s);
      }
      run(s, std::chrono::steady_clock::now() + kHandshakeTimeout);
      s->s->close();
      leave(s);
    });
  }

  void run(const std::shared_ptr<Session>& s, base::SteadyTime deadline) {
    r::BufReader br(s->s.get());
    std::vector<uint8_t> payload;
    auto t = r::readFrame(br, payload, deadline);
    if (!t || *t != r::kFrameHello) return;
    std::string ticket(payload.begin(), payload.end());
    auto node = opts.checkTicket ? opts.checkTicket(ticket) : std::nullopt;
    if (!node) {
      s->write(r::kFrameError, bytes("ticket refused; the node needs a fresh map"));
      return;
    }
    s->key = *node;
    RAND_bytes(s->sid.data(), s->sid.size());
    std::shared_ptr<Session> old;
    {
      std::lock_guard l(mu);
      if (auto it = sessions.find(s->key); it != sessions.end()) old = it->second;
      sessions[s->key] = s;
      bySid[s->sid] = s;
    }
    if (old) old->s->close();
    if (opts.offerUDP && udpFd >= 0) {
      auto w = r::makeWelcome(r::UDPOffer{port, s->sid});
      s->write(r::kFrameWelcome, w);
    } else {
      s->write(r::kFrameWelcome, {});
    }
    welcomed++;
    opts.log("relay: node {} connected", hex(s->key.data(), 4));
    if (faults.dropAfterWelcome) return;
    if (faults.malformedFrames) {
      uint8_t shortFrame[31] = {};
      s->write(r::kFrameRecv, shortFrame);
      return;
    }
    for (;;) {
      // No deadline: the keep-alives (keepAliveLoop) find a dead client.
      auto ft = r::readFrame(br, payload, std::nullopt);
      if (!ft) return;
      switch (*ft) {
        case r::kFrameSend:
          if (payload.size() < 32) return;
          {
            NodeKey dst;
            std::memcpy(dst.data(), payload.data(), 32);
            forward(s, dst, std::span<const uint8_t>(payload).subspan(32));
          }
          break;
        case r::kFrameRenewTicket: {
          auto k = opts.checkTicket ? opts.checkTicket(std::string(payload.begin(), payload.end())) : std::nullopt;
          if (!k || *k != s->key) {
            s->write(r::kFrameError, bytes("renewed ticket refused"));
            return;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // Sends to every welcomed client that heard nothing for kKeepAlive,
  // also to those that keep sending their own keep-alives.
  void keepAliveLoop() {
    while (clock->sleep(stopCtx, kKeepAliveTick)) {
      std::vector<std::shared_ptr<Session>> ss;
      {
        std::lock_guard l(mu);
        for (auto& [k, s] : sessions) ss.push_back(s);
      }
      for (auto& s : ss) s->keepAlive();
    }
  }

  void udpLoop() {
    uint8_t buf[65536];
    for (;;) {
      if (!r::waitFd(udpFd, POLLIN, std::nullopt, stop)) return;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(10ms);  // don't spin on errors
      if (n <= 0) continue;
      auto from = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      from.addr = from.addr.unmap();
      if (buf[0] == r::kUDPBind && n == ssize_t(r::kUDPBindLen)) {
        r::SessionID sid;
        std::memcpy(sid.data(), buf + 1, 16);
        {
          std::lock_guard l(mu);
          auto it = bySid.find(sid);
          if (it == bySid.end()) continue;
          it->second->udpAddr = from;
        }
        if (faults.withholdAcks) continue;
        uint8_t ack[9];
        ack[0] = r::kUDPBindAck;
        std::memcpy(ack + 1, buf + 17, 8);
        sendUDP(from, ack);
      } else if (buf[0] == r::kUDPSend && n >= ssize_t(r::kUDPSendHeaderLen)) {
        r::SessionID sid;
        std::memcpy(sid.data(), buf + 1, 16);
        std::shared_ptr<Session> s;
        {
          std::lock_guard l(mu);
          auto it = bySid.find(sid);
          if (it == bySid.end() || it->second->udpAddr != from) continue;
          s = it->second;
        }
        NodeKey dst;
        std::memcpy(dst.data(), buf + 17, 32);
        forward(s, dst, std::span<const uint8_t>(buf + r::kUDPSendHeaderLen, size_t(n) - r::kUDPSendHeaderLen));
      }
    }
  }

};

namespace {
base::Result<std::string> readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::fail(base::sysError(fmt::format("read {}", path), errno));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}
}  // namespace

base::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions opts) {
  auto impl = std::make_shared<Impl>();
  VASSIGN(auto ap, netip::AddrPort::parse(opts.listen));
  std::optional<http::ServerTLS> tls;
  if (!opts.certFile.empty()) {
    http::ServerTLS t;
    VASSIGN_WRAP(t.certPEM, readFile(opts.certFile), "relay");
    VASSIGN_WRAP(t.keyPEM, readFile(opts.keyFile), "relay");
    tls = std::move(t);
  } else if (!ap.addr.isLoopback()) {
    return base::failf("relay: plain TCP is only for loopback; give a certificate to listen on {}", opts.listen);
  }
  impl->tls = tls.has_value();
  auto* p = impl.get();
  http::ServerOptions so;
  so.log = opts.log;
  impl->server = std::make_unique<http::Server>([p](http::ServerRequest& q, http::ServerResponse& r) { p->handle(q, r); },
                                                so);
  VASSIGN_WRAP(impl->port, impl->server->listen(opts.listen, tls), "relay");
  impl->listenAddr = ap.addr;

  impl->udpFd = ::socket(ap.addr.is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  netip::AddrPort uap{ap.addr, impl->port};
  sockaddr_storage ss;
  socklen_t sl = uap.toSockaddr(&ss);
  if (::bind(impl->udpFd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    opts.log("relay: no UDP side path: {}", base::sysError("bind", errno));
    ::close(impl->udpFd);
    impl->udpFd = -1;
  }
  if (opts.clock) impl->clock = opts.clock;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  impl->stopCtx = ctx;
  impl->stopFn = cancel;
  impl->opts = std::move(opts);
  if (impl->udpFd >= 0) impl->threads.emplace_back([p] { p->udpLoop(); });
  impl->threads.emplace_back([p] { p->keepAliveLoop(); });
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() {
  impl_->stopping = true;
  impl_->stop.set();
  impl_->stopFn();
  impl_->server->stop(std::chrono::seconds(0));
  std::list<std::jthread> threads;
  {
    std::lock_guard l(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t RelayServer::port() const { return impl_->port; }

std::string RelayServer::url() const {
  netip::AddrPort ap{impl_->listenAddr, impl_->port};
  return fmt::format("{}://{}", impl_->tls ? "https" : "http", ap.string());
}

RelayFaults& RelayServer::faults() { return impl_->faults; }

size_t RelayServer::clients() const {
  std::lock_guard l(impl_->mu);
  return impl_->sessions.size();
}

bool RelayServer::sendRaw(const NodeKey& node, std::string_view raw) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(impl_->mu);
    auto it = impl_->sessions.find(node);
    if (it == impl_->sessions.end()) return false;
    s = it->second;
  }
  std::lock_guard l(s->wmu);
  s->s->setWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
  return s->s->write(raw).has_value();
}

void RelayServer::dropAll() {
  std::lock_guard l(impl_->mu);
  for (auto& s : impl_->all) s->s->close();
}

uint64_t RelayServer::dials() const { return impl_->dials.load(); }

uint64_t RelayServer::welcomed() const { return impl_->welcomed.load(); }

std::pair<uint64_t, uint64_t> RelayServer::carried() const { return {impl_->viaStream.load(), impl_->viaUDP.load()}; }

}  // namespace vintrel::devserver
