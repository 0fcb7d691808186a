// Device signing at the development server: one chain for the network,
// node signatures per machine, and the view the nodes' lock operations read.
#include "devserver/coord.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

// Clients from this version on enforce device signing.
constexpr char kLockMinVersion[] = "0.8.0";

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

}  // namespace

Reply Coordinator::lockView(const std::string& bearer) {
  std::lock_guard l(mu_);
  if (!byToken(bearer)) return refuse(401, "unauthorized");
  Json v = Json::object();
  v["enabled"] = lock_.enabled();
  if (lock_.disabled()) v["disabled"] = true;
  if (!lock_.head().empty()) v["head"] = lock_.head();
  if (!lock_.empty()) v["updates"] = Json(lock_.updates());

  Json trusted = Json::array();
  for (const auto& k : lock_.trusted()) {
    Json t = Json{{"key", k}};
    for (const auto& [id, m] : machines_)
      if (json::stringOr(m.lastRequest, "lockKey") == k) {
        t["machineId"] = id;
        t["machine"] = m.name;
      }
    trusted.push_back(t);
  }
  v["trusted"] = trusted;

  Json machines = Json::array();
  Json waiting = Json::array();
  for (const auto& [id, m] : machines_) {
    if (m.tokenHash.empty()) continue;
    Json e = Json::object();
    e["id"] = id;
    e["name"] = m.name;
    e["os"] = m.os;
    e["clientVersion"] = m.clientVersion;
    e["nodeKey"] = m.nodeKey;
    bool good = !m.lockSig.is_null() && !lock_.checkNodeSig(m.lockSig, m.nodeKey, id);
    if (good) e["signedBy"] = json::stringOr(m.lockSig, "key");
    e["enforces"] = versionAtLeast(m.clientVersion, kLockMinVersion);
    machines.push_back(e);
    if (lock_.enabled() && !good) waiting.push_back(m.name);
  }
  v["machines"] = machines;
  v["waiting"] = waiting;
  v["minVersion"] = kLockMinVersion;
  return Reply{200, v};
}

Reply Coordinator::lockUpdate(const std::string& bearer, const Json& req) {
  std::lock_guard l(mu_);
  if (!byToken(bearer)) return refuse(401, "unauthorized");
  const Json* u = json::getObject(req, "update");
  if (!u) return refuse(400, "want {\"update\": {...}}");
  if (auto why = lock_.append(*u)) return refuse(409, *why);
  if (!lock_.enabled()) {
    // Signing is off: the old signatures mean nothing any more.
    for (auto& [id, m] : machines_) m.lockSig = nullptr;
  }
  changed();
  return Reply{200, Json::object()};
}

Reply Coordinator::lockSign(const std::string& bearer, const Json& req) {
  std::lock_guard l(mu_);
  if (!byToken(bearer)) return refuse(401, "unauthorized");
  Machine* m = find(json::stringOr(req, "nodeId"));
  if (!m) return refuse(404, "no machine " + json::stringOr(req, "nodeId"));
  const Json* sig = json::getObject(req, "sig");
  if (!sig) return refuse(400, "want {\"nodeId\": ..., \"sig\": {\"key\", \"sig\"}}");
  if (auto why = lock_.checkNodeSig(*sig, m->nodeKey, m->id)) return refuse(409, *why);
  m->lockSig = Json{{"key", json::stringOr(*sig, "key")}, {"sig", json::stringOr(*sig, "sig")}};
  changed();
  return Reply{200, Json::object()};
}

}  // namespace vintrel::devserver
