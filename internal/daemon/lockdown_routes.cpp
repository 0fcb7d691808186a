// The local API's lockdown routes: the status for everyone who holds the
// token (the programs behind the ports only for root), the lockdown
// actions and key rotation with the root token.
#include <fmt/format.h>

#include "daemon/lockdown.h"
#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr char kNeedSudo[] = "run it with sudo";

// {action, web, allow}; nullopt for a body of another shape.
std::optional<LockdownRequest> decodeRequest(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  LockdownRequest r;
  if (const Value* a = json::getMember(v, "action"); a && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    r.action = a->get<std::string>();
  }
  if (const Value* w = json::getMember(v, "web"); w && !w->is_null()) {
    if (!w->is_boolean()) return std::nullopt;
    r.web = w->get<bool>();
  }
  if (const Value* l = json::getMember(v, "allow"); l && !l->is_null()) {
    if (!l->is_array()) return std::nullopt;
    for (const auto& e : *l) {
      if (!e.is_string()) return std::nullopt;
      r.allow.push_back(e.get<std::string>());
    }
  }
  return r;
}

}  // namespace

Value LockdownRequest::toJSON() const { return Value{{"action", action}, {"web", web}, {"allow", allow}}; }

void lockdownController::routes(apiRouter& r) {
  const rootCheck& isRoot = r.isRoot();
  r.handle(localapi::kLockdownGet, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    LockdownStatus s = status();
    // Which programs listen on the machine is for root to see.
    if (!isRoot(req))
      for (auto& o : s.Open) o.listen.Process.clear();
    writeJSON(res, 200, s.toJSON());
  });

  r.handle(localapi::kLockdownSet, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    if (!isRoot(req)) {
      writeError(res, 403, kNeedSudo);
      return;
    }
    jsonBody b = readBody(req);
    auto lr = b.value ? decodeRequest(*b.value) : std::nullopt;
    if (!lr) {
      writeError(res, 400, "bad request");
      return;
    }
    base::Result<LockdownResult> out = LockdownResult{};
    if (lr->action == "on") {
      out = on(lr->web, lr->allow);
    } else if (lr->action == "confirm") {
      if (auto c = confirm(); !c) out = base::fail(c.error());
    } else if (lr->action == "off") {
      if (auto c = off(); !c) out = base::fail(c.error());
    } else {
      writeError(res, 400, R"(action is "on", "confirm" or "off")");
      return;
    }
    if (!out) {
      writeError(res, 409, out.error().message());
      return;
    }
    writeJSON(res, 200, out->toJSON());
  });

  r.handle(localapi::kEmergencyRotate, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    if (!isRoot(req)) {
      writeError(res, 403, kNeedSudo);
      return;
    }
    auto out = rotate();
    if (!out) {
      writeError(res, 409, out.error().message());
      return;
    }
    writeJSON(res, 200, out->toJSON());
  });
}

}  // namespace vintrel::daemon
