#include <cstdlib>
#include <optional>
#include <string>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "client/map_records.h"
#include "client/register.h"
#include "client/status.h"

namespace vintrel::client {
namespace {

using namespace std::chrono;
namespace json = base::json;

// Times print with the local offset; a fixed zone keeps the bytes stable.
// The zone goes back afterwards: the binary's other tests print times too.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

base::SysTime at(int64_t unix, int64_t nanos = 0) {
  return base::SysTime(duration_cast<base::SysTime::duration>(seconds(unix) + nanoseconds(nanos)));
}

template <class T>
std::string wire(const T& r) {
  return json::compact(r.toJSON());
}
template <class T>
T decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return T::fromJSON(v ? *v : json::Value());
}

Peer fullPeer() {
  Peer p;
  p.id = "n1";
  p.name = "alpha";
  p.fqdn = "alpha.example.vintrel";
  p.hostname = "alpha<host>";
  p.os = "linux";
  p.nodeKey = "K1=";
  p.discoKey = "D1=";
  p.ipv4 = "100.64.0.1";
  p.endpoints = {"192.168.1.9:41642", "[2001:db8::1]:41642"};
  p.online = true;
  p.lastSeen = at(1714564800, 500'000'000);
  p.keyExpiry = at(1730462400);
  p.pending = true;
  p.routes = {"0.0.0.0/0", "192.168.1.0/24"};
  p.remoteId = "r1";
  p.user = "ann@example.com";
  p.lockSig = json::Value::parse(R"({"key":"lk:A","sig":"SIG="})");
  return p;
}

constexpr std::string_view kFullPeer =
    R"({"id":"n1","name":"alpha","fqdn":"alpha.example.vintrel","hostname":"alpha\u003chost\u003e","os":"linux",)"
    R"("nodeKey":"K1=","discoKey":"D1=","ipv4":"100.64.0.1","endpoints":["192.168.1.9:41642","[2001:db8::1]:41642"],)"
    R"("online":true,"lastSeen":"2024-05-01T14:00:00.5+02:00","keyExpiry":"2024-11-01T14:00:00+02:00","pending":true,)"
    R"("routes":["0.0.0.0/0","192.168.1.0/24"],"remoteId":"r1","user":"ann@example.com",)"
    R"("lockSig":{"key":"lk:A","sig":"SIG="}})";

constexpr std::string_view kEmptyPeer =
    R"({"id":"","name":"","fqdn":"","hostname":"","os":"","nodeKey":"","discoKey":"","ipv4":"","endpoints":null,)"
    R"("online":false,"lastSeen":"0001-01-01T00:00:00Z"})";

TEST_F(RecordsTest, PeerGolden) {
  EXPECT_EQ(wire(fullPeer()), kFullPeer);
  // Never seen: the zero time stays; no key expiry: no key.
  EXPECT_EQ(wire(Peer{}), kEmptyPeer);
  EXPECT_EQ(decode<Peer>(kFullPeer), fullPeer());
  EXPECT_EQ(decode<Peer>(kEmptyPeer), Peer{});
}

mapRequest fullRequest() {
  mapRequest r;
  r.since = 18446744073709551615ull;
  r.endpoints = {"10.0.0.2:41642", "192.168.1.5:41642"};
  r.clientVersion = base::programVersion();
  r.discoKey = "DISCO=";
  r.conns = {PeerConn{"K1=", "direct", "192.168.1.9:41642", 12.345, at(1714564800, 500'000'000), 100, 200},
             PeerConn{"K2=", "relay", "", 0, {}, 0, 0}};
  r.relay = RelayStatus{"https://relay.example/relay", true, "", true};
  r.advertise = {"web"};
  r.listening = {Listening{"tcp", 22, "sshd", "all", ""}};
  r.listeningLocal = {Listening{"tcp", 631, "", "other", "192.168.1.5"}};
  r.appAddrs = {{"app1", {{"b.example.com", std::nullopt}, {"a.example.com", std::vector<std::string>{"203.0.113.7"}}}}};
  r.routes = {"192.168.1.0/24"};
  r.flows = FlowReport{at(1714564800, 123456789), at(1714564860),
                       {FlowConn{"tcp", "100.64.0.1:5000", "100.64.0.2:80", 1, 60, 2, 120, 3}}};
  r.now = 1714564800000;
  r.agentsOff = true;
  r.terminal = true;
  r.exitNode = "EXIT=";
  r.lan = {json::Value::parse(R"({"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","prefix":"192.168.1.5/24"})")};
  r.boot = json::Value::parse(R"({"entries":[],"error":""})");
  r.setSecurity(SecurityReport{"trial",
                               std::vector<DockerPort>{DockerPort{"web", 8080, "tcp"}},
                               {"22/tcp", "41642/udp"},
                               {22},
                               Firewall{"nftables", true},
                               HealthReport{false, at(1714564800)}});
  r.lockHead = "HEAD";
  r.lockKey = "lk:KEY";
  return r;
}

constexpr std::string_view kFullRequest =
    R"({"since":18446744073709551615,"endpoints":["10.0.0.2:41642","192.168.1.5:41642"],"clientVersion":"0.8.23",)"
    R"("discoKey":"DISCO=","conns":[{"nodeKey":"K1=","path":"direct","endpoint":"192.168.1.9:41642","latencyMs":12.345,)"
    R"("lastHandshake":"2024-05-01T14:00:00.5+02:00","rxBytes":100,"txBytes":200},)"
    R"({"nodeKey":"K2=","path":"relay","rxBytes":0,"txBytes":0}],)"
    R"("relay":{"url":"https://relay.example/relay","connected":true,"udp":true},"advertise":["web"],)"
    R"("listening":[{"proto":"tcp","port":22,"process":"sshd","scope":"all"}],)"
    R"("listeningLocal":[{"proto":"tcp","port":631,"scope":"other","bind":"192.168.1.5"}],)"
    R"("appAddrs":{"app1":{"a.example.com":["203.0.113.7"],"b.example.com":null}},"routes":["192.168.1.0/24"],)"
    R"("flows":{"start":"2024-05-01T12:00:00.123456789Z","end":"2024-05-01T12:01:00Z","conns":[{"proto":"tcp",)"
    R"("src":"100.64.0.1:5000","dst":"100.64.0.2:80","txPkts":1,"txBytes":60,"rxPkts":2,"rxBytes":120,"blocked":3}]},)"
    R"("now":1714564800000,"agentsOff":true,"terminal":true,"exitNode":"EXIT=",)"
    R"("lan":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","prefix":"192.168.1.5/24"}],"boot":{"entries":[],"error":""},)"
    R"("lockdown":"trial","dockerPublic":[{"container":"web","port":8080,"proto":"tcp"}],)"
    R"("lockdownOpen":["22/tcp","41642/udp"],"lockdownSSH":[22],"firewall":{"kind":"nftables","on":true},)"
    R"("health":{"diskEncrypted":false,"updatedAt":"2024-05-01T14:00:00+02:00"},"lockHead":"HEAD","lockKey":"lk:KEY"})";

