// One WebSocket connection as the remote-desktop protocol sees it: whole
// messages in, whole messages out. The host implements it over its
// WebSocket server (viewer and capture sockets alike); tests use a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vintrel::remotedesk {

// WebSocket message types, numbered as on the wire.
enum class msgKind : uint8_t { text = 1, binary = 2, ping = 9 };

struct message {
  msgKind kind = msgKind::text;
  std::string data;
};

// Close codes the protocol uses.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseTooBig = 1009;

class channel {
 public:
  virtual ~channel() = default;

  // Reads the next whole text or binary message of at most limit bytes
  // (control frames are answered inside). A longer message, a protocol
  // error, the peer's close or close() end the channel with an error;
  // timeout (none: wait for ever) fails the read with http's ErrIOTimeout.
  // One reader at a time.
  virtual base::Result<message> read(size_t limit, std::optional<base::Duration> timeout = std::nullopt) = 0;
  // Writes one message (a ping carries data as its payload) within
  // timeout; a failed or late write leaves the channel unusable. One writer
  // at a time; a write may run beside a read.
  virtual base::Status write(msgKind kind, std::string_view data, base::Duration timeout) = 0;
  // Sends a close frame with code and reason if the writer is free (best
  // effort, bounded by a second) and shuts the connection, waking a blocked
  // read or write. Idempotent; safe from any thread.
  virtual void close(uint16_t code = kCloseNormal, std::string_view reason = {}) = 0;
};

}  // namespace vintrel::remotedesk
