// Non-blocking sockets driven in blocking style: every wait is a poll that
// also watches a wake-up descriptor, so close() from another thread ends it.
// TLS runs over the same socket through OpenSSL, one SSL call at a time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "http/stream.h"

namespace vintrel::http::detail {

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// The socket and what every handle of it shares. Lives as long as the last
// handle or cancel callback that holds it.
struct SocketCore {
  explicit SocketCore(int fd);
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  // Idempotent; safe from any thread.
  void close();
  bool isClosed() const { return closed.load(); }

  const int fd;
  base::EventFd wake;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> readDeadline{kNoDeadline};
  std::atomic<int64_t> writeDeadline{kNoDeadline};
  // What a blocked read or write of this socket waits for from the peer
  // (POLLIN, POLLOUT); 0 while none waits.
  std::atomic<short> waitingFor{0};
  // Guards ssl; held only for one non-blocking OpenSSL call.
  std::mutex sslMu;
  SSL* ssl = nullptr;
  bool sslBroken = false;
  Endpoint remote, local;
};

class SocketStream final : public Stream {
 public:
  // Takes ownership of a connected socket.
  static base::Result<std::unique_ptr<SocketStream>> adopt(int fd);
  explicit SocketStream(std::shared_ptr<SocketCore> core) : c_(std::move(core)) {}

  base::Result<size_t> read(void* buf, size_t n) override;
  base::Status write(const void* buf, size_t n) override;
  using Stream::write;
  void close() override { c_->close(); }
  base::CancelRegistration closeOnCancel(const base::Context& ctx) override {
    return ctx.onCancel([c = c_] { c->close(); });
  }
  void setReadDeadline(std::optional<base::SteadyTime> t) override;
  void setWriteDeadline(std::optional<base::SteadyTime> t) override;
  Endpoint remote() const override { return c_->remote; }
  Endpoint local() const override { return c_->local; }
  bool isTLS() const override { return c_->ssl != nullptr; }

  // TLS handshakes, bounded by the current deadlines.
  base::Status handshakeClient(SSL_CTX* ctx, const std::string& host);
  base::Status handshakeServer(SSL_CTX* ctx);

  // Bytes already taken from the socket that belong to later reads.
  void unread(std::string bytes);

  const std::shared_ptr<SocketCore>& core() const { return c_; }

 private:
  base::Status handshake(bool client);

  std::shared_ptr<SocketCore> c_;
  std::mutex readMu_;
  std::string pending_;
  size_t pendingOff_ = 0;
  std::mutex writeMu_;
};

enum class Ready { yes, timeout, closed };
// Waits until fd has one of events, the deadline (ns on the steady clock)
// passes, or the core is closed.
Ready waitReady(SocketCore& c, short events, const std::atomic<int64_t>& deadline);

int64_t steadyNs(base::SteadyTime t);
int64_t nowNs();

// Connects to host:port (names resolved, each address tried in turn).
base::Result<std::unique_ptr<SocketStream>> dialTCP(const base::Context& ctx, const std::string& host, uint16_t port,
                                                    base::SteadyTime deadline);
// TCP keep-alive: the first probe after period without traffic, then one
// every period.
void setKeepAlive(int fd, base::Duration period);
// A listening, non-blocking socket; host "" listens on every address. With
// a device, only connections through that interface are taken.
base::Result<int> listenTCP(const std::string& host, uint16_t port, const std::string& device = "");
Endpoint localEndpoint(int fd);
Endpoint peerEndpoint(int fd);
// Waits until the peers acknowledged every byte written to the TCP
// connections fds, their end included, or until `most` passed: for a stop
// that takes away the path those bytes go by (the tunnel) once they went.
void awaitSent(const std::vector<int>& fds, base::Duration most);

// The first byte of a TLS connection (a handshake record); any other starts
// plain HTTP.
inline constexpr uint8_t kTLSHandshake = 0x16;
// Sends a plain connection's last answer and stops writing; a TLS one,
// which can't read words, is shut down instead. Whether it was answered.
// Never waits; the descriptor stays the caller's.
bool sendLastWords(int fd, std::string_view text);
// Takes in, without waiting, up to most bytes the client sent: closing with
// them unread would reset the connection rather than end it.
void takeUnread(int fd, size_t most);

}  // namespace vintrel::http::detail
