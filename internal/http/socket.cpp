#include "http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "http/tls_internal.h"

namespace vintrel::http::detail {

int64_t steadyNs(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t nowNs() { return steadyNs(std::chrono::steady_clock::now()); }

namespace {

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    e.ip = buf;
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    e.ip = buf;
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the peer has gone; ours sends with MSG_NOSIGNAL instead.
int bioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(r);
}

int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return int(r);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* newSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vintrel socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(intptr_t(fd)));
  return b;
}

base::Status attachSocket(SSL* ssl, int fd) {
  BIO* b = newSocketBio(fd);
  if (!b) return base::fail(base::Error("tls: " + sslErrors("cannot make a socket BIO")));
  SSL_set_bio(ssl, b, b);
  return {};
}

base::Error sslFailure(std::string_view op, const std::string& text) {
  return base::Error(fmt::format("tls {}: {}", op, text));
}

}  // namespace

Endpoint peerEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpointOf(ss);
}

void awaitSent(const std::vector<int>& fds, base::Duration most) {
  auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    bool sent = std::ranges::all_of(fds, [](int fd) {
      int queued = 0;
      return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
    });
    if (sent || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool sendLastWords(int fd, std::string_view text) {
  char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && uint8_t(first) == kTLSHandshake) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  return true;
}

void takeUnread(int fd, size_t most) {
  char sink[4096];
  for (size_t got = 0; got < most;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    got += size_t(n);
  }
}

Endpoint localEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpointOf(ss);
}

SocketCore::SocketCore(int f) : fd(f) {}

SocketCore::~SocketCore() {
  if (ssl) SSL_free(ssl);
  ::close(fd);
}

void SocketCore::close() {
  if (closed.exchange(true)) return;
  {
    std::lock_guard l(sslMu);
    // A polite close_notify when we can send it without waiting.
    if (ssl && !sslBroken && SSL_is_init_finished(ssl)) {
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  wake.set();
}

Ready waitReady(SocketCore& c, short events, const std::atomic<int64_t>& deadline) {
  c.waitingFor = events;
  struct clear {
    SocketCore& c;
    ~clear() { c.waitingFor = 0; }
  } waiting{c};
  for (;;) {
    if (c.closed) return Ready::closed;
    int timeoutMs = -1;
    int64_t d = deadline.load();
    if (d != kNoDeadline) {
      int64_t rem = d - nowNs();
      if (rem <= 0) return Ready::timeout;
      int64_t ms = (rem + 999'999) / 1'000'000;
      timeoutMs = ms > INT_MAX ? INT_MAX : int(ms);
    }
    pollfd p[2] = {{c.fd, events, 0}, {c.wake.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0 && errno != EINTR) return Ready::closed;
    if (c.closed) return Ready::closed;
    if (r > 0 && p[0].revents) return Ready::yes;
  }
}

base::Result<std::unique_ptr<SocketStream>> SocketStream::adopt(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("set non-blocking", e));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto core = std::make_shared<SocketCore>(fd);
  if (!core->wake.open()) return base::fail(base::sysError("eventfd", errno));
  core->remote = peerEndpoint(fd);
  core->local = localEndpoint(fd);
  return std::make_unique<SocketStream>(std::move(core));
}

void SocketStream::setReadDeadline(std::optional<base::SteadyTime> t) {
  c_->readDeadline = t ? steadyNs(*t) : kNoDeadline;
}
void SocketStream::setWriteDeadline(std::optional<base::SteadyTime> t) {
  c_->writeDeadline = t ? steadyNs(*t) : kNoDeadline;
}

void SocketStream::unread(std::string bytes) {
  std::lock_guard l(readMu_);
  pending_ = std::string(pending_.substr(pendingOff_)) + bytes;
  pendingOff_ = 0;
}

base::Result<size_t> SocketStream::read(void* buf, size_t n) {
  std::lock_guard l(readMu_);
  if (n == 0) return size_t{0};
  if (pendingOff_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - pendingOff_);
    memcpy(buf, pending_.data() + pendingOff_, k);
    pendingOff_ += k;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    }
    return k;
  }
  SocketCore& c = *c_;
  for (;;) {
    if (c.closed) return base::fail(base::ErrClosed);
    short want = POLLIN;
    if (c.ssl) {
      size_t got = 0;
      int err = 0;
      std::string text;
      {
        std::lock_guard sl(c.sslMu);
        ERR_clear_error();
        int r = SSL_read_ex(c.ssl, buf, n, &got);
        if (r == 1) return got;
        int sysErr = errno;
        err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          c.sslBroken = true;
          text = sslErrors(sysErr ? strerror(sysErr) : "");
        }
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        if (c.closed) return base::fail(base::ErrClosed);
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && text.empty())) return base::fail(ErrEOF);
        return base::fail(sslFailure("read", text));
      }
    } else {
      ssize_t r = ::recv(c.fd, buf, n, 0);
      if (r > 0) return size_t(r);
      if (r == 0) return base::fail(c.closed ? base::Error(base::ErrClosed) : base::Error(ErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (c.closed) return base::fail(base::ErrClosed);
        return base::fail(base::sysError("read", errno));
      }
    }
    switch (waitReady(c, want, c.readDeadline)) {
      case Ready::yes: break;
      case Ready::timeout: return base::fail(base::Error(ErrIOTimeout, "read: i/o timeout"));
      case Ready::closed: return base::fail(base::ErrClosed);
    }
  }
}

