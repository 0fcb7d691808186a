#include "client/map_records.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/json_util.h"

namespace vintrel::client {

namespace json = base::json;
using namespace jsonutil;

Value Peer::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["hostname"] = hostname;
  v["os"] = os;
  v["nodeKey"] = nodeKey;
  v["discoKey"] = discoKey;
  v["ipv4"] = ipv4;
  v["endpoints"] = strings(endpoints);
  v["online"] = online;
  v["lastSeen"] = jsonutil::time(lastSeen);
  if (keyExpiry) v["keyExpiry"] = jsonutil::time(*keyExpiry);
  if (pending) v["pending"] = true;
  if (!routes.empty()) v["routes"] = strings(routes);
  if (!remoteId.empty()) v["remoteId"] = remoteId;
  if (!user.empty()) v["user"] = user;
  if (lockSig) v["lockSig"] = *lockSig;
  return v;
}

Peer Peer::fromJSON(const Value& v) {
  Peer p;
  p.id = json::stringOr(v, "id");
  p.name = json::stringOr(v, "name");
  p.fqdn = json::stringOr(v, "fqdn");
  p.hostname = json::stringOr(v, "hostname");
  p.os = json::stringOr(v, "os");
  p.nodeKey = json::stringOr(v, "nodeKey");
  p.discoKey = json::stringOr(v, "discoKey");
  p.ipv4 = json::stringOr(v, "ipv4");
  p.endpoints = getStrings(v, "endpoints");
  p.online = json::boolOr(v, "online");
  p.lastSeen = getTime(v, "lastSeen").value_or(base::kZeroTime);
  p.keyExpiry = getTime(v, "keyExpiry");
  p.pending = json::boolOr(v, "pending");
  p.routes = getStrings(v, "routes");
  p.remoteId = json::stringOr(v, "remoteId");
  p.user = json::stringOr(v, "user");
  if (const Value* o = json::getObject(v, "lockSig")) p.lockSig = *o;
  return p;
}

Value relayInfo::toJSON() const {
  Value v = Value::object();
  v["url"] = url;
  v["ticket"] = ticket;
  return v;
}

relayInfo relayInfo::fromJSON(const Value& v) { return relayInfo{json::stringOr(v, "url"), json::stringOr(v, "ticket")}; }

Value lockInfo::toJSON() const {
  Value v = Value::object();
  v["head"] = head;
  if (!updates.empty()) v["updates"] = Value(updates);
  return v;
}

lockInfo lockInfo::fromJSON(const Value& v) {
  lockInfo l;
  l.head = json::stringOr(v, "head");
  if (const Value* a = json::getArray(v, "updates"))
    for (const auto& u : *a)
      if (u.is_object()) l.updates.push_back(u);
  return l;
}

Value Firewall::toJSON() const {
  Value v = Value::object();
  v["kind"] = kind;
  v["on"] = on;
  return v;
}

Firewall Firewall::fromJSON(const Value& v) { return Firewall{json::stringOr(v, "kind"), json::boolOr(v, "on")}; }

Value HealthReport::toJSON() const {
  Value v = Value::object();
  if (diskEncrypted) v["diskEncrypted"] = *diskEncrypted;
  if (updatedAt) v["updatedAt"] = jsonutil::time(*updatedAt);
  return v;
}

HealthReport HealthReport::fromJSON(const Value& v) {
  return HealthReport{json::getBool(v, "diskEncrypted"), getTime(v, "updatedAt")};
}

Value DockerPort::toJSON() const {
  Value v = Value::object();
  v["container"] = container;
  v["port"] = port;
  v["proto"] = proto;
  return v;
}

DockerPort DockerPort::fromJSON(const Value& v) {
  return DockerPort{json::stringOr(v, "container"), static_cast<int>(json::intOr(v, "port")), json::stringOr(v, "proto")};
}

void mapRequest::setSecurity(const SecurityReport& r) {
  lockdown = r.Lockdown;
  dockerPublic = r.DockerPublic;
  lockdownOpen = r.LockdownOpen;
  lockdownSSH = r.LockdownSSH;
  firewall = r.Firewall;
  health = r.Health;
}

