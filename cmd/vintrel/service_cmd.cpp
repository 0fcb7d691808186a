// `vintrel service install|uninstall|status`: the systemd unit that runs
// `vintrel daemon`.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/system_service.h"
#include "daemon/access.h"
#include "sysusers_entry.h"

#ifndef VINTREL_SYSUSERS_DIR
#define VINTREL_SYSUSERS_DIR "/usr/lib/sysusers.d"
#endif

namespace vintrel::cli {

namespace {

namespace fs = std::filesystem;

constexpr char kDisplayName[] = "Velmora";
constexpr char kDescription[] = "Keeps this machine connected to its Velmora network (WireGuard mesh VPN).";

base::Status systemctl(const std::vector<std::string>& args) {
  auto& env = serviceEnv();
  auto r = base::run(base::Context::background(), env.systemctl, args, env.runner);
  if (!r) return base::fail(r.error());
  return {};
}

std::string unitPath() { return (fs::path(serviceEnv().unitDir) / kUnitName).string(); }

// Changing the unit takes root; reading its state doesn't.
base::Status connect(bool change) {
  auto& env = serviceEnv();
  if (!env.systemdRunning())
    return base::failf(
        "systemd isn't running on this machine, so there is no service to manage: run `sudo {} daemon` to run the "
        "service in the foreground",
        client::programName);
  if (change && !env.isRoot()) return base::failf("service manager (run as root): permission denied");
  return {};
}

constexpr std::string_view kServiceUsage =
    "Usage: vintrel service install [daemon flags] | uninstall | status\n"
    "\n"
    "  install    write the systemd unit vintrel.service for the installed program, enable and start it (root);\n"
    "             the daemon's flags (vintrel daemon -h) go on its command line\n"
    "  uninstall  stop, disable and remove the unit (root)\n"
    "  status     running, stopped, starting, stopping or not installed\n"
    "\n"
    "Without systemd, run the service in the foreground with \"vintrel daemon\".\n";

void serviceUsage() {
  std::string u(kServiceUsage);
  for (size_t at = 0; (at = u.find("vintrel ", at)) != std::string::npos; at += client::programName.size() + 1)
    u.replace(at, 8, client::programName + " ");
  base::FlagSet daemonArgs("daemon");
  defineDaemonFlags(daemonArgs, kServiceStateDir);
  writeOut(u + "\nFlags of install:\n" + daemonArgs.defaults());
}

bool isHelp(const std::string& a) { return a == "-h" || a == "-help" || a == "--help"; }

// Stops and disables the unit; what fails here is left as it is.
void stopService() {
  (void)systemctl({"stop", kUnitName});
  (void)systemctl({"disable", kUnitName});
}

std::optional<uint32_t> systemUserID(const std::string& name) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* out = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
  if (!out) return std::nullopt;
  return out->pw_uid;
}

bool canRun(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// The group whose members may read the local API token: its sysusers.d
// entry written where it is missing or differs, then applied (by
// systemd-sysusers, else groupadd).
base::Status makeTokenGroup() {
  auto& env = serviceEnv();
  std::string entry = (fs::path(env.sysusersDir) / kSysusersFile).string();
  auto have = base::readFile(entry);
  if (!have || *have != sysusersEntry()) {
    VTRY(base::makeDirs(env.sysusersDir, 0755));
    VTRY(base::writeFileAtomic(entry, sysusersEntry(), 0644));
  }
  if (env.groupID(daemon::kTokenGroup)) return {};
  if (canRun(env.sysusers)) {
    VTRY(base::run(base::Context::background(), env.sysusers, {entry}, env.runner));
  } else {
    VTRY(base::run(base::Context::background(), env.groupadd, {"--system", daemon::kTokenGroup}, env.runner));
  }
  if (!env.groupID(daemon::kTokenGroup)) return base::failf("the group is still missing after {}", entry);
  return {};
}

// Adds the user who ran the install through sudo to the group; the line
// to print, or an error that says how to do it by hand.
base::Result<std::string> addInstallingUser(const std::string& user) {
  auto& env = serviceEnv();
  auto uid = env.userID(user);
  if (!uid) return base::failf("SUDO_USER names no user of this computer: {}", base::quote(user));
  std::string done = fmt::format(
      "{} may now use the Velmora service without sudo (as a member of the group {}), once logged out and back "
      "in.\n",
      user, daemon::kTokenGroup);
  if (*uid == 0) return std::string();
  if (canRun(env.usermod)) {
    VTRY(base::run(base::Context::background(), env.usermod, {"-aG", daemon::kTokenGroup, user}, env.runner));
  } else {
    VTRY(base::run(base::Context::background(), env.gpasswd, {"-a", user, daemon::kTokenGroup}, env.runner));
  }
  return done;
}

// The group, and the installing user in it. Failures are told, not fatal:
// the service runs either way, for root alone until they are mended.
std::string setUpTokenGroup() {
  std::string said;
  if (auto ok = makeTokenGroup(); !ok) {
    writeErr(fmt::format("{}: couldn't create the group {}: {}; until it exists only root can use the service\n",
                         client::programName, daemon::kTokenGroup, ok.error().message()));
    return said;
  }
  const char* sudoUser = std::getenv("SUDO_USER");
  if (!sudoUser || !*sudoUser || std::string_view(sudoUser) == "root") return said;
  auto added = addInstallingUser(sudoUser);
  if (!added) {
    writeErr(fmt::format("{}: couldn't add {} to the group {}: {}; add them with `sudo usermod -aG {} {}`\n",
                         client::programName, sudoUser, daemon::kTokenGroup, added.error().message(),
                         daemon::kTokenGroup, sudoUser));
    return said;
  }
  return *added;
}

}  // namespace

serviceSystem& serviceEnv() {
  static serviceSystem env{
      .isRoot = [] { return ::geteuid() == 0; },
      .systemdRunning = [] { return fs::is_directory("/run/systemd/system"); },
      .installDir = daemon::InstallDir(),
      .sysusersDir = VINTREL_SYSUSERS_DIR,
      .groupID = [](const std::string& name) { return daemon::groupID(name); },
      .userID = systemUserID,
  };
  return env;
}

std::string_view sysusersEntry() { return kSysusersEntryText; }

std::string unitQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;  // no specifiers
      case '$': out += "$$"; break;  // no variables
      default: out += c;
    }
  }
  return out + "\"";
}

