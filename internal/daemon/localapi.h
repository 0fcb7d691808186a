// The local API's shared pieces: the gate, answers, bodies and the node's
// routes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/access.h"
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

// True when the Host header's host names this computer's loopback.
bool localHost(std::string_view host);

// The JSON value and a line end, with "Content-Type: application/json".
void writeJSON(http::ServerResponse& res, int status, const base::json::Value& v);
// {"error": text}.
void writeError(http::ServerResponse& res, int status, std::string_view text);

// A request body read as JSON (the server kept it within its route's limit).
struct jsonBody {
  std::optional<base::json::Value> value;  // none: empty or not JSON
};
// Reads the first JSON value of the body; what follows it is not read.
jsonBody readBody(const http::ServerRequest& req);
// The whole body of a request, also a streamed one.
base::Result<std::string> wholeBody(const http::ServerRequest& req);
// The answer to a body longer than its route takes (ServerOptions::tooLarge).
void bodyTooLarge(size_t limit, http::ServerResponse& res);

// Whether the request carries the root token.
using rootCheck = std::function<bool(const http::ServerRequest&)>;

// What the service found out about a caller asking for one of the desktop
// app's rights (Daemon::appRight).
struct appVerdict {
  // The caller's processes, when they pass the app's process checks.
  std::optional<callerInfo> app;
  // No error: the rights are the caller's for this run of the app. Else
  // why not: ErrNotApp, ErrCantConfirm (what to install), or the person's
  // or the rules' refusal.
  base::Status granted = base::fail(ErrNotApp);
};

// The caller of a route on which the app has rights, found out once, when
// first asked.
class appCall {
 public:
  explicit appCall(std::function<appVerdict()> find) : find_(std::move(find)) {}
  // Whether the caller is the desktop app, with its rights for this run of
  // it confirmed by the person at the screen.
  bool granted() { return static_cast<bool>(verdict().granted); }
  // Answers a caller that wasn't granted: with forOthers (403) when it
  // isn't the app at all and the route has an answer of its own for such
  // callers; else with the app's refusal: 409 with what to install when
  // polkit can't confirm on this computer, 403 otherwise.
  void refuse(http::ServerResponse& res, std::string_view forOthers = {});
  // The app's processes; only once granted.
  const callerInfo& app() { return *verdict().app; }

 private:
  const appVerdict& verdict();
  std::function<appVerdict()> find_;
  std::optional<appVerdict> verdict_;
};

// The local API's routes as the service serves them, each registered from
// its entry of the route table (localapi/routes.h): the server refuses a
// body longer than the entry says, and on a route that is the app's
// (localapi::Right::app) the caller's right is checked before the route
// runs, so no route of the app's can go without it.
class apiRouter {
 public:
  using appHandler = std::function<void(http::ServerRequest&, http::ServerResponse&, appCall&)>;
  using appRightFunc = std::function<appVerdict(const http::ServerRequest&)>;

  apiRouter(rootCheck isRoot, appRightFunc appRight)
      : isRoot_(std::move(isRoot)), appRight_(std::move(appRight)) {}

  void handle(const localapi::Route& route, http::Handler h);
  // The same, h told through its appCall whether the caller is the app:
  // on a route that is the app's it always is; on one that does more for
  // the app, h asks when it needs to; on any other it never is.
  void handle(const localapi::Route& route, appHandler h);

  const rootCheck& isRoot() const { return isRoot_; }
  const http::Router& router() const { return router_; }
  // Every route registered, in order.
  const std::vector<localapi::Route>& registered() const { return registered_; }

 private:
  rootCheck isRoot_;
  appRightFunc appRight_;
  http::Router router_;
  std::vector<localapi::Route> registered_;
};

// The user behind a request's connection: traced through the kernel's
// socket table, else root when the root token came along.
std::optional<uint32_t> callerUser(const http::ServerRequest& req, const rootCheck& isRoot);
// Who asked, for the service log: "uid 1000 (alice)", "uid 1000" when the
// id names no user, "an untraced caller" without one.
std::string userText(std::optional<uint32_t> uid);
// The same with the process that asked: "uid 1000 (alice), process 4242
// (/opt/Vintrel/Velmora)".
std::string callerText(const http::ServerRequest& req, const rootCheck& isRoot);
// Why the caller may not have what came for the user at this computer's
// screen (copies from the other machines, the dashboard's web clips):
// only that user and root may; empty when it may.
std::string screenUserProblem(const http::ServerRequest& req);

// A connection refused for want of room: {"error": why, and what to do}.
// source is the caller's uid as text, empty when untraced.
void busyAnswer(std::string_view source, bool ownShare, http::ServerResponse& res);

// Refuses a foreign origin or host (403) and a missing or wrong token (401)
// on the request's header, before its body is read or a route sees it.
std::function<bool(const http::ServerRequest&, http::ServerResponse&)> gate(std::string token);

// The service's own routes; each feature brings its own
// (serviceHost::addRoutes).
// The node's routes: status, login, logout, down, up, routing.
void nodeRoutes(apiRouter& r, Daemon& d);
// This machine's routes: boot entries, wake, certificate.
void machineRoutes(apiRouter& r, Daemon& d);

// The device approver: approver, approver/remove, approver/pending,
// approver/vouch, approver/challenge, agents/device-only-off and the
// authenticator that holds the users' keys.
void approverRoutes(apiRouter& r, Daemon& d);
// "approver-sent.json": what this machine last sent as its approver key.
base::Status saveSentApprover(const std::string& stateDir, const base::Bytes& publicKey, const std::string& format,
                              base::SysTime now);
// The record as the approver status's "sent", none when missing, damaged
// or without a fingerprint.
std::optional<base::json::Value> loadSentApprover(const std::string& stateDir);
void forgetSentApprover(const std::string& stateDir);

// The remote desktop's routes: remote-link and remote-session.
void remoteRoutes(apiRouter& r, Daemon& d);
// The clipboard route reads its body itself (ServerOptions::streamBody).
bool clipBodyStreamed(const http::ServerRequest& req);

}  // namespace vintrel::daemon
