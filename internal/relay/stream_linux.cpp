#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "relay/stream.h"

namespace vintrel::relay {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr int kKeepAliveSeconds = 30;

int pollTimeout(std::optional<base::SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}

base::Error sslErr(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::errorf("{}: {}", what, buf);
}

class TcpStream : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) { remote_ = peerOf(fd); }
  ~TcpStream() override { ::close(fd_); }

  base::Result<size_t> read(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline) override {
    for (;;) {
      if (closed_) return base::fail(base::ErrClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return size_t(n);
      if (n == 0) return closed_ ? base::fail(base::ErrClosed) : base::fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(base::sysError("read", errno));
      VTRY(waitFd(fd_, POLLIN, deadline, waker_));
    }
  }

  base::Status write(std::span<const uint8_t> buf, std::optional<base::SteadyTime> deadline) override {
    while (!buf.empty()) {
      if (closed_) return base::fail(base::ErrClosed);
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        buf = buf.subspan(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::fail(base::sysError("write", errno));
      VTRY(waitFd(fd_, POLLOUT, deadline, waker_));
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    waker_.wake();
  }
  netip::AddrPort remote() const override { return remote_; }

  static netip::AddrPort peerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    auto ap = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    ap.addr = ap.addr.unmap();
    return ap;
  }

 protected:
  int fd_;
  std::atomic<bool> closed_{false};
  Waker waker_;
  netip::AddrPort remote_;
};

// TLS on a non-blocking socket. OpenSSL objects are not safe for a read and
// a write at the same time, so every SSL call happens under mu_, and waits
// for the socket happen with mu_ released.
class TlsStream : public TcpStream {
 public:
  TlsStream(int fd, SSL_CTX* ctx, SSL* ssl) : TcpStream(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  base::Status handshake(std::optional<base::SteadyTime> deadline, bool server = false) {
    for (;;) {
      int r, err;
      {
        std::lock_guard l(mu_);
        r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r == 1) return {};
      if (err == SSL_ERROR_WANT_READ) {
        VTRY(waitFd(fd_, POLLIN, deadline, waker_));
      } else if (err == SSL_ERROR_WANT_WRITE) {
        VTRY(waitFd(fd_, POLLOUT, deadline, waker_));
      } else {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
          ERR_clear_error();
          return base::failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
        }
        return base::fail(sslErr("tls handshake"));
      }
    }
  }

  base::Result<size_t> read(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline) override {
    for (;;) {
      if (closed_) return base::fail(base::ErrClosed);
      int r, err;
      {
        std::lock_guard l(mu_);
        r = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) return size_t(r);
      if (err == SSL_ERROR_WANT_READ) {
        VTRY(waitFd(fd_, POLLIN, deadline, waker_));
      } else if (err == SSL_ERROR_WANT_WRITE) {
        VTRY(waitFd(fd_, POLLOUT, deadline, waker_));
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return closed_ ? base::fail(base::ErrClosed) : base::fail(ErrEOF);
      } else {
        if (closed_) return base::fail(base::ErrClosed);
        return base::fail(sslErr("tls read"));
      }
    }
  }

  base::Status write(std::span<const uint8_t> buf, std::optional<base::SteadyTime> deadline) override {
    while (!buf.empty()) {
      if (closed_) return base::fail(base::ErrClosed);
      int r, err;
      {
        std::lock_guard l(mu_);
        r = SSL_write(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        buf = buf.subspan(size_t(r));
      } else if (err == SSL_ERROR_WANT_READ) {
        VTRY(waitFd(fd_, POLLIN, deadline, waker_));
      } else if (err == SSL_ERROR_WANT_WRITE) {
        VTRY(waitFd(fd_, POLLOUT, deadline, waker_));
      } else {
        if (closed_) return base::fail(base::ErrClosed);
        return base::fail(sslErr("tls write"));
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

base::Result<int> connectTcp(const base::Context& ctx, const DialTarget& t) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port = std::to_string(t.port);
  if (int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::failf("dial tcp: lookup {}: {}", t.host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  Waker waker;
  auto reg = ctx.onCancel([&] { waker.wake(); });
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;

  base::Error last("dial tcp: no addresses");
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::sysError("dial tcp: socket", errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int ka = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto target = netip::AddrPort::fromSockaddr(ai->ai_addr);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = base::sysError(fmt::format("dial tcp {}: connect", target), errno);
      ::close(fd);
      continue;
    }
    auto w = waitFd(fd, POLLOUT, deadline, waker);
    if (!w) {
      ::close(fd);
      if (w.error().is(base::ErrClosed)) return base::fail(ctx.err());
      return base::fail(base::Error(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", target)));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return fd;
    last = base::sysError(fmt::format("dial tcp {}: connect", target), soerr);
    ::close(fd);
  }
  return base::fail(last);
}

}  // namespace

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}
void Waker::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const Waker& waker) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, pollTimeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (p[1].revents) return base::fail(base::ErrClosed);
    if (r == 0) {
      if (deadline && std::chrono::steady_clock::now() < *deadline) continue;
      return base::fail(ErrTimeout);
    }
    return {};
  }
}

base::Result<std::unique_ptr<Stream>> acceptTls(int fd, void* sslCtx, base::SteadyTime deadline) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_up_ref(ctx);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  auto s = std::make_unique<TlsStream>(fd, ctx, ssl);
  VTRY(s->handshake(deadline, true));
  return std::unique_ptr<Stream>(std::move(s));
}

std::unique_ptr<Stream> tcpStream(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::make_unique<TcpStream>(fd);
}

base::Result<std::unique_ptr<Stream>> dialStream(const base::Context& ctx, const DialTarget& t) {
  VASSIGN(int fd, connectTcp(ctx, t));
  if (!t.tls) return std::unique_ptr<Stream>(std::make_unique<TcpStream>(fd));

  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) {
    ::close(fd);
    return base::fail(sslErr("tls"));
  }
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(sctx);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(sctx);
  SSL_set_fd(ssl, fd);
  auto ip = netip::Addr::parse(t.host);
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(vp, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(vp, t.host.c_str(), 0);
  }
  auto s = std::make_unique<TlsStream>(fd, sctx, ssl);
  auto reg = ctx.onCancel([raw = s.get()] { raw->close(); });
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  if (auto h = s->handshake(deadline); !h) {
    if (ctx.done()) return base::fail(ctx.err());
    return base::fail(h.error());
  }
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace vintrel::relay
