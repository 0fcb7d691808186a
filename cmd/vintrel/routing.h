// The route flags shared by "up" and "set", and the routing lines that
// "status" prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "client/routing.h"

namespace vintrel::cli {

// Changes a preferences record as the given flags say; true when a route
// flag was given (even with the value the record already had).
using applyRoutes = std::function<base::Result<bool>(client::Prefs&)>;

// Defines the five route flags on fs; the step works after fs is parsed.
applyRoutes routeFlags(base::FlagSet& fs);

struct savedRouting {
  client::Prefs prefs;
  bool changed = false;
};
// Loads the preferences (through the service or from the state folder),
// applies the flags and saves the record when they changed it.
base::Result<savedRouting> saveRouting(const applyRoutes& apply, bool viaService, const std::string& stateDir);

// Zero to three lines about the routing choices. approved: the routes the
// map has approved for this machine; what it offers beyond them waits for
// an admin.
std::string printRouting(const client::Prefs& p, const std::vector<std::string>& approved);

// "exit node" first for "0.0.0.0/0", the other routes after it, joined
// with ", "; "-" when there are none.
std::string routesNote(const std::vector<std::string>& routes);

}  // namespace vintrel::cli
