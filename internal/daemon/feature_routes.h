// Local API routes of the terminal switch (termRunner's), release updates
// (the updater's) and the input helper (the service's own).
#pragma once

#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

// GET update checks for at most this long.
inline constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

// POST input-helper.
void inputHelperRoutes(apiRouter& r, Daemon& d);

}  // namespace vintrel::daemon
