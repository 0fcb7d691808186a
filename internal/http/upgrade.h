// The client side of an HTTP/1.1 upgrade: a GET with "Connection: Upgrade",
// a 101 answer, then the raw connection as a Stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/stream.h"
#include "http/tls.h"

namespace vintrel::http {

// Attached to the error when the server answered with another status.
struct StatusDetail : base::ErrorDetail {
  StatusDetail(int s, std::string r, std::string b) : status(s), reason(std::move(r)), body(std::move(b)) {}
  int status;
  std::string reason;  // the status line's reason phrase
  std::string body;    // the first 4096 bytes at most
};

struct UpgradeRequest {
  std::string url;        // http(s)://host[:port]/path
  std::string protocol;   // the "Upgrade" header's value
  Headers headers;        // sent as well ("Authorization", ...)
  TLSOptions tls;
  // Limit for connecting, the TLS handshake and the answer's header.
  base::Duration timeout = std::chrono::seconds(30);
  // A limit of its own for the TCP connect, inside timeout; zero: none.
  base::Duration connectTimeout{};
  // TCP keep-alive on the connection with this period; zero: off.
  base::Duration keepAlive{};
  // Errors as they come (the connect, TLS or read error), without the
  // request's URL in front, for callers that word their own.
  bool bareErrors = false;
};

// Connects, sends the upgrade request and expects 101. The stream that
// comes back carries whatever the server sent after its answer.
base::Result<std::unique_ptr<Stream>> dialUpgrade(const base::Context& ctx, const UpgradeRequest& req);

}  // namespace vintrel::http
