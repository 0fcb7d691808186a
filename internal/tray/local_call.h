// The tray's client of the node service's local API: plain HTTP/1.0 on a
// fresh TCP connection per call, the token read anew every time, 2 s to
// connect and 30 s for the whole exchange.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/access_text.h"
#include "localapi/wire.h"

namespace vintrel::tray {

using namespace std::chrono_literals;

inline constexpr auto kConnectTimeout = 2s;
inline constexpr auto kExchangeTimeout = 30s;
// The most of an answer the tray reads: a status of tens of thousands of
// peers fits; an answer without end doesn't fill the memory.
inline constexpr size_t kMaxAnswer = 16u << 20;

// No token file, no listener, or an answer that isn't HTTP.
inline const base::Sentinel ErrServiceNotRunning{"the Velmora service isn't running"};
inline const base::Sentinel ErrServiceTimeout{"the Velmora service didn't answer in time"};
// The token file is there, but this account may not read it.
inline const base::Sentinel ErrNoTokenAccess{daemon::kNoTokenAccessText};

// One call: method, path, the body (none: no body) and where a successful
// answer's JSON goes (none: not read).
using Caller = std::function<base::Status(const std::string& method, const std::string& path,
                                          const std::optional<base::json::Value>& body, base::json::Value* answer)>;

// The request exactly as it is written to the connection.
std::string requestBytes(std::string_view method, std::string_view path, std::string_view hostPort,
                         std::string_view token, std::string_view body);

// What the service answered: success (with the body's JSON into answer when
// given), the service's own error text, or the status line's words.
base::Status readAnswer(std::string_view raw, base::json::Value* answer);

struct LocalCall {
  std::string tokenPath = localapi::kTokenPath;
  std::string host = localapi::kHost;
  uint16_t port = localapi::kPort;
  std::chrono::milliseconds exchangeTimeout = kExchangeTimeout;
  size_t maxAnswer = kMaxAnswer;
  // Ends calls in flight when the tray quits.
  base::Context life = base::Context::background();

  base::Status operator()(const std::string& method, const std::string& path,
                          const std::optional<base::json::Value>& body, base::json::Value* answer) const;
};

}  // namespace vintrel::tray
