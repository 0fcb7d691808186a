#include "cmd/vintrel/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "client/route_plan.h"
#include "client/status.h"
#include "cmd/vintrel/cli.h"

namespace vintrel::cli {

applyRoutes routeFlags(base::FlagSet& fs) {
  std::string& advertise = fs.stringFlag(
      "advertise-routes", "",
      "subnets to route for the vintrel, comma-separated (e.g. \"192.168.1.0/24\"); \"\" stops (an admin approves "
      "them in the dashboard; Linux, macOS or Windows with the default engine)");
  bool& exitOffer = fs.boolFlag("advertise-exit-node", false,
                                "offer this machine as an exit node for the vintrel (Linux, macOS or Windows with the "
                                "default engine)");
  std::string& exitNode = fs.stringFlag(
      "exit-node", "", "send internet traffic through this machine (its name or vintrel address); \"\" goes direct");
  bool& accept = fs.boolFlag("accept-routes", true, "use subnets other machines route");
  bool& strict = fs.boolFlag("exit-node-strict", false,
                             "block internet traffic while the chosen exit node can't be used, instead of sending it "
                             "out directly");
  return [&fs, &advertise, &exitOffer, &exitNode, &accept, &strict](client::Prefs& p) -> base::Result<bool> {
    bool any = false;
    for (const char* name :
         {"advertise-routes", "advertise-exit-node", "exit-node", "accept-routes", "exit-node-strict"})
      any = any || fs.isSet(name);
    if (!any) return false;
    if (fs.isSet("advertise-routes")) {
      auto routes = client::ParseRoutes(advertise);
      if (!routes) return base::fail(std::move(routes).error().mark(ErrUsage));
      p.advertiseRoutes = std::move(*routes);
    }
    if (fs.isSet("advertise-exit-node")) p.advertiseExitNode = exitOffer;
    if (fs.isSet("exit-node")) p.exitNode = base::trimSpace(exitNode);
    if (fs.isSet("accept-routes")) p.rejectRoutes = !accept;
    if (fs.isSet("exit-node-strict")) p.exitNodeStrict = strict;
    return true;
  };
}

base::Result<savedRouting> saveRouting(const applyRoutes& apply, bool viaService, const std::string& stateDir) {
  savedRouting out;
  if (viaService) {
    VASSIGN(out.prefs, localClient().Routing());
  } else {
    auto l = client::LoadPrefs(stateDir);
    if (l.problem) return base::fail(*l.problem);
    out.prefs = l.prefs;
  }
  std::string exitBefore = out.prefs.exitNode;
  VASSIGN(out.changed, apply(out.prefs));
  if (!out.changed) return out;
  if (viaService) {
    // The service checks a new exit node against its map.
    VTRY(localClient().SetRouting(out.prefs));
    return out;
  }
  // Here the last map saved in the state folder says which machines there
  // are; without one there is nothing to check against yet.
  if (!out.prefs.exitNode.empty() && out.prefs.exitNode != exitBefore) {
    VASSIGN(auto status, client::LoadStatus(stateDir));
    if (status.exists) VTRY(client::checkExitNode(out.prefs.exitNode, status.value.self, status.value.peers));
  }
  VTRY(client::SavePrefs(stateDir, out.prefs));
  return out;
}

std::string routesNote(const std::vector<std::string>& routes) {
  std::vector<std::string> notes;
  for (const auto& r : routes) {
    if (r == client::kDefaultRoute) {
      notes.insert(notes.begin(), "exit node");
    } else {
      notes.push_back(r);
    }
  }
  if (notes.empty()) return "-";
  return fmt::format("{}", fmt::join(notes, ", "));
}

std::string printRouting(const client::Prefs& p, const std::vector<std::string>& approved) {
  std::string out;
  if (!p.exitNode.empty()) {
    out += p.exitNodeStrict
               ? fmt::format("Exit node: {} (internet traffic goes through it, and is blocked while it can't be used)\n",
                             p.exitNode)
               : fmt::format("Exit node: {} (internet traffic goes through it while it's online)\n", p.exitNode);
  }
  std::vector<std::string> on, waiting;
  for (const auto& r : p.Advertised())
    (std::find(approved.begin(), approved.end(), r) != approved.end() ? on : waiting).push_back(r);
  std::vector<std::string> parts;
  if (!on.empty()) parts.push_back(fmt::format("{} (approved)", routesNote(on)));
  if (!waiting.empty()) parts.push_back(fmt::format("{} (approve on the dashboard's Routes page)", routesNote(waiting)));
  if (!parts.empty()) out += fmt::format("Offering: {}\n", fmt::join(parts, "; "));
  if (p.rejectRoutes) out += "Not using other machines' subnet routes (--accept-routes=false)\n";
  return out;
}

}  // namespace vintrel::cli
