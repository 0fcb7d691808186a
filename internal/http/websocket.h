// The server side of a WebSocket (RFC 6455): the opening handshake on the
// package's server and whole messages over the upgraded connection. One
// reader and one writer may work at the same time; pings are answered
// inside the read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"
#include "http/stream.h"

namespace vintrel::http {

using namespace std::chrono_literals;

// How long close() may take to send its close frame.
inline constexpr auto kWebSocketCloseWait = 1s;
// How long answering a ping may take inside a read.
inline constexpr auto kWebSocketPongWait = 5s;

enum class wsKind : uint8_t { text = 1, binary = 2, ping = 9 };

struct wsMessage {
  wsKind kind = wsKind::text;
  std::string data;
};

// Close codes.
inline constexpr uint16_t kWSCloseNormal = 1000;
inline constexpr uint16_t kWSCloseProtocol = 1002;
inline constexpr uint16_t kWSCloseTooBig = 1009;

// The peer sent a close frame, or the socket was closed here.
inline const base::Sentinel ErrWSClosed{"websocket closed"};
// A message longer than the read's limit.
inline const base::Sentinel ErrWSTooBig{"websocket message too big"};

class WebSocket {
 public:
  explicit WebSocket(std::unique_ptr<Stream> s);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole text or binary message of at most limit bytes. A
  // timeout fails with ErrIOTimeout and loses nothing (the next read goes
  // on); every other failure ends the socket.
  base::Result<wsMessage> read(size_t limit, std::optional<base::Duration> timeout = std::nullopt);
  // One message as one frame; a failed or late write ends the socket.
  base::Status write(wsKind kind, std::string_view data, base::Duration timeout);
  // A close frame with code and reason when no write is under way, then
  // the connection is shut. Idempotent, from any thread.
  void close(uint16_t code = kWSCloseNormal, std::string_view reason = {});

  Endpoint remote() const { return remote_; }

 private:
  base::Status fill(size_t n);
  base::Status writeFrame(uint8_t opcode, std::string_view data, base::Duration timeout);
  base::Error fail(uint16_t code, base::Error err);

  std::unique_ptr<Stream> s_;
  Endpoint remote_;
  // The reader's: bytes taken from the stream and not used yet, and the
  // fragments of a message still coming.
  std::string in_;
  std::string frag_;
  std::optional<wsKind> fragKind_;
  std::mutex wrMu_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// The opening handshake of a WebSocket on a GET request: when it is one and
// origin (unset: any) lets it through, answers 101 and calls serve with the
// socket on the connection's thread. Otherwise answers 400 (not a WebSocket
// request; also 426 with the version wanted) or 403 (origin) and returns
// false.
bool acceptWebSocket(const ServerRequest& req, ServerResponse& res,
                     const std::function<bool(const ServerRequest&)>& origin,
                     std::function<void(std::unique_ptr<WebSocket>)> serve);

}  // namespace vintrel::http
