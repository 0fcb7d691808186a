// What the service's features (agents, the clipboard inbox, lockdown,
// terminals, updates, restarts) may ask of the service that hosts them.
// Each feature owns its records and its lock; the service's own records are
// reached only through here, so a feature never holds the service lock
// itself.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/map_records.h"
#include "client/status.h"
#include "daemon/prefs.h"
#include "lockdown/system.h"

namespace vintrel::daemon {

class serviceHost {
 public:
  using statusFunc = std::function<void(const client::Status&)>;

  virtual ~serviceHost() = default;

  virtual const std::string& stateDir() = 0;
  virtual const base::Logger& logger() = 0;
  virtual base::Clock& clock() = 0;
  // Ends with the service.
  virtual const base::Context& life() = 0;
  // Runs fn on a task of its own with a context that the service's stop
  // cancels; the service waits for it.
  virtual void startDetached(std::function<void(const base::Context&)> fn) = 0;
  // Asks the control loop for a map request soon.
  virtual void wake() = 0;

  // The last status, and whether the node is Running.
  virtual client::Status status(bool* running = nullptr) = 0;
  // The effective coordination-server URL.
  virtual std::string serverURL() = 0;
  // The tunnel's interface named in the state (the default one when none is).
  virtual std::string tunnelInterface() = 0;
  virtual Prefs prefs() = 0;
  // Changes "prefs.json" under the service lock; when it can't be written
  // nothing changes (unless keepUnsaved: the change holds in memory all the
  // same) and the error says so. saved runs under the same lock once the
  // change is on disk.
  virtual base::Status changePrefs(const std::function<void(Prefs&)>& change,
                                   const std::function<void()>& saved = {}, bool keepUnsaved = false) = 0;
  // Called with every status of the current control loop, in the order the
  // features registered.
  virtual void watchStatus(statusFunc fn) = 0;
  // Called, in the order the features registered, each time the tunnel's
  // work has ended (down, sign-out, a new sign-in, the service stopping):
  // what a feature serves on the tunnel's address closes here.
  virtual void atWorkStop(std::function<void()> fn) = 0;

  // The operating-system layer of lockdown; null when the service has none.
  virtual lockdown::lockdownSystem* lockdownLayer() = 0;
  // The device-health facts of the security report.
  virtual std::optional<client::HealthReport> health() = 0;
};

}  // namespace vintrel::daemon
