#include "cmd/vintrel/status_text.h"

#include <cstdlib>
#include <ctime>

#include "cmd/vintrel/testutil_test.h"

namespace vintrel::cli {
namespace {

using namespace std::chrono_literals;

// Local times in these tests are UTC.
struct utc : ::testing::Test {
  utc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

const base::SysTime kNow = base::SysTime(std::chrono::seconds(1717243200));  // 2024-06-01 12:00:00 UTC

daemon::Snapshot running() {
  daemon::Snapshot s;
  s.backendState = daemon::kRunning;
  s.serverUrl = "https://c.example";
  s.self = daemon::SelfView{"alpha", "alpha.net.example", "100.64.0.1", "", ""};
  return s;
}

TEST_F(utc, ServiceStatusOutsideRunningShowsOnlyTheHead) {
  daemon::Snapshot s;
  s.backendState = daemon::kNeedsLogin;
  s.serverUrl = "https://c.example";
  s.error = "Key expired. Log in again to reconnect.";
  s.authUrl = "https://login.example/a";
  s.relay = client::RelayStatus{"https://r", true, "", false};
  EXPECT_EQ(serviceStatusText(s, kNow),
            "logged out  (https://c.example)\n"
            "Problem: Key expired. Log in again to reconnect.\n"
            "Log in at: https://login.example/a\n");
  s = running();
  s.backendState = daemon::kNeedsApproval;
  EXPECT_EQ(serviceStatusText(s, kNow),
            "100.64.0.1  alpha.net.example  waiting for an admin to approve this machine  (https://c.example)\n");
}

TEST(StatusText, NamesLineSaysWhereNamesStand) {
  struct Case {
    const char* name;
    client::DNSStatus dns;
    std::string want;
  };
  const std::string at = "Names: resolver at 100.64.0.1:53";
  Case cases[] = {
      {"no resolver", {}, ""},
      {"systemd-resolved, split DNS",
       {"100.64.0.1:53", {"corp.example", "lan.example"}, "systemd-resolved", ""},
       at + "; split DNS for corp.example, lan.example; this machine's lookups use it through systemd-resolved\n"},
      {"resolvconf", {"100.64.0.1:53", {}, "resolvconf", ""}, at + "; this machine's lookups use it through resolvconf\n"},
      {"resolv.conf replaced",
       {"100.64.0.1:53", {}, "resolv.conf", ""},
       at + "; this machine's lookups use it through /etc/resolv.conf (the previous one comes back when vintrel "
            "stops)\n"},
      {"not used, and why",
       {"100.64.0.1:53", {}, "", "/etc/resolv.conf is neither a file nor a link; it is left alone"},
       at + "; this machine's own lookups don't go to it: /etc/resolv.conf is neither a file nor a link; it is left "
            "alone\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(namesLine(c.dns), c.want) << c.name;
}

TEST_F(utc, ServiceStatusTable) {
  daemon::Snapshot s = running();
  s.relay = client::RelayStatus{"https://relay.example", true, "", true};
  s.portMapping = "NAT-PMP, 1.2.3.4:41642";
  s.dns = client::DNSStatus{"100.64.0.1:53", {"corp.example"}, "systemd-resolved", ""};
  s.offlineMapFrom = kNow - 2h;
  s.routing.exitNode = "beta";
  daemon::PeerView a{.name = "beta", .ipv4 = "100.64.0.2", .os = "linux", .online = true, .path = "direct",
                     .endpoint = "1.2.3.4:41641", .latencyMs = 12.34, .lastHandshake = kNow - 75s};
  a.exitNode = true;
  a.routes = {"10.0.0.0/24"};
  daemon::PeerView b{.name = "gamma", .ipv4 = "100.64.0.3", .os = "windows", .online = false, .path = "none"};
  daemon::PeerView c{.name = "delta", .ipv4 = "100.64.0.4", .os = "macos", .online = true, .path = "none"};
  // Gone a moment ago, from a service that still gives its last path.
  daemon::PeerView d{.name = "omega", .ipv4 = "100.64.0.5", .os = "linux", .online = false, .path = "direct",
                     .endpoint = "198.18.3.2:41642", .latencyMs = 0.9, .lastHandshake = kNow - 28s};
  s.peers = {a, b, c, d};
  EXPECT_EQ(serviceStatusText(s, kNow),
            "100.64.0.1  alpha.net.example  connected  (https://c.example)\n"
            "Offline mode: using the device list from 2024-06-01 10:00 (the coordination server can't be reached)\n"
            "Relay: https://relay.example (connected, over UDP)\n"
            "Port mapping: NAT-PMP, 1.2.3.4:41642\n"
            "Names: resolver at 100.64.0.1:53; split DNS for corp.example; this machine's lookups use it through "
            "systemd-resolved\n"
            "Exit node: beta (internet traffic goes through it while it's online)\n"
            "\n"
            "ADDRESS     NAME   OS       PATH                  LATENCY  HANDSHAKE  ROUTES\n"
            "100.64.0.2  beta   linux    direct 1.2.3.4:41641  12.3 ms  1m15s ago  exit node, 10.0.0.0/24\n"
            "100.64.0.3  gamma  windows  offline               -        -          -\n"
            "100.64.0.4  delta  macos    none                  -        -          -\n"
            "100.64.0.5  omega  linux    offline               -        28s ago    -\n");
  s.peers.clear();
  s.relay = client::RelayStatus{"https://relay.example", false, "dial: refused", false};
  s.offlineMapFrom.reset();
  s.routing = {};
  s.dns = {};
  EXPECT_EQ(serviceStatusText(s, kNow),
            "100.64.0.1  alpha.net.example  connected  (https://c.example)\n"
            "Relay: https://relay.example (not connected: dial: refused)\n"
            "Port mapping: NAT-PMP, 1.2.3.4:41642\n"
            "\n"
            "ADDRESS  NAME  OS  PATH  LATENCY  HANDSHAKE  ROUTES\n"
            "(no other devices yet)\n");
  // Right after start, before the first dial ended: no empty reason.
  s.relay->error.clear();
  EXPECT_NE(serviceStatusText(s, kNow).find("Relay: https://relay.example (connecting)\n"), std::string::npos);
}

TEST_F(utc, RefusedExitNodeIsShownAsAProblem) {
  daemon::Snapshot s = running();
  s.routing.exitNode = "beta";
  s.routing.exitNodeStrict = true;
  s.routingProblem = "beta isn't an approved exit node";
  EXPECT_EQ(serviceStatusText(s, kNow),
            "100.64.0.1  alpha.net.example  connected  (https://c.example)\n"
            "Exit node: beta (internet traffic goes through it, and is blocked while it can't be used)\n"
            "Problem: beta isn't an approved exit node\n"
            "\n"
            "ADDRESS  NAME  OS  PATH  LATENCY  HANDSHAKE  ROUTES\n"
            "(no other devices yet)\n");

  client::State st{.serverUrl = "https://c.example", .name = "alpha", .ipv4 = "100.64.0.1", .domain = "net.example"};
  client::Status direct;
  direct.updatedAt = kNow;
  direct.routingProblem = "exit node \"zeta\" isn't in this vintrel";
  std::string text = directStatusText(st, direct, client::Prefs{.exitNode = "zeta"}, kNow);
  EXPECT_NE(text.find("Exit node: zeta (internet traffic goes through it while it's online)\n"
                      "Problem: exit node \"zeta\" isn't in this vintrel\n"),
            std::string::npos)
      << text;
}

// What the map approved for this machine shows apart from what waits for
// an admin, through the service and from the state folder alike.
TEST_F(utc, OfferedRoutesApprovedAndWaiting) {
  client::Prefs offer{.advertiseRoutes = {"10.77.0.0/24"}, .advertiseExitNode = true};
  client::State st{.serverUrl = "https://c.example", .name = "alpha", .ipv4 = "100.64.0.1", .domain = "net.example"};
  struct tc {
    const char* name;
    std::vector<std::string> approved;
    std::string line;
  };
  const tc cases[] = {
      {"waiting", {}, "Offering: exit node, 10.77.0.0/24 (approve on the dashboard's Routes page)\n"},
      {"approved", {"10.77.0.0/24", "0.0.0.0/0"}, "Offering: exit node, 10.77.0.0/24 (approved)\n"},
      {"half", {"0.0.0.0/0"}, "Offering: exit node (approved); 10.77.0.0/24 (approve on the dashboard's Routes page)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon::Snapshot s = running();
    s.routing = offer;
    s.self->routes = c.approved;
    std::string text = serviceStatusText(s, kNow);
    EXPECT_NE(text.find("\n" + c.line + "\nADDRESS"), std::string::npos) << text;

    client::Status direct;
    direct.updatedAt = kNow;
    direct.self.routes = c.approved;
    text = directStatusText(st, direct, offer, kNow);
    EXPECT_NE(text.find("\n" + c.line + "\nADDRESS"), std::string::npos) << text;
  }
}

TEST_F(utc, LockLines) {
  client::LockInfo l{.on = true, .selfSigned = false, .lockedOut = {"beta"}, .refused = "bad signature"};
  EXPECT_EQ(lockLines(l, ""),
            "Device signing: this device isn't signed yet, so locked devices won't connect to it. On a trusted "
            "device, run `vintrel lock sign <this device's name>`.\n"
            "Device signing: beta isn't signed yet: sign it from a trusted device (`vintrel lock sign beta`).\n"
            "Device signing: refused a change from the coordination server: bad signature\n");
  EXPECT_EQ(lockLines(client::LockInfo{.on = false}, "a"), "");
  EXPECT_EQ(lockLines(std::nullopt, "a"), "");
}

TEST_F(utc, DirectStatus) {
  client::State st;
  st.ipv4 = "100.64.0.1";
  st.name = "alpha";
  st.domain = "net.example";
  st.serverUrl = "https://c.example";
  EXPECT_EQ(directStatusText(st, std::nullopt, std::nullopt, kNow),
            "100.64.0.1  alpha.net.example  (https://c.example)\n"
            "No network map yet; is `vintrel up` or `vintrel run` running?\n");

  client::Status s;
  s.updatedAt = kNow - 4min;
  client::Peer a, b, c;
  a.ipv4 = "100.64.0.2";
  a.name = "beta";
  a.os = "linux";
  a.online = true;
  a.nodeKey = "ka";
  a.routes = {"10.0.0.0/24", "0.0.0.0/0"};
  b.ipv4 = "100.64.0.3";
  b.name = "gamma";
  b.os = "linux";
  b.online = false;
  b.lastSeen = base::SysTime(std::chrono::seconds(1717243200 - 86400 * 30 - 3600));  // May 2 11:00
  b.endpoints = {"5.6.7.8:41641"};
  c.ipv4 = "100.64.0.4";
  c.name = "delta";
  c.os = "linux";
  c.online = true;
  client::Peer e = b;
  e.ipv4 = "100.64.0.5";
  e.name = "omega";
  e.nodeKey = "ke";
  s.peers = {a, b, c, e};
  s.conns = {client::PeerConn{"ka", "relay", "", 0, base::SysTime{}, 0, 0},
             client::PeerConn{"ke", "direct", "198.18.3.2:41642", 0.9, kNow - 28s, 0, 0}};
  client::Prefs p{.advertiseExitNode = true};
  EXPECT_EQ(directStatusText(st, s, p, kNow),
            "100.64.0.1  alpha.net.example  (https://c.example)\n"
            "Offering: exit node (approve on the dashboard's Routes page)\n"
            "\n"
            "ADDRESS     NAME   OS     STATUS                          PATH                    LATENCY  HANDSHAKE  ROUTES\n"
            "100.64.0.2  beta   linux  online                          relay                   -        -          "
            "exit node, 10.0.0.0/24\n"
            "100.64.0.3  gamma  linux  offline, last seen May 2 11:00  endpoint 5.6.7.8:41641  -        -          -\n"
            "100.64.0.4  delta  linux  online                          -                       -        -          -\n"
            "100.64.0.5  omega  linux  offline, last seen May 2 11:00  -                       -        28s ago    -\n"
            "\n"
            "Updated 4m0s ago.\n");
}

TEST(StatusWords, Table) {
  EXPECT_EQ(stateWord("Running"), "connected");
  EXPECT_EQ(stateWord("Starting"), "connecting");
  EXPECT_EQ(stateWord("Stopped"), "disconnected");
  EXPECT_EQ(stateWord("LoggingIn"), "waiting for login");
  EXPECT_EQ(stateWord("NeedsLogin"), "logged out");
  EXPECT_EQ(stateWord("Sleeping"), "");
  EXPECT_EQ(durationText(0s), "0s");
  EXPECT_EQ(durationText(12400ms), "12s");
  EXPECT_EQ(durationText(240s), "4m0s");
  EXPECT_EQ(durationText(3723s), "1h2m3s");
}

}  // namespace
}  // namespace vintrel::cli
