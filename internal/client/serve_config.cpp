#include "client/serve_config.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "client/infra_addrs.h"
#include "client/json_file.h"
#include "client/state.h"

namespace vintrel::client {

namespace json = base::json;
using json::Value;

namespace {

constexpr std::string_view kPrefix = "svc:";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool decimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return allDigits(s);
}

bool sortedBefore(const ServeEntry& a, const ServeEntry& b) {
  return a.service != b.service ? a.service < b.service : a.port < b.port;
}

}  // namespace

Value ServeEntry::toJSON() const {
  Value v = Value::object();
  v["service"] = service;
  v["port"] = port;
  v["target"] = target;
  return v;
}

Value ServeConfig::toJSON() const {
  Value v = Value::object();
  if (!entries) {
    v["entries"] = nullptr;
    return v;
  }
  Value a = Value::array();
  for (const auto& e : *entries) a.push_back(e.toJSON());
  v["entries"] = std::move(a);
  return v;
}

const std::vector<ServeEntry>& ServeConfig::list() const {
  static const std::vector<ServeEntry> none;
  return entries ? *entries : none;
}

std::string normalServiceName(std::string_view name) {
  std::string s(base::trimSpace(name));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s.starts_with(kPrefix)) s.erase(0, kPrefix.size());
  return s;
}

void ServeConfig::Set(const std::string& service, int port, const std::string& target) {
  Remove(service, port);
  if (!entries) entries.emplace();
  entries->push_back({service, port, target});
  std::stable_sort(entries->begin(), entries->end(), sortedBefore);
}

void ServeConfig::Remove(std::string_view service, int port) {
  if (!entries) return;
  std::string name = normalServiceName(service);
  std::erase_if(*entries, [&](const ServeEntry& e) { return e.service == name && (port == 0 || e.port == port); });
}

std::vector<std::string> ServeConfig::Services() const {
  std::vector<std::string> out;
  for (const auto& e : list())
    if (std::find(out.begin(), out.end(), e.service) == out.end()) out.push_back(e.service);
  return out;
}

base::Result<ParsedServe> ParseServe(std::string_view service, int64_t port, std::string_view target) {
  ParsedServe p;
  p.service = normalServiceName(service);
  bool badName = p.service.empty() || std::any_of(p.service.begin(), p.service.end(), [](unsigned char c) {
                   return c == '.' || c == ':' || c == '/' || std::isspace(c) || std::iscntrl(c);
                 });
  if (badName) return base::failf("--service must look like svc:web");
  if (port < 1 || port > 65535) return base::failf("--tcp must be a port, like 443");
  p.port = static_cast<int>(port);

  std::string t(target);
  if (decimalInteger(t)) t = "127.0.0.1:" + t;
  auto hp = splitHostPort(t);
  if (!hp) return base::failf("target {} must be a port or host:port", base::quote(t));
  const auto& [host, portText] = *hp;
  if (!allDigits(portText) || portText.size() > 5 || std::stoi(portText) < 1 || std::stoi(portText) > 65535)
    return base::failf("target port {} is invalid", base::quote(portText));
  p.target = host.empty() ? "127.0.0.1:" + portText : t;
  return p;
}

LoadedServe LoadServeConfig(const std::string& stateDir) {
  LoadedServe out;
  std::string path = joinPath(stateDir, kServeFile);
  auto v = readJSONValue(path);
  if (!v) {
    out.err = base::fail(std::move(v).error());
    return out;
  }
  if (!*v) return out;
  const Value* list = json::getMember(**v, "entries");
  if (!list || list->is_null()) return out;
  auto bad = [&](std::string_view what) { out.err = base::failf("{}: {}", path, what); };
  if (!list->is_array()) {
    bad("entries is not a list");
    return out;
  }
  out.cfg.entries.emplace();
  for (const auto& e : *list) {
    auto service = json::getString(e, "service");
    auto port = json::getInt(e, "port");
    auto target = json::getString(e, "target");
    if (!e.is_object() || !service || !port || !target) {
      bad("an entry without a service, port and target");
      continue;
    }
    out.cfg.entries->push_back({*service, static_cast<int>(*port), *target});
  }
  return out;
}

base::Status SaveServeConfig(const std::string& stateDir, const ServeConfig& cfg) {
  return writeJSONValue(joinPath(stateDir, kServeFile), cfg.toJSON());
}

}  // namespace vintrel::client
