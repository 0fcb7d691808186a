#include "daemon/lock_routes.h"

#include <fmt/format.h>

#include "client/json_util.h"
#include "client/lock_ops.h"
#include "client/options.h"
#include "daemon/daemon.h"

namespace vintrel::daemon {

namespace json = base::json;
using client::jsonutil::getStrings;
using client::jsonutil::strings;
using json::Value;

Value LockRequest::toJSON() const {
  Value v = Value::object();
  v["action"] = action;
  if (!keys.empty()) v["keys"] = strings(keys);
  if (!machines.empty()) v["machines"] = strings(machines);
  if (!secret.empty()) v["secret"] = secret;
  return v;
}

std::optional<LockRequest> LockRequest::fromJSON(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  LockRequest r;
  auto text = [&](const char* k, std::string& out) {
    const Value* m = json::getMember(v, k);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  auto texts = [&](const char* k, std::vector<std::string>& out) {
    const Value* m = json::getMember(v, k);
    if (!m || m->is_null()) return true;
    if (!m->is_array()) return false;
    for (const auto& e : *m) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (!text("action", r.action) || !texts("keys", r.keys) || !texts("machines", r.machines) ||
      !text("secret", r.secret))
    return std::nullopt;
  return r;
}

Value LockResult::toJSON() const {
  Value v = Value::object();
  if (!secrets.empty()) v["secrets"] = strings(secrets);
  if (!signedNames.empty()) v["signed"] = strings(signedNames);
  if (!unsignedNames.empty()) v["unsigned"] = strings(unsignedNames);
  if (!error.empty()) v["error"] = error;
  if (uncertain) v["uncertain"] = true;
  return v;
}

LockResult LockResult::fromJSON(const Value& v) {
  return LockResult{getStrings(v, "secrets"), getStrings(v, "signed"), getStrings(v, "unsigned"),
                    json::stringOr(v, "error"), json::boolOr(v, "uncertain")};
}

void lockRoutes(apiRouter& r, Daemon& d) {
  const rootCheck& isRoot = r.isRoot();
  r.handle(localapi::kLockGet, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kLockStatusTimeout);
    auto s = client::GetLock(ctx, d.opts.StateDir);
    cancel();
    if (!s) {
      writeError(res, 502, s.error().message());
      return;
    }
    writeJSON(res, 200, s->toJSON());
  });

  r.handle(localapi::kLockSet, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    if (!isRoot(req)) {
      writeError(res, 403,
                 fmt::format("device signing takes an administrator: run `{} lock` with sudo", client::programName));
      return;
    }
    jsonBody b = readBody(req);
    std::optional<LockRequest> lr = b.value ? LockRequest::fromJSON(*b.value) : std::nullopt;
    if (!lr) {
      writeError(res, 400, "bad request");
      return;
    }
    auto [ctx, cancel] = base::withTimeout(req.ctx, kLockChangeTimeout);
    const std::string& dir = d.opts.StateDir;
    LockResult out;
    std::optional<base::Error> err;
    // Part of the work done: what was done goes back with the error.
    auto partly = [&](const base::Error& e) {
      out.error = e.message();
      cancel();
      writeJSON(res, 200, out.toJSON());
    };
    if (lr->action == "init") {
      auto r = client::LockInit(ctx, dir, lr->keys, lr->machines);
      out.secrets = std::move(r.secrets);
      out.signedNames = std::move(r.signedNames);
      out.uncertain = r.uncertain;
      // Signing went on, or may have: the secrets must reach the admin all
      // the same.
      if (r.err && !out.secrets.empty()) return partly(*r.err);
      err = r.err;
    } else if (lr->action == "add" || lr->action == "remove") {
      auto r = client::LockChangeKeys(ctx, dir, lr->keys, lr->action == "remove");
      if (r) {
        out.unsignedNames = std::move(*r);
      } else {
        err = r.error();
      }
    } else if (lr->action == "sign") {
      auto r = client::LockSign(ctx, dir, lr->machines);
      out.signedNames = std::move(r.signedNames);
      if (r.err && !out.signedNames.empty()) return partly(*r.err);
      err = r.err;
    } else if (lr->action == "disable") {
      if (auto r = client::LockDisable(ctx, dir, lr->secret); !r) err = r.error();
    } else {
      cancel();
      writeError(res, 400, R"(action is "init", "add", "remove", "sign" or "disable")");
      return;
    }
    cancel();
    if (err) {
      writeError(res, 409, err->message());
      return;
    }
    if (d.wake) d.wake->notify();
    writeJSON(res, 200, out.toJSON());
  });
}

}  // namespace vintrel::daemon