Value mapRequest::toJSON() const {
  Value v = Value::object();
  v["since"] = since;
  v["endpoints"] = strings(endpoints);
  v["clientVersion"] = clientVersion;
  if (!discoKey.empty()) v["discoKey"] = discoKey;
  if (!conns.empty()) v["conns"] = list(conns);
  if (relay) v["relay"] = relay->toJSON();
  v["advertise"] = strings(advertise, true);
  if (!listening.empty()) v["listening"] = list(listening);
  if (!listeningLocal.empty()) v["listeningLocal"] = list(listeningLocal);
  if (!appAddrs.empty()) v["appAddrs"] = appAddrsJSON(appAddrs);
  v["routes"] = strings(routes, true);
  if (flows) v["flows"] = flows->toJSON();
  if (now != 0) v["now"] = now;
  if (agentsOff) v["agentsOff"] = true;
  if (terminal) v["terminal"] = true;
  if (!exitNode.empty()) v["exitNode"] = exitNode;
  if (!lan.empty()) v["lan"] = Value(lan);
  if (boot) v["boot"] = *boot;
  if (!lockdown.empty()) v["lockdown"] = lockdown;
  v["dockerPublic"] = dockerPublic ? list(*dockerPublic, true) : Value(nullptr);
  if (!lockdownOpen.empty()) v["lockdownOpen"] = strings(lockdownOpen);
  if (!lockdownSSH.empty()) v["lockdownSSH"] = Value(lockdownSSH);
  if (firewall) v["firewall"] = firewall->toJSON();
  if (health) v["health"] = health->toJSON();
  if (!lockHead.empty()) v["lockHead"] = lockHead;
  if (!lockKey.empty()) v["lockKey"] = lockKey;
  return v;
}

mapRequest mapRequest::fromJSON(const Value& v) {
  mapRequest r;
  r.since = json::getUint(v, "since").value_or(0);
  r.endpoints = getStrings(v, "endpoints");
  r.clientVersion = json::stringOr(v, "clientVersion");
  r.discoKey = json::stringOr(v, "discoKey");
  r.conns = getList<PeerConn>(v, "conns");
  r.relay = getRecord<RelayStatus>(v, "relay");
  r.advertise = getStrings(v, "advertise");
  r.listening = getList<Listening>(v, "listening");
  r.listeningLocal = getList<Listening>(v, "listeningLocal");
  if (const Value* o = json::getObject(v, "appAddrs")) r.appAddrs = appAddrsFromJSON(*o);
  r.routes = getStrings(v, "routes");
  r.flows = getRecord<FlowReport>(v, "flows");
  r.now = json::getInt(v, "now").value_or(0);
  r.agentsOff = json::boolOr(v, "agentsOff");
  r.terminal = json::boolOr(v, "terminal");
  r.exitNode = json::stringOr(v, "exitNode");
  if (const Value* a = json::getArray(v, "lan"))
    for (const auto& e : *a)
      if (e.is_object()) r.lan.push_back(e);
  if (const Value* o = json::getObject(v, "boot")) r.boot = *o;
  r.lockdown = json::stringOr(v, "lockdown");
  r.dockerPublic = getOptList<DockerPort>(v, "dockerPublic");
  r.lockdownOpen = getStrings(v, "lockdownOpen");
  if (const Value* a = json::getArray(v, "lockdownSSH"))
    for (const auto& e : *a)
      if (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 65535) r.lockdownSSH.push_back(e.get<int>());
  r.firewall = getRecord<Firewall>(v, "firewall");
  r.health = getRecord<HealthReport>(v, "health");
  r.lockHead = json::stringOr(v, "lockHead");
  r.lockKey = json::stringOr(v, "lockKey");
  return r;
}

Value mapResponse::toJSON() const {
  Value v = Value::object();
  v["version"] = version;
  v["domain"] = domain;
  v["self"] = self.toJSON();
  v["peers"] = list(peers);
  if (relay) v["relay"] = relay->toJSON();
  if (!stun.empty()) v["stun"] = strings(stun);
  if (!services.empty()) v["services"] = list(services);
  if (!hosting.empty()) v["hosting"] = list(hosting);
  if (!apps.empty()) v["apps"] = list(apps);
  if (!connector.empty()) v["connector"] = list(connector);
  if (filter) v["filter"] = filter->toJSON();
  if (flowLogs) v["flowLogs"] = true;
  if (dns) v["dns"] = dns->toJSON();
  if (!features.empty()) v["features"] = strings(features);
  if (!lanPeers.empty()) v["lanPeers"] = strings(lanPeers);
  if (lock) v["lock"] = lock->toJSON();
  return v;
}

