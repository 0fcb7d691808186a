// Hosted-service entries through the node service: the change the local
// API and the command line (without a service) apply to "serve.json", and
// the two serve routes of the local API.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "client/serve_config.h"
#include "daemon/localapi.h"

namespace vintrel::daemon {

class Daemon;

// The body of POST serve.
struct ServeRequest {
  std::string service;
  int64_t port = 0;
  std::string target;  // left out when empty
  bool remove = false; // left out when false

  base::json::Value toJSON() const;
};

// One change of "serve.json" in the state folder: the service's entry on
// that port removed (all its ports with port 0), or checked and put in.
// Returns the whole new list; a failed save is returned as the error.
base::Result<client::ServeConfig> ApplyServe(const std::string& stateDir, const std::string& service, int64_t port,
                                             const std::string& target, bool remove);

// GET and POST /localapi/v0/serve.
void serveRoutes(apiRouter& r, Daemon& d);

}  // namespace vintrel::daemon
