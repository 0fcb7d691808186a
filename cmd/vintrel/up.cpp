// The connection commands: up, run, down and logout.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "client/control_loop.h"
#include "client/options.h"
#include "client/register.h"
#include "client/state.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/routing.h"
#include "cmd/vintrel/system_service.h"
#include "daemon/snapshot.h"
#include "engine/engine_factory.h"
#include "engine/os_routes.h"
#include "engine/system_tunnel.h"

namespace vintrel::cli {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// The login wait polls once a second (a person is at the browser); the
// connection wait polls often, so that `up` returns soon after the service
// is connected, and gives up after the same 30 s.
constexpr auto kPollGap = 1000ms;
constexpr auto kConnectPollGap = 50ms;
constexpr int kConnectPolls = 30s / kConnectPollGap;

constexpr std::string_view kLogoutUsage =
    "Usage: vintrel logout\n"
    "\n"
    "Disconnects this machine and signs it out: the Velmora service tells the coordination server and forgets the "
    "machine's login. Its keys stay here; `vintrel up` signs it in again.\n";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string& engineFlag(base::FlagSet& fs) {
  return fs.stringFlag("engine", "userspace",
                       "\"userspace\": built-in WireGuard with NAT traversal and relay fallback; \"system\": the OS's "
                       "WireGuard (the kernel's, or wireguard-go where the kernel lacks it), direct connections only");
}

std::string connectedLine(const daemon::Snapshot& s) {
  std::string name = s.self ? s.self->name : "";
  std::string ip = s.self ? s.self->ipv4 : "";
  return fmt::format("Connected as {} ({}).\n", name, ip);
}

// Polls the service after a bring-up, for up to 30 s.
base::Status waitConnected() {
  bool approvalShown = false;
  for (int i = 0; i < kConnectPolls; i++) {
    if (auto s = localClient().Status()) {
      if (s->backendState == daemon::kRunning) {
        writeOut(connectedLine(*s));
        return {};
      }
      if (s->backendState == daemon::kNeedsLogin && !s->error.empty()) return base::fail(base::Error(s->error));
      if (s->backendState == daemon::kNeedsApproval && !approvalShown) {
        writeOut("Joined. An admin needs to approve this machine in the dashboard; it connects as soon as they do.\n");
        approvalShown = true;
      }
    }
    pause(kConnectPollGap);
  }
  if (!approvalShown) outf("Connecting... (check `{} status`)\n", client::programName);
  return {};
}

// A browser sign-in through the service; host is the name a new
// registration asks for.
base::Status daemonUp(const std::string& server, const std::string& host) {
  VASSIGN(daemon::Snapshot s, localClient().Status());
  if (s.backendState == daemon::kNeedsLogin || s.backendState == daemon::kLoggingIn) {
    VASSIGN(std::string url, localClient().Login(server, host));
    outf("\nTo add this machine to your vintrel, open:\n\n\t{}\n\nWaiting for approval...\n", url);
    bool approvalShown = false;
    for (;;) {
      pause(kPollGap);
      VASSIGN(s, localClient().Status());
      if (s.backendState == daemon::kRunning) {
        writeOut(connectedLine(s));
        return {};
      }
      if (s.backendState == daemon::kNeedsApproval && !approvalShown) {
        writeOut("Logged in. An admin needs to approve this machine in the dashboard...\n");
        approvalShown = true;
      }
      if (s.backendState == daemon::kNeedsLogin) break;
    }
    return base::fail(base::Error(s.error.empty() ? std::string("login cancelled") : s.error));
  }
  if (!host.empty())
    outf("Already logged in, so the name wasn't used (run `{} logout` first to join under it).\n", client::programName);
  VTRY(localClient().Up());
  return waitConnected();
}

base::Status daemonUpWithKey(const std::string& server, const std::string& key, const std::string& host) {
  VASSIGN(daemon::Snapshot s, localClient().Status());
  if (s.backendState == daemon::kNeedsLogin || s.backendState == daemon::kLoggingIn) {
    VTRY(localClient().LoginWithKey(server, key, host));
    return waitConnected();
  }
  outf("Already logged in, so the auth key wasn't used (run `{} logout` first to join with it).\n",
       client::programName);
  return daemonUp(server, "");
}

std::string savedInterface(const std::string& stateDir) {
  auto st = client::LoadState(stateDir);
  if (st && !st->value.interface.empty()) return st->value.interface;
  return client::kDefaultInterface;
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

std::function<bool(const std::string&, const std::string&, bool)> tunnelPresent =
    [](const std::string& stateDir, const std::string& iface, bool configOnly) {
      if (configOnly) return base::fileExists(engine::configOnlyApplier(stateDir).path(iface));
      auto kind = engine::hostNet()->linkKind(iface);
      // Unknown counts as there: down then says what it did as before.
      return !kind || kind->has_value();
    };

client::tunnelRemover removeTunnel = engine::removeTunnel;

std::string startServiceHint() {
  const serviceSystem& env = serviceEnv();
  const std::string& p = client::programName;
  if (!env.systemdRunning()) return fmt::format("start it with `sudo {} daemon`", p);
  if (base::fileExists(client::joinPath(env.unitDir, kUnitName))) return "start it with `sudo systemctl start vintrel`";
  return fmt::format("install and start it with `sudo {} service install`", p);
}

std::string serviceStateDir = client::kServiceStateDir;

bool serviceInstalled() {
  if (base::fileExists(client::joinPath(serviceEnv().unitDir, kUnitName))) return true;
  // The folder, not a file in it: it is root's alone, and a member of the
  // group must be told of the service too.
  std::error_code ec;
  return std::filesystem::exists(serviceStateDir, ec);
}

base::Status refuseServiceTunnel(const std::string& stateDir, const std::string& iface) {
  auto s = localClient().Status();
  if (!s) {
    if (s.error().is(localclient::ErrServiceNotRunning)) return {};
    return base::fail(s.error());  // a service is there, and this can't tell what it owns
  }
  std::string serviceDir = s->stateDir.empty() ? client::DefaultStateDir() : s->stateDir;
  std::string serviceIface = savedInterface(serviceDir);
  std::string mine = iface.empty() ? savedInterface(stateDir) : iface;
  // The same interface would be deleted under the service; the same state
  // folder would run the service's identity twice.
  if (mine != serviceIface && !sameFolder(stateDir, serviceDir)) return {};
  return base::failf(
      "the Velmora service is running with {} and the state in {}: stop it first (`sudo systemctl stop vintrel`), "
      "or choose another --interface and --state-dir",
      serviceIface, serviceDir);
}

base::Status up(const Args& args) {
  base::FlagSet fs("up");
  auto common = commonFlags(fs);
  std::string& server =
      fs.stringFlag("server", envOr("VINTREL_SERVER"),
                    fmt::format("coordination server URL (or $VINTREL_SERVER; default {})", client::defaultServerURL));
  std::string& authKey =
      fs.stringFlag("auth-key", envOr("VINTREL_AUTH_KEY"),
                    "auth key from the dashboard (or $VINTREL_AUTH_KEY); without one, log in through the browser");
  std::string& hostname = fs.stringFlag("hostname", "", "name to register with (default: this machine's hostname)");
  std::string& iface = fs.stringFlag("interface", "", "WireGuard interface name (default velmora0)");
  int64_t& port = fs.intFlag("port", 0, fmt::format("WireGuard listen port (default {})", client::kDefaultListenPort));
  std::string& engineKind = engineFlag(fs);
  applyRoutes apply = routeFlags(fs);
  parseFlags(fs, args);

  // The host name goes to the service with either kind of sign-in.
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir", "config-only", "interface", "port", "engine"}));
  if (viaService) {
    VTRY(saveRouting(apply, true, common.stateDir));
    if (!authKey.empty()) return daemonUpWithKey(server, authKey, hostname);
    return daemonUp(server, hostname);
  }
  if (port < 0 || port > 65535) return base::fail(usageError("--port must be a port number, 0 to 65535"));
  if (!common.configOnly) VTRY(refuseServiceTunnel(common.stateDir, iface));
  VTRY(saveRouting(apply, false, common.stateDir));
  base::Context ctx = interruptContext();
  client::UpOptions o;
  o.Options.StateDir = common.stateDir;
  o.Options.ConfigOnly = common.configOnly;
  o.Options.Engine = engineKind;
  o.Options.Logf = defaultLogger();
  engine::install(o.Options);
  o.Server = server;
  o.AuthKey = authKey;
  o.Hostname = hostname;
  o.Interface = iface;
  o.Port = static_cast<int>(port);
  return client::Up(ctx, o);
}

base::Status runCmd(const Args& args) {
  base::FlagSet fs("run");
  auto common = commonFlags(fs);
  std::string& engineKind = engineFlag(fs);
  parseFlags(fs, args);
  if (!common.configOnly) VTRY(refuseServiceTunnel(common.stateDir, ""));
  base::Context ctx = interruptContext();
  client::Options o;
  o.StateDir = common.stateDir;
  o.ConfigOnly = common.configOnly;
  o.Engine = engineKind;
  o.Logf = defaultLogger();
  engine::install(o);
  return client::Run(ctx, o);
}

base::Status down(const Args& args) {
  base::FlagSet fs("down");
  auto common = commonFlags(fs, configOnlyUse::removeFile);
  parseFlags(fs, args);
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir", "config-only"}));
  if (viaService) {
    VTRY(localClient().doAsRootIfCan(localapi::kDown, std::nullopt, nullptr));
    outf("Disconnected. Run `{} up` to reconnect.\n", client::programName);
    return {};
  }
  if (!common.configOnly) VTRY(refuseServiceTunnel(common.stateDir, ""));
  std::string iface = savedInterface(common.stateDir);
  bool present = tunnelPresent(common.stateDir, iface, common.configOnly);
  client::Options o;
  o.StateDir = common.stateDir;
  o.ConfigOnly = common.configOnly;
  o.Logf = defaultLogger();
  o.RemoveTunnel = removeTunnel;
  // Also with nothing there: it clears what a node killed mid-way left.
  VTRY(client::Down(o));
  if (present) {
    outf("Tunnel removed. Run `{} up` to bring it back.\n", client::programName);
    return {};
  }
  if (common.configOnly)
    return base::failf("there's no config file {} to remove", engine::configOnlyApplier(common.stateDir).path(iface));
  // Direct mode without a local flag: there is no service to disconnect.
  if (!fs.isSet("state-dir"))
    return base::failf("the Velmora service isn't running, and there's no tunnel {} here to take down", iface);
  return base::failf("there's no tunnel {} to take down", iface);
}

base::Status logoutCmd(const Args& args) {
  base::FlagSet fs("logout");
  fs.setUsage([](const base::FlagSet& f) { f.write(withProgramName(kLogoutUsage)); });
  parseFlags(fs, args);
  VTRY(localClient().doAsRootIfCan(localapi::kLogout, std::nullopt, nullptr));
  outf("Logged out. Run `{} up` to log in again.\n", client::programName);
  return {};
}

}  // namespace vintrel::cli
