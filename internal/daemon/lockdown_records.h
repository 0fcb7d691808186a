// Lockdown's records in the service: the setting in "prefs.json", the
// answers of the lockdown routes, and the controller's run-time state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/map_records.h"
#include "lockdown/config.h"
#include "lockdown/verifier.h"

namespace vintrel::daemon {

// The lockdown setting, under "lockdown" in "prefs.json"; absent while off.
struct LockdownPrefs {
  bool On = false;
  bool Confirmed = false;
  bool Web = false;
  std::vector<std::string> Allow;  // "8443/tcp", in ParseAllow's order
  base::SysTime AppliedAt{};
  bool UFW = false;  // we added ufw rules that "off" removes
  // During a trial: the confirmed setting to go back to (its own Prev is
  // empty); none when there is nothing to go back to.
  std::shared_ptr<const LockdownPrefs> Prev;

  base::json::Value toJSON() const;
  static LockdownPrefs fromJSON(const base::json::Value& v);
};

// The answer of "on" and of key rotation; all empty for "confirm" and "off".
struct LockdownResult {
  std::string Name, FQDN, IPv4;
  std::string PublicIP;
  base::SysTime Deadline{};  // the trial's end; zero when none
  std::string Key;           // the key text, only when this call made it
  bool UFW = false;
  std::string Iface;
  int ListenPort = 0;
  std::vector<std::string> Open;
  std::vector<int> SSHPorts;

  base::json::Value toJSON() const;
  static LockdownResult fromJSON(const base::json::Value& v);
};

struct OpenPort {
  lockdown::Listen listen;
  bool Reachable = false;
};
struct DockerOpen {
  lockdown::DockerPort port;
  bool Blocked = false;
};

// The answer of GET lockdown.
struct LockdownStatus {
  std::string Unsupported;  // why lockdown can't be used here
  bool On = false;
  bool Confirmed = false;
  base::SysTime Deadline{};
  bool Web = false;
  std::vector<std::string> Allow;
  base::SysTime AppliedAt{};
  std::string Iface;
  int ListenPort = 0;
  std::vector<OpenPort> Open;
  std::vector<DockerOpen> Docker;
  bool Key = false;
  base::SysTime KeyCreated{};
  std::vector<int> SSHPorts;
  bool UFW = false;
  std::string Rescue;

  base::json::Value toJSON() const;
  static LockdownStatus fromJSON(const base::json::Value& v);
};

// The body of POST lockdown.
struct LockdownRequest {
  std::string action;  // "on", "confirm" or "off"
  bool web = false;
  std::vector<std::string> allow;

  base::json::Value toJSON() const;
};

// The controller's run-time state (not stored).
struct lockdownRun {
  base::CancelFn trial;       // stops the running trial's timer
  base::SysTime deadline{};   // the running trial's end
  uint64_t gen = 0;           // a trial timer acts only while its generation is current
  base::CancelFn stopKnock;   // the service's own knock listener
  std::shared_ptr<lockdown::Verifier> verifier;
  base::SysTime openUntil{};  // the latest end of an emergency opening we know of
  std::vector<std::string> bridges;  // of the last ruleset applied
  bool maintaining = false;   // the upkeep ticker runs

  // The facts of the security report that take probing the machine, kept
  // here so the map request never waits on a probe: Docker, the host
  // firewall and the SSH server's ports (those of the last configuration
  // built, by "on", the restore or the upkeep).
  std::mutex dockerMu;
  std::optional<std::vector<int>> sshPorts;
  std::optional<std::vector<lockdown::DockerPort>> docker;
  std::optional<base::SteadyTime> dockerAt;
  bool dockerRun = false;
  std::optional<client::Firewall> fw;
  std::optional<base::SteadyTime> fwAt;
  bool fwRun = false;

  // The reports file.
  std::mutex flushMu;
  std::optional<base::SteadyTime> lastFlush;
};

}  // namespace vintrel::daemon
