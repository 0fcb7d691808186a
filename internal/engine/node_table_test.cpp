#include "engine/node_table.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/eventually.h"
#include "sys/netns_test.h"

namespace vintrel::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

netip::Addr A(std::string_view s) { return *netip::Addr::parse(s); }
netip::Prefix P(std::string_view s) { return *netip::Prefix::parse(s); }

TEST(NodeTable, Scripts) {
  auto mesh = meshOnlyRules("velmora0", {A("100.64.0.5"), A("100.100.0.7")});
  EXPECT_THAT(mesh, HasSubstr("flush chain inet vintrel mesh-only-velmora0\n"));
  EXPECT_THAT(mesh, HasSubstr("add rule inet vintrel mesh-only-velmora0 iifname != { \"lo\", \"velmora0\" } "
                              "ip daddr { 100.64.0.5, 100.100.0.7 } drop\n"));
  // After the drop, so that nothing from another network passes for established.
  EXPECT_LT(mesh.find(" drop\n"), mesh.find("add rule inet vintrel mesh-only-velmora0 ct state established,related accept\n"));
  // New connections to the peer port are metered per source before they
  // reach the listener.
  EXPECT_THAT(mesh, HasSubstr("add set inet vintrel peer-port-velmora0 { type ipv4_addr; size 65536; flags "
                              "dynamic,timeout; timeout 1m; }\n"));
  EXPECT_THAT(mesh, HasSubstr("add rule inet vintrel mesh-only-velmora0 ip daddr { 100.64.0.5, 100.100.0.7 } tcp dport "
                              "41115 ct state new update @peer-port-velmora0 { ip saddr limit rate over 25/second "
                              "burst 50 packets } drop\n"));
  auto noMesh = meshOnlyRules("velmora0", {});
  EXPECT_THAT(noMesh, HasSubstr("delete chain inet vintrel mesh-only-velmora0\n"));
  // The meter goes after the rule that used it.
  EXPECT_GT(noMesh.find("delete set inet vintrel peer-port-velmora0\n"), noMesh.find("delete chain"));
  EXPECT_THAT(noMesh, Not(HasSubstr("drop")));

  auto on = servedRules("velmora0", {P("0.0.0.0/0"), P("10.77.0.9/24")});
  EXPECT_THAT(on, HasSubstr("ip daddr { 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } drop"));
  EXPECT_THAT(on, HasSubstr("iifname \"velmora0\" ip saddr 100.64.0.0/10 ip daddr 10.77.0.0/24 accept"));
  EXPECT_THAT(on, HasSubstr("iifname \"velmora0\" ip saddr 100.64.0.0/10 ip daddr 0.0.0.0/0 accept"));
  // What no rule took stops here; replies come back as usual.
  EXPECT_LT(on.find("ip daddr 10.77.0.0/24 accept"), on.find("add rule inet vintrel served-forward iifname \"velmora0\" drop"));
  EXPECT_THAT(on, HasSubstr("oifname != \"velmora0\" ip saddr 100.64.0.0/10 masquerade"));
  auto off = servedRules("velmora0", {});
  EXPECT_THAT(off, HasSubstr("delete chain inet vintrel served-forward"));
  EXPECT_THAT(off, HasSubstr("delete chain inet vintrel served-nat"));
  EXPECT_THAT(off, Not(HasSubstr("accept\n")));
  // Only this table's own chains are ever deleted, never the table.
  EXPECT_THAT(off + noMesh, Not(HasSubstr("delete table")));
}

// A listing of the table as nft -j gives it: the chains and their rules.
std::string listing(const std::vector<std::pair<std::string, int>>& chains) {
  std::string items = R"({"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "name": "vintrel"}})";
  for (const auto& [name, rules] : chains) {
    items += R"(, {"chain": {"family": "inet", "table": "vintrel", "name": ")" + name + R"("}})";
    for (int i = 0; i < rules; i++)
      items += R"(, {"rule": {"family": "inet", "table": "vintrel", "chain": ")" + name + R"(", "expr": []}})";
  }
  return R"({"nftables": [)" + items + "]}";
}