base::Result<std::string> unitFile(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words = {exe, "daemon"};
  // The installed service keeps its state where systemd's StateDirectory puts it.
  base::FlagSet given("daemon");
  defineDaemonFlags(given);
  given.setOutput([](std::string_view) {});
  if (given.parse(args) != base::ParseOutcome::ok || !given.isSet("state-dir")) {
    words.push_back("--state-dir");
    words.push_back(kServiceStateDir);
  }
  words.insert(words.end(), args.begin(), args.end());
  std::string cmd;
  for (const auto& w : words) {
    for (unsigned char c : w)
      if (c < 0x20 || c == 0x7f)
        return base::failf("service arguments can't hold line breaks or other control characters: {}", base::quote(w));
    if (!cmd.empty()) cmd += ' ';
    cmd += unitQuote(w);
  }
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "# A service that keeps failing (no /dev/net/tun, a taken port) stops\n"
      "# after five starts in ten minutes instead of looping; see\n"
      "# `journalctl -u vintrel`, then `systemctl reset-failed vintrel`.\n"
      "StartLimitIntervalSec=600\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=15\n"
      "LimitNOFILE=65536\n"
      "StateDirectory=VintrelService\n"
      "StateDirectoryMode=0700\n"
      "RuntimeDirectory=VintrelGUI\n"
      "RuntimeDirectoryMode=0755\n"
      "UMask=0077\n"
      "# Sandboxing, kept to what every feature of the service allows. The\n"
      "# service runs as root and needs the network and devices (/dev/net/tun,\n"
      "# netlink, nftables, network namespaces, forwarding in /proc/sys), and\n"
      "# its later features need more: remote terminals start login shells\n"
      "# that may use sudo and their homes, agent jobs run any command an admin\n"
      "# approved (packages, modules, setuid files, devices, /tmp), updates\n"
      "# replace /opt/Vintrel, lockdown edits the firewall and ufw, restarts\n"
      "# write EFI variables. So the file system, devices, capabilities,\n"
      "# namespaces, privileges and system calls stay open; what is closed\n"
      "# below none of them uses.\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "SystemCallArchitectures=native\n"
      "ProtectControlGroups=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectHostname=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET\n"
      "SystemCallFilter=~@cpu-emulation @obsolete\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDescription, kDisplayName, cmd);
}

