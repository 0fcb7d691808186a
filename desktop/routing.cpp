#include "desktop/routing.h"

#include "desktop/local_client.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

base::Result<Routing> getRouting(const localClient& lc) {
  Value v;
  VTRY(lc.doRequest(localapi::kRoutingGet, std::nullopt, &v));
  return Routing::fromJSON(v);
}

base::Result<Routing> setRouting(const localClient& lc, const std::function<void(Routing&)>& change) {
  VASSIGN(Routing r, getRouting(lc));
  change(r);
  Value v;
  VTRY(lc.doRequest(localapi::kRoutingSet, r.toJSON(), &v));
  return Routing::fromJSON(v);
}

RoutingFeature::RoutingFeature(App& app) : app_(app) {
  app.bind(bindMethod("Routing", this, &RoutingFeature::Routing));
  app.bind(bindMethod("SetExitNode", this, &RoutingFeature::SetExitNode));
  app.bind(bindMethod("SetRunAsExitNode", this, &RoutingFeature::SetRunAsExitNode));
  app.bind(bindMethod("SetExitNodeStrict", this, &RoutingFeature::SetExitNodeStrict));
  app.bind(bindMethod("SetUseSharedNetworks", this, &RoutingFeature::SetUseSharedNetworks));
}

base::Result<desktop::Routing> RoutingFeature::Routing() { return getRouting(app_.lc()); }

base::Result<desktop::Routing> RoutingFeature::SetExitNode(const std::string& name) {
  return setRouting(app_.lc(), [&](desktop::Routing& r) { r.exitNode = name; });
}

base::Result<desktop::Routing> RoutingFeature::SetRunAsExitNode(bool on) {
  return setRouting(app_.lc(), [&](desktop::Routing& r) { r.advertiseExitNode = on; });
}

base::Result<desktop::Routing> RoutingFeature::SetExitNodeStrict(bool on) {
  return setRouting(app_.lc(), [&](desktop::Routing& r) { r.exitNodeStrict = on; });
}

base::Result<desktop::Routing> RoutingFeature::SetUseSharedNetworks(bool on) {
  return setRouting(app_.lc(), [&](desktop::Routing& r) { r.rejectRoutes = !on; });
}

}  // namespace vintrel::desktop
