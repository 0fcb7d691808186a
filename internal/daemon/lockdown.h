// The lockdown controller of the service: lockdown turned on as a trial
// that undoes itself unless confirmed, confirmed, turned off and restored
// at start; the emergency key kept and rotated; knocks heard while the
// rescue process doesn't; every use of the key recorded and reported; the
// firewall kept in step with ufw and the machine's bridges; the lockdown
// facts of every map request; and the lockdown status.
//
// Lock order: its lock (the lockdown lock) comes before the service lock,
// never the reverse: a lockdown operation reads and saves the preferences
// through the host with it held (service_host.h has the whole order).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/map_records.h"
#include "daemon/lockdown_records.h"
#include "daemon/service_host.h"
#include "hostfw/hostfw.h"
#include "lockdown/key.h"
#include "lockdown/system.h"

namespace vintrel::daemon {

// A report to the coordination server gets this long; pending reports are
// sent again at most this often.
inline constexpr auto kReportTimeout = std::chrono::seconds(15);
inline constexpr auto kFlushEvery = std::chrono::seconds(60);
inline constexpr size_t kMaxPendingReports = 100;
// The host firewall is looked at again after this long, Docker after kDockerEvery.
inline constexpr auto kFirewallEvery = std::chrono::minutes(5);
inline constexpr auto kDockerEvery = std::chrono::seconds(60);

// The use of the emergency key, told to the coordination server
// (client::ReportEmergency); tests replace it.
extern std::function<base::Status(const base::Context&, const std::string& stateDir, const std::string& ip,
                                  base::SysTime at)>
    sendEmergencyReport;
// The host-firewall detection (hostfw::Detect), given the name of
// lockdown's table (the node's own table is left out as well); tests
// replace it.
extern std::function<hostfw::State(const std::string& ownTable)> detectFirewall;

class lockdownController {
 public:
  // Flushes the pending reports after every status from now on, and
  // serves the lockdown routes.
  explicit lockdownController(serviceHost& h);

  base::Result<LockdownResult> on(bool web, const std::vector<std::string>& allow);
  base::Status confirm();
  base::Status off();
  base::Result<LockdownResult> rotate();
  LockdownStatus status();
  client::SecurityReport security();
  // At service start: restores on a task of its own, or first thing in
  // whichever operation takes the lockdown lock before that task does.
  void scheduleRestore();
  void restore();
  // Sends the reports kept since a failed send (after every status, on a
  // task of its own).
  void flushEmergencyReports();
  // The upkeep: the rescue process's openings, who listens, ufw, bridges.
  void maintain(base::SysTime now);
  // Tells the coordinator of a use of the key; kept for the flush when that fails.
  void reportEmergency(const std::string& ip, base::SysTime at);

 private:
  // GET and POST lockdown, POST emergency/rotate (lockdown_routes.cpp).
  void routes(apiRouter& r);

  struct storedKey {
    lockdown::Key key;
    base::SysTime created{};
  };

  lockdown::lockdownSystem& sys();
  void restoreLocked();
  std::optional<LockdownPrefs> prefs();
  base::Status savePrefs(const std::optional<LockdownPrefs>& p);
  // The setting's configuration; config asks the layer for the SSH ports
  // and the bridges (and keeps the ports for the security report),
  // plainConfig leaves both empty and asks nothing.
  base::Result<lockdown::Config> config(const LockdownPrefs& p);
  base::Result<lockdown::Config> plainConfig(const LockdownPrefs& p);
  base::Result<std::optional<storedKey>> readKey();
  base::Status writeKey(const lockdown::Key& key);

  void undoApplyLocked(const std::optional<LockdownPrefs>& old);
  void startTrialLocked(const std::shared_ptr<const LockdownPrefs>& prev);
  void stopTrialLocked();
  void trialOver(uint64_t gen);
  void rollBackLocked(const LockdownPrefs& p);
  base::Status offLocked(const LockdownPrefs& p);
  void startKnockLocked(const lockdown::Key& key);
  void listenKnockLocked(const lockdown::Key& key);
  void stopKnockLocked();
  void knock(lockdown::Verifier& v, std::span<const uint8_t> packet, const netip::Addr& source, base::SysTime now);
  base::SysTime takeRescueOpens(base::SysTime now);
  void syncKnockListenerLocked(base::SysTime now);
  void startMaintenanceLocked();
  // A task of the daemon's that runs fn after d (from now) unless cancelled first.
  base::CancelFn startTimer(base::Duration d, std::function<void()> fn);

  serviceHost& h_;
  std::mutex mu_;  // the lockdown lock
  lockdownRun ld_;
  std::atomic<bool> restorePending_{false};
};

// The first of this machine's endpoints ("addr:port") whose address is
// public IPv4: not private, loopback or in 100.64.0.0/10.
std::string publicIP(const std::vector<std::string>& endpoints);

}  // namespace vintrel::daemon
