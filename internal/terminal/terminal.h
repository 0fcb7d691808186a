// The node's side of a remote terminal session's connection: Dial opens an
// outbound connection to the coordination server, which relays between the
// dashboard and this node, and upgrades it to the framed stream of frame.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/stream.h"
#include "http/tls.h"
#include "terminal/frame.h"

namespace vintrel::terminal {

using namespace std::chrono_literals;

inline constexpr char kUpgradeToken[] = "velmora-terminal";
inline constexpr auto kConnectTimeout = 10s;
inline constexpr auto kUpgradeTimeout = 20s;
inline constexpr auto kTCPKeepAlive = 30s;
inline constexpr auto kWriteTimeout = 15s;
// The part of a refusal's body that is kept.
inline constexpr size_t kRefusalBodyLimit = 512;

// The coordination server answered the upgrade with another status than
// 101. Errors carrying it are also ErrRefused.
struct RefusedError : base::ErrorDetail {
  RefusedError(int s, std::string m) : Status(s), Message(std::move(m)) {}
  int Status;
  std::string Message;  // the answer's body, at most 512 bytes, trimmed
};
inline const base::Sentinel ErrRefused{"terminal: the coordinator refused"};

// One upgraded connection. Frames are written whole under a lock, so the
// output pump, the keep-alive task and the exit writer may write at once;
// reads belong to one task.
class Conn {
 public:
  explicit Conn(std::unique_ptr<http::Stream> s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One frame, within 15 s.
  base::Status Write(uint8_t type, std::span<const uint8_t> payload);
  // The payload as data frames of at most 64 KiB each, in order; nothing
  // for an empty payload.
  base::Status WriteData(std::span<const uint8_t> payload);
  // One frame, within limit. The payload is valid until the next Read.
  base::Result<Frame> Read(base::Duration limit);
  // Ends the connection; a blocked Read or Write returns. Safe from any thread.
  void Close();

 private:
  class bufReader;
  std::unique_ptr<http::Stream> conn_;
  std::unique_ptr<bufReader> br_;
  std::mutex wmu_;
  std::vector<uint8_t> wbuf_;  // under wmu_
  std::vector<uint8_t> buf_;   // the last payload read
};

// Connects to the coordination server at serverURL (https, or http on this
// machine only), asks for "/machine/terminal/<id>" under the URL's path and
// expects 101. Errors: "terminal: bad URL %q", a refusal (ErrRefused with a
// RefusedError), or the connect, TLS and read errors as they come.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& serverURL,
                                         const std::string& nodeToken, const std::string& sessionId,
                                         const http::TLSOptions& tls = {});

}  // namespace vintrel::terminal
