// Release updates inside the service: the periodic loop and the state
// behind the local API's update route and the status view's "update".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/service_host.h"
#include "update/update.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

inline constexpr char kUpdateNowFeature[] = "update-now";
inline constexpr char kAutoUpdateFeature[] = "auto-update";
inline constexpr char kUpdateFolder[] = "update";
// In the state folder (the download folder holds downloads only): when the
// last install attempt began (RFC 3339), so that the wait between attempts
// outlasts a restart of the service.
inline constexpr char kLastAttemptFile[] = "update-attempt";
// In the state folder: the release whose installer wasn't the version it
// announced, as JSON {version, sha256, error}; it is never offered again.
inline constexpr char kRefusedFile[] = "update-refused";
// The update log the installer writes in the state folder; a refused
// release is told there too.
inline constexpr char kUpdateLog[] = "update.log";

// The loop's periods and limits; tests shorten them.
struct updateTimes {
  base::Duration first = 60s;        // from the loop's start to its first tick
  base::Duration every = 30s;        // from the end of a tick to the next
  base::Duration checkAge = 1h;      // a check older than this is repeated
  base::Duration retry = 1h;         // between two install attempts
  base::Duration remoteQuiet = 30s;  // after a live remote-desktop session
  base::Duration checkLimit = 60s;
  base::Duration installLimit = 30min;
  // An installer still running after this long has failed.
  base::Duration installerLimit = 15min;
  // An installer that ended this long ago without the service being
  // replaced has failed.
  base::Duration installerGrace = 5s;
};

// The updater: the periodic loop, checks, install attempts and their
// status. Its lock may be taken under the service lock, never the reverse
// (service_host.h has the order of the locks), and is never held during
// network or file work.
class updater {
 public:
  // Shows the update in the status view and serves its routes.
  explicit updater(serviceHost& h);

  // The update loop, started once.
  void start();
  // Checks for a release now; a failure shows in the status it returns.
  update::UpdateStatus check(const base::Context& ctx);
  // Downloads and starts a newer release's installer; returns at once while
  // another attempt is under way.
  base::Status apply(const base::Context& ctx);
  // apply on a task of its own, with its own time limit.
  void applyDetached();
  // The status, given the features of the last status.
  update::UpdateStatus status(const std::vector<std::string>& features);
  update::UpdateStatus status() { return status(h_.status().features); }
  // A live remote-desktop session was reported: automatic installs wait.
  void noteRemoteSession();
  // Whether a live session reported that lately holds automatic installs.
  bool heldForRemoteSession();

  // Whether Start begins the loop; tests of the rest of the service leave
  // it out, so that it never sleeps on their clock.
  bool loop = true;
  // Starts a verified installer; unset: update::Install.
  std::function<base::Result<update::Installer>(const update::Verified&)> install;
  // Asks a verified installer its version; unset: update::InstallerVersion.
  std::function<base::Result<std::string>(const base::Context&, const update::Verified&)> installerVersion;
  updateTimes times;

 private:
  // GET and POST update (feature_routes.cpp).
  void routes(apiRouter& r);
  void run(const base::Context& ctx);
  void tick(const base::Context& ctx);
  // Turns "installing" into an error when the installer ends, or runs too
  // long, without this service being replaced.
  void watchInstaller(const base::Context& ctx, update::Installer inst, uint64_t attempt, base::SteadyTime deadline);
  // The last attempt and the refused release of an earlier run of the
  // service, read once.
  void loadRecords();
  void saveAttempt();
  // Remembers a release whose installer isn't the version it announced,
  // and says so in the update log.
  void refuse(const update::Manifest& m, const base::Error& why);
  bool refusedLocked(const update::Manifest& m) const;

  serviceHost& h_;
  std::once_flag once_;
  std::mutex mu_;
  update::UpdateStatus st_;  // latest, available, state and error only
  std::optional<update::Manifest> manifest_;
  std::optional<base::SteadyTime> checked_, attempted_, lastRemote_;
  struct refusal {
    std::string version, sha256, why;
  };
  std::optional<refusal> refused_;
  uint64_t attempts_ = 0;
  std::once_flag loaded_;
};

}  // namespace vintrel::daemon
