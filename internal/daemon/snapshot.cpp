#include "daemon/snapshot.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "client/json_util.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;
namespace ju = client::jsonutil;

Value SelfView::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["ipv4"] = ipv4;
  if (!remoteId.empty()) v["remoteId"] = remoteId;
  if (!user.empty()) v["user"] = user;
  if (!routes.empty()) v["routes"] = ju::strings(routes);
  return v;
}

SelfView SelfView::fromJSON(const Value& v) {
  return SelfView{json::stringOr(v, "name"),     json::stringOr(v, "fqdn"), json::stringOr(v, "ipv4"),
                  json::stringOr(v, "remoteId"), json::stringOr(v, "user"), ju::getStrings(v, "routes")};
}

Value Snapshot::toJSON() const {
  Value v = Value::object();
  v["backendState"] = backendState;
  if (!authUrl.empty()) v["authUrl"] = authUrl;
  if (!error.empty()) v["error"] = error;
  v["serverUrl"] = serverUrl;
  v["wantRunning"] = wantRunning;
  if (self) v["self"] = self->toJSON();
  v["peers"] = ju::list(peers, true);
  if (relay) v["relay"] = relay->toJSON();
  v["version"] = version;
  v["stateDir"] = stateDir;
  if (!portMapping.empty()) v["portMapping"] = portMapping;
  if (!lanGames.empty()) v["lanGames"] = lanGames;
  v["routing"] = routing.toJSON();
  if (!features.empty()) v["features"] = ju::strings(features);
  if (update) v["update"] = update->toJSON();
  v["agentsOff"] = agentsOff;
  v["terminalOn"] = terminalOn;
  if (!agentRequests.empty()) v["agentRequests"] = ju::list(agentRequests);
  if (offlineMapFrom) v["offlineMapFrom"] = ju::time(*offlineMapFrom);
  if (repaired) v["repaired"] = repaired->toJSON();
  if (!routingProblem.empty()) v["routingProblem"] = routingProblem;
  if (lock) v["lock"] = lock->toJSON();
  client::putDNS(v, dns);
  return v;
}

Snapshot Snapshot::fromJSON(const Value& v) {
  Snapshot s;
  s.backendState = json::stringOr(v, "backendState");
  s.authUrl = json::stringOr(v, "authUrl");
  s.error = json::stringOr(v, "error");
  s.serverUrl = json::stringOr(v, "serverUrl");
  s.wantRunning = json::boolOr(v, "wantRunning");
  s.self = ju::getRecord<SelfView>(v, "self");
  s.peers = ju::getList<PeerView>(v, "peers");
  s.relay = ju::getRecord<client::RelayStatus>(v, "relay");
  s.version = json::stringOr(v, "version");
  s.stateDir = json::stringOr(v, "stateDir");
  s.portMapping = json::stringOr(v, "portMapping");
  s.lanGames = json::stringOr(v, "lanGames");
  if (const Value* r = json::getObject(v, "routing")) {
    // A routing record this reader can't take is shown as none.
    if (auto p = decodeRoutingPrefs(*r)) s.routing = *p;
  }
  s.features = ju::getStrings(v, "features");
  if (const Value* u = json::getObject(v, "update")) s.update = update::UpdateStatus::fromJSON(*u);
  s.agentsOff = json::boolOr(v, "agentsOff");
  s.terminalOn = json::boolOr(v, "terminalOn");
  s.agentRequests = ju::getList<AgentRequest>(v, "agentRequests");
  s.offlineMapFrom = ju::getTime(v, "offlineMapFrom");
  s.repaired = ju::getRecord<client::Repair>(v, "repaired");
  s.routingProblem = json::stringOr(v, "routingProblem");
  s.lock = ju::getRecord<client::LockInfo>(v, "lock");
  s.dns = client::getDNS(v);
  return s;
}

std::vector<PeerView> peerViews(const client::Status& st) {
  std::unordered_map<std::string, const client::PeerConn*> conns;
  conns.reserve(st.conns.size());
  for (const auto& c : st.conns) conns[c.nodeKey] = &c;
  std::vector<PeerView> out;
  out.reserve(st.peers.size());
  for (const auto& p : st.peers) {
    PeerView v;
    v.name = p.name;
    v.fqdn = p.fqdn;
    v.ipv4 = p.ipv4;
    v.os = p.os;
    v.online = p.online;
    v.lastSeen = p.lastSeen;
    for (const auto& r : p.routes) {
      if (r == client::kDefaultRoute) {
        v.exitNode = true;
      } else {
        v.routes.push_back(r);
      }
    }
    v.user = p.user;
    v.nodeKey = p.nodeKey;
    if (auto it = conns.find(p.nodeKey); it != conns.end()) {
      const client::PeerConn& c = *it->second;
      // A machine the map marks offline has no path, whatever its last
      // handshake says: its tunnel ends are gone until it comes back.
      v.path = p.online ? c.path : "none";
      if (p.online) {
        v.endpoint = c.endpoint;
        v.latencyMs = c.latencyMs;
      }
      v.rxBytes = c.rxBytes;
      v.txBytes = c.txBytes;
      if (!base::isZeroTime(c.lastHandshake)) v.lastHandshake = c.lastHandshake;
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<client::Prefs> decodeRoutingPrefs(const Value& v) {
  VASSIGN(auto r, localapi::Routing::decode(v));
  return client::Prefs{std::move(r.advertiseRoutes), r.advertiseExitNode, std::move(r.exitNode), r.rejectRoutes,
                       r.exitNodeStrict};
}

}  // namespace vintrel::daemon
