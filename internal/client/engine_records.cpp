#include "client/engine_records.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "client/json_util.h"

namespace vintrel::client {

namespace json = base::json;
using namespace jsonutil;

Value PeerConn::toJSON() const {
  Value v = Value::object();
  v["nodeKey"] = nodeKey;
  v["path"] = path;
  if (!endpoint.empty()) v["endpoint"] = endpoint;
  if (latencyMs != 0) v["latencyMs"] = latencyMs;
  if (!base::isZeroTime(lastHandshake)) v["lastHandshake"] = jsonutil::time(lastHandshake);
  v["rxBytes"] = rxBytes;
  v["txBytes"] = txBytes;
  return v;
}

PeerConn PeerConn::fromJSON(const Value& v) {
  PeerConn c;
  c.nodeKey = json::stringOr(v, "nodeKey");
  c.path = json::stringOr(v, "path");
  c.endpoint = json::stringOr(v, "endpoint");
  c.latencyMs = json::getDouble(v, "latencyMs").value_or(0);
  c.lastHandshake = getTime(v, "lastHandshake").value_or(base::kZeroTime);
  c.rxBytes = json::getUint(v, "rxBytes").value_or(0);
  c.txBytes = json::getUint(v, "txBytes").value_or(0);
  return c;
}

Value RelayStatus::toJSON() const {
  Value v = Value::object();
  v["url"] = url;
  v["connected"] = connected;
  if (!error.empty()) v["error"] = error;
  if (udp) v["udp"] = true;
  return v;
}

RelayStatus RelayStatus::fromJSON(const Value& v) {
  return RelayStatus{json::stringOr(v, "url"), json::boolOr(v, "connected"), json::stringOr(v, "error"),
                     json::boolOr(v, "udp")};
}

Value Listening::toJSON() const {
  Value v = Value::object();
  v["proto"] = proto;
  v["port"] = port;
  if (!process.empty()) v["process"] = process;
  if (!scope.empty()) v["scope"] = scope;
  if (!bind.empty()) v["bind"] = bind;
  return v;
}

Listening Listening::fromJSON(const Value& v) {
  return Listening{json::stringOr(v, "proto"), static_cast<int>(json::intOr(v, "port")), json::stringOr(v, "process"),
                   json::stringOr(v, "scope"), json::stringOr(v, "bind")};
}

Value FlowConn::toJSON() const {
  Value v = Value::object();
  v["proto"] = proto;
  v["src"] = src;
  v["dst"] = dst;
  v["txPkts"] = txPkts;
  v["txBytes"] = txBytes;
  v["rxPkts"] = rxPkts;
  v["rxBytes"] = rxBytes;
  if (blocked != 0) v["blocked"] = blocked;
  return v;
}

FlowConn FlowConn::fromJSON(const Value& v) {
  FlowConn c;
  c.proto = json::stringOr(v, "proto");
  c.src = json::stringOr(v, "src");
  c.dst = json::stringOr(v, "dst");
  c.txPkts = json::getUint(v, "txPkts").value_or(0);
  c.txBytes = json::getUint(v, "txBytes").value_or(0);
  c.rxPkts = json::getUint(v, "rxPkts").value_or(0);
  c.rxBytes = json::getUint(v, "rxBytes").value_or(0);
  c.blocked = json::getUint(v, "blocked").value_or(0);
  return c;
}

Value FlowReport::toJSON() const {
  Value v = Value::object();
  v["start"] = jsonutil::time(start, true);
  v["end"] = jsonutil::time(end, true);
  v["conns"] = list(conns);
  return v;
}

FlowReport FlowReport::fromJSON(const Value& v) {
  FlowReport r;
  r.start = getTime(v, "start").value_or(base::kZeroTime);
  r.end = getTime(v, "end").value_or(base::kZeroTime);
  r.conns = getList<FlowConn>(v, "conns");
  return r;
}

Value appAddrsJSON(const AppAddrs& a) {
  Value o = Value::object();
  for (const auto& [app, names] : a) o[app] = namedLists(names);
  return o;
}

AppAddrs appAddrsFromJSON(const Value& v) {
  AppAddrs a;
  if (!v.is_object()) return a;
  for (const auto& [app, names] : v.items())
    if (names.is_object()) a[app] = getNamedLists(names);
  return a;
}

Value FilterRule::toJSON() const {
  Value v = Value::object();
  v["src"] = strings(src);
  v["dst"] = strings(dst);
  v["proto"] = proto;
  if (ports.empty()) {
    v["ports"] = nullptr;
  } else {
    Value a = Value::array();
    for (const auto& [lo, hi] : ports) a.push_back(Value::array({lo, hi}));
    v["ports"] = std::move(a);
  }
  return v;
}

FilterRule FilterRule::fromJSON(const Value& v) {
  FilterRule r;
  r.src = getStrings(v, "src");
  r.dst = getStrings(v, "dst");
  r.proto = json::stringOr(v, "proto");
  if (const Value* a = json::getArray(v, "ports")) {
    for (const auto& p : *a) {
      // A pair that is not two 16-bit numbers is dropped.
      if (!p.is_array() || p.size() != 2 || !p[0].is_number_unsigned() || !p[1].is_number_unsigned()) continue;
      uint64_t lo = p[0].get<uint64_t>(), hi = p[1].get<uint64_t>();
      if (lo > 65535 || hi > 65535) continue;
      r.ports.emplace_back(static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
    }
  }
  return r;
}

Value PacketFilter::toJSON() const {
  Value v = Value::object();
  v["rules"] = list(rules);
  return v;
}

PacketFilter PacketFilter::fromJSON(const Value& v) { return PacketFilter{getList<FilterRule>(v, "rules")}; }

Value ServiceInfo::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["fqdn"] = fqdn;
  v["vip"] = vip;
  v["ports"] = strings(ports);
  v["hosts"] = strings(hosts);
  return v;
}

ServiceInfo ServiceInfo::fromJSON(const Value& v) {
  return ServiceInfo{json::stringOr(v, "name"), json::stringOr(v, "fqdn"), json::stringOr(v, "vip"),
                     getStrings(v, "ports"), getStrings(v, "hosts")};
}

Value HostedService::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["vip"] = vip;
  v["ports"] = strings(ports);
  v["approved"] = approved;
  return v;
}

