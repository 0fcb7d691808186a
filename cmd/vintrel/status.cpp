// "status": this machine, its routing and its peers, from the service or
// straight from the state folder.
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "base/table.h"
#include "base/text.h"
#include "client/options.h"
#include "client/routing.h"
#include "client/state.h"
#include "client/status.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/routing.h"
#include "cmd/vintrel/status_text.h"

namespace vintrel::cli {

namespace {

std::string localTime(base::SysTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "Jan 2 15:04": the day of the month without a leading zero.
std::string lastSeenText(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char mon[8], hm[8];
  std::strftime(mon, sizeof mon, "%b", &tm);
  std::strftime(hm, sizeof hm, "%H:%M", &tm);
  return fmt::format("{} {} {}", mon, tm.tm_mday, hm);
}

std::string latencyText(double ms) { return ms > 0 ? fmt::format("{:.1f} ms", ms) : "-"; }

}  // namespace

std::string stateWord(const std::string& backendState) {
  static const std::unordered_map<std::string, std::string> words = {
      {"Running", "connected"},
      {"Starting", "connecting"},
      {"Stopped", "disconnected"},
      {"LoggingIn", "waiting for login"},
      {"NeedsLogin", "logged out"},
      {"NeedsApproval", "waiting for an admin to approve this machine"},
  };
  auto it = words.find(backendState);
  return it == words.end() ? "" : it->second;
}

std::string durationText(base::Duration d) {
  return base::formatDuration(std::chrono::round<std::chrono::seconds>(d));
}

std::string resilienceLines(const std::optional<base::SysTime>& offlineFrom, const std::optional<client::Repair>& rep) {
  std::string out;
  if (offlineFrom)
    out += fmt::format("Offline mode: using the device list from {} (the coordination server can't be reached)\n",
                       localTime(*offlineFrom, "%Y-%m-%d %H:%M"));
  if (rep)
    out += fmt::format("Reconnected after a stale connection at {} ({})\n", localTime(rep->at, "%Y-%m-%d %H:%M"),
                       rep->reason);
  return out;
}

std::string lockLines(const std::optional<client::LockInfo>& lock, const std::string& selfName) {
  if (!lock || !lock->on) return "";
  std::string out;
  const std::string& prog = client::programName;
  if (!lock->selfSigned)
    out += fmt::format(
        "Device signing: this device isn't signed yet, so locked devices won't connect to it. On a trusted device, "
        "run `{} lock sign {}`.\n",
        prog, selfName.empty() ? "<this device's name>" : selfName);
  for (const auto& name : lock->lockedOut)
    out += fmt::format("Device signing: {} isn't signed yet: sign it from a trusted device (`{} lock sign {}`).\n",
                       name, prog, name);
  if (!lock->refused.empty())
    out += fmt::format("Device signing: refused a change from the coordination server: {}\n", lock->refused);
  return out;
}

std::string relayLine(const client::RelayStatus& r) {
  // No error yet while not connected: the first dial is under way.
  std::string cond = r.connected         ? (r.udp ? "connected, over UDP" : "connected")
                     : r.error.empty() ? "connecting"
                                       : "not connected: " + r.error;
  return fmt::format("Relay: {} ({})\n", r.url, cond);
}

std::string namesLine(const client::DNSStatus& d) {
  if (d.resolver.empty()) return "";
  std::string out = "Names: resolver at " + d.resolver;
  if (!d.splitDNS.empty()) out += fmt::format("; split DNS for {}", fmt::join(d.splitDNS, ", "));
  if (d.os == "systemd-resolved") {
    out += "; this machine's lookups use it through systemd-resolved";
  } else if (d.os == "resolvconf") {
    out += "; this machine's lookups use it through resolvconf";
  } else if (d.os == "resolv.conf") {
    out += "; this machine's lookups use it through /etc/resolv.conf (the previous one comes back when vintrel stops)";
  } else {
    out += "; this machine's own lookups don't go to it";
    if (!d.problem.empty()) out += ": " + d.problem;
  }
  return out + "\n";
}

std::string serviceStatusText(const daemon::Snapshot& s, base::SysTime now) {
  std::string out;
  std::string word = stateWord(s.backendState);
  if (s.self) {
    out += fmt::format("{}  {}  {}  ({})\n", s.self->ipv4, s.self->fqdn, word, s.serverUrl);
  } else {
    out += fmt::format("{}  ({})\n", word, s.serverUrl);
  }
  if (!s.error.empty()) out += "Problem: " + s.error + "\n";
  if (!s.authUrl.empty()) out += "Log in at: " + s.authUrl + "\n";
  if (s.backendState != daemon::kRunning) return out;
  out += resilienceLines(s.offlineMapFrom, s.repaired);
  out += lockLines(s.lock, s.self ? s.self->name : "");
  if (s.relay) out += relayLine(*s.relay);
  if (!s.portMapping.empty()) out += "Port mapping: " + s.portMapping + "\n";
  if (!s.lanGames.empty()) out += "LAN games: " + s.lanGames + "\n";
  out += namesLine(s.dns);
  out += printRouting(s.routing, s.self ? s.self->routes : std::vector<std::string>{});
  // The engine refused part of the routing (an exit node not approved or
  // not there): the lines above say what was asked, this what happens.
  if (!s.routingProblem.empty()) out += "Problem: " + s.routingProblem + "\n";

  base::TableWriter t;
  t.write("\nADDRESS\tNAME\tOS\tPATH\tLATENCY\tHANDSHAKE\tROUTES\n");
  if (s.peers.empty()) t.write("(no other devices yet)\n");
  for (const auto& p : s.peers) {
    std::string path = p.path;
    // Offline is offline, whatever path a service of another version kept.
    if (!p.online) {
      path = "offline";
    } else if (path == "direct") {
      path = "direct " + p.endpoint;
    }
    std::string hs = p.lastHandshake ? durationText(now - *p.lastHandshake) + " ago" : "-";
    std::vector<std::string> routes = p.routes;
    if (p.exitNode) routes.insert(routes.begin(), client::kDefaultRoute);
    t.row({p.ipv4, p.name, p.os, path, latencyText(p.online ? p.latencyMs : 0), hs, routesNote(routes)});
  }
  return out + t.str();
}

std::string directStatusText(const client::State& st, const std::optional<client::Status>& status,
                             const std::optional<client::Prefs>& routing, base::SysTime now) {
  std::string out = fmt::format("{}  {}.{}  ({})\n", st.ipv4, st.name, st.domain, st.serverUrl);
  if (!status) {
    out += fmt::format("No network map yet; is `{0} up` or `{0} run` running?\n", client::programName);
    return out;
  }
  const client::Status& s = *status;
  out += resilienceLines(s.offlineMapFrom, s.repaired);
  if (s.relay) out += relayLine(*s.relay);
  if (!s.portMapping.empty()) out += "Port mapping: " + s.portMapping + "\n";
  if (!s.lanGames.empty()) out += "LAN games: " + s.lanGames + "\n";
  out += namesLine(s.dns);
  if (routing) out += printRouting(*routing, s.self.routes);
  if (!s.routingProblem.empty()) out += "Problem: " + s.routingProblem + "\n";

  std::unordered_map<std::string, const client::PeerConn*> conns;
  for (const auto& c : s.conns) conns[c.nodeKey] = &c;
  base::TableWriter t;
  t.write("\nADDRESS\tNAME\tOS\tSTATUS\tPATH\tLATENCY\tHANDSHAKE\tROUTES\n");
  if (s.peers.empty()) t.write("(no peers yet)\n");
  for (const auto& p : s.peers) {
    std::string state = p.online ? "online" : "offline, last seen " + lastSeenText(p.lastSeen);
    std::string path = "-", latency = "-", hs = "-";
    auto it = conns.find(p.nodeKey);
    if (it != conns.end()) {
      const client::PeerConn& c = *it->second;
      // A machine the map marks offline has no path, whatever its last handshake.
      if (p.online) {
        path = c.path == "direct" ? "direct " + c.endpoint : c.path;
        latency = latencyText(c.latencyMs);
      }
      if (!base::isZeroTime(c.lastHandshake)) hs = durationText(now - c.lastHandshake) + " ago";
    } else if (!p.endpoints.empty()) {
      path = "endpoint " + p.endpoints.front();
    }
    t.row({p.ipv4, p.name, p.os, state, path, latency, hs, routesNote(p.routes)});
  }
  out += t.str();
  out += fmt::format("\nUpdated {} ago.\n", durationText(now - s.updatedAt));
  return out;
}

base::Status status(const Args& args) {
  base::FlagSet fs("status");
  auto common = commonFlags(fs, configOnlyUse::none);
  parseFlags(fs, args);
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir"}));
  auto now = std::chrono::system_clock::now();
  if (viaService) {
    VASSIGN(daemon::Snapshot s, localClient().Status());
    writeOut(serviceStatusText(s, now));
    return {};
  }
  VASSIGN_WRAP(auto st, client::LoadState(common.stateDir), "read state");
  if (!st.exists || st.value.nodeToken.empty()) {
    // Direct only because no service answered, and nothing ran here by hand
    // either: what is missing is the service.
    if (!fs.isSet("state-dir")) return base::fail(localclient::ErrServiceNotRunning);
    return base::failf("not registered: run `{} up --auth-key ...`", client::programName);
  }
  VASSIGN(auto loaded, client::LoadStatus(common.stateDir));
  std::optional<client::Status> status;
  if (loaded.exists) status = loaded.value;
  std::optional<client::Prefs> routing;
  if (auto r = client::LoadPrefs(common.stateDir); !r.problem) routing = r.prefs;
  writeOut(directStatusText(st.value, status, routing, now));
  return {};
}

}  // namespace vintrel::cli
