#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "daemon/peer_port.h"
#include "http/socket.h"

namespace vintrel::daemon {

namespace {

// The paths the service answers itself.
constexpr std::string_view kServicePaths[] = {"/drop/v0", "/clip/v0"};
constexpr uint8_t kTLSHandshake = 0x16;
// What a refused request may still send is taken in for this long, so that
// closing with it unread doesn't cost the client the answer.
constexpr auto kLinger = 500ms;
constexpr size_t kLingerBytes = 64 << 10;

// Closes the connection unless it was given away.
struct connGuard {
  int fd;
  ~connGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A connection's source address, the key of its share of the slots.
std::string sourceOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
  }
  return {};
}

int64_t msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : left;
}

}  // namespace

portOwner whoseConnection(std::string_view b) {
  if (b.empty()) return portOwner::undecided;
  if (uint8_t(b[0]) == kTLSHandshake) return portOwner::app;
  size_t eol = b.find('\n');
  if (eol == std::string_view::npos) return b.size() >= kPeerSniffBytes ? portOwner::app : portOwner::undecided;
  std::string_view line = b.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return portOwner::app;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  std::string_view path = target.substr(0, target.find('?'));
  for (auto p : kServicePaths)
    if (path == p) return portOwner::service;
  return portOwner::app;
}

struct peerPort::impl : std::enable_shared_from_this<impl> {
  Options o;
  int fd = -1;
  base::EventFd stop;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  size_t sniffing = 0;
  std::map<std::string, size_t> bySource;  // sniffing, per source address
  bool closed = false;

  ~impl() {
    if (fd >= 0) ::close(fd);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        o.log("peer port: poll: {}", base::sysError("poll", errno));
        return;
      }
      if (p[1].revents) return;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(50ms);
        continue;
      }
      std::string source = sourceOf(from);
      {
        std::lock_guard l(mu);
        if (closed || sniffing >= kPeerMaxSniffing || bySource[source] >= kPeerMaxSniffingPerSource) {
          if (bySource[source] == 0) bySource.erase(source);
          ::close(c);
          continue;
        }
        sniffing++;
        bySource[source]++;
      }
      std::thread([self = shared_from_this(), c, source] {
        self->decide(c);
        std::lock_guard l(self->mu);
        self->sniffing--;
        if (--self->bySource[source] == 0) self->bySource.erase(source);
        self->cv.notify_all();
      }).detach();
    }
  }

  // Looks at the connection's first bytes and gives it to its owner.
  void decide(int c) {
    connGuard conn{c};
    char buf[kPeerSniffBytes];
    auto until = std::chrono::steady_clock::now() + kPeerHeaderWait;
    portOwner owner = portOwner::undecided;
    while (owner == portOwner::undecided) {
      pollfd p[2] = {{c, POLLIN | POLLRDHUP, 0}, {stop.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, int(msLeft(until)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents) return;
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      owner = whoseConnection(std::string_view(buf, size_t(n)));
      if (owner != portOwner::undecided) break;
      // The client stopped sending before its first line ended.
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      // Wake only once more than what is here has come.
      int more = int(n) + 1;
      ::setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
    }
    int one = 1;
    ::setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    if (owner == portOwner::service) {
      conn.fd = -1;
      o.server->serve(c);
      return;
    }
    if (o.handOff && o.handOff(c)) {
      conn.fd = -1;
      return;
    }
    // TLS can't be answered in words; plain HTTP can.
    if (uint8_t(buf[0]) == 0x16) return;
    std::string body = fmt::format("remote desktop isn't available: the Velmora app isn't running on {}\n",
                                   o.machineName ? o.machineName() : std::string("this computer"));
    std::string answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    auto lingerUntil = std::chrono::steady_clock::now() + kLinger;
    for (size_t drained = 0; drained < kLingerBytes;) {
      pollfd p[2] = {{c, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, int(msLeft(lingerUntil))) <= 0 || p[1].revents) break;
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += size_t(n);
    }
  }
};

base::Result<std::unique_ptr<peerPort>> peerPort::listen(Options o) {
  VASSIGN(auto hp, http::splitHostPort(o.addr));
  VASSIGN(int fd, http::detail::listenTCP(hp.first, hp.second, o.device));
  // Peers speak first: a connection that says nothing is never accepted.
  int wait = int(std::chrono::duration_cast<std::chrono::seconds>(kPeerHeaderWait).count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
  auto i = std::make_shared<impl>();
  i->o = std::move(o);
  i->fd = fd;
  uint16_t port = http::detail::localEndpoint(fd).port;
  i->acceptor = std::thread([i] { i->acceptLoop(); });
  return std::unique_ptr<peerPort>(new peerPort(i, port));
}

void peerPort::close() {
  if (!impl_) return;
  {
    std::lock_guard l(impl_->mu);
    impl_->closed = true;
  }
  impl_->stop.set();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->sniffing == 0; });
}

peerPort::~peerPort() { close(); }

}  // namespace vintrel::daemon
