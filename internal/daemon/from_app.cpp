#include "daemon/access.h"
#include "daemon/daemon.h"

namespace vintrel::daemon {

base::Status Daemon::fromApp(const http::ServerRequest& req) {
  if (req.remote.ip.empty() || req.remote.port == 0) return base::fail(ErrNotApp);
  if (req.local.ip.empty() || req.local.port == 0) return base::fail(ErrNotApp);
  auto exe = callerExe(req.remote, req.local);
  if (!exe) {
    logf("local API: who's calling from {}: {}", req.remote.str(), exe.error());
    return base::fail(ErrNotApp);
  }
  if (installedApp(*exe)) return {};
  logf("local API: refused {} from {} (only the app may)", req.path, *exe);
  return base::fail(ErrNotApp);
}

}  // namespace vintrel::daemon
