#include "engine/listening.h"

#include <unistd.h>

#include <algorithm>
#include <map>

namespace vintrel::engine {

namespace {

int rank(const std::string& scope) {
  if (scope == "all") return 4;
  if (scope == "vintrel") return 3;
  if (scope == "other") return 2;
  return 1;
}

bool exposed(const client::Listening& l) { return l.scope == "all" || l.scope == "vintrel"; }

}  // namespace

std::pair<std::string, std::string> scopeOf(const netip::Addr& addr, const std::optional<netip::Addr>& node) {
  netip::Addr a = addr.unmap().withoutZone();
  if (a.isUnspecified()) return {"all", ""};
  if (a.isLoopback()) return {"local", ""};
  if (node && node->valid() && node->unmap() == a) return {"vintrel", ""};
  return {"other", a.string()};
}

std::vector<client::Listening> classifyListening(const std::vector<rawListen>& raw, int ownPid,
                                         const std::optional<netip::Addr>& node) {
  std::vector<client::Listening> out;
  std::map<int, size_t> at;  // port -> place in out
  for (const auto& r : raw) {
    if (r.pid == ownPid || r.port < 1 || r.port > 65535 || !r.addr.valid()) continue;
    auto [scope, bind] = scopeOf(r.addr, node);
    std::string name = r.process;
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name.size() > kMaxProcessName) name.resize(kMaxProcessName);
    client::Listening l{"tcp", r.port, std::move(name), std::move(scope), std::move(bind)};
    auto it = at.find(r.port);
    if (it == at.end()) {
      at[r.port] = out.size();
      out.push_back(std::move(l));
      continue;
    }
    client::Listening& old = out[it->second];
    if (rank(l.scope) <= rank(old.scope)) continue;
    if (l.process.empty()) l.process = old.process;
    old = std::move(l);
  }
  std::stable_sort(out.begin(), out.end(), [](const client::Listening& a, const client::Listening& b) {
    if (exposed(a) != exposed(b)) return exposed(a);
    return a.port < b.port;
  });
  if (out.size() > kMaxListening) out.resize(kMaxListening);
  std::sort(out.begin(), out.end(), [](const client::Listening& a, const client::Listening& b) { return a.port < b.port; });
  return out;
}

std::vector<client::Listening> discoverListening(const std::optional<netip::Addr>& node) {
  return classifyListening(listListening(), static_cast<int>(::getpid()), node);
}

}  // namespace vintrel::engine