TEST_F(RecordsTest, MapRequestGolden) {
  EXPECT_EQ(wire(fullRequest()), kFullRequest);
  EXPECT_EQ(decode<mapRequest>(kFullRequest), fullRequest());

  // No hosted services and no routes still send []; before the service has
  // probed for container ports, dockerPublic is null; after an empty probe, [].
  mapRequest empty;
  EXPECT_EQ(wire(empty), R"({"since":0,"endpoints":null,"clientVersion":"","advertise":[],"routes":[],"dockerPublic":null})");
  empty.setSecurity(SecurityReport{.DockerPublic = std::vector<DockerPort>{}});
  EXPECT_EQ(wire(empty), R"({"since":0,"endpoints":null,"clientVersion":"","advertise":[],"routes":[],"dockerPublic":[]})");
  // A health report that knows nothing is an empty object.
  empty.health = HealthReport{};
  EXPECT_EQ(json::compact(empty.toJSON()["health"]), "{}");
}

mapResponse fullMap() {
  mapResponse m;
  m.version = 7;
  m.domain = "example.vintrel";
  m.self = fullPeer();
  Peer b;
  b.id = "n2";
  b.name = "beta";
  b.nodeKey = "K2=";
  b.ipv4 = "100.64.0.2";
  m.peers = {fullPeer(), b};
  m.relay = relayInfo{"https://relay.example/relay", "TICKET"};
  m.stun = {"stun.example:3478"};
  m.services = {ServiceInfo{"web", "web.example.vintrel", "100.100.0.5", {"tcp:80"}, {"K1="}}};
  m.hosting = {HostedService{"web", "100.100.0.5", {"tcp:80"}, true}};
  m.apps = {AppInfo{"a1", "App", {"*.example.com"}, {{"x.example.com", std::vector<std::string>{"203.0.113.7"}}}, {"K1="}}};
  m.connector = {AppConnector{"a1", "App", {"*.example.com"}}};
  m.filter = PacketFilter{{FilterRule{{"100.64.0.0/10"}, {"100.64.0.1/32"}, "tcp", {{22, 22}, {8000, 8999}}}}};
  m.flowLogs = true;
  m.dns = DNSInfo{{"1.1.1.1"}, {{"corp.example", {"10.0.0.53"}}}, {"corp.example"}, {"alias.example"}};
  m.features = {"remote-desktop", "wake:abc"};
  m.lanPeers = {"100.64.0.2"};
  m.lock = lockInfo{"HEAD", {json::Value::parse(R"({"kind":"genesis","keys":["lk:A"]})")}};
  return m;
}

