// Local API routes of the device approver: the coordination server's view of
// this machine's key, sending and removing it, the computers waiting for a
// vouch, challenges and the signed decisions; "approver-sent.json"; and the
// authenticator that holds the users' keys in the service.
#include <fmt/format.h>

#include "approver/approver.h"
#include "base/files.h"
#include "base/text.h"
#include "client/service_calls.h"
#include "daemon/access.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr char kSentApproverFile[] = "approver-sent.json";
constexpr auto kApproverCallLimit = std::chrono::seconds(15);

// The body as a JSON object, else answered 400.
std::optional<Value> objectBody(http::ServerRequest& req, http::ServerResponse& res) {
  jsonBody b = readBody(req);
  if (!b.value || !b.value->is_object()) {
    writeError(res, 400, "bad request");
    return std::nullopt;
  }
  return std::move(b.value);
}

// A signature member that is an object, else none.
std::optional<approver::Signature> signatureOf(const Value& body) {
  const Value* s = json::getMember(body, "signature");
  if (!s || !s->is_object()) return std::nullopt;
  return approver::Signature::fromJSON(*s);
}

// Standard base64 member; none when missing or not base64.
std::optional<base::Bytes> bytesOf(const Value& body, std::string_view key) {
  auto s = json::getString(body, key);
  if (!s) return std::nullopt;
  auto b = base::base64Decode(*s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace

base::Status saveSentApprover(const std::string& stateDir, const base::Bytes& publicKey, const std::string& format,
                              base::SysTime now) {
  Value v = Value::object();
  v["format"] = format;
  v["fingerprint"] = approver::Fingerprint(publicKey);
  v["at"] = base::formatRFC3339(now, true);
  // The sibling ".tmp" goes over the file, so readers see one record whole.
  std::string path = stateDir + "/" + kSentApproverFile;
  return base::writeFileAtomic(path, json::compact(v), 0600);
}

std::optional<Value> loadSentApprover(const std::string& stateDir) {
  auto text = base::readFile(stateDir + "/" + kSentApproverFile);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object() || json::stringOr(*v, "fingerprint").empty()) return std::nullopt;
  Value out = Value::object();
  out["format"] = json::stringOr(*v, "format");
  out["fingerprint"] = json::stringOr(*v, "fingerprint");
  out["at"] = json::stringOr(*v, "at");
  return out;
}

void forgetSentApprover(const std::string& stateDir) { (void)base::removeFile(stateDir + "/" + kSentApproverFile); }

void approverRoutes(apiRouter& r, Daemon& d) {
  // Every route but the two views is the app's alone (localapi/routes.h):
  // the app's rights are checked before each runs.
  const rootCheck& isRoot = r.isRoot();
  // Changes of who approves say in the log who asked for them.
  auto asked = [&d, isRoot](const http::ServerRequest& req, std::string_view what) {
    d.logf("approver: {} asked to {}", callerText(req, isRoot), what);
  };

  r.handle(localapi::kApproverGet, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    auto st = client::GetApprover(ctx, d.opts.StateDir);
    if (!st) return writeError(res, 502, st.error().message());
    Value v = st->toJSON();
    if (auto sent = loadSentApprover(d.opts.StateDir)) v["sent"] = *sent;
    writeJSON(res, 200, v);
  });

  r.handle(localapi::kApproverSet, [&d, asked](http::ServerRequest& req, http::ServerResponse& res) {
    auto body = objectBody(req, res);
    if (!body) return;
    approver::Key key = approver::Key::fromJSON(*body);
    asked(req, fmt::format("make this computer an approver with the key {} ({})", approver::Fingerprint(key.publicKey),
                           base::cutForLog(key.format)));
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::SetApprover(ctx, d.opts.StateDir, key.publicKey, key.format); !ok)
      return writeError(res, 502, ok.error().message());
    if (auto ok = saveSentApprover(d.opts.StateDir, key.publicKey, key.format, d.clock->now()); !ok)
      d.logf("approver: keep the key sent: {}", ok.error());
    res.status = 204;
  });

  r.handle(localapi::kApproverRemove, [&d, asked](http::ServerRequest& req, http::ServerResponse& res) {
    asked(req, "remove this computer's approver key");
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::RemoveApprover(ctx, d.opts.StateDir); !ok) return writeError(res, 502, ok.error().message());
    forgetSentApprover(d.opts.StateDir);
    res.status = 204;
  });

  r.handle(localapi::kApproverPending, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    auto list = client::PendingApprovers(ctx, d.opts.StateDir);
    if (!list) return writeError(res, 502, list.error().message());
    Value v = Value::array();
    for (const auto& p : *list) v.push_back(p.toJSON());
    writeJSON(res, 200, v);
  });

  r.handle(localapi::kApproverVouch, [&d, asked](http::ServerRequest& req, http::ServerResponse& res) {
    auto body = objectBody(req, res);
    if (!body) return;
    std::string machine = json::stringOr(*body, "machineId"), fingerprint = json::stringOr(*body, "fingerprint");
    asked(req, fmt::format("vouch for machine {} as an approver with the key {}", base::cutForLog(machine),
                           base::cutForLog(fingerprint)));
    client::VouchProof proof{json::stringOr(*body, "challenge"), signatureOf(*body).value_or(approver::Signature{})};
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::VouchApprover(ctx, d.opts.StateDir, machine, fingerprint, proof); !ok)
      return writeError(res, 502, ok.error().message());
    res.status = 204;
  });

  r.handle(localapi::kApproverChallenge, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    auto c = client::ApproverChallenge(ctx, d.opts.StateDir);
    if (!c) return writeError(res, 502, c.error().message());
    writeJSON(res, 200, Value{{"challenge", *c}});
  });

  r.handle(localapi::kDeviceOnlyOff, [&d, asked](http::ServerRequest& req, http::ServerResponse& res) {
    auto body = objectBody(req, res);
    if (!body) return;
    asked(req, "turn the workspace's device-only mode off");
    auto [ctx, cancel] = base::withTimeout(req.ctx, kApproverCallLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::DeviceOnlyOff(ctx, d.opts.StateDir, json::stringOr(*body, "challenge"),
                                        signatureOf(*body).value_or(approver::Signature{}));
        !ok)
      return writeError(res, 502, ok.error().message());
    res.status = 204;
  });

  // The authenticator: the app asks for its user's key to be made, used or
  // removed; every use waits for the person's confirmation.
  r.handle(localapi::kAuthenticatorGet, [&d](http::ServerRequest&, http::ServerResponse& res) {
    std::string why = d.verifier->unavailable();
    Value v{{"available", why.empty()}};
    if (!why.empty()) v["why"] = why;
    writeJSON(res, 200, v);
  });

  r.handle(localapi::kAuthenticatorCreate, [&d](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
    auto body = objectBody(req, res);
    if (!body) return;
    std::string host = json::stringOr(*body, "host");
    if (host.empty()) return writeError(res, 400, "bad request");
    const callerInfo& who = app.app();
    auto made = d.approverKeyStore.create(req.ctx, *d.verifier, d.opts.StateDir, who.pids.front(), who.uid, host);
    if (!made) return writeError(res, 409, made.error().message());
    d.logf("approver: made a key for {}", userText(who.uid));
    writeJSON(res, 200,
              Value{{"credentialId", base::base64Encode(made->credentialId)},
                    {"authenticatorData", base::base64Encode(made->authenticatorData)}});
  });

  r.handle(localapi::kAuthenticatorSign, [&d](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
    auto body = objectBody(req, res);
    if (!body) return;
    auto id = bytesOf(*body, "credentialId");
    auto client = bytesOf(*body, "clientData");
    std::string host = json::stringOr(*body, "host");
    if (!id || !client || host.empty()) return writeError(res, 400, "bad request");
    const callerInfo& who = app.app();
    auto a = d.approverKeyStore.sign(req.ctx, *d.verifier, d.opts.StateDir, who.pids.front(), who.uid, host, *id,
                                     std::string(client->begin(), client->end()));
    if (!a) return writeError(res, 409, a.error().message());
    writeJSON(res, 200,
              Value{{"authenticatorData", base::base64Encode(a->authenticatorData)},
                    {"signature", base::base64Encode(a->signature)}});
  });

  r.handle(localapi::kAuthenticatorRemove, [&d](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
    auto body = objectBody(req, res);
    if (!body) return;
    auto id = bytesOf(*body, "credentialId");
    if (!id) return writeError(res, 400, "bad request");
    const callerInfo& who = app.app();
    if (auto ok = d.approverKeyStore.remove(d.opts.StateDir, who.uid, *id); !ok)
      return writeError(res, 500, ok.error().message());
    res.status = 204;
  });
}

}  // namespace vintrel::daemon
