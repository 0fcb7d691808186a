#include "client/infra_addrs.h"
#include "engine/app_routes.h"

#include <gtest/gtest.h>

#include <set>

namespace vintrel::engine {
namespace {

client::Peer peer(std::string key, std::string ipv4, bool online) {
  client::Peer p;
  p.name = key;
  p.nodeKey = std::move(key);
  p.ipv4 = std::move(ipv4);
  p.online = online;
  return p;
}

client::AppInfo app(std::string id, std::vector<std::string> domains,
            std::map<std::string, std::optional<std::vector<std::string>>> addrs, std::vector<std::string> connectors) {
  return client::AppInfo{id, "App " + id, std::move(domains), std::move(addrs), std::move(connectors)};
}

std::map<std::string, std::vector<std::string>> texts(const peerRoutesMap& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, l] : m)
    for (const auto& p : l) out[k].push_back(p.string());
  return out;
}

template <class M>
std::map<std::string, std::vector<std::string>> texts(const std::map<std::string, std::vector<netip::Addr>>& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, l] : m)
    for (const auto& a : l) out[k].push_back(a.string());
  return out;
}

TEST(AppRoutes, Cases) {
  client::mapResponse base;
  base.self.nodeKey = "self";
  base.peers = {peer("off", "100.64.0.2", false), peer("on", "100.64.0.3", true), peer("on2", "100.64.0.4", true),
                peer("outside", "192.0.2.1", true), peer("bad", "nope", true)};
  const std::set<netip::Addr> infraSet = {*netip::Addr::parse("198.51.100.77")};

  using strMap = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<client::AppInfo> apps;
    strMap routes;
    strMap names;
    std::map<std::string, std::string> forwards;
  };
  Case cases[] = {
      {"first online connector in order",
       {app("a", {"*.example.com"}, {{"example.com", {{"203.0.113.1"}}}}, {"off", "on", "on2"})},
       {{"on", {"203.0.113.1/32"}}},
       {},
       {{"example.com", "100.64.0.3"}}},
      {"no online connector", {app("a", {"*.example.com", "x.example.net"}, {{"x.example.net", {{"203.0.113.1"}}}}, {"off", "gone"})},
       {}, {}, {}},
      {"own key among the connectors",
       {app("a", {"*.example.com"}, {{"example.com", {{"203.0.113.1"}}}}, {"on", "self"})}, {}, {}, {}},
      {"connector without a usable mesh address",
       {app("a", {"*.example.com"}, {{"example.com", {{"203.0.113.1"}}}}, {"outside"}),
        app("b", {"*.example.org"}, {{"example.org", {{"203.0.113.2"}}}}, {"bad"})},
       {}, {}, {}},
      {"names no domain matches, bad, private, service, infrastructure addresses",
       {app("a", {"app.example.com"},
            {{"other.example.com", {{"203.0.113.9"}}},
             {"app.example.com", {{"10.1.2.3", "100.100.0.4", "nonsense", "198.51.100.77", "::ffff:203.0.113.5",
                                   "203.0.113.3"}}},
             {"x.app.example.com", {{"203.0.113.4"}}}},
            {"on"})},
       {{"on", {"203.0.113.3/32"}}},
       {{"app.example.com", {"203.0.113.3"}}},
       {}},
      {"one address, two apps: routed through the first only, named in both",
       {app("a", {"one.example.com"}, {{"one.example.com", {{"203.0.113.7"}}}}, {"on"}),
        app("b", {"two.example.com", "*.shared.example"},
            {{"two.example.com", {{"203.0.113.7", "203.0.113.8"}}}, {"null.example.com", std::nullopt}}, {"on2"}),
        app("c", {"*.shared.example"}, {}, {"on"})},
       {{"on", {"203.0.113.7/32"}}, {"on2", {"203.0.113.8/32"}}},
       {{"one.example.com", {"203.0.113.7"}}, {"two.example.com", {"203.0.113.7", "203.0.113.8"}}},
       {{"shared.example", "100.64.0.3"}}},
      {"full domain and its wildcard",
       {app("a", {"app.example.com", "*.example.com"},
            {{"shop.example.com", {{"203.0.113.3"}}},
             {"app.example.com", {{"203.0.113.1"}}},
             {"example.com", {{"203.0.113.2"}}}},
            {"on"})},
       {{"on", {"203.0.113.1/32", "203.0.113.2/32", "203.0.113.3/32"}}},
       {{"app.example.com", {"203.0.113.1"}}},
       {{"example.com", "100.64.0.3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::mapResponse m = base;
    m.apps = c.apps;
    auto got = appRoutes([&](const netip::Addr& a) { return infraSet.count(a) > 0; }, m);
    EXPECT_EQ(texts(got.routes), c.routes);
    EXPECT_EQ(texts<void>(got.names), c.names);
    std::map<std::string, std::string> fw;
    for (const auto& [k, a] : got.forwards) fw[k] = a.string();
    EXPECT_EQ(fw, c.forwards);
  }
}

std::vector<std::string> setTexts(const std::set<netip::Addr>& s) {
  std::vector<std::string> out;
  for (const auto& a : s) out.push_back(a.string());
  return out;
}

struct infraFixture {
  client::infraAddrs infra;
  std::map<std::string, std::vector<netip::Addr>> dns;
  std::vector<std::string> asked;
  base::SteadyTime now{std::chrono::hours(1)};

  infraFixture() {
    infra.lookup = [this](const std::string& h) {
      asked.push_back(h);
      auto it = dns.find(h);
      return it == dns.end() ? std::vector<netip::Addr>{} : it->second;
    };
    infra.now = [this] { return now; };
  }
};

// The addresses app routes never take.
TEST(InfraAddrs, SourcesOfTheSet) {
  infraFixture f;
  f.dns["coord.example"] = {*netip::Addr::parse("198.51.100.1")};
  f.dns["relay.example"] = {*netip::Addr::parse("198.51.100.2")};
  f.dns["stun.example"] = {*netip::Addr::parse("198.51.100.3")};
  client::State st;
  st.serverUrl = "https://coord.example:8443/";
  client::mapResponse map;
  client::Peer p;
  p.endpoints = {"198.18.1.2:41641", "[::ffff:198.18.1.3]:41641", "not an endpoint", "198.18.1.4"};
  map.peers = {p};
  map.relay = client::relayInfo{"https://relay.example/relay", ""};
  map.stun = {"stun.example:3478", "192.0.2.9:3478", "no-port.example", "[2001:db8::1]:3478"};
  EXPECT_EQ(setTexts(f.infra.set(st, map)),
            (std::vector<std::string>{"192.0.2.9", "198.18.1.2", "198.18.1.3", "198.51.100.1", "198.51.100.2",
                                      "198.51.100.3", "2001:db8::1"}));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"coord.example", "relay.example", "stun.example"}));

  // A relay URL without a host adds nothing.
  map.relay = client::relayInfo{"file:///relay", ""};
  map.stun.clear();
  map.peers.clear();
  EXPECT_EQ(setTexts(f.infra.set(st, map)), std::vector<std::string>{"198.51.100.1"});
}

}  // namespace
}  // namespace vintrel::engine
