// The node's routing choices as the app reads and changes them: read the
// whole record, change one field, write it back whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "localapi/records.h"

namespace vintrel::desktop {

// The form of GET and POST routing; every key is left out when empty or
// false.
using Routing = localapi::Routing;

base::Result<Routing> getRouting(const localClient& lc);
// GET, change, POST; the choices the service answers with. A failed read
// writes nothing.
base::Result<Routing> setRouting(const localClient& lc, const std::function<void(Routing&)>& change);

class RoutingFeature final : public Feature {
 public:
  explicit RoutingFeature(App& app);

  // -- bound methods --
  base::Result<desktop::Routing> Routing();
  base::Result<desktop::Routing> SetExitNode(const std::string& name);
  base::Result<desktop::Routing> SetRunAsExitNode(bool on);
  base::Result<desktop::Routing> SetExitNodeStrict(bool on);
  base::Result<desktop::Routing> SetUseSharedNetworks(bool on);

 private:
  App& app_;
};

}  // namespace vintrel::desktop
