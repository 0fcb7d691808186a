#include "engine/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "client/infra_addrs.h"

namespace vintrel::engine {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

std::string errnoText(int e) { return base::sysError("", e).message(); }

// A TCP listener on the address with a port the system picks.
base::Result<int> listenOn(const netip::Addr& a) {
  int fd = ::socket(a.is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("listen", errno));
  sockaddr_storage ss{};
  socklen_t len = netip::AddrPort::of(a, 0).toSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError(fmt::format("listen tcp {}", netip::AddrPort::of(a, 0).string()), e));
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
}

// Closes with a reset: the peer sees its connection refused.
void abortClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

netip::Addr peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).addr;
}

// An accept error that passes by itself: the listener is fine.
bool passing(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == EAGAIN || e == EMFILE ||
         e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ENETDOWN || e == EHOSTUNREACH || e == ENONET ||
         e == ENETUNREACH || e == EOPNOTSUPP;
}

// A file descriptor that a cancel callback may shut down while the owner
// may close it.
struct sharedFd {
  std::mutex mu;
  int fd = -1;
  void shutdown() {
    std::lock_guard l(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close() {
    std::lock_guard l(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// The connection tasks: detached threads that this registry counts, so that
// the proxies' end can cut their sockets and wait for them, and so that
// connections are bounded in all and per peer.
class connections {
 public:
  enum admit { taken, closing, full, peerFull };
  // Anything but taken: the caller closes the socket itself.
  admit begin(const netip::Addr& peer, int max, int perPeer) {
    std::lock_guard l(mu_);
    if (closing_) return closing;
    if (running_ >= max) return full;
    auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && it->second >= perPeer) return peerFull;
    running_++;
    perPeer_[peer]++;
    return taken;
  }
  void end(const netip::Addr& peer) {
    std::lock_guard l(mu_);
    running_--;
    if (--perPeer_[peer] <= 0) perPeer_.erase(peer);
    cv_.notify_all();
  }
  void watch(int fd) {
    std::lock_guard l(mu_);
    fds_.insert(fd);
    if (closing_) ::shutdown(fd, SHUT_RDWR);
  }
  // Forgets and closes the socket (with a reset: refused).
  void close(int fd, bool reset = false) {
    std::lock_guard l(mu_);
    fds_.erase(fd);
    if (reset)
      abortClose(fd);
    else
      ::close(fd);
  }
  void cutAll() {
    std::unique_lock l(mu_);
    closing_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(l, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> fds_;
  int running_ = 0;
  std::unordered_map<netip::Addr, int> perPeer_;
  bool closing_ = false;
};

namespace {

// Connects to host:port within the dial timeout; the socket is watched by
// the registry from its creation, so a cut ends a dial in progress too.
base::Result<int> dial(const std::string& target, connections& reg) {
  auto hp = client::splitHostPort(target);
  if (!hp) return base::failf("bad target");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  if (int r = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); r != 0)
    return base::failf("lookup {}: {}", host, ::gai_strerror(r));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  auto deadline = std::chrono::steady_clock::now() + kServeDialTimeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    reg.watch(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = r == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      socklen_t len = sizeof e;
      if (n == 0)
        e = ETIMEDOUT;
      else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) < 0)
        e = errno;
    }
    if (e == 0) {
      // Blocking from here on: each copy task waits on its own read.
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    last = fmt::format("dial tcp {}: {}", netip::AddrPort::fromSockaddr(ai->ai_addr).string(), errnoText(e));
    reg.close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return base::failf("{}", last);
}

// Copies until the end of the stream or an error, then ends the writing
// half of `to` so that its reader sees the end while replies still flow.
void copy(int from, int to) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void connectionTask(std::shared_ptr<connections> reg, int client, netip::Addr peer, std::string label,
                    std::string target, base::Logger logf) {
  auto srv = dial(target, *reg);
  if (!srv) {
    logf("serve {}: target {}: {}", label, target, srv.error());
    reg->close(client);
    reg->end(peer);
    return;
  }
  int server = *srv;
  std::thread up;
  try {
    up = startThread([client, server] { copy(client, server); });
  } catch (const std::system_error& e) {
    logf("serve {}: refused a connection from {}: start a thread: {}", label, peer.string(), errnoText(e.code().value()));
    reg->close(server, true);
    reg->close(client, true);
    reg->end(peer);
    return;
  }
  copy(server, client);
  up.join();
  reg->close(server);
  reg->close(client);
  reg->end(peer);
}

}  // namespace

std::function<int(int)> acceptConnection = [](int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); };
std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> fn) {
  return std::thread(std::move(fn));
};

std::string proxySpec::key() const {
  std::string t;
  for (char c : target)
    if (c != ' ' && c != '\t') t += c;
  return listen.string() + "\u2192" + t;
}

proxies::proxies(base::Logger logf, std::shared_ptr<filter::portMapTUN> ports)
    : logf_(std::move(logf)), ports_(std::move(ports)), conns_(std::make_shared<connections>()) {}

proxies::~proxies() {
  set({});
  conns_->cutAll();
}

uint16_t proxies::listenPort(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = run_.find(key);
  return it == run_.end() ? 0 : it->second->port.load();
}

std::vector<std::string> proxies::keys() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, p] : run_) out.push_back(k);
  return out;
}

