// Local API routes of the desktop app's remote desktop: finding a machine by
// its remote id, reporting a viewer session while it lasts, and why the app
// takes no connections while its person holds it back.
#include "client/service_calls.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr auto kRemoteLinkLimit = std::chrono::seconds(30);
constexpr auto kRemoteSessionLimit = std::chrono::seconds(15);

// The body decoded as far as it goes: an object, or an empty one.
Value smallBody(const http::ServerRequest& req) {
  jsonBody b = readBody(req);
  return b.value && b.value->is_object() ? *b.value : Value::object();
}

}  // namespace

void remoteRoutes(apiRouter& r, Daemon& d) {
  r.handle(localapi::kRemoteLink, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    Value body = smallBody(req);
    auto [ctx, cancel] = base::withTimeout(req.ctx, kRemoteLinkLimit);
    base::ScopedCancel done(cancel);
    auto h = client::LinkRemote(ctx, d.opts.StateDir, json::stringOr(body, "remoteId"));
    if (!h) return writeError(res, 409, h.error().message());
    writeJSON(res, 200, h->toJSON());
  });

  r.handle(localapi::kRemoteSession, [&d](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
    Value body = smallBody(req);
    std::string state = json::stringOr(body, "state");
    // The updater waits for a live session, whatever the server says; only
    // the app hosts sessions, so only its reports hold updates back (any
    // member of the group could otherwise postpone them for good).
    if (state == "on" && app.granted()) d.updates().noteRemoteSession();
    auto [ctx, cancel] = base::withTimeout(req.ctx, kRemoteSessionLimit);
    base::ScopedCancel done(cancel);
    auto reason = client::ReportRemoteSession(ctx, d.opts.StateDir, json::stringOr(body, "id"),
                                              json::stringOr(body, "viewer"), state);
    if (!reason) return writeError(res, 409, reason.error().message());
    writeJSON(res, 200, Value{{"end", !reason->empty()}, {"reason", *reason}});
  });

  // Any of the app's windows shows it, whichever process was held back.
  r.handle(localapi::kRemoteHost, [&d](http::ServerRequest&, http::ServerResponse& res) {
    Value v = Value::object();
    if (std::string why = d.handoff.heldBack(); !why.empty()) v["refused"] = why;
    writeJSON(res, 200, v);
  });
}

}  // namespace vintrel::daemon
