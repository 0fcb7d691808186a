// A byte stream over a TCP connection, plain or TLS: what an upgraded HTTP
// connection becomes. Blocking reads and writes; close() may be called from
// any thread and wakes a reader or writer blocked in another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::http {

// The peer closed the stream cleanly.
inline const base::Sentinel ErrEOF{"EOF"};
// The stream ended inside a readFull.
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// A read or write deadline passed.
inline const base::Sentinel ErrIOTimeout{"i/o timeout"};

// An IP address and port. ip is "" when unknown.
struct Endpoint {
  std::string ip;  // "127.0.0.1", "::1"
  uint16_t port = 0;
  // "127.0.0.1:41112", "[::1]:41112"
  std::string str() const;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte (up to n). ErrEOF at the end of the stream,
  // ErrIOTimeout past the read deadline, base::ErrClosed after close().
  virtual base::Result<size_t> read(void* buf, size_t n) = 0;
  // Writes all n bytes, or fails (ErrIOTimeout, base::ErrClosed, ...).
  virtual base::Status write(const void* buf, size_t n) = 0;
  // Shuts the connection down; a blocked read or write returns
  // base::ErrClosed. Idempotent and safe from any thread; the socket itself
  // is released when the Stream is destroyed.
  virtual void close() = 0;

  // Deadlines on the steady clock; nullopt for none.
  virtual void setReadDeadline(std::optional<base::SteadyTime> t) = 0;
  virtual void setWriteDeadline(std::optional<base::SteadyTime> t) = 0;
  void setDeadline(std::optional<base::SteadyTime> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual Endpoint remote() const = 0;
  virtual Endpoint local() const = 0;
  virtual bool isTLS() const = 0;

  // Fills buf completely: ErrEOF when nothing came, ErrUnexpectedEOF when
  // the stream ended part way.
  base::Status readFull(void* buf, size_t n);
  base::Status write(std::string_view s) { return write(s.data(), s.size()); }

  // Closes the stream when ctx ends (while the registration lives; the
  // callback is safe even if it runs as the stream is destroyed).
  [[nodiscard]] virtual base::CancelRegistration closeOnCancel(const base::Context& ctx) = 0;
};

}  // namespace vintrel::http
