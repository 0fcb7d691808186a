// The byte stream under a relay connection (TCP, or TLS over TCP), with
// deadlines on reads and writes and a close that wakes blocked callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "disco/netip.h"

namespace vintrel::relay {

// An eventfd that wakes a poll() from another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void wake();

 private:
  int fd_ = -1;
};

inline const base::Sentinel ErrTimeout{"i/o timeout"};
inline const base::Sentinel ErrEOF{"EOF"};
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// Waits until fd is ready for `events` (POLLIN/POLLOUT), the deadline passes
// (ErrTimeout) or waker fires (ErrClosed).
base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const Waker& waker);

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF when the peer closed the stream.
  virtual base::Result<size_t> read(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline) = 0;
  // Writes all of buf.
  virtual base::Status write(std::span<const uint8_t> buf, std::optional<base::SteadyTime> deadline) = 0;
  // Thread-safe: blocked and later calls fail with ErrClosed. The socket
  // itself is released when the Stream is destroyed.
  virtual void close() = 0;
  virtual netip::AddrPort remote() const = 0;
};

struct DialTarget {
  std::string host;  // name or IP literal, without brackets
  uint16_t port = 0;
  bool tls = false;
};

// Connects over TCP (10 s connect time-out, keep-alive every 30 s) and, for
// TLS, checks the certificate against the system's trusted roots (and
// SSL_CERT_FILE / SSL_CERT_DIR) for the host name.
base::Result<std::unique_ptr<Stream>> dialStream(const base::Context& ctx, const DialTarget& t);

// A plain TCP stream over a connected socket (takes ownership).
std::unique_ptr<Stream> tcpStream(int fd);

// The server side of TLS over an accepted socket (takes ownership of fd;
// ctx is referenced, not owned). For the test relay server.
base::Result<std::unique_ptr<Stream>> acceptTls(int fd, void* sslCtx, base::SteadyTime deadline);

}  // namespace vintrel::relay
