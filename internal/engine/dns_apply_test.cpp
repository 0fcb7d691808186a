#include "engine/dns_apply.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"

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

// A machine of its own in a temporary folder where systemd-resolved runs:
// the OS step is the real one, with commands recorded instead of run.
struct DNSMachine : ::testing::Test {
  DNSMachine() {
    std::string t = (std::filesystem::temp_directory_path() / "dnsmachine-XXXXXX").string();
    root = ::mkdtemp(t.data());
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "state");
    dns::osPaths p{.stateDir = root / "state"};
    p.resolvConf = root / "etc/resolv.conf";
    p.resolvconf = root / "sbin/resolvconf";
    p.resolvedUpstreams = root / "run/systemd/resolve/resolv.conf";
    p.resolvedStubs = {stub()};
    os = std::make_shared<dns::systemConfigurator>(logf(), p);
    os->resolvedPresent = [] { return true; };
    os->runner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::lock_guard l(mu);
      commands.push_back(c.args.empty() ? "" : c.args[0]);
      base::ProcessResult r;
      r.exitCode = 0;
      return r;
    };
    names = std::make_unique<dnsState>("velmora0", logf(), os);
    names->listen = [](dns::devuzIRU& r, netip::Addr) {
      return dns::listener::open(base::Context::background(), r, ip("127.0.0.1"), 0);
    };
  }
  ~DNSMachine() override {
    names.reset();
    std::filesystem::remove_all(root);
  }
  base::Logger logf() { return base::Logger([](std::string_view) {}); }
  std::filesystem::path stub() const { return root / "run/systemd/resolve/stub-resolv.conf"; }
  void apply() {
    auto m = netMap();
    m.dns->nameservers.clear();  // names outside the network are the machine's
    names->apply({}, {}, m, ip("100.64.0.1"), {});
  }
  std::vector<std::string> upstreams() {
    std::vector<std::string> out;
    for (const auto& u : names->resolver()->upstreams("www.example.com")) out.push_back(u.string());
    return out;
  }

  std::filesystem::path root;
  std::shared_ptr<dns::systemConfigurator> os;
  std::unique_ptr<dnsState> names;
  std::mutex mu;
  std::vector<std::string> commands;
};

// resolved runs, but /etc/resolv.conf is another program's: glibc asks the
// nameservers that file names, so that file is where the resolver goes, and
// the status says so.
TEST_F(DNSMachine, StatusSaysTheWayInUse) {
  ASSERT_TRUE(base::writeFileAtomic(root / "etc/resolv.conf", "nameserver 192.0.2.53\n"));
  apply();
  EXPECT_EQ(names->view().os, "resolv.conf");
  EXPECT_EQ(names->view().problem, "");
  EXPECT_TRUE(commands.empty()) << commands.front();
  EXPECT_EQ(upstreams(), std::vector<std::string>{"192.0.2.53:53"});
  names->close();
  EXPECT_EQ(base::readFile(root / "etc/resolv.conf").value_or(""), "nameserver 192.0.2.53\n");
}

// Between maps the machine changes its way: the status and where names go
// follow it.
TEST_F(DNSMachine, StatusFollowsTheMachine) {
  base::FakeClock clock;
  names->clock = &clock;
  ASSERT_TRUE(base::writeFileAtomic(root / "etc/resolv.conf", "nameserver 192.0.2.53\n"));
  apply();
  ASSERT_EQ(names->view().os, "resolv.conf");
  ASSERT_TRUE(clock.waitForSleepers(1));

  // The machine is switched to resolved's stub.
  std::filesystem::create_directories(stub().parent_path());
  ASSERT_TRUE(base::writeFileAtomic(stub(), "nameserver 127.0.0.53\n"));
  ASSERT_TRUE(base::writeFileAtomic(root / "run/systemd/resolve/resolv.conf", "nameserver 192.0.2.54\n"));
  std::filesystem::remove(root / "etc/resolv.conf");
  std::filesystem::create_symlink(stub(), root / "etc/resolv.conf");
  clock.advance(kOSDNSRecheck);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(names->view().os, "systemd-resolved");
  EXPECT_TRUE(upstreams().empty()) << "resolved keeps names outside the network to itself";
  {
    std::lock_guard l(mu);
    EXPECT_EQ(commands, (std::vector<std::string>{"dns", "domain", "default-route", "flush-caches"}));
  }

  // Back to a file of its own.
  ASSERT_TRUE(base::writeFileAtomic(root / "etc/resolv.conf", "nameserver 192.0.2.55\n"));
  clock.advance(kOSDNSRecheck);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(names->view().os, "resolv.conf");
  EXPECT_EQ(upstreams(), std::vector<std::string>{"192.0.2.55:53"});
  names->close();
  EXPECT_EQ(base::readFile(root / "etc/resolv.conf").value_or(""), "nameserver 192.0.2.55\n");
}

}  // namespace
}  // namespace vintrel::engine
