// Local API routes of the service's features: the terminal switch, release
// updates and the input helper.
#pragma once

#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

// Body limit of the switch routes.
inline constexpr size_t kSwitchBodyLimit = localapi::kTerminalSet.maxBody;
// GET update checks for at most this long.
inline constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

void featureRoutes(http::Router& r, Daemon& d, const rootCheck& isRoot);

}  // namespace vintrel::daemon
