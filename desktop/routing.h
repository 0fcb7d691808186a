// The node's routing choices as the app reads and changes them: read the
// whole record, change one field, write it back whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

class localClient;

// The form of GET and POST /localapi/v0/routing; every key is left out
// when empty or false.
struct Routing {
  std::vector<std::string> advertiseRoutes;
  bool advertiseExitNode = false;
  std::string exitNode;
  bool rejectRoutes = false;
  bool exitNodeStrict = false;

  static Routing fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

base::Result<Routing> getRouting(const localClient& lc);
// GET, change, POST; the choices the service answers with. A failed read
// writes nothing.
base::Result<Routing> setRouting(const localClient& lc, const std::function<void(Routing&)>& change);

}  // namespace vintrel::desktop