HostedService HostedService::fromJSON(const Value& v) {
  return HostedService{json::stringOr(v, "name"), json::stringOr(v, "vip"), getStrings(v, "ports"),
                       json::boolOr(v, "approved")};
}

Value AppInfo::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  v["domains"] = strings(domains);
  v["addrs"] = addrs.empty() ? Value(nullptr) : namedLists(addrs);
  v["connectors"] = strings(connectors);
  return v;
}

AppInfo AppInfo::fromJSON(const Value& v) {
  AppInfo a;
  a.id = json::stringOr(v, "id");
  a.name = json::stringOr(v, "name");
  a.domains = getStrings(v, "domains");
  if (const Value* o = json::getObject(v, "addrs")) a.addrs = getNamedLists(*o);
  a.connectors = getStrings(v, "connectors");
  return a;
}

Value AppConnector::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  v["domains"] = strings(domains);
  return v;
}

AppConnector AppConnector::fromJSON(const Value& v) {
  return AppConnector{json::stringOr(v, "id"), json::stringOr(v, "name"), getStrings(v, "domains")};
}

Value DNSInfo::toJSON() const {
  Value v = Value::object();
  if (!nameservers.empty()) v["nameservers"] = strings(nameservers);
  if (!routes.empty()) {
    Value o = Value::object();
    for (const auto& [d, l] : routes) o[d] = strings(l);
    v["routes"] = std::move(o);
  }
  if (!searchDomains.empty()) v["searchDomains"] = strings(searchDomains);
  if (!aliases.empty()) v["aliases"] = strings(aliases);
  return v;
}

DNSInfo DNSInfo::fromJSON(const Value& v) {
  DNSInfo d;
  d.nameservers = getStrings(v, "nameservers");
  if (const Value* o = json::getObject(v, "routes"))
    for (const auto& [dom, l] : o->items())
      if (l.is_array() || l.is_null()) d.routes[dom] = getStrings(*o, dom);
  d.searchDomains = getStrings(v, "searchDomains");
  d.aliases = getStrings(v, "aliases");
  return d;
}

FlowReport mergeFlowReports(const FlowReport& older, const FlowReport& newer) {
  FlowReport r{older.start, newer.end, older.conns};
  std::map<std::tuple<std::string, std::string, std::string>, size_t> at;
  for (size_t i = 0; i < r.conns.size(); i++) at[{r.conns[i].proto, r.conns[i].src, r.conns[i].dst}] = i;
  for (const auto& c : newer.conns) {
    auto [it, fresh] = at.try_emplace({c.proto, c.src, c.dst}, r.conns.size());
    if (fresh) {
      r.conns.push_back(c);
      continue;
    }
    FlowConn& m = r.conns[it->second];
    m.txPkts += c.txPkts;
    m.txBytes += c.txBytes;
    m.rxPkts += c.rxPkts;
    m.rxBytes += c.rxBytes;
    m.blocked += c.blocked;
  }
  if (r.conns.size() > kMaxFlowReportConns) {
    auto weight = [](const FlowConn& c) { return c.txBytes + c.rxBytes + c.blocked; };
    std::partial_sort(r.conns.begin(), r.conns.begin() + kMaxFlowReportConns, r.conns.end(),
                      [&](const FlowConn& a, const FlowConn& b) { return weight(a) > weight(b); });
    r.conns.resize(kMaxFlowReportConns);
  }
  return r;
}

}  // namespace vintrel::client
