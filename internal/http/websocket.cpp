#include "http/websocket.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/codec.h"

namespace vintrel::http {

namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 16 << 10;
constexpr size_t kMaxControlPayload = 125;
constexpr uint8_t kOpContinuation = 0, kOpClose = 8, kOpPing = 9, kOpPong = 10;

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kAcceptGUID);
  uint8_t sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), sum);
  return base::base64Encode(std::span<const uint8_t>(sum, sizeof sum));
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Stream> s) : s_(std::move(s)), remote_(s_->remote()) {}

WebSocket::~WebSocket() { s_->close(); }

base::Status WebSocket::fill(size_t n) {
  char buf[kReadChunk];
  while (in_.size() < n) {
    VASSIGN(size_t got, s_->read(buf, std::min(sizeof buf, n - in_.size() + kReadChunk / 2)));
    in_.append(buf, got);
  }
  return {};
}

base::Error WebSocket::fail(uint16_t code, base::Error err) {
  close(code);
  return err;
}

base::Result<wsMessage> WebSocket::read(size_t limit, std::optional<base::Duration> timeout) {
  s_->setReadDeadline(timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt);
  for (;;) {
    // A frame stays in in_ until it is whole, so a timeout loses nothing.
    auto got = [&](size_t n) -> base::Status {
      if (auto r = fill(n); !r) {
        if (r.error().is(ErrIOTimeout)) return r;
        close(kWSCloseNormal);
        return base::fail(std::move(r).error().wrap("websocket read"));
      }
      return {};
    };
    VTRY(got(2));
    uint8_t b0 = uint8_t(in_[0]), b1 = uint8_t(in_[1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0f;
    if ((b0 & 0x70) || !(b1 & 0x80))
      return base::fail(fail(kWSCloseProtocol, base::Error("websocket read: bad frame (reserved bits or no mask)")));
    uint64_t len = b1 & 0x7f;
    size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
    VTRY(got(head));
    if (len >= 126) {
      size_t n = len == 126 ? 2 : 8;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | uint8_t(in_[2 + i]);
      if (len >> 63) return base::fail(fail(kWSCloseProtocol, base::Error("websocket read: bad frame length")));
    }
    bool control = op >= 8;
    if (control && (!fin || len > kMaxControlPayload))
      return base::fail(fail(kWSCloseProtocol, base::Error("websocket read: bad control frame")));
    if (!control && frag_.size() + len > limit)
      return base::fail(fail(kWSCloseTooBig, base::Error(ErrWSTooBig)));
    VTRY(got(head + size_t(len)));
    const char* mask = in_.data() + head - 4;
    std::string_view raw(in_.data() + head, size_t(len));

    auto take = [&](std::string& to) {
      size_t at = to.size();
      to.append(raw);
      for (size_t i = 0; i < raw.size(); ++i) to[at + i] ^= mask[i & 3];
      in_.erase(0, head + size_t(len));
    };
    if (op == kOpPing || op == kOpPong || op == kOpClose) {
      std::string payload;
      take(payload);
      if (op == kOpPong) continue;
      if (op == kOpPing) {
        std::unique_lock l(wrMu_);
        if (auto w = writeFrame(kOpPing + 1, payload, kWebSocketPongWait); !w)
          return base::fail(std::move(w).error().wrap("websocket pong"));
        continue;
      }
      uint16_t code = payload.size() >= 2 ? uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1])) : kWSCloseNormal;
      close(code);
      return base::fail(ErrWSClosed);
    }
    if (op == kOpContinuation) {
      if (!fragKind_) return base::fail(fail(kWSCloseProtocol, base::Error("websocket read: continuation without a message")));
    } else if (op == uint8_t(wsKind::text) || op == uint8_t(wsKind::binary)) {
      if (fragKind_) return base::fail(fail(kWSCloseProtocol, base::Error("websocket read: new message inside another")));
      fragKind_ = wsKind(op);
    } else {
      return base::fail(fail(kWSCloseProtocol, base::errorf("websocket read: unknown opcode {}", op)));
    }
    take(frag_);
    if (!fin) continue;
    wsMessage m{*fragKind_, std::move(frag_)};
    frag_.clear();
    fragKind_.reset();
    return m;
  }
}

base::Status WebSocket::writeFrame(uint8_t opcode, std::string_view data, base::Duration timeout) {
  // One buffer per frame, so header and payload leave in one write.
  std::string frame;
  frame.reserve(data.size() + 10);
  frame.push_back(char(0x80 | opcode));
  if (data.size() < 126) {
    frame.push_back(char(data.size()));
  } else if (data.size() <= 0xffff) {
    frame.push_back(char(126));
    frame.push_back(char(data.size() >> 8));
    frame.push_back(char(data.size()));
  } else {
    frame.push_back(char(127));
    for (int i = 7; i >= 0; --i) frame.push_back(char(uint64_t(data.size()) >> (8 * i)));
  }
  frame.append(data);
  s_->setWriteDeadline(std::chrono::steady_clock::now() + timeout);
  if (auto r = s_->write(frame); !r) {
    s_->close();
    return r;
  }
  return {};
}

base::Status WebSocket::write(wsKind kind, std::string_view data, base::Duration timeout) {
  std::unique_lock l(wrMu_);
  if (auto r = writeFrame(uint8_t(kind), data, timeout); !r) return base::fail(std::move(r).error().wrap("websocket write"));
  return {};
}

void WebSocket::close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard l(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  // A writer busy with a message would be cut in the middle: then the
  // connection just ends.
  if (std::unique_lock l(wrMu_, std::try_to_lock); l.owns_lock()) {
    std::string payload{char(code >> 8), char(code & 0xff)};
    payload.append(reason.substr(0, kMaxControlPayload - 2));
    [[maybe_unused]] auto r = writeFrame(kOpClose, payload, kWebSocketCloseWait);
  }
  s_->close();
}

bool acceptWebSocket(const ServerRequest& req, ServerResponse& res,
                     const std::function<bool(const ServerRequest&)>& origin,
                     std::function<void(std::unique_ptr<WebSocket>)> serve) {
  std::string key = req.headers.get("Sec-WebSocket-Key");
  auto raw = base::base64Decode(key);
  if (req.method != "GET" || !req.headers.hasToken("Connection", "upgrade") ||
      !req.headers.hasToken("Upgrade", "websocket") || !raw || raw->size() != 16) {
    res.text(400, "not a websocket handshake\n");
    return false;
  }
  if (req.headers.get("Sec-WebSocket-Version") != "13") {
    res.text(426, "websocket version 13 only\n");
    res.headers.set("Sec-WebSocket-Version", "13");
    return false;
  }
  if (origin && !origin(req)) {
    res.text(403, "origin not allowed\n");
    return false;
  }
  res.headers.set("Sec-WebSocket-Accept", acceptKey(key));
  res.upgrade("websocket", [serve = std::move(serve)](std::unique_ptr<Stream> s) {
    serve(std::make_unique<WebSocket>(std::move(s)));
  });
  return true;
}

}  // namespace vintrel::http
