// The install layout's paths and the texts the setup writes.
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "localapi/wire.h"
#include "setup/setup.h"

#ifndef VINTREL_INSTALL_DIR
#define VINTREL_INSTALL_DIR "/opt/Vintrel"
#endif

namespace vintrel::setup {

namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// A desktop entry's string value: its escapes, no control characters.
base::Result<std::string> entryString(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return base::failf("{} can't go into a desktop entry", base::quote(s));
    if (c == '\\')
      out += "\\\\";
    else
      out += char(c);
  }
  return out;
}

}  // namespace

std::string InstallDir() { return InstallDir(std::getenv); }

std::string InstallDir(const std::function<const char*(const char*)>& getenv) {
  if (const char* d = getenv(kInstallDirEnv); d && *d == '/') return d;
  return VINTREL_INSTALL_DIR;
}

std::string StateDir() { return "/var/lib/VintrelService"; }

Paths systemPaths() {
  return Paths{
      .installDir = InstallDir(),
      .stateDir = StateDir(),
      .tokenDir = localapi::kTokenDir,
      .storeDir = "/var/lib/VintrelSetup",
      .applicationsDir = "/usr/local/share/applications",
      .autostartDir = "/etc/xdg/autostart",
      .unitDir = "/etc/systemd/system",
      // polkitd reads actions from here only.
      .polkitDir = "/usr/share/polkit-1/actions",
      .lockFile = "/run/vintrel-setup.lock",
      .binDir = "/usr/local/bin",
      .sysusersDir = "/usr/lib/sysusers.d",
      .strayStateDir = "/var/lib/vintrel",
      .adminDropDir = "/var/lib/Velmora Drops",
  };
}

Paths packagePaths() {
  Paths p = systemPaths();
  p.applicationsDir = "/usr/share/applications";
  p.binDir = "/usr/bin";
  return p;
}

std::string stampText(base::SysTime t) { return base::formatRFC3339(t, true); }

std::string firewallRules(uint16_t listenPort) {
  std::string t = fmt::format("inet {} {}", kTable, kChain);
  std::string ports = fmt::format("{{ {}, {} }}", kRemoteDesktopPort, kAgentPort);
  // The node adds and removes chains of its own in this table, never the
  // table itself, so this chain stays through the node's changes.
  std::string s = fmt::format("add table inet {}\n", kTable);
  s += fmt::format("add chain {} {{ type filter hook input priority filter; policy accept; }}\n", t);
  s += fmt::format("flush chain {}\n", t);
  // Remote desktop, drops and copies, and AI agents: from the mesh, on the
  // mesh interface, to the mesh address; the machine's own connections too.
  s += fmt::format("add rule {} iifname \"{}\" ip saddr {} ip daddr {} tcp dport {} accept\n", t, kMeshIface,
                   kMeshRange, kMeshRange, ports);
  s += fmt::format("add rule {} iifname \"lo\" tcp dport {} accept\n", t, ports);
  s += fmt::format("add rule {} tcp dport {} drop\n", t, ports);
  // The node's WireGuard port, from outside the mesh.
  s += fmt::format("add rule {} ip daddr != {} udp dport {} accept\n", t, kMeshRange, listenPort);
  return s;
}

std::string firewallRemoval() {
  // Created first, so that deleting an absent chain is no failure.
  return fmt::format(
      "add table inet {0}\n"
      "add chain inet {0} {1} {{ type filter hook input priority filter; policy accept; }}\n"
      "delete chain inet {0} {1}\n",
      kTable, kChain);
}

std::string firewallUnit(const Paths& p, const std::string& nft) {
  return fmt::format(
      "# Velmora's firewall rules: remote desktop and AI agents from the mesh\n"
      "# only, the node's WireGuard port from outside it. nftables keeps no\n"
      "# rules across boots, so they are put back at every start, and again\n"
      "# whenever nftables.service reloads or restarts (its ruleset flushes\n"
      "# everything; a drop-in of nftables.service covers its start).\n"
      "[Unit]\n"
      "Description=Velmora firewall rules\n"
      "After=nftables.service\n"
      "PartOf=nftables.service\n"
      "ReloadPropagatedFrom=nftables.service\n"
      "Before=vintrel.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=yes\n"
      "ExecStart={0} -f {1}\n"
      "ExecReload={0} -f {1}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      nft, join(p.storeDir, kFirewallScript));
}

std::string nftablesDropIn(const Paths& p, const std::string& nft) {
  return fmt::format(
      "# Velmora's firewall rules, put back whenever nftables.service starts\n"
      "# or reloads its ruleset (which begins with a flush), right after it.\n"
      "[Service]\n"
      "ExecStartPost=-{0} -f {1}\n"
      "ExecReload=-{0} -f {1}\n",
      nft, join(p.storeDir, kFirewallScript));
}

uint16_t listenPort(const std::string& stateDir) {
  auto text = base::readFile(join(stateDir, "state.json"));
  if (!text) return kListenPort;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object()) return kListenPort;
  auto port = base::json::getInt(*doc, "listenPort");
  if (!port || *port <= 0 || *port > 65535) return kListenPort;
  return uint16_t(*port);
}

