// `vintrel service install|uninstall|status`: the systemd unit that runs
// `vintrel daemon`.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/service_host.h"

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

base::Status connect() {
  auto& env = serviceEnv();
  if (!env.systemdRunning())
    return base::failf("service manager (run as root): systemd isn't running on this machine");
  if (!env.isRoot()) return base::failf("service manager (run as root): permission denied");
  return {};
}

// Stops and disables the unit; what fails here is left as it is.
void stopService() {
  (void)systemctl({"stop", kUnitName});
  (void)systemctl({"disable", kUnitName});
}

}  // namespace

serviceSystem& serviceEnv() {
  static serviceSystem env{
      .isRoot = [] { return ::geteuid() == 0; },
      .systemdRunning = [] { return fs::is_directory("/run/systemd/system"); },
      .selfPath = []() -> base::Result<std::string> {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return base::failf("find this program: {}", ec.message());
        return p.string();
      },
  };
  return env;
}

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
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "TimeoutStopSec=15\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDescription, kDisplayName, cmd);
}

base::Status serviceCmd(const Args& args) {
  if (args.empty()) return base::failf("usage: {} service install|uninstall|status", client::programName);
  const std::string& verb = args[0];
  if (verb != "install" && verb != "uninstall" && verb != "status")
    return base::failf("unknown service command {}", base::quote(verb));
  VTRY(connect());
  std::string path = unitPath();
  bool installed = fs::exists(path);

  if (verb == "install") {
    VASSIGN(std::string exe, serviceEnv().selfPath());
    VASSIGN(std::string unit, unitFile(exe, std::vector<std::string>(args.begin() + 1, args.end())));
    if (installed) {
      stopService();
      (void)base::removeFile(path);
      (void)systemctl({"daemon-reload"});
    }
    VTRY(base::writeFileAtomic(path, unit, 0644));
    VTRY(systemctl({"daemon-reload"}));
    VTRY(systemctl({"enable", kUnitName}));
    VTRY(systemctl({"start", kUnitName}));
    writeOut("Installed and started the Velmora service.\n");
    return {};
  }
  if (verb == "uninstall") {
    if (!installed) {
      writeOut("The Velmora service isn't installed.\n");
      return {};
    }
    stopService();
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
