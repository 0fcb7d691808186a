#include "engine/dns_apply.h"

#include <gtest/gtest.h>

namespace vintrel::engine {
namespace {

netip::Addr ip(std::string_view s) { return *netip::Addr::parse(s); }

// Records the plans applied and the clears; fails while fail is set.
struct fakeOS : dns::osConfigurator {
  std::vector<dns::osDNS> plans;
  int clears = 0;
  bool fail = false;
  dns::osUse way = dns::osUse::resolved;
  std::vector<std::string> machine;
  bool applied = false;
  base::Status setDNS(const std::string& iface, const dns::osDNS& plan) override {
    if (fail) return base::failf("resolvectl: exit status 1: no such link");
    plans.push_back(plan);
    applied = true;
    return {};
  }
  void clearDNS(const std::string&) override {
    clears++;
    applied = false;
  }
  dns::osUse use() const override { return applied ? way : dns::osUse::none; }
  std::vector<std::string> machineNameservers() const override { return machine; }
};

client::Peer peer(std::string name, std::string ipv4) {
  client::Peer p;
  p.name = std::move(name);
  p.ipv4 = std::move(ipv4);
  return p;
}

client::mapResponse netMap() {
  client::mapResponse m;
  m.domain = "example.net";
  m.self = peer("self", "100.64.0.1");
  m.peers = {peer("laptop", "100.64.0.7")};
  m.dns = client::DNSInfo{{"198.51.100.53"}, {{"lan.example", {"192.0.2.53"}}, {"Upper.Example", {"192.0.2.54"}}},
                  {"search.example"}, {"corp.example"}};
  return m;
}

struct DNSApply : ::testing::Test {
  DNSApply() : os(std::make_shared<fakeOS>()), names("velmora0", base::Logger([this](std::string_view l) {
                                                       logs.emplace_back(l);
                                                     }),
                                                     os) {
    // The resolver serves on loopback whatever the address; the attempts
    // are counted, and a set failure fails them.
    names.listen = [this](dns::devuzIRU& r, netip::Addr a) -> base::Result<std::unique_ptr<dns::listener>> {
      listened.push_back(a);
      if (bindFails) return base::failf("listen udp {}:53: bind: address already in use", a.string());
      return dns::listener::open(base::Context::background(), r, ip("127.0.0.1"), 0);
    };
  }
  void apply(const client::mapResponse& m) { names.apply(apps, {}, m, ip(m.self.ipv4), {}); }

