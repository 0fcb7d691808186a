#include "client/route_plan.h"

#include <gtest/gtest.h>

namespace vintrel::client {
namespace {

Peer peer(std::string name, std::string ipv4, bool online, std::vector<std::string> routes) {
  Peer p;
  p.name = name;
  p.fqdn = name + ".example.vintrel";
  p.hostname = name + "-host";
  p.nodeKey = "key-" + name;
  p.ipv4 = std::move(ipv4);
  p.online = online;
  p.routes = std::move(routes);
  return p;
}

std::vector<netip::Prefix> prefixes(const std::vector<std::string>& l) {
  std::vector<netip::Prefix> out;
  for (const auto& s : l) out.push_back(*parsePrefix(s));
  return out;
}

std::vector<std::string> texts(const std::vector<netip::Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.string());
  return out;
}

TEST(PlanRoutes, Cases) {
  const std::string direct = "; sending internet traffic directly";
  const std::string blocked = "; internet traffic is blocked until it's back (or pick another exit node, or none)";

  mapResponse base;
  base.peers = {
      peer("nas", "100.64.1.2", true, {"10.0.0.0/8", "0.0.0.0/0"}),
      peer("lab", "100.64.1.3", true, {"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12", "bad", "fd00::/64",
                                       "100.64.0.0/24", "192.168.0.0/16"}),
      peer("old", "100.64.1.4", false, {"172.20.0.0/16", "0.0.0.0/0"}),
      peer("plain", "100.64.1.5", true, {}),
  };
  auto withSelf = [&](std::vector<std::string> own) {
    mapResponse m = base;
    m.self.routes = std::move(own);
    return m;
  };
  auto local = prefixes({"192.168.1.23/24"});

  struct Want {
    std::map<std::string, std::vector<std::string>> byPeer;
    std::vector<std::string> all;
    std::string exitKey;
    std::string problem;
    bool blackhole = false;
  };
  struct Case {
    const char* name;
    Prefs prefs;
    mapResponse map;
    Want want;
  };
  const std::vector<std::string> subnet = {"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12"};
  const Case cases[] = {
      {"subnet routes: first peer wins, overlapping unequal kept, offline, bad, IPv6, mesh and LAN skipped",
       Prefs{},
       base,
       {{{"key-nas", {"10.0.0.0/8"}}, {"key-lab", {"10.1.0.0/16", "172.16.0.0/12"}}}, subnet, "", "", false}},
      {"own equal prefix stops a peer's, a wider one does not",
       Prefs{},
       withSelf({"10.1.0.0/16", "172.16.0.0/16"}),
       {{{"key-nas", {"10.0.0.0/8"}}, {"key-lab", {"172.16.0.0/12"}}}, {"10.0.0.0/8", "172.16.0.0/12"}, "", "", false}},
      {"reject routes",
       Prefs{{}, false, "", true, false},
       base,
       {{}, {}, "", "", false}},
      {"exit node by capitals and trailing dot, routes rejected",
       Prefs{{}, false, "NAS.", true, false},
       base,
       {{{"key-nas", {"0.0.0.0/0"}}}, {"0.0.0.0/1", "128.0.0.0/1"}, "key-nas", "", false}},
      {"exit node by mesh address, after subnet routes",
       Prefs{{}, false, "100.64.1.2", false, false},
       base,
       {{{"key-nas", {"10.0.0.0/8", "0.0.0.0/0"}}, {"key-lab", {"10.1.0.0/16", "172.16.0.0/12"}}},
        {"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12", "0.0.0.0/1", "128.0.0.0/1"},
        "key-nas",
        "",
        false}},
      {"exit node by DNS name and by host name",
       Prefs{{}, false, "nas.example.vintrel", true, false},
       base,
       {{{"key-nas", {"0.0.0.0/0"}}}, {"0.0.0.0/1", "128.0.0.0/1"}, "key-nas", "", false}},
      {"exit node absent, not strict",
       Prefs{{}, false, "Ghost.", true, false},
       base,
       {{}, {}, "", "exit node \"Ghost.\" isn't in this vintrel" + direct, false}},
      {"not an approved exit node",
       Prefs{{}, false, "plain", true, false},
       base,
       {{}, {}, "", "plain isn't an approved exit node" + direct, false}},
      {"strict, exit node offline",
       Prefs{{}, false, "old", true, true},
       base,
       {{}, {"0.0.0.0/1", "128.0.0.0/1"}, "", "exit node old is offline" + blocked, true}},
      {"strict while this machine is an exit node",
       Prefs{{}, false, "nas", true, true},
       withSelf({"0.0.0.0/0"}),
       {{}, {}, "", "this machine is an exit node itself, so it can't use one" + direct, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routePlan p = planRoutes(c.prefs, c.map, local);
    std::map<std::string, std::vector<std::string>> byPeer;
    for (const auto& [k, v] : p.routesByPeer) byPeer[k] = texts(v);
    EXPECT_EQ(byPeer, c.want.byPeer);
    EXPECT_EQ(texts(p.allRoutes), c.want.all);
    EXPECT_EQ(p.exitKey, c.want.exitKey);
    EXPECT_EQ(p.problem, c.want.problem);
    EXPECT_EQ(p.blackhole, c.want.blackhole);
  }
}

TEST(PlanRoutes, OfflineExitNodeMatchesBeforeOnlineNamesake) {
  // The first peer in map order that matches is the candidate, online or
  // not; a later online peer of the same name doesn't rescue it.
  mapResponse m;
  m.peers = {peer("nas", "100.64.1.2", false, {"0.0.0.0/0"}), peer("nas", "100.64.1.9", true, {"0.0.0.0/0"})};
  routePlan p = planRoutes(Prefs{{}, false, "nas", false, false}, m, {});
  EXPECT_EQ(p.exitKey, "");
  EXPECT_EQ(p.problem, "exit node nas is offline; sending internet traffic directly");
}

// A new exit-node choice, checked against the map as the plan would read it.
TEST(CheckExitNode, Cases) {
  Peer self = peer("alpha", "100.64.1.1", true, {});
  std::vector<Peer> peers = {peer("nas", "100.64.1.2", false, {"10.0.0.0/8", "0.0.0.0/0"}),
                             peer("lab", "100.64.1.3", true, {"10.1.0.0/16"}),
                             peer("gw", "100.64.1.4", true, {"0.0.0.0/0"})};
  const std::string onOffer =
      "exit nodes on offer: nas, gw (`vintrel status` shows them with \"exit node\" under ROUTES)";
  struct tc {
    const char* name;
    std::string want;
    std::vector<Peer> peers;
    std::string error;  // empty: taken
  };
  const tc cases[] = {
      {"by name, offline", "nas", peers, ""},
      {"by DNS name with a final dot, other case", "GW.example.vintrel.", peers, ""},
      {"by host name", "gw-host", peers, ""},
      {"by mesh address", "100.64.1.4", peers, ""},
      {"nobody has the name", "nosuch", peers, "there's no machine \"nosuch\" in this vintrel; " + onOffer},
      {"an id is no name", "key-gw", peers, "there's no machine \"key-gw\" in this vintrel; " + onOffer},
      {"no exit node there", "lab", peers,
       "lab doesn't offer an exit node, or an admin hasn't approved it yet; " + onOffer},
      {"this machine", "alpha", peers, "alpha is this machine: choose another one as its exit node; " + onOffer},
      {"none on offer", "lab", {peers[1]},
       "lab doesn't offer an exit node, or an admin hasn't approved it yet; no machine offers one yet (`vintrel "
       "status` shows them with \"exit node\" under ROUTES once an admin approves one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkExitNode(c.want, self, c.peers);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    // What is taken is what the plan uses.
    if (c.error.empty()) {
      EXPECT_NE(findExitNode(c.want, c.peers), nullptr);
    }
  }
}

TEST(BypassAddrs, Cases) {
  auto addr = [](const char* s) { return *netip::Addr::parse(s); };
  auto routed = prefixes({"10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1"});
  auto local = prefixes({"192.168.1.23/24"});
  std::vector<netip::Addr> infra = {addr("203.0.113.9"), addr("10.2.3.4"),   addr("192.168.1.20"),
                                    addr("100.64.1.2"),  addr("2001:db8::1"), addr("10.2.3.4"),
                                    addr("8.8.8.8")};
  auto got = bypassAddrs(infra, routed, local);
  std::vector<std::string> want = {"8.8.8.8", "10.2.3.4", "203.0.113.9"};
  std::vector<std::string> gotText;
  for (const auto& a : got) gotText.push_back(a.string());
  EXPECT_EQ(gotText, want);

  // Only subnet routes: internet addresses stay out.
  got = bypassAddrs(infra, prefixes({"10.0.0.0/8"}), local);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].string(), "10.2.3.4");

  EXPECT_TRUE(bypassAddrs(infra, {}, local).empty());

  // A route written with host bits covers its whole network; one of the
  // other family covers nothing here.
  got = bypassAddrs({addr("172.20.0.1"), addr("172.32.0.1")}, prefixes({"172.16.5.5/12", "::/0"}), local);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].string(), "172.20.0.1");
}

TEST(Prefixes, ParseAndOverlap) {
  EXPECT_FALSE(parsePrefix("10.0.0.0"));
  EXPECT_FALSE(parsePrefix("10.0.0.0/+8"));
  EXPECT_FALSE(parsePrefix("10.0.0.0/"));
  EXPECT_FALSE(parsePrefix("fe80::1%eth0/64"));
  ASSERT_TRUE(parsePrefix("10.1.2.3/8"));
  EXPECT_EQ(parsePrefix("10.1.2.3/8")->string(), "10.1.2.3/8");
  EXPECT_TRUE(overlaps(*parsePrefix("100.0.0.0/8"), meshRange()));
  EXPECT_TRUE(overlaps(*parsePrefix("100.127.255.255/32"), meshRange()));
  EXPECT_FALSE(overlaps(*parsePrefix("100.128.0.0/9"), meshRange()));
  EXPECT_FALSE(overlaps(*parsePrefix("fd00::/8"), *parsePrefix("0.0.0.0/0")));
}

}  // namespace
}  // namespace vintrel::client