// What a look at the table writes back: only the parts that are asked for
// and aren't there as written.
TEST(NodeTable, RepairWritesWhatIsMissing) {
  const std::vector<std::pair<std::string, int>> whole = {{"mesh-only-velmora0", 3}, {"served-forward", 3}, {"served-nat", 1}};
  struct tc {
    const char* name;
    bool mesh, served;                    // the parts asked for
    std::optional<std::string> listed;    // none: no table
    bool wroteMesh, wroteServed;
  } cases[] = {
      {"all there", true, true, listing(whole), false, false},
      {"no table", true, true, std::nullopt, true, true},
      {"mesh-only chain gone", true, true, listing({{"served-forward", 3}, {"served-nat", 1}}), true, false},
      {"mesh-only chain short a rule", true, true,
       listing({{"mesh-only-velmora0", 2}, {"served-forward", 3}, {"served-nat", 1}}), true, false},
      {"mesh-only chain emptied", true, true, listing({{"mesh-only-velmora0", 0}, {"served-forward", 3}, {"served-nat", 1}}),
       true, false},
      {"nat chain gone", true, true, listing({{"mesh-only-velmora0", 3}, {"served-forward", 3}}), false, true},
      {"a forward rule short", true, true, listing({{"mesh-only-velmora0", 3}, {"served-forward", 2}, {"served-nat", 1}}), false,
       true},
      {"others' chains don't count", true, false, listing({{"input", 1}, {"others", 1}}), true, false},
      {"nothing asked", false, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodeTable t("velmora0");
    std::vector<std::string> scripts;
    t.nft = [&](const std::string& s) -> base::Status {
      scripts.push_back(s);
      return {};
    };
    ASSERT_TRUE(t.setMeshOnly(c.mesh ? std::vector{A("100.64.0.5")} : std::vector<netip::Addr>{}));
    ASSERT_TRUE(t.setServed(c.served ? std::vector{P("10.77.0.0/24")} : std::vector<netip::Prefix>{}));
    scripts.clear();
    t.list = [&]() -> base::Result<std::string> {
      if (!c.listed) return base::failf("no such table");
      return *c.listed;
    };
    auto wrote = t.repair();
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, c.wroteMesh || c.wroteServed);
    std::string all = scripts.empty() ? "" : scripts.front();
    EXPECT_LE(scripts.size(), 1u) << "one transaction";
    EXPECT_EQ(all.find("add rule inet vintrel mesh-only-velmora0") != std::string::npos, c.wroteMesh);
    EXPECT_EQ(all.find("add rule inet vintrel served-nat") != std::string::npos, c.wroteServed);
  }
}

base::Result<std::string> nft(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  base::Command c{"/usr/sbin/nft", std::move(args)};
  c.input = std::move(input);
  return base::run(base::Context::background(), c);
}

std::map<std::string, size_t> chainsNow() {
  auto r = nft({"-j", "list", "table", "inet", "vintrel"});
  return r ? parseTableChains(*r) : std::map<std::string, size_t>{};
}

using ::vintrel::base::testing::eventually;

// The real nft in a namespace of the test's own: the chains follow what is
// asked, come back after others removed them, and close takes only them.
TEST(NodeTable, RealTable) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/nft";
  VINTREL_IN_NETNS([] {
    const std::map<std::string, size_t> whole = {{"mesh-only-velmora0", 3}, {"served-forward", 3}, {"served-nat", 1}};
    nodeTable t("velmora0");
    t.watch();
    ASSERT_TRUE(t.setMeshOnly({A("100.64.0.5"), A("100.100.0.7")}));
    ASSERT_TRUE(t.setServed({P("10.77.0.0/24")}));
    EXPECT_EQ(chainsNow(), whole);
    ASSERT_TRUE(t.setMeshOnly({A("100.64.0.6")}));
    auto listed = nft({"list", "chain", "inet", "vintrel", "mesh-only-velmora0"});
    ASSERT_TRUE(listed);
    EXPECT_THAT(*listed, HasSubstr("ip daddr 100.64.0.6 drop"));
    EXPECT_THAT(*listed, HasSubstr("ip daddr 100.64.0.6 tcp dport 41115 ct state new update @peer-port-velmora0"));
    EXPECT_THAT(*listed, Not(HasSubstr("100.64.0.5")));

    // Removed by others, in the ways that happen: back within moments.
    const char* removals[] = {
        "delete table inet vintrel\n",
        "flush ruleset\n",
        "flush chain inet vintrel mesh-only-velmora0\n",
        "delete chain inet vintrel served-nat\n",
    };
    for (const char* r : removals) {
      SCOPED_TRACE(r);
      ASSERT_TRUE(nft({"-f", "-"}, r));
      EXPECT_TRUE(eventually([&] { return chainsNow() == whole; }));
    }
    listed = nft({"list", "chain", "inet", "vintrel", "mesh-only-velmora0"});
    ASSERT_TRUE(listed);
    EXPECT_THAT(*listed, HasSubstr("ip daddr 100.64.0.6 drop"));

    // Others' chains in the table stay when the node's go.
    ASSERT_TRUE(nft({"-f", "-"}, "add chain inet vintrel others\n"));
    ASSERT_TRUE(t.close());
    EXPECT_EQ(chainsNow(), (std::map<std::string, size_t>{{"others", 0}}));
    auto sets = nft({"list", "sets", "inet"});
    ASSERT_TRUE(sets);
    EXPECT_THAT(*sets, Not(HasSubstr("peer-port-velmora0"))) << "the meter goes with its chain";
    // Closed, it no longer watches: nothing comes back.
    ASSERT_TRUE(nft({"-f", "-"}, "delete table inet vintrel\n"));
    auto repaired = t.repair();
    ASSERT_TRUE(repaired);
    EXPECT_FALSE(*repaired);
    EXPECT_TRUE(chainsNow().empty());
  });
}

}  // namespace
}  // namespace vintrel::engine
