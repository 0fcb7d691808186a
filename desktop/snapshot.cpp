#include "desktop/snapshot.h"

#include <algorithm>

#include "base/text.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

void putIf(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}
void putIf(Value& v, const char* key, bool b) {
  if (b) v[key] = true;
}

template <class T>
std::vector<T> listOf(const Value& obj, std::string_view key) {
  std::vector<T> out;
  if (const Value* a = json::getArray(obj, key))
    for (const auto& e : *a)
      if (e.is_object()) out.push_back(T::fromJSON(e));
  return out;
}

template <class T>
Value listJSON(const std::vector<T>& l) {
  Value a = Value::array();
  for (const auto& e : l) a.push_back(e.toJSON());
  return a;
}

}  // namespace

Self Self::fromJSON(const Value& v) {
  return {json::stringOr(v, "name"), json::stringOr(v, "fqdn"), json::stringOr(v, "ipv4"),
          json::stringOr(v, "remoteId"), json::stringOr(v, "user")};
}

Value Self::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["ipv4"] = ipv4;
  putIf(v, "remoteId", remoteId);
  putIf(v, "user", user);
  return v;
}

Peer Peer::fromJSON(const Value& v) {
  Peer p;
  p.name = json::stringOr(v, "name");
  p.fqdn = json::stringOr(v, "fqdn");
  p.ipv4 = json::stringOr(v, "ipv4");
  p.os = json::stringOr(v, "os");
  p.online = json::boolOr(v, "online");
  if (auto s = json::getString(v, "lastSeen"))
    if (auto t = base::parseRFC3339(*s)) p.lastSeen = *t;
  p.path = json::stringOr(v, "path");
  // The transport names the relay as a peer's path before the peer ever
  // answered (and also when it refuses this machine): only a handshake
  // shows the peer is reached that way.
  if (p.path == "relay" && !json::getString(v, "lastHandshake")) p.path = "none";
  p.latencyMs = json::getDouble(v, "latencyMs").value_or(0);
  p.exitNode = json::boolOr(v, "exitNode");
  p.user = json::stringOr(v, "user");
  p.nodeKey = json::stringOr(v, "nodeKey");
  return p;
}

Value Peer::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["ipv4"] = ipv4;
  v["os"] = os;
  v["online"] = online;
  v["lastSeen"] = base::formatRFC3339(lastSeen, true);
  v["path"] = path;
  if (latencyMs != 0) v["latencyMs"] = latencyMs;
  putIf(v, "exitNode", exitNode);
  putIf(v, "user", user);
  return v;
}

UpdateStatus UpdateStatus::fromJSON(const Value& v) {
  UpdateStatus u;
  u.current = json::stringOr(v, "current");
  u.latest = json::stringOr(v, "latest");
  u.available = json::boolOr(v, "available");
  u.state = json::stringOr(v, "state");
  u.error = json::stringOr(v, "error");
  u.autoUpdate = json::boolOr(v, "auto");
  u.unsupported = json::stringOr(v, "unsupported");
  return u;
}

Value UpdateStatus::toJSON() const {
  Value v = Value::object();
  v["current"] = current;
  putIf(v, "latest", latest);
  v["available"] = available;
  putIf(v, "state", state);
  putIf(v, "error", error);
  putIf(v, "auto", autoUpdate);
  putIf(v, "unsupported", unsupported);
  return v;
}

AgentRequest AgentRequest::fromJSON(const Value& v) {
  AgentRequest r;
  r.id = json::stringOr(v, "id");
  r.agent = json::stringOr(v, "agent");
  r.machine = json::stringOr(v, "machine");
  r.from = json::stringOr(v, "from");
  r.kind = json::stringOr(v, "kind");
  r.command = json::stringOr(v, "command");
  r.path = json::stringOr(v, "path");
  r.content = json::stringOr(v, "content");
  r.reason = json::stringOr(v, "reason");
  r.at = json::stringOr(v, "at");
  r.canDecide = json::boolOr(v, "canDecide");
  r.requester = json::stringOr(v, "requester");
  r.dashboard = json::boolOr(v, "dashboard");
  r.challenge = json::stringOr(v, "challenge");
  return r;
}

Value AgentRequest::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["agent"] = agent;
  v["machine"] = machine;
  putIf(v, "from", from);
  v["kind"] = kind;
  putIf(v, "command", command);
  putIf(v, "path", path);
  putIf(v, "content", content);
  putIf(v, "reason", reason);
  v["at"] = at;
  v["canDecide"] = canDecide;
  putIf(v, "requester", requester);
  putIf(v, "dashboard", dashboard);
  putIf(v, "challenge", challenge);
  return v;
}

bool Snapshot::hasFeature(std::string_view name) const {
  return std::find(features.begin(), features.end(), name) != features.end();
}

Snapshot Snapshot::fromJSON(const Value& v) {
  Snapshot s;
  s.backendState = json::stringOr(v, "backendState");
  s.authUrl = json::stringOr(v, "authUrl");
  s.error = json::stringOr(v, "error");
  s.serverUrl = json::stringOr(v, "serverUrl");
  s.wantRunning = json::boolOr(v, "wantRunning");
  if (const Value* o = json::getObject(v, "self")) s.self = Self::fromJSON(*o);
  s.peers = listOf<Peer>(v, "peers");
  s.version = json::stringOr(v, "version");
  s.features = json::getStrings(v, "features").value_or(std::vector<std::string>{});
  if (const Value* o = json::getObject(v, "update")) s.update = UpdateStatus::fromJSON(*o);
  s.agentRequests = listOf<AgentRequest>(v, "agentRequests");
  s.routingProblem = json::stringOr(v, "routingProblem");
  return s;
}

Value Snapshot::toJSON() const {
  Value v = Value::object();
  v["backendState"] = backendState;
  putIf(v, "authUrl", authUrl);
  putIf(v, "error", error);
  v["serverUrl"] = serverUrl;
  v["wantRunning"] = wantRunning;
  if (self) v["self"] = self->toJSON();
  v["peers"] = listJSON(peers);
  v["version"] = version;
  if (!features.empty()) {
    Value f = Value::array();
    for (const auto& s : features) f.push_back(s);
    v["features"] = f;
  }
  if (update) v["update"] = update->toJSON();
  if (!agentRequests.empty()) v["agentRequests"] = listJSON(agentRequests);
  putIf(v, "routingProblem", routingProblem);
  return v;
}

Value State::toJSON() const {
  Value v = Value::object();
  v["service"] = service;
  if (snap) v["snap"] = snap->toJSON();
  putIf(v, "error", error);
  putIf(v, "setup", setup);
  return v;
}

}  // namespace vintrel::desktop
