#include "engine/app_routes.h"

#include <algorithm>
#include <set>

#include "client/route_plan.h"
#include "engine/app_connector.h"

namespace vintrel::engine {

appRouteSet appRoutes(const std::function<bool(const netip::Addr&)>& infra, const client::mapResponse& map) {
  std::map<std::string, const client::Peer*> peers;
  for (const auto& p : map.peers) peers.emplace(p.nodeKey, &p);

  appRouteSet out;
  std::set<netip::Addr> routed;
  for (const auto& app : map.apps) {
    // This machine's own connector side serves the app.
    if (std::find(app.connectors.begin(), app.connectors.end(), map.self.nodeKey) != app.connectors.end()) continue;
    const client::Peer* via = nullptr;
    for (const auto& k : app.connectors) {
      auto it = peers.find(k);
      if (it != peers.end() && it->second->online) {
        via = it->second;
        break;
      }
    }
    if (!via) continue;
    auto mesh = netip::Addr::parse(via->ipv4);
    if (!mesh || !mesh->is4() || !client::meshRange().contains(*mesh)) continue;

    for (const auto& d : app.domains)
      if (d.size() >= 2 && d.starts_with("*.")) out.forwards[d.substr(2)] = *mesh;

    // addrs is a std::map: names come in byte order.
    for (const auto& [name, list] : app.addrs) {
      if (!list) continue;
      if (std::none_of(app.domains.begin(), app.domains.end(), [&](const auto& d) { return matchDomain(d, name); }))
        continue;
      bool exact = std::find(app.domains.begin(), app.domains.end(), name) != app.domains.end();
      for (const auto& text : *list) {
        auto a = netip::Addr::parse(text);
        if (!a || !validAppAddr(*a) || infra(*a)) continue;
        if (exact) out.names[name].push_back(*a);
        if (routed.insert(*a).second) out.routes[via->nodeKey].push_back({*a, 32});
      }
    }
  }
  return out;
}

}  // namespace vintrel::engine
