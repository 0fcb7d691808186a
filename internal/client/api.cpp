#include "client/api.h"

#include <cstdlib>

#include "base/text.h"
#include "client/options.h"
#include "client/server_url.h"

namespace vintrel::client {

namespace json = base::json;

namespace {

// The message of a refusal: the "error" of a JSON object body, else the
// body's text.
std::string refusalMessage(std::string_view body) {
  body = body.substr(0, kErrorBodyLimit);
  if (auto v = json::parse(body); v && v->is_object()) {
    if (auto e = json::getString(*v, "error"); e && !e->empty()) return *e;
  }
  return std::string(base::trimSpace(body));
}

}  // namespace

serverCaller thisCaller = serverCaller::command;

std::string untrustedAdvice(std::string_view server) {
  const std::string& p = programName;
  constexpr std::string_view kSystemStore =
      "trust it system-wide: copy the authority's certificate to /usr/local/share/ca-certificates/ as a file ending "
      "in .crt and run `sudo update-ca-certificates`";
  std::string named;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f)
    named = fmt::format(" (SSL_CERT_FILE names {}, which doesn't hold it)", f);
  switch (thisCaller) {
    case serverCaller::systemdService:
      return fmt::format(
          "The Velmora service doesn't trust the authority that signed the certificate of {}{}. The service talks to "
          "the coordination server, so it is the one to trust it: run `sudo systemctl edit vintrel`, add the lines "
          "\"[Service]\" and \"Environment=SSL_CERT_FILE=/path/to/ca.pem\", then `sudo systemctl restart vintrel`; or "
          "{}, then restart the service.",
          server, named, kSystemStore);
    case serverCaller::service:
      return fmt::format(
          "The Velmora service doesn't trust the authority that signed the certificate of {}{}. The service talks to "
          "the coordination server, so it is the one to trust it: start `{} daemon` with SSL_CERT_FILE=/path/to/ca.pem "
          "in its environment; or {}, then start it again.",
          server, named, p, kSystemStore);
    case serverCaller::command:
      break;
  }
  return fmt::format(
      "This command doesn't trust the authority that signed the certificate of {}{}. It talks to the coordination "
      "server itself, so it is the one to trust it: run it with SSL_CERT_FILE=/path/to/ca.pem in its environment "
      "(`sudo SSL_CERT_FILE=/path/to/ca.pem {} ...`); or {}.",
      server, named, p, kSystemStore);
}

std::string httpError::Error() const { return fmt::format("coordinator: {} (HTTP {})", msg, status); }

const httpError* asHTTPError(const base::Error& err) { return err.as<httpError>(); }

api::api(std::string_view serverURL, http::ClientOptions opts) {
  std::string_view b = serverURL;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  base_ = std::string(b);
  urlOK_ = checkServerURL(serverURL);
  opts.timeout = kAPITimeout;
  http_ = std::make_shared<http::Client>(std::move(opts));
}

http::Request api::postRequest(std::string_view path, std::string_view token, const json::Value& body) const {
  http::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  req.body = json::compact(body);
  return req;
}

base::Status api::post(const base::Context& ctx, std::string_view path, std::string_view token,
                       const json::Value& body, json::Value* answer) {
  return send(ctx, postRequest(path, token, body), answer);
}

http::Request api::getRequest(std::string_view path, std::string_view token) const {
  http::Request req;
  req.method = "GET";
  req.url = base_ + std::string(path);
  req.headers.set("Authorization", "Bearer " + std::string(token));
  return req;
}

base::Status api::get(const base::Context& ctx, std::string_view path, std::string_view token, json::Value* answer) {
  return send(ctx, getRequest(path, token), answer);
}

base::Status api::getValue(const base::Context& ctx, std::string_view path, std::string_view token,
                           json::Value* answer) {
  return send(ctx, getRequest(path, token), answer, true);
}

base::Status api::postText(const base::Context& ctx, std::string_view path, std::string_view token,
                           const json::Value& body, const std::function<base::Status(std::string_view)>& decode) {
  VASSIGN(std::string text, fetch(ctx, postRequest(path, token, body)));
  return decode(text);
}

base::Status api::send(const base::Context& ctx, http::Request req, json::Value* answer, bool anyValue) {
  VASSIGN(std::string body, fetch(ctx, std::move(req)));
  if (!answer) return {};
  auto v = json::parse(body);
  if (!v) return base::fail(std::move(v).error().wrap("decode answer"));
  if (anyValue) {
    *answer = std::move(*v);
    return {};
  }
  if (v->is_null()) *v = json::Value::object();
  if (!v->is_object()) return base::failf("decode answer: a JSON {} where an object belongs", v->type_name());
  *answer = std::move(*v);
  return {};
}

base::Result<std::string> api::fetch(const base::Context& ctx, http::Request req) {
  VTRY(urlOK_);
  auto sent = http_->request(ctx, req);
  if (!sent && sent.error().is(http::ErrUntrustedCert))
    return base::fail(sent.error().withMessage(fmt::format("{}. {}", sent.error(), untrustedAdvice(base_))));
  VASSIGN(http::Response resp, std::move(sent));
  if (resp.status >= 300) {
    httpError he(resp.status, refusalMessage(resp.body));
    std::string text = he.Error();
    return base::fail(base::Error(std::move(text)).attach(std::move(he)));
  }
  return std::move(resp.body);
}

}  // namespace vintrel::client