void proxies::set(const std::vector<proxySpec>& want) {
  std::lock_guard l(mu_);
  std::set<std::string> keys;
  for (const auto& s : want) keys.insert(s.key());
  auto stop = [](proxy& p) {
    p.cancel();
    if (p.task.joinable()) p.task.join();
  };
  for (auto it = run_.begin(); it != run_.end();) {
    // A proxy that could not listen is started again below.
    if (!keys.count(it->first) || it->second->failed) {
      stop(*it->second);
      it = run_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& s : want) {
    auto key = s.key();
    if (run_.count(key)) continue;
    auto p = std::make_unique<proxy>();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    p->cancel = cancel;
    proxy& ref = *p;
    try {
      p->task = startThread([this, ctx, s, &ref] { serve(ctx, s, ref); });
    } catch (const std::system_error& e) {
      // Started again by the next set, like a proxy that could not listen.
      logf_("serve {}: start a thread: {}", s.listen.string(), errnoText(e.code().value()));
      p->failed = true;
    }
    run_.emplace(key, std::move(p));
  }
}

void proxies::serve(const base::Context& ctx, proxySpec want, proxy& p) {
  const std::string label = want.listen.string();
  for (;;) {
    auto fd = listenOn(want.listen.addr);
    for (int attempt = 1; !fd; attempt++) {
      if (attempt >= kServeListenAttempts) {
        // Marked before it is said, so a set that follows the line retries it.
        p.failed = true;
        logf_("serve {}: {}", label, fd.error());
        return;
      }
      if (!base::sleepFor(ctx, listenPause)) return;
      fd = listenOn(want.listen.addr);
    }
    auto listener = std::make_shared<sharedFd>();
    listener->fd = *fd;
    uint16_t port = boundPort(*fd);
    p.port = port;
    if (ports_) ports_->add(want.listen.addr, want.listen.port, port);
    logf_("serving {} \u2192 {}", label, want.target);

    bool broken = false;
    {
      auto reg = ctx.onCancel([listener] { listener->shutdown(); });
      bool pausing = false, refusing = false;
      while (!ctx.done()) {
        int c = acceptConnection(*fd);
        if (c >= 0) {
          pausing = false;
          take(c, want, refusing);
          continue;
        }
        int e = errno;
        if (ctx.done()) break;
        if (!passing(e)) {
          logf_("serve {}: accept: {}; listening again", label, errnoText(e));
          broken = true;
          break;
        }
        // Out of files or memory: wait it out rather than spin.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          if (!pausing) logf_("serve {}: accept: {}", label, errnoText(e));
          pausing = true;
          if (!base::sleepFor(ctx, kServeAcceptPause)) break;
        }
      }
    }
    listener->close();
    if (ports_) ports_->remove(want.listen.addr, want.listen.port, port);
    p.port = 0;
    if (!broken || !base::sleepFor(ctx, kServeRelisten)) return;
  }
}

void proxies::take(int c, const proxySpec& want, bool& refusing) {
  const std::string label = want.listen.string();
  auto peer = peerOf(c);
  auto refuse = [&](const std::string& why) {
    if (!refusing) logf_("serve {}: {}", label, why);
    refusing = true;
  };
  switch (conns_->begin(peer, maxConns, maxConnsPerPeer)) {
    case connections::taken:
      break;
    case connections::closing:
      ::close(c);
      return;
    case connections::full:
      abortClose(c);
      return refuse(fmt::format("{} connections open; refusing new ones", maxConns));
    case connections::peerFull:
      abortClose(c);
      return refuse(fmt::format("{} has {} connections open; refusing its new ones", peer.string(), maxConnsPerPeer));
  }
  conns_->watch(c);
  try {
    startThread([reg = conns_, c, peer, label, target = want.target, logf = logf_] {
      connectionTask(reg, c, peer, label, target, logf);
    }).detach();
    refusing = false;
  } catch (const std::system_error& e) {
    conns_->close(c, true);
    conns_->end(peer);
    refuse(fmt::format("refused a connection from {}: start a thread: {}", peer.string(), errnoText(e.code().value())));
  }
}

}  // namespace vintrel::engine
