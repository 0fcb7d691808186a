#include "daemon/access.h"
#include "daemon/daemon.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::daemon {

base::Status Daemon::fromApp(const http::ServerRequest& req) {
  if (req.remote.ip.empty() || req.remote.port == 0) return base::fail(ErrNotApp);
  if (req.local.ip.empty() || req.local.port == 0) return base::fail(ErrNotApp);
  auto caller = findCaller(req.remote, req.local);
  if (!caller) {
    logf("local API: who's calling from {}: {}", req.remote.str(), caller.error());
    return base::fail(ErrNotApp);
  }
  if (!installedApp(caller->exe)) {
    logf("local API: refused {} from {} (only the app may)", req.path, caller->exe);
    return base::fail(ErrNotApp);
  }
  // The app's rights are those of the person at the screen: the same
  // program started by another account has only that account's.
  auto seat = inputhelper::activeSeatUser();
  if (!seat) {
    logf("local API: refused {} from {}: no one is signed in at this computer's screen", req.path, caller->exe);
    return base::fail(ErrNotApp);
  }
  if (seat->uid != caller->uid) {
    logf("local API: refused {} from {} run by uid {}: the user at this computer's screen is uid {}", req.path,
         caller->exe, caller->uid, seat->uid);
    return base::fail(ErrNotApp);
  }
  if (std::string problem = appProcessProblem(*caller, seat->uid); !problem.empty()) {
    logf("local API: refused {} from {}: {}", req.path, caller->exe, problem);
    return base::fail(ErrNotApp);
  }
  return {};
}

}  // namespace vintrel::daemon