  std::shared_ptr<fakeOS> os;
  std::vector<std::string> logs;
  dnsState names;
  std::vector<netip::Addr> listened;
  bool bindFails = false;
  std::map<std::string, std::vector<netip::Addr>> apps = {{"app.example.com", {ip("198.51.100.1")}},
                                                          {"App.Example.com", {ip("198.51.100.2")}}};
};

TEST_F(DNSApply, SamePlanTouchesTheOSOnce) {
  apply(netMap());
  auto second = netMap();
  second.peers.push_back(peer("desk", "100.64.0.8"));
  apply(second);
  ASSERT_EQ(os->plans.size(), 1u);
  const auto& p = os->plans[0];
  EXPECT_EQ(p.domain, "example.net");
  EXPECT_EQ(p.resolver, ip("100.64.0.1"));
  EXPECT_EQ(p.apps, std::vector<std::string>{"app.example.com"});  // upper case fails the check
  EXPECT_EQ(p.routeDomains, std::vector<std::string>{"lan.example"});
  EXPECT_EQ(p.aliases, std::vector<std::string>{"corp.example"});
  EXPECT_TRUE(p.allQueries);
  // The records follow the second map; the upper-case route still forwards.
  EXPECT_EQ(names.resolver()->lookup("desk"), std::vector<netip::Addr>{ip("100.64.0.8")});
  EXPECT_FALSE(names.resolver()->lookup("app.example.com.") == std::nullopt);
  EXPECT_EQ(names.resolver()->upstreams("x.upper.example").at(0).string(), "192.0.2.54:53");
  EXPECT_EQ(names.serving().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(logs, (std::vector<std::string>{"DNS: machine names resolve under example.net (resolver 100.64.0.1)",
                                            "DNS: all queries go to the vintrel's nameservers"}));

  // The search domains alone change: applied again.
  auto third = second;
  third.dns->searchDomains = {"other.example"};
  apply(third);
  ASSERT_EQ(os->plans.size(), 2u);
  EXPECT_EQ(os->plans[1].searchDomains, std::vector<std::string>{"other.example"});

  // No domain: nothing changes.
  auto none = third;
  none.domain.clear();
  none.peers.clear();
  apply(none);
  EXPECT_EQ(os->plans.size(), 2u);
  EXPECT_TRUE(names.resolver()->lookup("desk"));

  names.close();
  EXPECT_EQ(os->clears, 1);
  EXPECT_EQ(names.serving(), "");
}

// Where the OS sends every name here, names the map has no nameserver for
// go on to the machine's own (never to this node); the status says which
// way the machine uses the resolver.
TEST_F(DNSApply, MachineNameserversWhereTheOSSendsEveryName) {
  struct Case {
    const char* name;
    dns::osUse way;
    std::string os;
    std::vector<std::string> upstreams;
  };
  Case cases[] = {
      {"resolv.conf replaced", dns::osUse::resolvConf, "resolv.conf", {"192.0.2.99:53"}},
      {"resolvconf", dns::osUse::resolvconf, "resolvconf", {"192.0.2.99:53"}},
      {"systemd-resolved", dns::osUse::resolved, "systemd-resolved", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os->way = c.way;
    os->machine = {"100.64.0.1", "192.0.2.99"};
    auto m = netMap();
    m.dns->nameservers.clear();
    apply(m);
    std::vector<std::string> ups;
    for (const auto& u : names.resolver()->upstreams("www.example.com")) ups.push_back(u.string());
    EXPECT_EQ(ups, c.upstreams);
    // A split DNS domain keeps its own nameservers.
    EXPECT_EQ(names.resolver()->upstreams("x.lan.example").at(0).string(), "192.0.2.53:53");
    auto v = names.view();
    EXPECT_EQ(v.os, c.os);
    EXPECT_EQ(v.splitDNS, (std::vector<std::string>{"lan.example"}));
    EXPECT_EQ(v.resolver.rfind("127.0.0.1:", 0), 0u) << v.resolver;
    names.close();
    EXPECT_EQ(names.view(), client::DNSStatus{});
  }
  os->fail = true;
  apply(netMap());
  EXPECT_EQ(names.view().os, "");
  EXPECT_EQ(names.view().problem, "resolvectl: exit status 1: no such link");
}

TEST_F(DNSApply, NewOwnAddressMovesTheResolver) {
  apply(netMap());
  auto moved = netMap();
  moved.self.ipv4 = "100.64.0.99";
  apply(moved);
  EXPECT_EQ(listened, (std::vector<netip::Addr>{ip("100.64.0.1"), ip("100.64.0.99")}));
  ASSERT_EQ(os->plans.size(), 2u);
  EXPECT_EQ(os->plans[1].resolver, ip("100.64.0.99"));
  EXPECT_EQ(logs.back(), "DNS: all queries go to the vintrel's nameservers");
  EXPECT_EQ(logs[logs.size() - 2], "DNS: machine names resolve under example.net (resolver 100.64.0.99)");
}

TEST_F(DNSApply, FailingOSStepIsTriedAgainNextMap) {
  os->fail = true;
  apply(netMap());
  apply(netMap());
  EXPECT_EQ(logs, (std::vector<std::string>{"DNS: this machine's lookups don't use the resolver: resolvectl: exit status 1: no such link",
                                            "DNS: this machine's lookups don't use the resolver: resolvectl: exit status 1: no such link"}));
  os->fail = false;
  apply(netMap());
  EXPECT_EQ(os->plans.size(), 1u);
  EXPECT_EQ(logs[2], "DNS: machine names resolve under example.net (resolver 100.64.0.1)");
}

TEST_F(DNSApply, OSIsPointedOnlyAtAResolverThatListens) {
  bindFails = true;
  apply(netMap());
  apply(netMap());
  EXPECT_TRUE(os->plans.empty());
  EXPECT_EQ(names.serving(), "");
  EXPECT_EQ(logs, std::vector<std::string>{
                      "DNS resolver: listen udp 100.64.0.1:53: bind: address already in use"});
  // The port is free again: the next map serves and points the OS there.
  bindFails = false;
  apply(netMap());
  EXPECT_EQ(os->plans.size(), 1u);
  EXPECT_NE(names.serving(), "");
}

TEST_F(DNSApply, HostileNamesReachNeitherOSNorAnswers) {
  auto m = netMap();
  m.domain = "example.net --set-dns=1.2.3.4";
  apply(m);
  m.domain = "example.net\n";  // trimmed, fine
  m.peers = {peer("a b", "100.64.0.9"), peer("-x", "100.64.0.10"), peer("ok", "100.64.0.11")};
  m.dns->searchDomains = {"-h", "fine.example"};
  m.dns->aliases = {"--help"};
  apply(m);
  ASSERT_EQ(os->plans.size(), 1u);
  EXPECT_EQ(os->plans[0].domain, "example.net");
  EXPECT_EQ(os->plans[0].searchDomains, std::vector<std::string>{"fine.example"});
  EXPECT_TRUE(os->plans[0].aliases.empty());
  EXPECT_EQ(logs[0], "DNS: the network's domain \"example.net --set-dns=1.2.3.4\" is not a DNS name; machine "
                     "names are not served");
  EXPECT_FALSE(names.resolver()->lookup("-x"));
  EXPECT_TRUE(names.resolver()->lookup("ok"));
}

}  // namespace
}  // namespace vintrel::engine
