// The system service: `vintrel daemon` in the foreground or under systemd,
// its log, and the systemd unit that `vintrel service` manages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/process.h"

namespace vintrel::cli {

inline constexpr char kDaemonLog[] = "daemon.log";
inline constexpr size_t kDaemonLogLimit = 10u << 20;  // 10 MiB: a larger log becomes daemon.log.1
inline constexpr char kUnitName[] = "vintrel.service";
// The installed service's state folder (systemd's StateDirectory).
inline constexpr char kServiceStateDir[] = "/var/lib/VintrelService";
// The program's file name in the install folder.
inline constexpr char kProgram[] = "vintrel";

// The service log: "daemon.log" in the state folder and standard error,
// each line after the local date and time; when standard error is the
// journal, its lines carry a syslog priority ("<3>" errors, "<4>" warnings,
// "<6>" the rest) instead of the time. Each message is one line, its
// control characters escaped. When daemon.log passes limit, at the start or
// after a line, it becomes "daemon.log.1" (replacing the one before) and a
// new daemon.log begins.
base::Logger daemonLogger(const std::string& stateDir, size_t limit = kDaemonLogLimit);

// The daemon command's flags, defined on fs; stateDir is the state
// folder's default (empty: the program's own default).
struct daemonFlags {
  std::string& stateDir;
  std::string& listen;
  std::string& tokenFile;
};
daemonFlags defineDaemonFlags(base::FlagSet& fs, const std::string& stateDir = "");

// The daemon's --listen address: host and port, the host a loopback address.
base::Status checkListen(const std::string& listen);

// The syslog priority of a log line: 3, 4 or 6.
int logPriority(std::string_view msg);

// One service run; the same under systemd and in the foreground.
base::Status runDaemon(const base::Context& ctx, const std::string& stateDir, const std::string& listen,
                       const std::string& tokenFile, bool asService);

// Where and how `vintrel service` reaches systemd; tests change these.
struct serviceSystem {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
  base::Runner runner;  // empty: the real one
  std::function<bool()> isRoot;
  std::function<bool()> systemdRunning;
  // Where the installed program lies (platform's install folder).
  std::string installDir;
  // The group that may use the local API: its sysusers.d entry, and the
  // tools that make it and add the installing user to it.
  std::string sysusersDir;
  std::string sysusers = "/usr/bin/systemd-sysusers";
  std::string groupadd = "/usr/sbin/groupadd";
  std::string usermod = "/usr/sbin/usermod";
  std::string gpasswd = "/usr/bin/gpasswd";
  std::function<std::optional<uint32_t>(const std::string& name)> groupID;
  // A user's id, none when the name names no user.
  std::function<std::optional<uint32_t>(const std::string& name)> userID;
};
serviceSystem& serviceEnv();

// The unit file for the program at exe with "daemon" and args (and the
// installed service's state folder unless args name one); arguments with
// line breaks or other control characters are refused.
base::Result<std::string> unitFile(const std::string& exe, const std::vector<std::string>& args);
// The sysusers.d entry of the group that may use the local API, as
// `cmake --install` puts it in the sysusers.d folder.
std::string_view sysusersEntry();
inline constexpr char kSysusersFile[] = "vintrel.conf";
// One word of a unit's command line, quoted and escaped for systemd.
std::string unitQuote(const std::string& word);
// The rescue process's unit (lockdown_cmd.cpp): `rescue` of the installed
// program on the service's state folder, started again whenever it ends.
std::string rescueUnitFile(const std::string& exe, const std::string& stateDir);
base::Status installRescue(const std::string& exe, const std::string& stateDir);
void removeRescue();

}  // namespace vintrel::cli
