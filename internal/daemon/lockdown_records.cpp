#include "daemon/lockdown_records.h"

#include "base/text.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

std::string timeText(base::SysTime t) { return base::formatRFC3339(t, true); }

base::SysTime timeOr(const Value& v, std::string_view key) {
  auto s = json::getString(v, key);
  if (!s) return base::kZeroTime;
  auto t = base::parseRFC3339(*s);
  return t ? *t : base::kZeroTime;
}

std::vector<int> intsOf(const Value& v, std::string_view key) {
  std::vector<int> out;
  if (const Value* a = json::getArray(v, key))
    for (const auto& e : *a)
      if (e.is_number_integer()) out.push_back(e.get<int>());
  return out;
}

}  // namespace

Value LockdownPrefs::toJSON() const {
  Value v = Value::object();
  v["on"] = On;
  v["confirmed"] = Confirmed;
  if (Web) v["web"] = true;
  if (!Allow.empty()) v["allow"] = Allow;
  v["appliedAt"] = timeText(AppliedAt);
  if (UFW) v["ufw"] = true;
  if (Prev) v["prev"] = Prev->toJSON();
  return v;
}

LockdownPrefs LockdownPrefs::fromJSON(const Value& v) {
  LockdownPrefs p;
  p.On = json::boolOr(v, "on");
  p.Confirmed = json::boolOr(v, "confirmed");
  p.Web = json::boolOr(v, "web");
  p.Allow = json::getStrings(v, "allow").value_or(std::vector<std::string>{});
  p.AppliedAt = timeOr(v, "appliedAt");
  p.UFW = json::boolOr(v, "ufw");
  if (const Value* prev = json::getObject(v, "prev")) {
    LockdownPrefs q = fromJSON(*prev);
    q.Prev.reset();  // one level only
    p.Prev = std::make_shared<const LockdownPrefs>(std::move(q));
  }
  return p;
}

Value LockdownResult::toJSON() const {
  Value v = Value::object();
  v["name"] = Name;
  v["fqdn"] = FQDN;
  v["ipv4"] = IPv4;
  if (!PublicIP.empty()) v["publicIp"] = PublicIP;
  if (!base::isZeroTime(Deadline)) v["deadline"] = timeText(Deadline);
  if (!Key.empty()) v["key"] = Key;
  if (UFW) v["ufw"] = true;
  v["iface"] = Iface;
  v["listenPort"] = ListenPort;
  if (!Open.empty()) v["open"] = Open;
  if (!SSHPorts.empty()) v["sshPorts"] = SSHPorts;
  return v;
}

LockdownResult LockdownResult::fromJSON(const Value& v) {
  LockdownResult r;
  r.Name = json::stringOr(v, "name");
  r.FQDN = json::stringOr(v, "fqdn");
  r.IPv4 = json::stringOr(v, "ipv4");
  r.PublicIP = json::stringOr(v, "publicIp");
  r.Deadline = timeOr(v, "deadline");
  r.Key = json::stringOr(v, "key");
  r.UFW = json::boolOr(v, "ufw");
  r.Iface = json::stringOr(v, "iface");
  r.ListenPort = static_cast<int>(json::intOr(v, "listenPort"));
  r.Open = json::getStrings(v, "open").value_or(std::vector<std::string>{});
  r.SSHPorts = intsOf(v, "sshPorts");
  return r;
}

Value LockdownStatus::toJSON() const {
  Value v = Value::object();
  if (!Unsupported.empty()) v["unsupported"] = Unsupported;
  v["on"] = On;
  v["confirmed"] = Confirmed;
  if (!base::isZeroTime(Deadline)) v["deadline"] = timeText(Deadline);
  if (Web) v["web"] = true;
  if (!Allow.empty()) v["allow"] = Allow;
  if (!base::isZeroTime(AppliedAt)) v["appliedAt"] = timeText(AppliedAt);
  v["iface"] = Iface;
  v["listenPort"] = ListenPort;
  Value open = Value::array();
  for (const auto& o : Open) {
    Value e = o.listen.toJSON();
    e["reachable"] = o.Reachable;
    open.push_back(std::move(e));
  }
  v["open"] = std::move(open);
  Value docker = Value::array();
  for (const auto& d : Docker) {
    Value e = d.port.toJSON();
    e["blocked"] = d.Blocked;
    docker.push_back(std::move(e));
  }
  v["docker"] = std::move(docker);
  v["key"] = Key;
  if (!base::isZeroTime(KeyCreated)) v["keyCreated"] = timeText(KeyCreated);
  v["sshPorts"] = SSHPorts;
  v["ufw"] = UFW;
  v["rescue"] = Rescue;
  return v;
}

LockdownStatus LockdownStatus::fromJSON(const Value& v) {
  LockdownStatus s;
  s.Unsupported = json::stringOr(v, "unsupported");
  s.On = json::boolOr(v, "on");
  s.Confirmed = json::boolOr(v, "confirmed");
  s.Deadline = timeOr(v, "deadline");
  s.Web = json::boolOr(v, "web");
  s.Allow = json::getStrings(v, "allow").value_or(std::vector<std::string>{});
  s.AppliedAt = timeOr(v, "appliedAt");
  s.Iface = json::stringOr(v, "iface");
  s.ListenPort = static_cast<int>(json::intOr(v, "listenPort"));
  if (const Value* a = json::getArray(v, "open"))
    for (const auto& e : *a)
      s.Open.push_back({lockdown::Listen{static_cast<int>(json::intOr(e, "port")), json::stringOr(e, "proto"),
                                         json::stringOr(e, "process")},
                        json::boolOr(e, "reachable")});
  if (const Value* a = json::getArray(v, "docker"))
    for (const auto& e : *a)
      s.Docker.push_back({lockdown::DockerPort{json::stringOr(e, "container"), static_cast<int>(json::intOr(e, "port")),
                                               json::stringOr(e, "proto")},
                          json::boolOr(e, "blocked")});
  s.Key = json::boolOr(v, "key");
  s.KeyCreated = timeOr(v, "keyCreated");
  s.SSHPorts = intsOf(v, "sshPorts");
  s.UFW = json::boolOr(v, "ufw");
  s.Rescue = json::stringOr(v, "rescue");
  return s;
}

}  // namespace vintrel::daemon