std::string fullMapText() {
  return std::string(R"({"version":7,"domain":"example.vintrel","self":)") + std::string(kFullPeer) + R"(,"peers":[)" +
         std::string(kFullPeer) +
         R"(,{"id":"n2","name":"beta","fqdn":"","hostname":"","os":"","nodeKey":"K2=","discoKey":"","ipv4":"100.64.0.2",)"
         R"("endpoints":null,"online":false,"lastSeen":"0001-01-01T00:00:00Z"}],)"
         R"("relay":{"url":"https://relay.example/relay","ticket":"TICKET"},"stun":["stun.example:3478"],)"
         R"("services":[{"name":"web","fqdn":"web.example.vintrel","vip":"100.100.0.5","ports":["tcp:80"],"hosts":["K1="]}],)"
         R"("hosting":[{"name":"web","vip":"100.100.0.5","ports":["tcp:80"],"approved":true}],)"
         R"("apps":[{"id":"a1","name":"App","domains":["*.example.com"],"addrs":{"x.example.com":["203.0.113.7"]},)"
         R"("connectors":["K1="]}],"connector":[{"id":"a1","name":"App","domains":["*.example.com"]}],)"
         R"("filter":{"rules":[{"src":["100.64.0.0/10"],"dst":["100.64.0.1/32"],"proto":"tcp","ports":[[22,22],[8000,8999]]}]},)"
         R"("flowLogs":true,"dns":{"nameservers":["1.1.1.1"],"routes":{"corp.example":["10.0.0.53"]},)"
         R"("searchDomains":["corp.example"],"aliases":["alias.example"]},"features":["remote-desktop","wake:abc"],)"
         R"("lanPeers":["100.64.0.2"],"lock":{"head":"HEAD","updates":[{"kind":"genesis","keys":["lk:A"]}]}})";
}

TEST_F(RecordsTest, MapResponseGolden) {
  EXPECT_EQ(wire(fullMap()), fullMapText());
  EXPECT_EQ(decode<mapResponse>(fullMapText()), fullMap());
  EXPECT_EQ(wire(mapResponse{}), std::string(R"({"version":0,"domain":"","self":)") + std::string(kEmptyPeer) +
                                     R"(,"peers":null})");
  // Sub-records with nothing in them.
  mapResponse m;
  m.relay = relayInfo{};
  m.lock = lockInfo{};
  m.dns = DNSInfo{};
  m.filter = PacketFilter{};
  auto v = m.toJSON();
  EXPECT_EQ(json::compact(v["relay"]), R"({"url":"","ticket":""})");
  EXPECT_EQ(json::compact(v["lock"]), R"({"head":""})");
  EXPECT_EQ(json::compact(v["dns"]), "{}");
  EXPECT_EQ(json::compact(v["filter"]), R"({"rules":null})");
}

TEST_F(RecordsTest, MapResponseDecodesLeniently) {
  // Unknown keys are ignored; a member of the wrong type reads as absent and
  // the rest of the record survives, also inside nested peers.
  auto m = decode<mapResponse>(
      R"({"version":"7","domain":"example.vintrel","future":{"x":1},)"
      R"("self":{"id":"n1","name":"alpha","ipv4":"100.64.0.1","online":"yes","lastSeen":"yesterday","pending":true},)"
      R"("peers":[{"id":"n2","nodeKey":"K2=","endpoints":["1.2.3.4:5",7],"keyExpiry":12},"not a peer",)"
      R"({"id":"n3","routes":"0.0.0.0/0"}],"relay":"https://relay.example","features":["remote-desktop"],)"
      R"("filter":null,"flowLogs":1})");
  EXPECT_EQ(m.version, 0u);
  EXPECT_EQ(m.domain, "example.vintrel");
  EXPECT_EQ(m.self.id, "n1");
  EXPECT_EQ(m.self.name, "alpha");
  EXPECT_EQ(m.self.ipv4, "100.64.0.1");
  EXPECT_FALSE(m.self.online);
  EXPECT_EQ(m.self.lastSeen, base::kZeroTime);
  EXPECT_TRUE(m.self.pending);
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].id, "n2");
  EXPECT_EQ(m.peers[0].nodeKey, "K2=");
  EXPECT_EQ(m.peers[0].endpoints, std::vector<std::string>{"1.2.3.4:5"});
  EXPECT_FALSE(m.peers[0].keyExpiry);
  EXPECT_EQ(m.peers[1].id, "n3");
  EXPECT_TRUE(m.peers[1].routes.empty());
  EXPECT_FALSE(m.relay);
  EXPECT_FALSE(m.filter);
  EXPECT_FALSE(m.flowLogs);
  EXPECT_EQ(m.features, std::vector<std::string>{"remote-desktop"});
  // Unknown keys are gone when the map is written again.
  EXPECT_EQ(m.toJSON().count("future"), 0u);
}

