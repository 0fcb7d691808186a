#include "devserver/power.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vintrel::devserver {

namespace json = base::json;

namespace {

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

// "192.168.1.23/24" -> "192.168.1.0/24"; empty when it isn't an IPv4 prefix.
std::string networkOf(const std::string& prefix) {
  size_t slash = prefix.find('/');
  if (slash == std::string::npos) return {};
  in_addr a{};
  if (inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &a) != 1) return {};
  int bits = std::atoi(prefix.c_str() + slash + 1);
  if (bits < 0 || bits > 32) return {};
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  a.s_addr = htonl(ntohl(a.s_addr) & mask);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::vector<std::string> lanNetworks(const Json& machine) {
  std::vector<std::string> out;
  const Json* req = json::getObject(machine, "lastRequest");
  const Json* lan = req ? json::getArray(*req, "lan") : nullptr;
  if (!lan) return out;
  for (const auto& e : *lan) {
    std::string n = networkOf(json::stringOr(e, "prefix"));
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

}  // namespace

std::string PowerTasks::add(const std::string& machineId, Json task) {
  std::string id = "pt-" + randomHex(8);
  std::string kind = json::stringOr(task, "kind");
  {
    std::lock_guard l(mu_);
    tasks_[id] = Task{machineId, std::move(task), 0, std::nullopt};
  }
  coord_.addMachineFeature(machineId, kind + ":" + id);
  return id;
}

Reply PowerTasks::create(const Json& spec) {
  Reply m = coord_.machine(json::stringOr(spec, "machine"));
  if (m.status != 200) return m;
  std::string kind = json::stringOr(spec, "kind");
  if (kind != "wake" && kind != "restart") return refuse(400, "kind must be wake or restart");
  Json task = Json::object();
  for (const char* k : {"kind", "machine", "macs", "networks", "entry", "entryName"})
    if (spec.contains(k) && std::string(k) != "machine") task[k] = spec[k];
  if (auto t = json::getString(spec, "target")) task["machine"] = *t;
  return Reply{200, Json{{"id", add(json::stringOr(m.body, "id"), std::move(task))}}};
}

Reply PowerTasks::show(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return refuse(404, "no power task " + id);
  const Task& t = it->second;
  return Reply{200, Json{{"id", id},
                         {"machineId", t.machineId},
                         {"task", t.task},
                         {"fetches", t.fetches},
                         {"result", t.result ? Json(*t.result) : Json()}}};
}

Reply PowerTasks::fetch(const std::string& machineId, const std::string& id) {
  std::lock_guard l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.machineId != machineId) return refuse(404, "no such power task");
  it->second.fetches++;
  return Reply{200, it->second.task};
}

Reply PowerTasks::report(const std::string& machineId, const std::string& id, const Json& body) {
  std::lock_guard l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.machineId != machineId) return refuse(404, "no such power task");
  it->second.result = json::stringOr(body, "error");
  return Reply{200, Json::object()};
}

Reply PowerTasks::wake(const std::string& requesterId, const Json& body) {
  std::string want = json::stringOr(body, "machine");
  Json all = coord_.machines();
  Json requester;
  for (const auto& m : all)
    if (m["id"] == requesterId) requester = m;
  if (requester.is_null()) return refuse(401, "unauthorized");
  const Json* target = nullptr;
  for (const auto& m : all)
    if (m["user"] == requester["user"] && !want.empty() &&
        (m["name"] == want || m["ipv4"] == want || m["id"] == want))
      target = &m;
  if (!target) return refuse(404, "you have no machine called " + want);
  std::string name = (*target)["name"];
  std::vector<std::string> nets = lanNetworks(*target);
  std::vector<std::string> macs;
  if (const Json* lan = json::getArray((*target)["lastRequest"], "lan"))
    for (const auto& e : *lan) {
      std::string mac = json::stringOr(e, "mac");
      if (!mac.empty() && std::find(macs.begin(), macs.end(), mac) == macs.end()) macs.push_back(mac);
    }
  if (nets.empty() || macs.empty()) return refuse(409, name + " never reported a network card, so it can't be woken");

  Json via = Json::array();
  std::string first;
  for (const auto& m : all) {
    if (&m == target || m["user"] != requester["user"] || !m["online"].get<bool>()) continue;
    auto theirs = lanNetworks(m);
    bool shared = std::any_of(nets.begin(), nets.end(),
                              [&](const std::string& n) { return std::find(theirs.begin(), theirs.end(), n) != theirs.end(); });
    if (!shared) continue;
    std::string id = add(m["id"], Json{{"kind", "wake"}, {"machine", name}, {"macs", macs}, {"networks", nets}});
    if (first.empty()) first = id;
    via.push_back(Json{{"machine", m["name"]}, {"state", "asked"}});
  }
  if (via.empty()) return refuse(409, "no machine on " + name + "'s network is online to wake it");
  return Reply{200, Json{{"id", first}, {"machine", name}, {"via", via}}};
}

}  // namespace vintrel::devserver
