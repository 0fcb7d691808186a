// Release updates inside the service: the periodic loop and the state
// behind the local API's update route and the status view's "update".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "update/update.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

inline constexpr char kUpdateNowFeature[] = "update-now";
inline constexpr char kAutoUpdateFeature[] = "auto-update";
inline constexpr char kUpdateFolder[] = "update";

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

// The updater (the `up` field of Daemon). Its lock comes after the service
// lock and is never held during network or file work.
struct updater {
  std::once_flag once;
  std::mutex mu;
  update::UpdateStatus st;  // latest, available, state and error only
  std::optional<update::Manifest> manifest;
  std::optional<base::SteadyTime> checked, attempted, lastRemote;
  uint64_t attempts = 0;
  // Whether Start begins the loop; tests of the rest of the service leave
  // it out, so that it never sleeps on their clock.
  bool loop = true;
  // Starts a verified installer; unset: update::Install.
  std::function<base::Result<update::Installer>(const update::Verified&)> install;
  updateTimes times;
};

}  // namespace vintrel::daemon