mapResponse mapResponse::fromJSON(const Value& v) {
  mapResponse m;
  m.version = json::getUint(v, "version").value_or(0);
  m.domain = json::stringOr(v, "domain");
  if (const Value* o = json::getObject(v, "self")) m.self = Peer::fromJSON(*o);
  m.peers = getList<Peer>(v, "peers");
  m.relay = getRecord<relayInfo>(v, "relay");
  m.stun = getStrings(v, "stun");
  m.services = getList<ServiceInfo>(v, "services");
  m.hosting = getList<HostedService>(v, "hosting");
  m.apps = getList<AppInfo>(v, "apps");
  m.connector = getList<AppConnector>(v, "connector");
  m.filter = getRecord<PacketFilter>(v, "filter");
  m.flowLogs = json::boolOr(v, "flowLogs");
  m.dns = getRecord<DNSInfo>(v, "dns");
  m.features = getStrings(v, "features");
  m.lanPeers = getStrings(v, "lanPeers");
  m.lock = getRecord<lockInfo>(v, "lock");
  return m;
}

namespace {

// Peers a map may list: as many as a tunnel holds. A map that lists more,
// or whose peers or version are of the wrong type, is refused whole before
// any of its peers is read into a record.
constexpr size_t kMaxMapPeers = 65536;

}  // namespace

base::Result<mapResponse> mapResponse::decode(std::string_view text) {
  // Kept as read; records are made only once the whole list is known to
  // fit. Past the limit the rest is only counted, each element dropped as
  // soon as it is read.
  std::vector<Value> peers;
  size_t listed = 0;
  json::ArrayStream stream{.key = "peers",
                           .begin =
                               [&] {
                                 peers.clear();
                                 listed = 0;
                               },
                           .element =
                               [&](Value&& e) {
                                 if (++listed > kMaxMapPeers) {
                                   if (!peers.empty()) std::vector<Value>().swap(peers);
                                   return;
                                 }
                                 if (e.is_object()) peers.push_back(std::move(e));
                               }};
  VASSIGN(Value v, json::parse(text, stream));
  if (listed > kMaxMapPeers)
    return base::failf("the map lists {} peers, more than the {} a tunnel holds", listed, kMaxMapPeers);
  if (v.is_null()) v = Value::object();
  if (!v.is_object()) return base::failf("a JSON {} where an object belongs", v.type_name());
  // Read leniently, a wrong type would be an empty list or version 0, and
  // that map would replace every peer.
  if (const Value* p = json::getMember(v, "peers"); p && !p->is_array() && !p->is_null())
    return base::failf("the map's peers are a JSON {} where a list belongs", p->type_name());
  if (const Value* ver = json::getMember(v, "version"); ver && !ver->is_null() && !json::getUint(v, "version"))
    return base::failf("the map's version is a JSON {} where a whole number belongs", ver->type_name());
  mapResponse m = fromJSON(v);
  // The last "peers" member counts, as in the tree.
  if (json::getArray(v, "peers")) {
    m.peers.clear();
    m.peers.reserve(peers.size());
    for (const Value& e : peers) m.peers.push_back(Peer::fromJSON(e));
  }
  return m;
}

const netip::Prefix& meshRange() {
  static const netip::Prefix p{netip::Addr::v4(100, 64, 0, 0), 10};
  return p;
}

base::Result<netip::Addr> ownAddress(const mapResponse& map) {
  auto self = netip::Addr::parse(map.self.ipv4);
  if (!self)
    return base::fail(self.error().withMessage(
        fmt::format("own address {}: {}", base::quote(map.self.ipv4), self.error().message())));
  if (!self->is4() || !meshRange().contains(*self))
    return base::failf("own address {} lies outside {}; keeping the previous configuration",
                       base::quote(map.self.ipv4), meshRange());
  return *self;
}

}  // namespace vintrel::client