std::string hostFirewallAdvice(uint16_t port) {
  return fmt::format(
      "this machine's own nftables firewall drops incoming connections, and a rule of another table can't let them "
      "through it: in its input chain (/etc/nftables.conf), accept TCP ports {1} and {2} on {0} from {3} (iifname "
      "\"{0}\" ip saddr {3} tcp dport {{ {1}, {2} }} accept) for remote desktop, drops and AI agents, and UDP port {4} "
      "(udp dport {4} accept) for direct connections; then run `sudo systemctl reload nftables`",
      kMeshIface, kRemoteDesktopPort, kAgentPort, kMeshRange, port);
}

base::Result<std::string> execWord(const std::string& path) {
  // The Exec key's quoting: reserved characters put the word in double
  // quotes, where ", `, $ and \ take a backslash; % is always doubled.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(kReserved) != std::string::npos;
  std::string w;
  for (char c : path) {
    if (c == '%') {
      w += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) w += '\\';
    w += c;
  }
  if (quote) w = "\"" + w + "\"";
  return entryString(w);
}

// A desktop entry that starts program, with keys of its own at the end.
base::Result<std::string> entry(const std::string& installDir, const std::string& program, std::string_view name,
                                std::string_view comment, std::string_view extra) {
  std::string path = join(installDir, program);
  VASSIGN(std::string exec, execWord(path));
  VASSIGN(std::string tryExec, entryString(path));
  VASSIGN(std::string icon, entryString(join(installDir, kIcon)));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "TryExec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "{}",
      name, comment, exec, tryExec, icon, extra);
}

base::Result<std::string> appEntry(const std::string& installDir) {
  return entry(installDir, kApp, "Velmora", "Your machines, remote desktop, file drops and the shared clipboard",
               "Categories=Network;RemoteAccess;\nStartupNotify=true\n");
}

base::Result<std::string> trayEntry(const std::string& installDir) {
  return entry(installDir, kTray, "Velmora tray", "Shows the Velmora service's state in the notification area",
               "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

std::string approverPolicy() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <vendor>Velmora</vendor>\n"
      "  <action id=\"{}\">\n"
      "    <description>Use your Velmora approver key</description>\n"
      "    <message>Confirm it's you to approve: $(decision)</message>\n"
      "    <defaults>\n"
      "      <allow_any>no</allow_any>\n"
      "      <allow_inactive>no</allow_inactive>\n"
      "      <allow_active>auth_self</allow_active>\n"
      "    </defaults>\n"
      "  </action>\n"
      "</policyconfig>\n",
      kApproverAction);
}

std::string installedText(const Paths& p, const std::string& version) {
  std::string vintrel = p.binDir.empty() ? join(p.installDir, kVintrel) : kVintrel;
  return fmt::format(
      "{0} {1} is installed in {2}: the {0} service ({3}), the command line {4}, the desktop app and the tray.\n"
      "Next:\n"
      "  sudo {5} up           sign this machine in to your network\n"
      "  {5} status            see this machine and the others\n"
      "  sudo {5} uninstall    remove {0} again (--remove-keys also removes this machine's keys)\n",
      kTitle, version, p.installDir, "vintrel.service, running",
      p.binDir.empty() ? join(p.installDir, kVintrel) : join(p.binDir, kVintrel), vintrel);
}

std::string recordText(const Paths& p, const std::string& version, bool package, bool appPresent) {
  std::string vintrel = join(p.installDir, kVintrel);
  base::json::Value v{
      {"DisplayName", "Velmora"},
      {"DisplayVersion", version},
      {"Publisher", "Velmora"},
      {"DisplayIcon", join(p.installDir, appPresent ? kApp : kTray)},
      {"InstallLocation", p.installDir},
      {"UninstallString", base::quote(vintrel) + " uninstall"},
      {"NoModify", 1},
      {"NoRepair", 1},
  };
  if (package) v["Package"] = kPackage;
  return base::json::indented(v) + "\n";
}

}  // namespace vintrel::setup
