#include "localclient/local_client.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "daemon/access.h"
#include "daemon/serve.h"
#include "http/client.h"
#include "localapi/wire.h"

namespace vintrel::localclient {

using daemon::DefaultTokenPath;
using daemon::RootTokenPath;

namespace json = base::json;
using json::Value;

namespace {

bool isDenied(const base::Error& e) {
  auto* d = e.as<base::SysErrno>();
  return d && (d->err == EACCES || d->err == EPERM);
}

// "404 Not Found": the code and the reason phrase the answer gave.
std::string statusLine(const http::Response& res) {
  if (res.reason.empty()) return std::to_string(res.status);
  return fmt::format("{} {}", res.status, res.reason);
}

}  // namespace

std::string LocalClient::tokenPath() const { return TokenPath.empty() ? DefaultTokenPath() : TokenPath; }
std::string LocalClient::addr() const { return Addr.empty() ? localapi::kDefaultListen : Addr; }

base::Status LocalClient::send(std::chrono::seconds limit, const std::string& rootToken, const std::string& method,
                               const std::string& path, const std::optional<Value>& body, Value* answer,
                               const base::Context& ctx) const {
  auto token = base::readFile(tokenPath());
  if (!token) {
    if (isDenied(token.error())) return base::fail(base::Error(ErrNoTokenAccess, daemon::noTokenAccessText()));
    return base::fail(ErrServiceNotRunning);
  }
  http::Request req;
  req.method = method;
  req.url = "http://" + addr() + path;
  req.headers.set(localapi::kTokenHeader, std::string(base::trimSpace(*token)));
  if (!rootToken.empty()) req.headers.set(localapi::kRootTokenHeader, rootToken);
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = json::compact(*body);
  req.timeout = limit;

  http::ClientOptions co;
  co.timeout = limit;
  http::Client c(co);
  auto res = c.request(ctx, req);
  if (!res) {
    const auto& e = res.error();
    if (ctx.done()) return base::fail(ctx.err());
    if (e.is(http::ErrTimeout) || e.is(base::ErrDeadlineExceeded)) return base::fail(ErrServiceTimeout);
    // Only a refused connection means nothing listens; whatever else went
    // wrong happened with a service that is there.
    if (e.is(http::ErrConnect)) return base::fail(ErrServiceNotRunning);
    return base::fail(ErrServiceNoAnswer);
  }
  if (res->status < 300) {
    if (!answer) return {};
    VASSIGN(*answer, json::parse(res->body));
    return {};
  }
  std::string msg;
  if (auto v = json::parse(res->body)) msg = json::stringOr(*v, "error");
  if (msg.empty()) msg = statusLine(*res);
  return base::fail(base::Error(msg));
}

base::Status LocalClient::doRoot(const std::string& method, const std::string& path,
                                 const std::optional<Value>& body, Value* answer) const {
  struct stat st {};
  if (::stat(tokenPath().c_str(), &st) < 0) return base::fail(ErrServiceNotRunning);
  auto root = base::readFile(RootTokenPath(tokenPath()));
  if (!root) return base::fail(ErrNeedRoot);
  return send(kRootCallTimeout, std::string(base::trimSpace(*root)), method, path, body, answer);
}

base::Status LocalClient::doAsRootIfCan(const std::string& method, const std::string& path,
                                        const std::optional<Value>& body, Value* answer) const {
  auto r = doRoot(method, path, body, answer);
  if (!r && r.error().is(ErrNeedRoot)) return send(kCallTimeout, "", method, path, body, answer);
  return r;
}

base::Status LocalClient::call(const localapi::Route& r, const std::optional<Value>& body, Value* answer) const {
  return send(kCallTimeout, "", r.method, r.path, body, answer);
}

base::Status LocalClient::doRoot(const localapi::Route& r, const std::optional<Value>& body, Value* answer) const {
  return doRoot(r.method, r.path, body, answer);
}

base::Status LocalClient::doAsRootIfCan(const localapi::Route& r, const std::optional<Value>& body,
                                        Value* answer) const {
  return doAsRootIfCan(r.method, r.path, body, answer);
}

base::Result<daemon::Snapshot> LocalClient::Status() const {
  Value v;
  VTRY(call(localapi::kStatus, std::nullopt, &v));
  return daemon::Snapshot::fromJSON(v);
}

base::Result<std::string> LocalClient::Login(const std::string& serverURL, const std::string& hostname) const {
  Value body = Value::object();
  body["serverUrl"] = serverURL;
  if (!hostname.empty()) body["hostname"] = hostname;
  Value v;
  // A new coordination server needs the root token; send it when this user has it.
  if (!serverURL.empty()) {
    VTRY(doAsRootIfCan(localapi::kLogin, body, &v));
  } else {
    VTRY(call(localapi::kLogin, body, &v));
  }
  return json::stringOr(v, "authUrl");
}

base::Status LocalClient::LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                       const std::string& hostname) const {
  Value body = Value::object();
  body["serverUrl"] = serverURL;
  body["authKey"] = authKey;
  body["hostname"] = hostname;
  if (!serverURL.empty()) return doAsRootIfCan(localapi::kLogin, body, nullptr);
  return call(localapi::kLogin, body, nullptr);
}

