#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/shares.h"
#include "daemon/peer_port.h"
#include "http/socket.h"

namespace vintrel::daemon {

namespace {

// The paths the service answers itself.
constexpr std::string_view kServicePaths[] = {"/drop/v0", "/clip/v0"};
constexpr uint8_t kTLSHandshake = 0x16;
// What a refused request may still send is taken in (for kPeerLinger), so
// that closing with it unread doesn't cost the client the answer.
constexpr size_t kLingerBytes = 64 << 10;

// Closes the connection unless it was given away.
struct connGuard {
  int fd;
  ~connGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A connection's source address as text, the key of its share of the slots.
std::string sourceOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

int64_t msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : left;
}

}  // namespace

std::string noAppText(const std::string& machine) {
  return fmt::format("remote desktop isn't available: the Velmora app isn't running on {}", machine);
}

std::string appBusyText(const std::string& machine) {
  return fmt::format(
      "remote desktop isn't available: the Velmora app on {} isn't taking connections right now: try again in a "
      "moment",
      machine);
}

void answerUnavailable(int c, std::string_view why, int stopFd, base::Duration linger) {
  // TLS can't be answered in words; plain HTTP can.
  char first = 0;
  if (::recv(c, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && uint8_t(first) == kTLSHandshake) {
    ::shutdown(c, SHUT_RDWR);
    return;
  }
  std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      why.size() + 1, why);
  (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c, SHUT_WR);
  auto lingerUntil = std::chrono::steady_clock::now() + linger;
  char buf[4096];
  for (size_t drained = 0; drained < kLingerBytes;) {
    pollfd p[2] = {{c, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, stopFd >= 0 ? 2 : 1, int(msLeft(lingerUntil))) <= 0 || p[1].revents) break;
    ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += size_t(n);
  }
  // Whatever happens to other copies of the descriptor, the connection ends.
  ::shutdown(c, SHUT_RDWR);
}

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
  // A connection being looked at.
  struct sorting {
    int fd;
    std::string source;
    bool own;
    // Its owner is known: it is being handed on and can't be pushed out.
    bool decided = false;
    // Pushed out for a newcomer: shut down, no longer counted.
    bool evicted = false;
  };
  using slot = std::list<sorting>::iterator;

  Options o;
  int fd = -1;
  base::EventFd stop;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  std::list<sorting> slots;  // oldest first; guarded by mu
  size_t threads = 0;        // deciding threads still running
  bool closed = false;

  ~impl() {
    if (fd >= 0) ::close(fd);
  }

  // With mu held: what the source holds, and its class's, among the counted.
  size_t held(const std::string& source) const {
    return size_t(std::ranges::count_if(slots, [&](const sorting& s) { return !s.evicted && s.source == source; }));
  }
  size_t heldBy(bool own) const {
    return size_t(std::ranges::count_if(slots, [&](const sorting& s) { return !s.evicted && s.own == own; }));
  }

  // With mu held: pushes out, among the connections of class own (either
  // class when unset), the oldest of the source holding the most, when it
  // holds at least two more than `source`; whether it did.
  bool evictFor(const std::string& source, std::optional<bool> own) {
    std::map<std::string, size_t> count;
    for (const auto& s : slots)
      if (!s.evicted && (!own || s.own == *own)) count[s.source]++;
    // The newcomer's own share counts across both classes.
    count[source] = held(source);
    auto most = base::overShare(count, source);
    if (!most) return false;
    for (auto& s : slots) {
      if (s.evicted || s.decided || s.source != *most) continue;
      s.evicted = true;
      // The deciding thread wakes to a hang-up and closes it.
      ::shutdown(s.fd, SHUT_RDWR);
      return true;
    }
    return false;
  }

  // With mu held: a place for a new connection of source, or none.
  std::optional<slot> admit(int c, const std::string& source) {
    if (closed) return std::nullopt;
    bool own = !o.own || o.own(source);
    if (held(source) >= kPeerMaxSniffingPerSource) return std::nullopt;
    if (!own && heldBy(false) >= kPeerMaxSniffingOthers && !evictFor(source, false)) return std::nullopt;
    if (heldBy(true) + heldBy(false) >= kPeerMaxSniffing && !evictFor(source, std::nullopt)) return std::nullopt;
    slots.push_back(sorting{c, source, own});
    return std::prev(slots.end());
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
      std::optional<slot> place;
      {
        std::lock_guard l(mu);
        place = admit(c, sourceOf(from));
        if (place) threads++;
      }
      if (!place) {
        ::close(c);
        continue;
      }
      std::thread([self = shared_from_this(), c, at = *place] {
        connGuard conn{c};
        self->decide(conn, at);
        std::lock_guard l(self->mu);
        self->slots.erase(at);
        // Closed only once out of the list, so an eviction never shuts
        // down a number that was reused meanwhile.
        if (conn.fd >= 0) ::close(std::exchange(conn.fd, -1));
        self->threads--;
        self->cv.notify_all();
      }).detach();
    }
  }

  // Looks at the connection's first bytes and gives it to its owner.
  // conn stays open unless it is handed on.
  void decide(connGuard& conn, slot at) {
    int c = conn.fd;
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
    {
      // From here on it is handed on; one pushed out meanwhile is closed.
      std::lock_guard l(mu);
      if (at->evicted) return;
      at->decided = true;
    }
    if (owner == portOwner::service) {
      conn.fd = -1;
      o.server->serve(c);
      return;
    }
    if (o.handOff && o.handOff(c, at->source)) {
      conn.fd = -1;
      return;
    }
    answerUnavailable(c, noAppText(o.machineName ? o.machineName() : std::string("this computer")), stop.fd());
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
  impl_->cv.wait(l, [&] { return impl_->threads == 0; });
}

peerPort::~peerPort() { close(); }

}  // namespace vintrel::daemon
