#include "relay_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "disco/netip.h"
#include "relay/frame.h"
#include "relay/stream.h"

namespace vintrel::devserver {

using namespace std::chrono_literals;
namespace r = vintrel::relay;

namespace {

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kKeepAlive = 30s;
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
  std::unique_ptr<r::Stream> s;
  std::mutex wmu;
  std::vector<uint8_t> wbuf;
  r::SessionID sid{};
  // Guarded by the server's mutex.
  std::optional<netip::AddrPort> udpAddr;
  std::set<NodeKey> talkedTo;

  bool write(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    std::lock_guard l(wmu);
    wbuf.clear();
    if (!r::appendFrame(wbuf, type, a, b)) return false;
    if (!s->write(wbuf, std::chrono::steady_clock::now() + kWriteTimeout)) {
      s->close();
      return false;
    }
    return true;
  }
};

struct RelayServer::Impl {
  RelayOptions opts;
  RelayFaults faults;
  int listenFd = -1, udpFd = -1;
  uint16_t port = 0;
  netip::Addr listenAddr;
  SSL_CTX* ssl = nullptr;
  r::Waker stop;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> viaStream{0}, viaUDP{0}, welcomed{0};

  mutable std::mutex mu;
  std::map<NodeKey, std::shared_ptr<Session>> sessions;
  std::map<r::SessionID, std::shared_ptr<Session>> bySid;
  std::list<std::jthread> threads;
  std::set<std::shared_ptr<Session>> all;  // every session, also before hello

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (udpFd >= 0) ::close(udpFd);
    if (ssl) SSL_CTX_free(ssl);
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
      sendUDP(*toUDP, std::span<const uint8_t>(b, 33 + pkt.size()));
      viaUDP++;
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

  void serve(int fd) {
    std::unique_ptr<r::Stream> st;
    auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    if (ssl) {
      auto t = r::acceptTls(fd, ssl, deadline);
      if (!t) {
        opts.log("relay: tls handshake: {}", t.error());
        return;
      }
      st = std::move(*t);
    } else {
      st = r::tcpStream(fd);
    }
    auto s = std::make_shared<Session>();
    s->s = std::move(st);
    {
      std::lock_guard l(mu);
      if (stopping) return;
      all.insert(s);
    }
    run(s, deadline);
    s->s->close();
    leave(s);
  }

  void run(const std::shared_ptr<Session>& s, base::SteadyTime deadline) {
    r::BufReader br(s->s.get());
    auto line = br.readLine(deadline);
    if (!line) return;
    bool upgrade = false;
    for (;;) {
      auto h = br.readLine(deadline);
      if (!h) return;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(h->substr(0, colon)), value = h->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "upgrade" && lower(value) == "vintrel-relay") upgrade = true;
    }
    auto reply = [&](std::string_view text) { (void)s->s->write(bytes(text), deadline); };
    if (faults.refuseUpgrade) {
      reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (line->rfind("GET /relay ", 0) != 0) {
      reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!upgrade) {
      reply("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: vintrel-relay\r\nConnection: Upgrade\r\n\r\n");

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
      auto ft = r::readFrame(br, payload, std::chrono::steady_clock::now() + kKeepAlive);
      if (!ft) {
        if (ft.error().is(r::ErrTimeout)) {
          if (!s->write(r::kFrameKeepAlive, {})) return;
          continue;
        }
        return;
      }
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

  void udpLoop() {
    uint8_t buf[65536];
    for (;;) {
      if (!r::waitFd(udpFd, POLLIN, std::nullopt, stop)) return;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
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

  void acceptLoop() {
    for (;;) {
      if (!r::waitFd(listenFd, POLLIN, std::nullopt, stop)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(100ms);
        continue;
      }
      std::lock_guard l(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

base::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions opts) {
  auto impl = std::make_shared<Impl>();
  VASSIGN(auto ap, netip::AddrPort::parse(opts.listen));
  bool tls = !opts.certFile.empty();
  if (!tls && !ap.addr.isLoopback())
    return base::failf("relay: plain TCP is only for loopback; give a certificate to listen on {}", opts.listen);
  if (tls) {
    impl->ssl = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl->ssl, opts.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->ssl, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return base::failf("relay: can't load certificate {} and key {}", opts.certFile, opts.keyFile);
    }
  }
  int fam = ap.addr.is4() ? AF_INET : AF_INET6;
  impl->listenFd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t sl = ap.toSockaddr(&ss);
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(impl->listenFd, 64) != 0)
    return base::fail(base::sysError(fmt::format("relay: listen on {}", opts.listen), errno));
  sl = sizeof ss;
  getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&ss), &sl);
  impl->port = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
  impl->listenAddr = ap.addr;

  impl->udpFd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  netip::AddrPort uap{ap.addr, impl->port};
  sl = uap.toSockaddr(&ss);
  if (::bind(impl->udpFd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    opts.log("relay: no UDP side path: {}", base::sysError("bind", errno));
    ::close(impl->udpFd);
    impl->udpFd = -1;
  }
  impl->opts = std::move(opts);
  auto* p = impl.get();
  impl->threads.emplace_back([p] { p->acceptLoop(); });
  if (impl->udpFd >= 0) impl->threads.emplace_back([p] { p->udpLoop(); });
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() {
  impl_->stopping = true;
  impl_->stop.wake();
  std::list<std::jthread> threads;
  {
    std::lock_guard l(impl_->mu);
    for (auto& s : impl_->all) s->s->close();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t RelayServer::port() const { return impl_->port; }

std::string RelayServer::url() const {
  netip::AddrPort ap{impl_->listenAddr, impl_->port};
  return fmt::format("{}://{}", impl_->ssl ? "https" : "http", ap.string());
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
  return s->s->write(bytes(raw), std::chrono::steady_clock::now() + kWriteTimeout).has_value();
}

void RelayServer::dropAll() {
  std::lock_guard l(impl_->mu);
  for (auto& s : impl_->all) s->s->close();
}

uint64_t RelayServer::welcomed() const { return impl_->welcomed.load(); }

std::pair<uint64_t, uint64_t> RelayServer::carried() const { return {impl_->viaStream.load(), impl_->viaUDP.load()}; }

}  // namespace vintrel::devserver