base::Status LocalClient::Up() const { return call(localapi::kUp, std::nullopt, nullptr); }

base::Result<client::Prefs> LocalClient::Routing() const {
  Value v;
  VTRY(call(localapi::kRoutingGet, std::nullopt, &v));
  return daemon::decodeRoutingPrefs(v);
}

base::Result<client::Prefs> LocalClient::SetRouting(const client::Prefs& p) const {
  Value v;
  VTRY(call(localapi::kRoutingSet, p.toJSON(), &v));
  return daemon::decodeRoutingPrefs(v);
}

base::Status LocalClient::ReportClip(const std::string& text) const {
  Value body = Value::object();
  body["text"] = text;
  return call(localapi::kClipboard, body, nullptr);
}

base::Status LocalClient::ReportClipImage(std::string_view png) const {
  Value body = Value::object();
  body["image"] = base::base64Encode(png);
  return call(localapi::kClipboard, body, nullptr);
}

base::Result<std::optional<ClipCopy>> LocalClient::ClipInbox(uint64_t after, std::chrono::seconds wait,
                                                             const base::Context& ctx) const {
  Value v;
  VTRY(send(wait + std::chrono::seconds(15), "", localapi::kClipInbox.method,
            fmt::format("{}?after={}&wait={}", localapi::kClipInbox.path, after, wait.count()), std::nullopt, &v, ctx));
  const Value* c = json::getObject(v, "copy");
  if (!c) return std::optional<ClipCopy>();
  ClipCopy copy;
  copy.seq = json::getUint(*c, "seq").value_or(0);
  copy.text = json::stringOr(*c, "text");
  if (auto img = json::getString(*c, "image"); img && !img->empty()) {
    VASSIGN(auto bytes, base::base64Decode(*img));
    copy.image.assign(bytes.begin(), bytes.end());
  }
  copy.at = json::intOr(*c, "at");
  copy.from = json::stringOr(*c, "from");
  return std::optional<ClipCopy>(std::move(copy));
}

namespace {

client::ServeConfig serveConfigOf(const Value& v) {
  client::ServeConfig c;
  const Value* list = json::getArray(v, "entries");
  if (!list) return c;
  c.entries.emplace();
  for (const auto& e : *list)
    c.entries->push_back({json::stringOr(e, "service"), static_cast<int>(json::intOr(e, "port")),
                          json::stringOr(e, "target")});
  return c;
}

}  // namespace

base::Result<client::ServeConfig> LocalClient::ServeStatus() const {
  Value v;
  VTRY(call(localapi::kServeGet, std::nullopt, &v));
  return serveConfigOf(v);
}

base::Result<client::ServeConfig> LocalClient::Serve(const std::string& service, int64_t port,
                                                     const std::string& target, bool remove) const {
  daemon::ServeRequest r{service, port, target, remove};
  Value v;
  VTRY(call(localapi::kServeSet, r.toJSON(), &v));
  return serveConfigOf(v);
}

}  // namespace vintrel::localclient
