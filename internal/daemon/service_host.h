// What the service's features (agents, the clipboard inbox, lockdown,
// terminals, updates, restarts) may ask of the service that hosts them.
// Each feature owns its records and its lock, and brings its own local API
// routes and its part of the status view; the service's own records are
// reached only through here.
//
// Lock order, outermost first: a lock may be taken while holding the ones
// above it, never the ones below.
//   1. lockdown's lock (lockdownController): held through a whole lockdown
//      operation, which reads and saves the preferences and copies the
//      status through the host.
//   2. the service lock (Daemon): taken inside status(), serverURL(),
//      prefs() and changePrefs() (whose `saved` runs under it and only sets
//      a feature's switch). Never held while a feature's status handler,
//      status part, work-stop handler or route runs, nor across a network
//      call but the sign-out's (at most 5 s).
//   3. the lock of the agent requests (agentLocal) and the updater's lock:
//      they may be taken under the service lock, never the reverse; neither
//      is held across a coordination-server call, a peer call, a job or a
//      download.
// The job runner's and the terminal sessions' locks, and those of the
// clipboard inbox and the restarts, are never held together with the
// service lock: a feature calls the four above with its own lock released.
// The rest of the host (stateDir, logger, clock, life, startDetached, wake,
// tunnelInterface, lockdownLayer, health) takes no lock of these, so a
// feature may call it under its own lock.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/map_records.h"
#include "client/status.h"
#include "daemon/localapi.h"
#include "daemon/prefs.h"
#include "daemon/snapshot.h"
#include "lockdown/system.h"

namespace vintrel::daemon {

class serviceHost {
 public:
  using statusFunc = std::function<void(const client::Status&)>;
  // Adds a feature's routes to the local API's router.
  using routesFunc = std::function<void(apiRouter&)>;
  // Fills in a feature's members of the status view, given the last status
  // of the control loop; runs outside the service lock.
  using statusPartFunc = std::function<void(Snapshot&, const client::Status& last)>;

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

  // A feature registers these while it is made, before the service starts.
  // Called with every status of the current control loop, in the order the
  // features registered.
  virtual void watchStatus(statusFunc fn) = 0;
  // Called, in the order the features registered, each time the tunnel's
  // work has ended (down, sign-out, a new sign-in, the service stopping):
  // what a feature serves on the tunnel's address closes here.
  virtual void atWorkStop(std::function<void()> fn) = 0;
  // The feature's local API routes, served once the local API listens.
  virtual void addRoutes(routesFunc fn) = 0;
  // The feature's part of every status view.
  virtual void addStatusPart(statusPartFunc fn) = 0;

  // The operating-system layer of lockdown; null when the service has none.
  virtual lockdown::lockdownSystem* lockdownLayer() = 0;
  // The device-health facts of the security report.
  virtual std::optional<client::HealthReport> health() = 0;
};

}  // namespace vintrel::daemon
