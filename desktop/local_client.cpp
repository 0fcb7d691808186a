#include "desktop/local_client.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "http/client.h"
#include "localapi/routes.h"
#include "localapi/wire.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

// A method is a token of letters; a path starts with "/" and holds nothing
// that would break the request line.
bool validRequest(std::string_view method, std::string_view path) {
  if (method.empty() || path.empty() || path.front() != '/') return false;
  for (char c : method)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  for (unsigned char c : path)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

localClient::localClient(std::chrono::seconds timeout, base::Context life, std::string base, std::string tokenPath)
    : life_(std::move(life)), base_(std::move(base)), tokenPath_(std::move(tokenPath)) {
  http::ClientOptions co;
  co.timeout = timeout;
  co.userAgent = "Velmora";
  http_ = std::make_unique<http::Client>(co);
}

localClient::~localClient() = default;

base::Status localClient::doRequest(const std::string& method, const std::string& path,
                                    const std::optional<Value>& body, Value* answer) const {
  // A service that never started (or was removed) has no token file; one
  // this account may not read asks for the group, not a restart.
  auto token = base::readFile(tokenPath_);
  if (!token) {
    auto* e = token.error().as<base::SysErrno>();
    if (e && (e->err == EACCES || e->err == EPERM)) return base::fail(base::Error(ErrNoTokenAccess, daemon::noTokenAccessText()));
    return base::fail(ErrServiceNotRunning);
  }
  if (!validRequest(method, path)) return base::failf("invalid request {} {}", base::quote(method), base::quote(path));
  http::Request req;
  req.method = method;
  req.url = base_ + path;
  req.headers.set(localapi::kTokenHeader, std::string(base::trimSpace(*token)));
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = json::compact(*body);
  // The service closes a connection left idle; one kept here for reuse
  // would sit half closed (CLOSE-WAIT) until the next call on its slot, so
  // each call has a connection of its own, closed with the answer.
  req.freshConnection = true;
  // Every transport failure (refused, reset, timed out) means the service
  // can't be reached.
  auto res = http_->request(life_, req);
  if (!res) return base::fail(ErrServiceNotRunning);
  if (res->status < 300) {
    if (!answer) return {};
    auto v = json::parse(res->body);
    if (!v) return base::fail(v.error());
    *answer = std::move(*v);
    return {};
  }
  std::string msg;
  if (auto v = json::parse(res->body)) msg = json::stringOr(*v, "error");
  if (msg.empty()) msg = statusLine(res->status);
  return base::fail(base::Error(msg));
}

base::Result<std::string> localClient::login() const {
  Value body = Value::object();
  body["serverUrl"] = "";
  Value v;
  VTRY(doRequest(localapi::kLogin, body, &v));
  return json::stringOr(v, "authUrl");
}

base::Status localClient::logout() const { return doRequest(localapi::kLogout, std::nullopt, nullptr); }
base::Status localClient::up() const { return doRequest(localapi::kUp, std::nullopt, nullptr); }
base::Status localClient::down() const { return doRequest(localapi::kDown, std::nullopt, nullptr); }

std::pair<UpdateStatus, base::Status> localClient::checkUpdate() const {
  Value v;
  auto r = doRequest(localapi::kUpdateGet, std::nullopt, &v);
  if (!r) return {UpdateStatus{}, r};
  return {UpdateStatus::fromJSON(v), r};
}

base::Status localClient::installUpdate() const {
  return doRequest(localapi::kUpdateInstall, std::nullopt, nullptr);
}

BootEntry BootEntry::fromJSON(const Value& v) {
  return {json::stringOr(v, "id"), json::stringOr(v, "name"), json::boolOr(v, "current")};
}

Value BootEntry::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  if (current) v["current"] = true;
  return v;
}

base::Result<std::vector<BootEntry>> localClient::bootEntries() const {
  Value v;
  VTRY(doRequest(localapi::kBoot, std::nullopt, &v));
  std::vector<BootEntry> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(BootEntry::fromJSON(e));
  return out;
}

base::Status localClient::restart(const std::string& entry) const {
  Value body = Value::object();
  body["entry"] = entry;
  return doRequest(localapi::kRestart, body, nullptr);
}

base::Result<CertPair> localClient::cert() const {
  Value v;
  VTRY(doRequest(localapi::kCert, std::nullopt, &v));
  return CertPair{json::stringOr(v, "cert"), json::stringOr(v, "key")};
}

base::Result<HelperAddr> localClient::inputHelper() const {
  Value v;
  VTRY(doRequest(localapi::kInputHelper, std::nullopt, &v));
  return HelperAddr{json::stringOr(v, "addr"), json::stringOr(v, "token")};
}

