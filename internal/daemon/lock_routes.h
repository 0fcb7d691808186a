// The local API's device-signing routes and their records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

inline constexpr auto kLockStatusTimeout = std::chrono::seconds(15);
inline constexpr auto kLockChangeTimeout = std::chrono::seconds(120);

// The body of POST lock; keys, machines and secret left out when empty.
struct LockRequest {
  std::string action;
  std::vector<std::string> keys;
  std::vector<std::string> machines;
  std::string secret;

  base::json::Value toJSON() const;
  // nullopt for a body of the wrong shape.
  static std::optional<LockRequest> fromJSON(const base::json::Value& v);
};

// The answer of POST lock; each list left out when empty. After an init
// or a signing that failed part way, error says why; uncertain (left out
// when false) when the init's answer was lost, so signing may or may not
// be on.
struct LockResult {
  std::vector<std::string> secrets;
  std::vector<std::string> signedNames;
  std::vector<std::string> unsignedNames;
  std::string error;
  bool uncertain = false;

  base::json::Value toJSON() const;
  static LockResult fromJSON(const base::json::Value& v);
};

// GET and POST /localapi/v0/lock; changes need the root token.
void lockRoutes(apiRouter& r, Daemon& d);

}  // namespace vintrel::daemon
