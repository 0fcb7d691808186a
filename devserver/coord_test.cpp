#include "devserver/coord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "devserver/relay/relay_server.h"

namespace vintrel::devserver {
namespace {

using namespace std::chrono_literals;

std::string newKey() {
  std::string raw = randomHex(16);  // 32 bytes of text
  return base::base64Encode(raw);
}

Json keys(const Json& obj) {
  Json out = Json::array();
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class CoordTest : public ::testing::Test {
 protected:
  CoordTest() : coord(Config{.mapHold = 200ms, .loginHold = 100ms}, "", clock) {
    authKey = coord.addAuthKey(Json{{"key", "k"}}).body["key"];
  }
  // Registers and returns {token, node}.
  Json join(const std::string& hostname) {
    Reply r = coord.registerMachine(
        Json{{"authKey", authKey}, {"nodeKey", newKey()}, {"hostname", hostname}, {"os", "linux"}, {"endpoints", nullptr}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }
  Json poll(const Json& m, uint64_t since = 0, Json endpoints = Json::array()) {
    Reply r = coord.map(base::Context::background(), m["token"], Json{{"since", since}, {"endpoints", endpoints}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  base::FakeClock clock;
  Coordinator coord;
  std::string authKey;
};

TEST_F(CoordTest, NamesAndAddresses) {
  struct Case {
    const char* hostname;
    const char* name;
  } cases[] = {
      {"My Laptop", "my-laptop"}, {"db.example.com", "db"}, {"___", "machine"}, {"My Laptop", "my-laptop-1"},
      {"", "machine-1"},          {"UPPER_case--x", "upper-case-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.hostname)["node"]["name"], c.name) << c.hostname;

  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    std::string ip = join("h")["node"]["ipv4"];
    EXPECT_TRUE(seen.insert(ip).second) << ip;
    unsigned a, b, c, d;
    ASSERT_EQ(sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    EXPECT_EQ(a, 100u);
    EXPECT_TRUE(b >= 64 && b < 128) << ip;
    EXPECT_TRUE(d != 0 && d != 255) << ip;
  }
}

TEST_F(CoordTest, RecordsKeepTheProtocolsKeyOrder) {
  Json a = join("alpha"), b = join("beta");
  coord.setMachinePeer("beta", Json{{"lockSig", Json{{"sig", "x"}}}, {"remoteId", "r1"}, {"routes", {"10.0.0.0/8"}}});
  coord.setGlobalMap(Json{{"features", {"f1"}}, {"stun", {"s:1"}}, {"relay", Json{{"url", "u"}, {"ticket", "t"}}}, {"extra", 1}});
  Json m = poll(a);
  EXPECT_EQ(keys(m), (Json{"version", "domain", "self", "peers", "relay", "stun", "features", "extra"}));
  EXPECT_EQ(keys(m["peers"][0]), (Json{"id", "name", "fqdn", "hostname", "os", "nodeKey", "discoKey", "ipv4", "endpoints",
                                       "online", "lastSeen", "routes", "remoteId", "user", "lockSig"}));
  EXPECT_TRUE(m["peers"][0]["endpoints"].is_null());

  // A relay set with its secret carries a ticket for each machine instead.
  coord.setGlobalMap(Json{{"relay", Json{{"url", "https://r"}, {"secret", "s3"}}}});
  m = poll(a);
  EXPECT_EQ(keys(m["relay"]), (Json{"url", "ticket"}));
  auto raw = base::base64Decode(a["node"]["nodeKey"].get<std::string>());
  ASSERT_TRUE(raw);
  NodeKey nk;
  std::copy(raw->begin(), raw->end(), nk.begin());
  EXPECT_EQ(m["relay"]["ticket"], makeRelayTicket("s3", nk));
  EXPECT_TRUE(checkRelayTicket("s3", m["relay"]["ticket"].get<std::string>()));
  EXPECT_EQ(m["peers"][0]["lastSeen"], "0001-01-01T00:00:00Z");
}

TEST_F(CoordTest, HeldPollWakesOnAPeersChange) {
  Json a = join("alpha"), b = join("beta");
  coord.setConfig(Json{{"mapHoldMs", 10000}});
  Json first = poll(a);
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    poll(b, 0, Json{"198.51.100.1:41642"});
  });
  auto t0 = std::chrono::steady_clock::now();
  Json next = poll(a, first["version"]);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_GT(next["version"].get<uint64_t>(), first["version"].get<uint64_t>());
  // The peer's endpoints arrive in this map or the next one.
  if (next["peers"][0]["endpoints"].is_null()) next = poll(a, next["version"]);
  EXPECT_EQ(next["peers"][0]["endpoints"], (Json{"198.51.100.1:41642"}));
}

// The hostile-map fixture: fields over the answer as they stand, a held
// poll woken by a change of them, and its own record left alone in the
// other machines' maps.
TEST_F(CoordTest, HostileFieldsGoOverTheAnswer) {
  Json a = join("alpha"), b = join("beta");
  coord.setConfig(Json{{"mapHoldMs", 10000}});
  Json first = poll(a);
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(coord.setMachineHostile("alpha", Json{{"self", Json{{"ipv4", "198.18.1.2"}}}}).status, 200);
  });
  auto t0 = std::chrono::steady_clock::now();
  Json m = poll(a, first["version"]);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a held poll wakes for it";
  EXPECT_EQ(m["self"]["ipv4"], "198.18.1.2");
  EXPECT_EQ(m["self"]["name"], "alpha") << "an object is merged into the record";
  EXPECT_EQ(poll(b)["peers"][0]["ipv4"], a["node"]["ipv4"]) << "the others see the real record";

  coord.setMachineHostile("alpha", Json{{"self", Json::array()}, {"version", "x"}});
  m = poll(a);
  EXPECT_EQ(m["self"], Json::array());
  EXPECT_EQ(m["version"], "x");
  coord.setMachineHostile("alpha", Json{{"version", nullptr}});
  EXPECT_TRUE(poll(a)["version"].is_number());
  EXPECT_EQ(coord.setMachineHostile("alpha", Json::object(), true).status, 200);
  EXPECT_EQ(poll(a)["self"]["ipv4"], a["node"]["ipv4"]);
  EXPECT_EQ(coord.setMachineHostile("nobody", Json::object()).status, 404);
}

TEST_F(CoordTest, OnlineFollowsRequestsAndTheWindow) {
  Json a = join("alpha"), b = join("beta");
  auto seenAt = clock.now();
  poll(b);
  Json m = poll(a);
  EXPECT_TRUE(m["peers"][0]["online"]);
  clock.advance(30s);
  coord.tick();
  m = poll(a);
  EXPECT_TRUE(m["peers"][0]["online"]) << "offline inside the window";
  clock.advance(20s);
  coord.tick();
  m = poll(a);
  EXPECT_FALSE(m["peers"][0]["online"]);
  EXPECT_EQ(m["peers"][0]["lastSeen"], base::formatRFC3339(seenAt, true));
}

TEST_F(CoordTest, KeyExpiryTakesEffectWhenItPasses) {
  Json a = join("alpha");
  auto at = clock.now() + 1h;
  coord.setMachinePeer("alpha", Json{{"keyExpiry", base::formatRFC3339(at, true)}});
  Json m = poll(a);
  EXPECT_EQ(m["self"]["keyExpiry"], base::formatRFC3339(at, true));
  clock.advance(2h);
  coord.tick();
  Reply r = coord.map(base::Context::background(), a["token"], Json::object());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, (Json{{"error", "key expired"}}));
}

TEST_F(CoordTest, CancelledPollEndsAndGoesOffline) {
  Json a = join("alpha");
  coord.setConfig(Json{{"mapHoldMs", 30000}});
  Json first = poll(a);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  coord.map(ctx, a["token"], Json{{"since", first["version"]}, {"endpoints", Json::array()}});
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(coord.machine("alpha").body["inflight"], 0);
}

// A machine that goes down hangs up on its held map request: the others see
// it offline after a short grace, not after the whole online window. A
// poll cut short and sent again at once (fresh facts) keeps it online.
TEST_F(CoordTest, AMachineThatHangsUpGoesOfflineAfterAShortGrace) {
  const auto grace = Config{}.hangUpGrace;
  struct Case {
    const char* name;
    bool pollsAgain;
    bool onlineAfterGrace;
  } cases[] = {
      {"hangs-up", false, false},
      {"polls-again", true, true},
  };
  Json watcher = join("watcher");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = join(c.name);
    Json first = poll(m);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel();
    coord.map(ctx, m["token"], Json{{"since", first["version"]}, {"endpoints", Json::array()}});
    if (c.pollsAgain) poll(m);
    auto seen = [&] {
      coord.tick();
      Json map = poll(watcher);
      for (const auto& p : map["peers"])
        if (p["name"] == c.name) return p["online"].get<bool>();
      ADD_FAILURE() << "no peer " << c.name;
      return false;
    };
    clock.advance(grace - 1s);
    EXPECT_TRUE(seen()) << "offline within the grace";
    clock.advance(2s);
    EXPECT_EQ(seen(), c.onlineAfterGrace);
  }
}

TEST_F(CoordTest, KeepsFlowAndListeningReports) {
  Json a = join("alpha");
  auto send = [&](Json extra) {
    Json req{{"since", 0}, {"endpoints", Json::array()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    EXPECT_EQ(coord.map(base::Context::background(), a["token"], req).status, 200);
  };
  Json flows = {{"start", "2024-05-01T12:00:00Z"}, {"end", "2024-05-01T12:01:00Z"}, {"conns", Json::array()}};
  send(Json{{"flows", flows}, {"listening", Json::array({Json{{"proto", "tcp"}, {"port", 22}}})}});
  send(Json::object());  // neither: both kept as they were
  send(Json{{"flows", flows}});
  Json m = coord.machine("alpha").body;
  EXPECT_EQ(m["flows"], Json::array({flows, flows}));
  EXPECT_EQ(m["listening"]["listening"][0]["port"], 22);
  EXPECT_EQ(m["listening"]["listeningLocal"], Json::array());
}

TEST_F(CoordTest, KeepsEmergencyReports) {
  Json a = join("alpha"), b = join("bravo");
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* error;  // a piece of the refusal's text
  } cases[] = {
      {"IPv4", Json{{"ip", "203.0.113.9"}, {"at", "2024-06-01T12:00:00.25Z"}}, 200, ""},
      {"IPv6", Json{{"ip", "2001:db8::9"}, {"at", "2024-06-01T12:00:01Z"}}, 200, ""},
      {"no ip", Json{{"at", "2024-06-01T12:00:00Z"}}, 400, "ip \"\" isn't an IP address"},
      {"ip not an address", Json{{"ip", "203.0.113.9; drop"}, {"at", "2024-06-01T12:00:00Z"}}, 400,
       "isn't an IP address"},
      {"ip a number", Json{{"ip", 7}, {"at", "2024-06-01T12:00:00Z"}}, 400, "isn't an IP address"},
      {"no at", Json{{"ip", "203.0.113.9"}}, 400, "at \"\" isn't an RFC 3339 time"},
      {"at not a time", Json{{"ip", "203.0.113.9"}, {"at", "yesterday"}}, 400, "isn't an RFC 3339 time"},
      {"not an object", Json::array({"203.0.113.9"}), 400, "want {\"ip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = coord.reportEmergency(a["token"], c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_NE(base::json::stringOr(r.body, "error").find(c.error), std::string::npos) << r.body.dump();
  }
  Json kept = coord.machine("alpha").body["emergency"];
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0]["ip"], "203.0.113.9");
  EXPECT_EQ(kept[0]["at"], "2024-06-01T12:00:00.25Z");
  EXPECT_EQ(kept[0]["received"], base::formatRFC3339(clock.now(), true));
  EXPECT_EQ(kept[1]["ip"], "2001:db8::9");
  EXPECT_EQ(coord.machine("bravo").body["emergency"], Json::array()) << "each machine its own";

  // Nobody's token, and a removed machine's, are refused and change nothing.
  Json good{{"ip", "203.0.113.9"}, {"at", "2024-06-01T12:00:00Z"}};
  EXPECT_EQ(coord.reportEmergency("nobody", good).status, 401);
  EXPECT_EQ(coord.reportEmergency("", good).status, 401);
  ASSERT_EQ(coord.removeMachine("bravo").status, 200);
  EXPECT_EQ(coord.reportEmergency(b["token"], good).status, 401);
  EXPECT_EQ(coord.machine("alpha").body["emergency"].size(), 2u);

  // The oldest go once the machine has sent its fill.
  for (size_t i = 0; i < kKeptEmergencyReports; ++i) {
    Json r{{"ip", "192.0.2." + std::to_string(i % 250 + 1)}, {"at", "2024-06-01T12:00:00Z"}};
    ASSERT_EQ(coord.reportEmergency(a["token"], r).status, 200);
  }
  kept = coord.machine("alpha").body["emergency"];
  EXPECT_EQ(kept.size(), kKeptEmergencyReports);
  EXPECT_EQ(kept[0]["ip"], "192.0.2.1");
}

TEST_F(CoordTest, AppsFromConnectorReports) {
  Json a = join("alpha"), b = join("beta"), c = join("gamma");
  std::string aKey = coord.machine("alpha").body["nodeKey"], cKey = coord.machine("gamma").body["nodeKey"];
  EXPECT_EQ(coord.setApps(Json{{"id", "x"}}).status, 400);
  EXPECT_EQ(coord.setApps(Json::array({Json{{"name", "no id"}}})).status, 400);
  Json apps = Json::array({Json{{"id", "app1"},
                                {"name", "One"},
                                {"domains", {"*.example.com"}},
                                {"connectors", {"alpha", "nobody", "gamma"}}}});
  ASSERT_EQ(coord.setApps(apps).status, 200);

  // The connectors have the app as their duty, the others don't.
  Json one{{"id", "app1"}, {"name", "One"}, {"domains", {"*.example.com"}}};
  EXPECT_EQ(poll(a)["connector"], Json::array({one}));
  EXPECT_FALSE(poll(b).contains("connector"));

  // Reports reach every map; the first connector's list wins a name both
  // reported; a request without a report keeps the last one.
  auto report = [&](const Json& m, Json addrs) {
    Json req{{"since", 0}, {"endpoints", Json::array()}};
    if (!addrs.is_null()) req["appAddrs"] = addrs;
    EXPECT_EQ(coord.map(base::Context::background(), m["token"], req).status, 200);
  };
  report(a, Json{{"app1", {{"example.com", {"93.184.216.34"}}, {"foo.example.com", nullptr}}}});
  report(c, Json{{"app1", {{"example.com", {"203.0.113.1"}}, {"bar.example.com", {"203.0.113.2"}}}}});
  report(a, nullptr);
  Json got = poll(b)["apps"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(keys(got[0]), Json::array({"id", "name", "domains", "addrs", "connectors"}));
  EXPECT_EQ(got[0]["connectors"], Json::array({aKey, cKey}));
  EXPECT_EQ(got[0]["addrs"], (Json{{"example.com", {"93.184.216.34"}},
                                   {"foo.example.com", nullptr},
                                   {"bar.example.com", {"203.0.113.2"}}}));
  EXPECT_EQ(coord.machine("alpha").body["appAddrs"]["app1"]["example.com"][0], "93.184.216.34");
}

TEST_F(CoordTest, ServicesGoToTheirHostsAndEveryMap) {
  Json a = join("alpha"), b = join("beta"), c = join("gamma");
  std::string bKey = coord.machine("beta").body["nodeKey"], cKey = coord.machine("gamma").body["nodeKey"];
  Reply set = coord.setServices(Json::array({
      Json{{"name", "db"}, {"vip", "100.100.0.1"}, {"ports", {"tcp:5432"}}, {"hosts", {"beta"}}},
      Json{{"name", "web"}, {"ports", {"tcp:80", "tcp:443"}}, {"hosts", {"beta", cKey}}, {"approved", false}},
  }));
  ASSERT_EQ(set.status, 200) << set.body.dump();
  // A service without a vip gets the lowest free one.
  EXPECT_EQ(set.body["services"][1]["vip"], "100.100.0.2");

  Json named = Json::array({
      Json{{"name", "db"}, {"fqdn", "db.vintrel.test"}, {"vip", "100.100.0.1"}, {"ports", {"tcp:5432"}}, {"hosts", {bKey}}},
      Json{{"name", "web"}, {"fqdn", "web.vintrel.test"}, {"vip", "100.100.0.2"}, {"ports", {"tcp:80", "tcp:443"}},
           {"hosts", {bKey, cKey}}},
  });
  Json ma = poll(a), mb = poll(b), mc = poll(c);
  EXPECT_EQ(ma["services"], named);
  EXPECT_FALSE(ma.contains("hosting"));
  EXPECT_EQ(mb["hosting"], Json::array({
                               Json{{"name", "db"}, {"vip", "100.100.0.1"}, {"ports", {"tcp:5432"}}, {"approved", true}},
                               Json{{"name", "web"}, {"vip", "100.100.0.2"}, {"ports", {"tcp:80", "tcp:443"}},
                                    {"approved", false}},
                           }));
  ASSERT_EQ(mc["hosting"].size(), 1u);
  EXPECT_EQ(mc["hosting"][0]["name"], "web");

  // A removed host leaves the lists; an empty list takes the services away.
  coord.removeMachine("beta");
  EXPECT_EQ(poll(a)["services"][0]["hosts"], Json::array());
  ASSERT_EQ(coord.setServices(Json::array()).status, 200);
  Json after = poll(c);
  EXPECT_FALSE(after.contains("services"));
  EXPECT_FALSE(after.contains("hosting"));
}

TEST_F(CoordTest, ServicesRefusedSayWhatToGive) {
  join("alpha");
  Json fine{{"name", "web"}, {"ports", {"tcp:80"}}, {"hosts", {"alpha"}}};
  auto with = [&](Json change) {
    Json s = fine;
    for (auto it = change.begin(); it != change.end(); ++it) s[it.key()] = it.value();
    return Json::array({s});
  };
  struct Case {
    const char* name;
    Json services;
    const char* error;
  } cases[] = {
      {"not a list", Json{{"name", "web"}}, "want {\"services\": [{\"name\""},
      {"upper-case name", with(Json{{"name", "Web"}}), "service name \"Web\": use lower-case letters"},
      {"no name", with(Json{{"name", ""}}), "service name \"\": use lower-case letters"},
      {"a port as a number", with(Json{{"ports", {80}}}), "service web: ports are texts like \"tcp:80\""},
      {"port out of range", with(Json{{"ports", {"tcp:65536"}}}), "ports are texts like"},
      {"udp", with(Json{{"ports", {"udp:53"}}}), "ports are texts like"},
      {"no ports", with(Json{{"ports", Json::array()}}), "ports are texts like"},
      {"no hosts", with(Json{{"hosts", nullptr}}), "service web: name its hosts"},
      {"unknown host", with(Json{{"hosts", {"nosuch"}}}), "service web: no machine \"nosuch\" (name a host by"},
      {"vip outside the range", with(Json{{"vip", "100.64.0.9"}}), "vip \"100.64.0.9\" isn't in 100.100.0.0/16"},
      {"named twice", Json::array({fine, fine}), "service web is named twice"},
      {"vip twice", Json::array({with(Json{{"vip", "100.100.0.9"}})[0],
                                 Json{{"name", "db"}, {"vip", "100.100.0.9"}, {"ports", {"tcp:1"}}, {"hosts", Json::array()}}}),
       "service db: vip 100.100.0.9 is taken by another service"},
  };
  for (const auto& c : cases) {
    Reply r = coord.setServices(c.services);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_NE(base::json::stringOr(r.body, "error").find(c.error), std::string::npos) << c.name << ": " << r.body.dump();
  }
  EXPECT_EQ(coord.services(), Json::array()) << "a refused list changes nothing";
  EXPECT_EQ(coord.setServices(with(Json{{"ports", {"tcp:65535"}}})).status, 200);
}

TEST_F(CoordTest, APersonsMachinesAndSignIns) {
  join("alpha");  // owner@example.com's
  Reply start = coord.loginStart(Json{{"nodeKey", newKey()}, {"hostname", "tablet"}});
  std::string id = start.body["authUrl"].get<std::string>().substr(std::string("/login/").size());
  coord.loginStart(Json{{"nodeKey", newKey()}, {"hostname", "waiting"}});
  ASSERT_EQ(coord.approveLogin(id, Json{{"user", "Ann@Example.com"}}).status, 200);

  Json ann = coord.person("ann@example.com");
  ASSERT_EQ(ann["machines"].size(), 1u);
  EXPECT_EQ(ann["machines"][0]["name"], "tablet");
  ASSERT_EQ(ann["logins"].size(), 1u);
  EXPECT_EQ(ann["logins"][0]["id"], id);
  EXPECT_EQ(ann["logins"][0]["user"], "Ann@Example.com");
  EXPECT_EQ(ann["logins"][0]["machine"], "tablet");
  EXPECT_EQ(coord.person("owner@example.com")["machines"][0]["name"], "alpha");
  EXPECT_EQ(coord.person("bob@example.com"), (Json{{"user", "bob@example.com"}, {"machines", Json::array()},
                                                   {"logins", Json::array()}}));
}

TEST(CoordState, ReloadKeepsIdentityAndMovesVersionsOn) {
  std::string path = ::testing::TempDir() + "/devserver-state-" + std::to_string(getpid()) + ".json";
  Json joined;
  uint64_t version;
  {
    Coordinator c(Config{}, path);
    c.addAuthKey(Json{{"key", "k"}});
    joined = c.registerMachine(Json{{"authKey", "k"}, {"nodeKey", newKey()}, {"hostname", "alpha"}}).body;
    ASSERT_EQ(c.setServices(Json::array({Json{{"name", "web"}, {"ports", {"tcp:80"}}, {"hosts", {"alpha"}}}})).status, 200);
    version = c.map(base::Context::background(), joined["token"], Json::object()).body["version"];
  }
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(joined["token"].get<std::string>()), std::string::npos) << "token stored in the clear";
  EXPECT_EQ(text->find("\"k\""), std::string::npos) << "auth key stored in the clear";
  Coordinator c(Config{}, path);
  ASSERT_TRUE(c.load());
  Reply r = c.map(base::Context::background(), joined["token"], Json{{"since", version}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["self"]["id"], joined["node"]["id"]);
  EXPECT_GT(r.body["version"].get<uint64_t>(), version);
  EXPECT_EQ(r.body["hosting"][0]["vip"], "100.100.0.1");
  EXPECT_EQ(c.registerMachine(Json{{"authKey", "k"}, {"nodeKey", newKey()}, {"hostname", "b"}}).status, 200);
  (void)base::removeFile(path);
}

}  // namespace
}  // namespace vintrel::devserver