// Decoding the text with the peers read one at a time gives what the whole
// tree gives, repeated and odd "peers" members included.
TEST_F(RecordsTest, MapResponseDecodesFromTextAsFromTree) {
  const std::string texts[] = {
      fullMapText(),
      R"({"peers":[{"id":"n2"},"not a peer",{"id":"n3","endpoints":["1.2.3.4:5"]}],"domain":"d"})",
      R"({"peers":[{"id":"n2"}],"peers":[{"id":"n3"}]})",
      R"({"peers":[{"id":"n2"}],"peers":null})",
      "null",
      "{}",
  };
  for (const auto& t : texts) {
    auto m = mapResponse::decode(t);
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(*m, decode<mapResponse>(t)) << t;
  }
  EXPECT_EQ(mapResponse::decode(fullMapText())->peers.size(), fullMap().peers.size());
  struct Bad {
    std::string text;
    const char* error;
  };
  // A wrong type would read as no peers or version 0: the map is refused.
  constexpr size_t kMapPeerLimit = 65536;  // as many as a tunnel holds
  std::string tooMany = R"({"version":9,"peers":[)";
  for (size_t i = 0; i <= kMapPeerLimit; i++) tooMany += i ? ",{}" : "{}";
  tooMany += "]}";
  std::string enough = tooMany;
  enough.erase(enough.find("{},"), 3);
  const Bad bad[] = {
      {"[1]", "a JSON array where an object belongs"},
      {R"({"peers":[)", "unexpected end of JSON input"},
      {R"({"peers":{"id":"n2"}})", "the map's peers are a JSON object where a list belongs"},
      {R"({"version":3,"peers":"n2"})", "the map's peers are a JSON string where a list belongs"},
      {R"({"version":"3","peers":[]})", "the map's version is a JSON string where a whole number belongs"},
      {R"({"version":-1})", "the map's version is a JSON number where a whole number belongs"},
      {R"({"version":[3]})", "the map's version is a JSON array where a whole number belongs"},
      {tooMany, "the map lists 65537 peers, more than the 65536 a tunnel holds"},
  };
  for (const auto& b : bad) {
    auto m = mapResponse::decode(b.text);
    ASSERT_FALSE(m) << std::string(b.text).substr(0, 80);
    EXPECT_EQ(m.error().message(), b.error);
  }
  auto full = mapResponse::decode(enough);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->peers.size(), kMapPeerLimit);
}

