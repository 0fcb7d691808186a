#include "client/json_util.h"
#include "client/register.h"

namespace vintrel::client {

namespace json = base::json;
using namespace jsonutil;

Value registerRequest::toJSON() const {
  Value v = Value::object();
  v["authKey"] = authKey;
  v["nodeKey"] = nodeKey;
  v["hostname"] = hostname;
  v["os"] = os;
  v["clientVersion"] = clientVersion;
  v["endpoints"] = strings(endpoints);
  if (!discoKey.empty()) v["discoKey"] = discoKey;
  if (!nodeToken.empty()) v["nodeToken"] = nodeToken;
  return v;
}

registerRequest registerRequest::fromJSON(const Value& v) {
  registerRequest r;
  r.authKey = json::stringOr(v, "authKey");
  r.nodeKey = json::stringOr(v, "nodeKey");
  r.hostname = json::stringOr(v, "hostname");
  r.os = json::stringOr(v, "os");
  r.clientVersion = json::stringOr(v, "clientVersion");
  r.endpoints = getStrings(v, "endpoints");
  r.discoKey = json::stringOr(v, "discoKey");
  r.nodeToken = json::stringOr(v, "nodeToken");
  return r;
}

Value registerResponse::toJSON() const {
  Value v = Value::object();
  v["token"] = token;
  v["node"] = node.toJSON();
  v["domain"] = domain;
  return v;
}

registerResponse registerResponse::fromJSON(const Value& v) {
  registerResponse r;
  r.token = json::stringOr(v, "token");
  if (const Value* o = json::getObject(v, "node")) r.node = Peer::fromJSON(*o);
  r.domain = json::stringOr(v, "domain");
  return r;
}

Value loginStartResponse::toJSON() const {
  Value v = Value::object();
  v["authUrl"] = authUrl;
  v["pollToken"] = pollToken;
  v["expiresAt"] = expiresAt ? jsonutil::time(*expiresAt) : Value(nullptr);
  return v;
}

loginStartResponse loginStartResponse::fromJSON(const Value& v) {
  return loginStartResponse{json::stringOr(v, "authUrl"), json::stringOr(v, "pollToken"), getTime(v, "expiresAt")};
}

}  // namespace vintrel::client
