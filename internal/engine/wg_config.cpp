#include "engine/wg_config.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/route_plan.h"
#include "engine/apply.h"
#include "wgkey/wgkey.h"

namespace vintrel::engine {

std::string bestEndpoint(const std::vector<std::string>& endpoints, const std::vector<netip::Prefix>& lan) {
  std::string first;
  for (const auto& e : endpoints) {
    auto ap = netip::AddrPort::parse(e);
    if (!ap) continue;
    for (const auto& n : lan)
      if (n.masked().contains(ap->addr)) return e;
    if (first.empty()) first = e;
  }
  return first;
}

base::Result<wgconf::Config> buildConfig(const client::State& st, const client::mapResponse& map,
                                         const std::vector<netip::Prefix>& lan) {
  auto self = client::ownAddress(map);
  if (!self) return base::fail(self.error());
  wgconf::Config c;
  c.PrivateKey = st.privateKey;
  c.Address = netip::Prefix{*self, 32};
  c.ListenPort = st.listenPort;
  for (const auto& p : map.peers) {
    auto a = netip::Addr::parse(p.ipv4);
    if (!a || !wgkey::ValidPublic(p.nodeKey) || !client::meshRange().contains(*a)) continue;
    c.Peers.push_back({p.name, p.nodeKey, {netip::Prefix{*a, 32}}, bestEndpoint(p.endpoints, lan),
                       kPersistentKeepalive});
  }
  return c;
}

}  // namespace vintrel::engine