base::Status serviceCmd(const Args& args) {
  if (args.empty())
    return base::fail(usageError(fmt::format("usage: {} service install|uninstall|status", client::programName)));
  const std::string& verb = args[0];
  Args rest(args.begin() + 1, args.end());
  if (isHelp(verb) || std::any_of(rest.begin(), rest.end(), isHelp)) {
    serviceUsage();
    return {};
  }
  if (verb != "install" && verb != "uninstall" && verb != "status")
    return base::fail(usageError(fmt::format("unknown service command {}", base::quote(verb))));
  std::string stateDir = kServiceStateDir;
  if (verb == "install") {
    // The unit's command line must start: check it like the daemon will.
    base::FlagSet daemonArgs("daemon");
    auto f = defineDaemonFlags(daemonArgs);
    parseFlags(daemonArgs, rest);
    VTRY(checkListen(f.listen));
    if (daemonArgs.isSet("state-dir")) stateDir = f.stateDir;
  } else if (!rest.empty()) {
    writeErr(fmt::format("{}: service {} takes no arguments, but was given {}\n", client::programName, verb,
                         base::quote(rest.front())));
    writeErr(fmt::format("Run \"{} service -h\" for its usage.\n", client::programName));
    exitNow(2);
    return {};
  }
  VTRY(connect(verb != "status"));
  std::string path = unitPath();
  bool installed = fs::exists(path);

  if (verb == "install") {
    // systemd runs the installed program, never a build tree's copy that
    // may be rebuilt or removed under it.
    std::string exe = (fs::path(serviceEnv().installDir) / kProgram).string();
    if (::access(exe.c_str(), X_OK) != 0)
      return base::failf("{} isn't installed: install it first (`sudo cmake --install build`), then run this again",
                         exe);
    VASSIGN(std::string unit, unitFile(exe, rest));
    // The group first: the service gives it the token file as it starts.
    std::string groupSaid = setUpTokenGroup();
    // An installed unit is replaced in one step and stays enabled: a run
    // cut short anywhere leaves a unit that starts at the next boot. The
    // service restarts once, on the new unit.
    VTRY(base::writeFileAtomic(path, unit, 0644));
    VTRY(systemctl({"daemon-reload"}));
    VTRY(systemctl({"enable", kUnitName}));
    VTRY(systemctl({installed ? "restart" : "start", kUnitName}));
    VTRY(installRescue(exe, stateDir));
    writeOut("Installed and started the Velmora service.\n" + groupSaid);
    return {};
  }
  if (verb == "uninstall") {
    if (!installed) {
      writeOut("The Velmora service isn't installed.\n");
      return {};
    }
    stopService();
    removeRescue();
    VTRY(base::removeFile(path));
    (void)systemctl({"daemon-reload"});
    writeOut("Removed the Velmora service.\n");
    return {};
  }
  if (!installed) {
    writeOut("not installed\n");
    return {};
  }
  auto& env = serviceEnv();
  VASSIGN(std::string state, base::run(base::Context::background(), env.systemctl,
                                       {"show", "--property=ActiveState", "--value", kUnitName}, env.runner));
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  std::string word = state == "active"                               ? "running"
                     : state == "inactive" || state == "failed"     ? "stopped"
                     : state == "activating"                         ? "starting"
                     : state == "deactivating"                       ? "stopping"
                                                                     : "";
  writeOut(word + "\n");
  return {};
}

}  // namespace vintrel::cli