base::Status SocketStream::write(const void* data, size_t n) {
  std::lock_guard l(writeMu_);
  SocketCore& c = *c_;
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    if (c.closed) return base::fail(base::ErrClosed);
    short want = POLLOUT;
    if (c.ssl) {
      size_t put = 0;
      int err = 0;
      std::string text;
      {
        std::lock_guard sl(c.sslMu);
        ERR_clear_error();
        int r = SSL_write_ex(c.ssl, p, n, &put);
        if (r == 1) {
          p += put;
          n -= put;
          continue;
        }
        int sysErr = errno;
        err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          c.sslBroken = true;
          text = sslErrors(sysErr ? strerror(sysErr) : "connection closed");
        }
      }
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (c.closed) return base::fail(base::ErrClosed);
        return base::fail(sslFailure("write", text));
      }
    } else {
      ssize_t r = ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        n -= size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (c.closed) return base::fail(base::ErrClosed);
        return base::fail(base::sysError("write", errno));
      }
    }
    switch (waitReady(c, want, c.writeDeadline)) {
      case Ready::yes: break;
      case Ready::timeout: return base::fail(base::Error(ErrIOTimeout, "write: i/o timeout"));
      case Ready::closed: return base::fail(base::ErrClosed);
    }
  }
  return {};
}

base::Status SocketStream::handshakeClient(SSL_CTX* ctx, const std::string& host) {
  {
    std::lock_guard sl(c_->sslMu);
    c_->ssl = SSL_new(ctx);
    if (!c_->ssl) return base::fail(base::Error("tls: " + sslErrors("cannot make a TLS session")));
    VTRY(attachSocket(c_->ssl, c_->fd));
    SSL_set_connect_state(c_->ssl);
    VTRY(setExpectedHost(c_->ssl, host));
  }
  return handshake(true);
}

base::Status SocketStream::handshakeServer(SSL_CTX* ctx) {
  {
    std::lock_guard sl(c_->sslMu);
    c_->ssl = SSL_new(ctx);
    if (!c_->ssl) return base::fail(base::Error("tls: " + sslErrors("cannot make a TLS session")));
    VTRY(attachSocket(c_->ssl, c_->fd));
    SSL_set_accept_state(c_->ssl);
  }
  return handshake(false);
}

base::Status SocketStream::handshake(bool client) {
  SocketCore& c = *c_;
  for (;;) {
    if (c.closed) return base::fail(base::ErrClosed);
    int err = 0;
    std::string text;
    {
      std::lock_guard sl(c.sslMu);
      ERR_clear_error();
      int r = SSL_do_handshake(c.ssl);
      if (r == 1) return {};
      err = SSL_get_error(c.ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        c.sslBroken = true;
        long vr = SSL_get_verify_result(c.ssl);
        if (client && vr != X509_V_OK) {
          text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(vr));
          ERR_clear_error();
        } else {
          text = sslErrors(err == SSL_ERROR_SYSCALL ? (errno ? strerror(errno) : "connection closed") : "failed");
        }
      }
    }
    short want;
    if (err == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else {
      if (c.closed) return base::fail(base::ErrClosed);
      return base::fail(base::Error("tls handshake: " + text));
    }
    switch (waitReady(c, want, want == POLLIN ? c.readDeadline : c.writeDeadline)) {
      case Ready::yes: break;
      case Ready::timeout: return base::fail(base::Error(ErrIOTimeout, "tls handshake: i/o timeout"));
      case Ready::closed: return base::fail(base::ErrClosed);
    }
  }
}

base::Result<std::unique_ptr<SocketStream>> dialTCP(const base::Context& ctx, const std::string& host, uint16_t port,
                                                    base::SteadyTime deadline) {
  std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (ctx.done()) return base::fail(ctx.err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
    return base::failf("dial tcp {}: lookup {}: {}", target, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);

  auto wake = std::make_shared<base::Waker>();
  if (wake->fd < 0) return base::fail(base::sysError("eventfd", errno));
  auto reg = ctx.onCancel([wake] { wake->wake(); });

  base::Error last = base::errorf("dial tcp {}: no addresses", target);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::sysError("dial tcp " + target + ": socket", errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::sysError("dial tcp " + target, errno);
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      int64_t rem = steadyNs(deadline) - nowNs();
      if (rem <= 0) {
        ::close(fd);
        return base::fail(base::Error(ErrIOTimeout, fmt::format("dial tcp {}: i/o timeout", target)));
      }
      int64_t ms = (rem + 999'999) / 1'000'000;
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
      int r = ::poll(p, 2, ms > INT_MAX ? INT_MAX : int(ms));
      if (ctx.done()) {
        ::close(fd);
        return base::fail(ctx.err().withMessage(fmt::format("dial tcp {}: {}", target, ctx.err().message())));
      }
      if (r < 0 && errno != EINTR) {
        last = base::sysError("dial tcp " + target + ": poll", errno);
        break;
      }
      if (r > 0 && p[0].revents) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = base::sysError("dial tcp " + target, soerr);
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    return SocketStream::adopt(fd);
  }
  return base::fail(std::move(last));
}

void setKeepAlive(int fd, base::Duration period) {
  int on = 1;
  int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

base::Result<int> listenTCP(const std::string& host, uint16_t port, const std::string& device) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res); rc != 0)
    return base::failf("listen tcp {}: {}", where, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  // With no host, prefer the IPv6 wildcard in dual-stack mode.
  addrinfo* pick = res;
  if (host.empty())
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
      if (ai->ai_family == AF_INET6) pick = ai;
  base::Error last = base::errorf("listen tcp {}: no addresses", where);
  for (addrinfo* ai = pick; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::sysError("listen tcp " + where, errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (!device.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
      last = base::sysError("listen tcp " + where + " on " + device, errno);
      ::close(fd);
      continue;
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
      last = base::sysError("listen tcp " + where, errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  return base::fail(std::move(last));
}

}  // namespace vintrel::http::detail
