#include "localapi/records.h"

#include <algorithm>

#include "base/text.h"

namespace vintrel::localapi {

namespace json = base::json;
using json::Value;

namespace {

void putIf(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

Value timeText(base::SysTime t) { return base::formatRFC3339(t); }

// A member that is not RFC 3339 text reads as absent.
std::optional<base::SysTime> getTime(const Value& obj, std::string_view key) {
  auto s = json::getString(obj, key);
  if (!s) return std::nullopt;
  auto t = base::parseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> getStrings(const Value& obj, std::string_view key) {
  return json::getStrings(obj, key).value_or(std::vector<std::string>{});
}

Value strings(const std::vector<std::string>& l) {
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

}  // namespace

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
  v["at"] = timeText(at);
  v["canDecide"] = canDecide;
  putIf(v, "requester", requester);
  if (dashboard) v["dashboard"] = true;
  putIf(v, "challenge", challenge);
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
  r.at = getTime(v, "at").value_or(base::kZeroTime);
  r.canDecide = json::boolOr(v, "canDecide");
  r.requester = json::stringOr(v, "requester");
  r.dashboard = json::boolOr(v, "dashboard");
  r.challenge = json::stringOr(v, "challenge");
  return r;
}

Value Peer::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["ipv4"] = ipv4;
  v["os"] = os;
  v["online"] = online;
  v["lastSeen"] = timeText(lastSeen);
  v["path"] = path;
  if (!endpoint.empty()) v["endpoint"] = endpoint;
  if (latencyMs != 0) v["latencyMs"] = latencyMs;
  if (lastHandshake) v["lastHandshake"] = timeText(*lastHandshake);
  v["rxBytes"] = rxBytes;
  v["txBytes"] = txBytes;
  if (exitNode) v["exitNode"] = true;
  if (!routes.empty()) v["routes"] = strings(routes);
  if (!user.empty()) v["user"] = user;
  if (!nodeKey.empty()) v["nodeKey"] = nodeKey;
  return v;
}

Peer Peer::fromJSON(const Value& v) {
  Peer p;
  p.name = json::stringOr(v, "name");
  p.fqdn = json::stringOr(v, "fqdn");
  p.ipv4 = json::stringOr(v, "ipv4");
  p.os = json::stringOr(v, "os");
  p.online = json::boolOr(v, "online");
  p.lastSeen = getTime(v, "lastSeen").value_or(base::kZeroTime);
  p.path = json::stringOr(v, "path");
  p.endpoint = json::stringOr(v, "endpoint");
  p.latencyMs = json::getDouble(v, "latencyMs").value_or(0);
  p.lastHandshake = getTime(v, "lastHandshake");
  p.rxBytes = json::getUint(v, "rxBytes").value_or(0);
  p.txBytes = json::getUint(v, "txBytes").value_or(0);
  p.exitNode = json::boolOr(v, "exitNode");
  p.routes = getStrings(v, "routes");
  p.user = json::stringOr(v, "user");
  p.nodeKey = json::stringOr(v, "nodeKey");
  return p;
}

Value Routing::toJSON() const {
  Value v = Value::object();
  if (!advertiseRoutes.empty()) v["advertiseRoutes"] = strings(advertiseRoutes);
  if (advertiseExitNode) v["advertiseExitNode"] = true;
  if (!exitNode.empty()) v["exitNode"] = exitNode;
  if (rejectRoutes) v["rejectRoutes"] = true;
  if (exitNodeStrict) v["exitNodeStrict"] = true;
  return v;
}

Routing Routing::fromJSON(const Value& v) {
  Routing r;
  r.advertiseRoutes = getStrings(v, "advertiseRoutes");
  r.advertiseExitNode = json::boolOr(v, "advertiseExitNode");
  r.exitNode = json::stringOr(v, "exitNode");
  r.rejectRoutes = json::boolOr(v, "rejectRoutes");
  r.exitNodeStrict = json::boolOr(v, "exitNodeStrict");
  return r;
}

base::Result<Routing> Routing::decode(const Value& v) {
  if (!v.is_object()) return base::failf("routing preferences must be a JSON object");
  Routing r;
  std::vector<std::string> problems;
  auto present = [&v](const char* key) -> const Value* {
    const Value* m = json::getMember(v, key);
    return m && !m->is_null() ? m : nullptr;
  };
  auto flag = [&](const char* key, bool& out) {
    if (const Value* m = present(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        problems.push_back(std::string(key) + " must be true or false");
      }
    }
  };
  if (const Value* routes = present("advertiseRoutes")) {
    bool ok = routes->is_array() &&
              std::all_of(routes->begin(), routes->end(), [](const Value& e) { return e.is_string(); });
    if (ok) {
      for (const auto& e : *routes) r.advertiseRoutes.push_back(e.get<std::string>());
    } else {
      problems.push_back("advertiseRoutes must be a list of texts");
    }
  }
  flag("advertiseExitNode", r.advertiseExitNode);
  if (const Value* m = present("exitNode")) {
    if (m->is_string()) {
      r.exitNode = m->get<std::string>();
    } else {
      problems.push_back("exitNode must be text");
    }
  }
  flag("rejectRoutes", r.rejectRoutes);
  flag("exitNodeStrict", r.exitNodeStrict);
  if (problems.empty()) return r;
  std::string all;
  for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
  return base::fail(base::Error(all));
}

}  // namespace vintrel::localapi
