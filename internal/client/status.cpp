#include "client/status.h"

#include "client/json_file.h"
#include "client/json_util.h"

namespace vintrel::client {

namespace json = base::json;
using namespace jsonutil;

Value Repair::toJSON() const {
  Value v = Value::object();
  v["at"] = jsonutil::time(at);
  v["reason"] = reason;
  return v;
}

Repair Repair::fromJSON(const Value& v) {
  return Repair{getTime(v, "at").value_or(base::kZeroTime), json::stringOr(v, "reason")};
}

Value LockInfo::toJSON() const {
  Value v = Value::object();
  v["on"] = on;
  v["selfSigned"] = selfSigned;
  if (!lockedOut.empty()) v["lockedOut"] = strings(lockedOut);
  if (!refused.empty()) v["refused"] = refused;
  return v;
}

LockInfo LockInfo::fromJSON(const Value& v) {
  return LockInfo{json::boolOr(v, "on"), json::boolOr(v, "selfSigned"), getStrings(v, "lockedOut"),
                  json::stringOr(v, "refused")};
}

void putDNS(Value& v, const DNSStatus& d) {
  if (!d.resolver.empty()) v["resolver"] = d.resolver;
  if (!d.splitDNS.empty()) v["splitDNS"] = strings(d.splitDNS);
  if (!d.os.empty()) v["dnsOS"] = d.os;
  if (!d.problem.empty()) v["dnsProblem"] = d.problem;
}

DNSStatus getDNS(const Value& v) {
  return DNSStatus{json::stringOr(v, "resolver"), getStrings(v, "splitDNS"), json::stringOr(v, "dnsOS"),
                   json::stringOr(v, "dnsProblem")};
}

Value Status::toJSON() const {
  Value v = Value::object();
  v["updatedAt"] = jsonutil::time(updatedAt);
  v["self"] = self.toJSON();
  v["peers"] = list(peers);
  if (!conns.empty()) v["conns"] = list(conns);
  if (relay) v["relay"] = relay->toJSON();
  if (!portMapping.empty()) v["portMapping"] = portMapping;
  if (!lanGames.empty()) v["lanGames"] = lanGames;
  if (!features.empty()) v["features"] = strings(features);
  if (offlineMapFrom) v["offlineMapFrom"] = jsonutil::time(*offlineMapFrom);
  if (repaired) v["repaired"] = repaired->toJSON();
  if (!routingProblem.empty()) v["routingProblem"] = routingProblem;
  if (lock) v["lock"] = lock->toJSON();
  putDNS(v, dns);
  return v;
}

Status Status::fromJSON(const Value& v) {
  Status s;
  s.updatedAt = getTime(v, "updatedAt").value_or(base::kZeroTime);
  if (const Value* o = json::getObject(v, "self")) s.self = Peer::fromJSON(*o);
  s.peers = getList<Peer>(v, "peers");
  s.conns = getList<PeerConn>(v, "conns");
  s.relay = getRecord<RelayStatus>(v, "relay");
  s.portMapping = json::stringOr(v, "portMapping");
  s.lanGames = json::stringOr(v, "lanGames");
  s.features = getStrings(v, "features");
  s.offlineMapFrom = getTime(v, "offlineMapFrom");
  s.repaired = getRecord<Repair>(v, "repaired");
  s.routingProblem = json::stringOr(v, "routingProblem");
  s.lock = getRecord<LockInfo>(v, "lock");
  s.dns = getDNS(v);
  return s;
}

base::Result<Loaded<Status>> LoadStatus(const std::string& dir) {
  Loaded<Status> l;
  VASSIGN(l.exists, readJSON(joinPath(dir, kStatusFile), l.value));
  return l;
}

base::Status saveStatus(const std::string& dir, const Status& st) {
  return writeJSON(joinPath(dir, kStatusFile), st);
}

}  // namespace vintrel::client