base::Result<LinkedMachine> localClient::remoteLink(const std::string& remoteId) const {
  Value body = Value::object();
  body["remoteId"] = remoteId;
  Value v;
  VTRY(doRequest(localapi::kRemoteLink, body, &v));
  return LinkedMachine{json::stringOr(v, "name"), json::stringOr(v, "ipv4")};
}

base::Result<std::string> localClient::remoteSession(const std::string& id, const std::string& viewer,
                                                     const std::string& state) const {
  Value body = Value::object();
  body["id"] = id;
  body["viewer"] = viewer;
  body["state"] = state;
  Value v;
  VTRY(doRequest(localapi::kRemoteSession, body, &v));
  std::string reason = json::stringOr(v, "reason");
  // An end without a reason was an admin's doing.
  if (json::boolOr(v, "end") && reason.empty()) reason = "admin";
  return reason;
}

base::Status localClient::reportClip(const std::string& text) const {
  Value body = Value::object();
  body["text"] = text;
  return doRequest(localapi::kClipboard, body, nullptr);
}

base::Status localClient::reportClipImage(const std::vector<uint8_t>& png) const {
  Value body = Value::object();
  body["image"] = base::base64Encode(png);
  return doRequest(localapi::kClipboard, body, nullptr);
}

base::Result<WebClip> localClient::fetchWebClip(const std::string& id) const {
  Value v;
  VTRY(doRequest(localapi::kClipboardItem.method, localapi::fill(localapi::kClipboardItem, pathEscape(id)), std::nullopt,
                 &v));
  WebClip c;
  c.text = json::stringOr(v, "text");
  if (auto img = json::getString(v, "image"); img && !img->empty()) {
    VASSIGN(c.image, base::base64Decode(*img));
  }
  c.at = json::intOr(v, "at");
  c.sent = json::intOr(v, "sent");
  return c;
}

base::Result<std::optional<InboxCopy>> localClient::clipInbox(uint64_t after, std::chrono::seconds wait,
                                                              bool pastes) const {
  Value v;
  VTRY(doRequest(localapi::kClipInbox.method,
                 fmt::format("{}?after={}&wait={}{}", localapi::kClipInbox.path, after, wait.count(),
                             pastes ? "&pastes=1" : ""),
                 std::nullopt, &v));
  const Value* c = json::getObject(v, "copy");
  if (!c) return std::optional<InboxCopy>();
  InboxCopy copy;
  copy.seq = json::getUint(*c, "seq").value_or(0);
  copy.text = json::stringOr(*c, "text");
  if (auto img = json::getString(*c, "image"); img && !img->empty()) {
    VASSIGN(copy.image, base::base64Decode(*img));
  }
  copy.from = json::stringOr(*c, "from");
  copy.at = json::intOr(*c, "at");
  return std::optional<InboxCopy>(std::move(copy));
}

base::Status localClient::clipPasted(uint64_t seq, int status, const std::string& text) const {
  Value body = Value::object();
  body["status"] = status;
  if (status != 204) body["error"] = text;
  return doRequest(localapi::kClipPasted.method, localapi::fill(localapi::kClipPasted, std::to_string(seq)), body, nullptr);
}

base::Status oldService(base::Status err) {
  if (!err && err.error().message().starts_with("404"))
    return base::fail(base::Error("update Velmora on this computer to do this"));
  return err;
}

std::string statusLine(int status) {
  // The reason phrases of RFC 9110 for the statuses a service may answer.
  static const std::pair<int, const char*> kText[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (auto [code, text] : kText)
    if (code == status) return fmt::format("{} {}", code, text);
  return fmt::format("{} status code {}", status, status);
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+=:@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}


base::Result<DropInbox> localClient::dropInbox(std::optional<uint64_t> after, std::chrono::seconds wait) const {
  Value v;
  std::string path = localapi::kDropInbox.path;
  if (after) path += fmt::format("?after={}&wait={}", *after, wait.count());
  VTRY(doRequest(localapi::kDropInbox.method, path, std::nullopt, &v));
  DropInbox out;
  out.last = json::getUint(v, "last").value_or(0);
  if (const Value* list = json::getArray(v, "drops"))
    for (const auto& d : *list) {
      ReceivedDrop r;
      r.seq = json::getUint(d, "seq").value_or(0);
      r.name = json::stringOr(d, "name");
      r.from = json::stringOr(d, "from");
      r.path = json::stringOr(d, "path");
      r.size = json::getUint(d, "size").value_or(0);
      r.notified = d.is_object() && d.value("notified", false);
      out.drops.push_back(std::move(r));
    }
  return out;
}

}  // namespace vintrel::desktop
