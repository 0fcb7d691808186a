// Hosted services at the development server: the workspace's list, what
// each host finds in its map's `hosting` and what every map names in
// `services`.
#include <arpa/inet.h>

#include <set>

#include "base/text.h"
#include "devserver/coord.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

// Virtual addresses of hosted services: 100.100.0.0/16.
constexpr uint32_t kServiceNet = (100u << 24) | (100u << 16);
constexpr uint32_t kServiceMask = 0xffff0000u;

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

std::optional<uint32_t> parseIPv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4Text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// A DNS label the nodes' resolver answers: lower-case letters, digits, '-'.
bool validName(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// "tcp:" and a port from 1 to 65535, as the hosts' proxies take them.
bool validPort(const Json& p) {
  if (!p.is_string()) return false;
  std::string s = p.get<std::string>();
  if (!s.starts_with("tcp:") || s.size() == 4 || s.size() > 9) return false;
  uint32_t n = 0;
  for (char c : s.substr(4)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  return n >= 1 && n <= 65535 && s[4] != '0';
}

}  // namespace

Reply Coordinator::setServices(const Json& services) {
  constexpr const char* kWant =
      "want {\"services\": [{\"name\": \"web\", \"ports\": [\"tcp:80\"], \"hosts\": [\"MACHINE\"]}]}";
  if (!services.is_array()) return refuse(400, kWant);
  std::lock_guard l(mu_);
  Json out = Json::array();
  std::set<std::string> names;
  std::set<uint32_t> vips;
  for (const auto& s : services) {
    if (!s.is_object()) return refuse(400, kWant);
    std::string name = json::stringOr(s, "name");
    if (!validName(name))
      return refuse(400, "service name " + base::quote(name) + ": use lower-case letters, digits and '-'");
    if (!names.insert(name).second) return refuse(400, "service " + name + " is named twice");
    const Json* ports = json::getArray(s, "ports");
    if (!ports || ports->empty() || !std::all_of(ports->begin(), ports->end(), validPort))
      return refuse(400, "service " + name + ": ports are texts like \"tcp:80\"");
    const Json* hosts = json::getArray(s, "hosts");
    if (!hosts) return refuse(400, "service " + name + ": name its hosts, [\"MACHINE\", ...]");
    for (const auto& h : *hosts)
      if (!h.is_string() || !find(h.get<std::string>()))
        return refuse(400, "service " + name + ": no machine " + (h.is_string() ? base::quote(h.get<std::string>()) : h.dump()) +
                               " (name a host by its name, id or node key)");
    Json e = Json{{"name", name}, {"vip", ""}, {"ports", *ports}, {"hosts", *hosts},
                  {"approved", json::boolOr(s, "approved", true)}};
    if (auto v = json::getString(s, "vip"); v && !v->empty()) {
      auto a = parseIPv4(*v);
      if (!a || (*a & kServiceMask) != kServiceNet)
        return refuse(400, "service " + name + ": vip " + base::quote(*v) + " isn't in 100.100.0.0/16; leave it out to get one");
      if (!vips.insert(*a).second) return refuse(400, "service " + name + ": vip " + *v + " is taken by another service");
      e["vip"] = *v;
    }
    out.push_back(std::move(e));
  }
  // Services without a vip get the lowest free ones.
  uint32_t next = 1;
  for (auto& e : out) {
    if (!e["vip"].get<std::string>().empty()) continue;
    while (next <= 0xfffe && (vips.contains(kServiceNet | next) || (next & 0xff) == 0 || (next & 0xff) == 0xff)) next++;
    if (next > 0xfffe) return refuse(400, "no free address left in 100.100.0.0/16");
    vips.insert(kServiceNet | next);
    e["vip"] = ipv4Text(kServiceNet | next);
  }
  services_ = out;
  changed();
  return Reply{200, Json{{"services", services_}}};
}

Json Coordinator::services() const {
  std::lock_guard l(mu_);
  return services_;
}

void Coordinator::serviceFields(const Machine& m, Json& fields) const {
  if (services_.empty()) return;
  Json named = Json::array(), hosting = Json::array();
  for (const auto& s : services_) {
    std::string name = json::stringOr(s, "name");
    Json keys = Json::array();
    bool mine = false;
    if (const Json* hosts = json::getArray(s, "hosts"))
      for (const auto& ref : *hosts) {
        const Machine* h = ref.is_string() ? find(ref.get<std::string>()) : nullptr;
        if (!h) continue;  // removed since
        keys.push_back(h->nodeKey);
        mine = mine || h->id == m.id;
      }
    named.push_back(Json{{"name", name}, {"fqdn", name + "." + cfg_.domain}, {"vip", s["vip"]}, {"ports", s["ports"]},
                         {"hosts", keys}});
    if (mine) hosting.push_back(Json{{"name", name}, {"vip", s["vip"]}, {"ports", s["ports"]}, {"approved", s["approved"]}});
  }
  fields["services"] = named;
  fields["hosting"] = hosting;
}

}  // namespace vintrel::devserver
