// Local API routes of the terminal switch (termRunner's), release updates
// (the updater's) and the input helper (the service's own).
#pragma once

#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

// Body limit of the switch routes.
inline constexpr size_t kSwitchBodyLimit = localapi::kTerminalSet.maxBody;
// GET update checks for at most this long.
inline constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

// POST input-helper.
void inputHelperRoutes(http::Router& r, Daemon& d);

}  // namespace vintrel::daemon
