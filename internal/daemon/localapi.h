// The local API's shared pieces: the gate, answers, bodies and the node's
// routes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "http/server.h"
#include "localapi/routes.h"
#include "localapi/wire.h"

namespace vintrel::daemon {

class Daemon;

using localapi::kDefaultListen;
using localapi::kRootTokenHeader;
using localapi::kTokenHeader;

// The largest body any route takes; the server refuses more before a
// route sees it.
inline constexpr size_t kMaxBodyBytes = 3 << 20;
// Open connections beyond this are refused; idle ones are closed.
inline constexpr size_t kMaxConnections = 64;
// One user's share of them (long polls hold theirs), so the others still
// get in; root gets kRootConnections more, past every share and the cap.
inline constexpr size_t kUserConnections = 16;
inline constexpr size_t kRootConnections = 8;
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);
inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kBodyTimeout = std::chrono::seconds(10);
// Requests in progress get this long when the service stops.
inline constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Registers h as the handler of route.
inline void handle(http::Router& r, const localapi::Route& route, http::Handler h) {
  r.handle(route.method, route.path, std::move(h));
}

// True when the Host header's host names this computer's loopback.
bool localHost(std::string_view host);

// The JSON value and a line end, with "Content-Type: application/json".
void writeJSON(http::ServerResponse& res, int status, const base::json::Value& v);
// {"error": text}.
void writeError(http::ServerResponse& res, int status, std::string_view text);

// A request body read as JSON within a route's limit.
struct jsonBody {
  std::optional<base::json::Value> value;  // none: empty, not JSON or over the limit
  bool tooLarge = false;
};
// Reads the first JSON value of the body; what follows it is not read. A
// body over the limit also closes the connection after the answer.
jsonBody readBody(const http::ServerRequest& req, http::ServerResponse& res, size_t limit);
// The whole body of a request, also a streamed one, when it is at most
// limit bytes; else ErrBodyTooLarge.
inline const base::Sentinel ErrBodyTooLarge{"http: request body too large"};
base::Result<std::string> bodyUpTo(const http::ServerRequest& req, size_t limit);

// Whether the request carries the root token.
using rootCheck = std::function<bool(const http::ServerRequest&)>;

// The user behind a request's connection: traced through the kernel's
// socket table, else root when the root token came along.
std::optional<uint32_t> callerUser(const http::ServerRequest& req, const rootCheck& isRoot);
// Who asked, for the service log: "uid 1000 (alice)", "uid 1000" when the
// id names no user, "an untraced caller" without one.
std::string userText(std::optional<uint32_t> uid);

// A connection refused for want of room: {"error": why, and what to do}.
// source is the caller's uid as text, empty when untraced.
void busyAnswer(std::string_view source, bool ownShare, http::ServerResponse& res);

// Refuses a foreign origin or host (403) and a missing or wrong token (401)
// on the request's header, before its body is read or a route sees it.
std::function<bool(const http::ServerRequest&, http::ServerResponse&)> gate(std::string token);

// The service's own routes; each feature brings its own
// (serviceHost::addRoutes).
// The node's routes: status, login, logout, down, up, routing.
void nodeRoutes(http::Router& r, Daemon& d, const rootCheck& isRoot);
// This machine's routes: boot entries, wake, certificate.
void machineRoutes(http::Router& r, Daemon& d);

// The device approver: approver, approver/remove, approver/pending,
// approver/vouch, approver/challenge, agents/device-only-off and the
// authenticator that holds the users' keys.
void approverRoutes(http::Router& r, Daemon& d);
// "approver-sent.json": what this machine last sent as its approver key.
base::Status saveSentApprover(const std::string& stateDir, const base::Bytes& publicKey, const std::string& format,
                              base::SysTime now);
// The record as the approver status's "sent", none when missing, damaged
// or without a fingerprint.
std::optional<base::json::Value> loadSentApprover(const std::string& stateDir);
void forgetSentApprover(const std::string& stateDir);

// The remote desktop's routes: remote-link and remote-session.
void remoteRoutes(http::Router& r, Daemon& d);
// The clipboard route reads its body itself (ServerOptions::streamBody).
bool clipBodyStreamed(const http::ServerRequest& req);

}  // namespace vintrel::daemon
