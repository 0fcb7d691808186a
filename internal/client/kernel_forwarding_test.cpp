#include "client/kernel_forwarding.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "client/map_records.h"
#include "client/routing.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

netip::Prefix pfx(std::string_view s) { return *netip::Prefix::parse(s); }

TEST(OfferedRoutes, OnlyWhatTheOwnerOffers) {
  mapResponse map;
  map.self.routes = {"0.0.0.0/0", "10.77.0.0/24", "192.168.5.0/24", "bad", "fd00::/64"};
  struct tc {
    const char* name;
    Prefs prefs;
    std::vector<std::string> want;
  } cases[] = {
      {"offers nothing", {}, {}},
      {"exit node only", {.advertiseExitNode = true}, {"0.0.0.0/0"}},
      {"a subnet only", {.advertiseRoutes = {"10.77.0.0/24"}}, {"10.77.0.0/24"}},
      {"both", {.advertiseRoutes = {"10.77.0.0/24", "192.168.5.0/24"}, .advertiseExitNode = true},
       {"0.0.0.0/0", "10.77.0.0/24", "192.168.5.0/24"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    auto got = offeredRoutes(c.prefs, map, &texts);
    EXPECT_EQ(texts, c.want) << c.name;
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
  }
}

TEST(KernelForwarding, RulesLetOnlyServedDestinationsOut) {
  auto on = kernelForwardingRules("velmora0", {pfx("0.0.0.0/0"), pfx("10.77.0.9/24")});
  EXPECT_NE(on.find("ip daddr { 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } drop"),
            std::string::npos);
  EXPECT_NE(on.find("iifname \"velmora0\" ip saddr 100.64.0.0/10 ip daddr 10.77.0.0/24 accept"), std::string::npos);
  EXPECT_NE(on.find("iifname \"velmora0\" ip saddr 100.64.0.0/10 ip daddr 0.0.0.0/0 accept"), std::string::npos);
  // What no rule took stops here; replies come back as usual.
  EXPECT_LT(on.find("ip daddr 10.77.0.0/24 accept"), on.find("add rule inet vintrel served-forward iifname \"velmora0\" drop"));
  EXPECT_NE(on.find("oifname != \"velmora0\" ip saddr 100.64.0.0/10 masquerade"), std::string::npos);
  auto off = kernelForwardingRules("velmora0", {});
  EXPECT_NE(off.find("delete chain inet vintrel served-forward"), std::string::npos);
  EXPECT_EQ(off.find("accept\n"), std::string::npos);
}

TEST(KernelForwarding, SwitchIsPutBackAsFound) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string sw = dir + "/ip_forward";
  ASSERT_TRUE(base::writeFileAtomic(sw, "0\n"));
  std::vector<std::string> scripts;
  kernelForwarding f{.iface = "velmora0", .stateDir = dir};
  f.forwardSwitch = sw;
  f.nft = [&](const std::string& s) -> base::Status {
    scripts.push_back(s);
    return {};
  };
  ASSERT_TRUE(f.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(*base::readFile(sw), "1\n");
  EXPECT_EQ(*base::readFile(dir + "/" + kForwardSwitchSaved), "0\n");
  ASSERT_TRUE(f.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(scripts.size(), 1u) << "an unchanged set runs nothing";
  ASSERT_TRUE(f.set({}));
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_FALSE(base::fileExists(dir + "/" + kForwardSwitchSaved));

  // A run that ended while serving: down cleans up after it.
  ASSERT_TRUE(f.set({pfx("10.77.0.0/24")}));
  kernelForwarding later{.iface = "velmora0", .stateDir = dir};
  later.forwardSwitch = sw;
  later.nft = f.nft;
  ASSERT_TRUE(later.cleanUp());
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_NE(scripts.back().find("delete chain"), std::string::npos);

  // A failing nft leaves the switch alone and the set unchanged.
  kernelForwarding broken{.iface = "velmora0", .stateDir = dir};
  broken.forwardSwitch = sw;
  broken.nft = [](const std::string&) -> base::Status { return base::failf("nft: no"); };
  EXPECT_FALSE(broken.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_TRUE(broken.served.empty());
}

}  // namespace
}  // namespace vintrel::client
