// The records the service hands its clients and takes back: a waiting agent
// request, a peer of the status, the routing choices. Their JSON keys are
// the local API's; the golden tests pin them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vintrel::localapi {

// A request waiting for a person's decision. from, command, path,
// content, reason, requester, dashboard and challenge left out when empty.
struct AgentRequest {
  std::string id;
  std::string agent;
  std::string machine;
  std::string from;
  std::string kind;
  std::string command;
  std::string path;
  std::string content;
  std::string reason;
  base::SysTime at{};
  bool canDecide = false;
  std::string requester;
  bool dashboard = false;
  std::string challenge;

  base::json::Value toJSON() const;
  static AgentRequest fromJSON(const base::json::Value& v);
  bool operator==(const AgentRequest&) const = default;
};

// A machine of the status's "peers".
struct Peer {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string os;
  bool online = false;
  base::SysTime lastSeen{};
  std::string path;                            // always written
  std::string endpoint;                        // left out when empty
  double latencyMs = 0;                        // left out when zero
  std::optional<base::SysTime> lastHandshake;  // left out when none
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  bool exitNode = false;            // left out when false
  std::vector<std::string> routes;  // left out when empty
  std::string user;                 // left out when empty
  // Left out when empty; the desktop app remembers machines by it.
  std::string nodeKey;

  base::json::Value toJSON() const;
  static Peer fromJSON(const base::json::Value& v);
  bool operator==(const Peer&) const = default;
};

// The routing choices of GET and POST routing and the status's "routing";
// every key left out when empty or false.
struct Routing {
  std::vector<std::string> advertiseRoutes;
  bool advertiseExitNode = false;
  std::string exitNode;
  bool rejectRoutes = false;
  bool exitNodeStrict = false;

  base::json::Value toJSON() const;
  // Members of the wrong type read as empty.
  static Routing fromJSON(const base::json::Value& v);
  // Strict: a member of the wrong type is an error naming it (null counts
  // as empty).
  static base::Result<Routing> decode(const base::json::Value& v);
  bool operator==(const Routing&) const = default;
};

}  // namespace vintrel::localapi