TEST_F(RecordsTest, StatusGolden) {
  Status s;
  s.updatedAt = at(1714564800, 120'000'000);
  s.self.id = "n1";
  EXPECT_EQ(wire(s), std::string(R"({"updatedAt":"2024-05-01T14:00:00.12+02:00","self":{"id":"n1",)") +
                         std::string(kEmptyPeer.substr(9)) + R"(,"peers":null})");
  s.peers = {Peer{}};
  s.conns = {PeerConn{"K1=", "none", "", 0, {}, 0, 0}};
  s.relay = RelayStatus{"https://relay.example", false, "dial: refused", false};
  s.portMapping = "UPnP 203.0.113.1:41642";
  s.lanGames = "off";
  s.features = {"remote-desktop"};
  s.offlineMapFrom = at(1714564800);
  s.repaired = Repair{at(1714564860), "no handshake"};
  s.routingProblem = "exit node offline";
  s.lock = LockInfo{true, false, {"gamma"}, "unsigned update"};
  s.dns = DNSStatus{"100.64.0.1:53", {"corp.example"}, "resolv.conf", ""};
  std::string want = std::string(R"({"updatedAt":"2024-05-01T14:00:00.12+02:00","self":{"id":"n1",)") +
                     std::string(kEmptyPeer.substr(9)) + R"(,"peers":[)" + std::string(kEmptyPeer) + "]," +
                     R"("conns":[{"nodeKey":"K1=","path":"none","rxBytes":0,"txBytes":0}],)"
                     R"("relay":{"url":"https://relay.example","connected":false,"error":"dial: refused"},)"
                     R"("portMapping":"UPnP 203.0.113.1:41642","lanGames":"off","features":["remote-desktop"],)"
                     R"("offlineMapFrom":"2024-05-01T14:00:00+02:00",)"
                     R"("repaired":{"at":"2024-05-01T14:01:00+02:00","reason":"no handshake"},)"
                     R"("routingProblem":"exit node offline",)"
                     R"("lock":{"on":true,"selfSigned":false,"lockedOut":["gamma"],"refused":"unsigned update"},)"
                     R"("resolver":"100.64.0.1:53","splitDNS":["corp.example"],"dnsOS":"resolv.conf"})";
  EXPECT_EQ(wire(s), want);
  EXPECT_EQ(decode<Status>(want), s);
}

TEST_F(RecordsTest, RegistrationGolden) {
  registerRequest r{"", "NODE=", "alpha", "linux", "0.8.23", {}, "", ""};
  // A browser sign-in sends an empty auth key; no endpoints are null.
  EXPECT_EQ(wire(r), R"({"authKey":"","nodeKey":"NODE=","hostname":"alpha","os":"linux","clientVersion":"0.8.23","endpoints":null})");
  r.authKey = "tskey";
  r.endpoints = {"192.168.1.5:41642"};
  r.discoKey = "DISCO=";
  r.nodeToken = "TOKEN";
  std::string full =
      R"({"authKey":"tskey","nodeKey":"NODE=","hostname":"alpha","os":"linux","clientVersion":"0.8.23",)"
      R"("endpoints":["192.168.1.5:41642"],"discoKey":"DISCO=","nodeToken":"TOKEN"})";
  EXPECT_EQ(wire(r), full);
  EXPECT_EQ(decode<registerRequest>(full), r);

  auto resp = decode<registerResponse>(
      R"({"token":"T","node":{"id":"n1","name":"alpha","ipv4":"100.64.0.1"},"domain":"example.vintrel","extra":1})");
  EXPECT_EQ(resp.token, "T");
  EXPECT_EQ(resp.node.id, "n1");
  EXPECT_EQ(resp.domain, "example.vintrel");
  auto start = decode<loginStartResponse>(
      R"({"authUrl":"https://login.example/a/1","pollToken":"P","expiresAt":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(start.authUrl, "https://login.example/a/1");
  EXPECT_EQ(start.pollToken, "P");
  EXPECT_EQ(start.expiresAt, at(1714564800));
}

TEST(FlowReport, TwoPeriodsInOne) {
  base::SysTime t0(std::chrono::seconds(1714564800));
  FlowConn a{"tcp", "100.64.0.5:80", "100.64.0.9:40000", 1, 10, 2, 20, 3};
  FlowConn b{"udp", "100.64.0.5:5000", "100.64.0.9:53", 1, 60, 1, 90, 0};
  FlowReport older{t0, t0 + std::chrono::seconds(30), {a}};
  FlowReport newer{t0 + std::chrono::seconds(30), t0 + std::chrono::seconds(60), {b, a}};
  auto m = mergeFlowReports(older, newer);
  EXPECT_EQ(m.start, older.start);
  EXPECT_EQ(m.end, newer.end);
  EXPECT_THAT(m.conns, ::testing::ElementsAre(FlowConn{"tcp", "100.64.0.5:80", "100.64.0.9:40000", 2, 20, 4, 40, 6}, b));

  // Still at most 2000, the heaviest.
  FlowReport big{t0, t0, {}}, more{t0, t0, {}};
  for (int i = 0; i < 1500; i++) big.conns.push_back({"tcp", "a:" + std::to_string(i), "b:1", 0, 0, 0, uint64_t(i), 0});
  for (int i = 0; i < 1500; i++) more.conns.push_back({"udp", "a:" + std::to_string(i), "b:1", 0, 0, 0, uint64_t(i), 0});
  m = mergeFlowReports(big, more);
  ASSERT_EQ(m.conns.size(), 2000u);
  EXPECT_EQ(m.conns.back().rxBytes, 500u);
}

}  // namespace
}  // namespace vintrel::client
