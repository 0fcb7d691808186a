#include "engine/kernel_forwarding.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "client/map_records.h"
#include "client/routing.h"
#include "base/test_util.h"

namespace vintrel::engine {
namespace {

netip::Prefix pfx(std::string_view s) { return *netip::Prefix::parse(s); }

TEST(OfferedRoutes, OnlyWhatTheOwnerOffers) {
  client::mapResponse map;
  map.self.routes = {"0.0.0.0/0", "10.77.0.0/24", "192.168.5.0/24", "bad", "fd00::/64"};
  struct tc {
    const char* name;
    client::Prefs prefs;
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

TEST(KernelForwarding, SwitchIsPutBackAsFound) {
  base::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string sw = dir + "/ip_forward";
  ASSERT_TRUE(base::writeFileAtomic(sw, "0\n"));
  std::vector<std::vector<netip::Prefix>> chains;
  kernelForwarding f{.iface = "velmora0", .stateDir = dir};
  f.forwardSwitch = sw;
  f.chains = [&](const std::vector<netip::Prefix>& served) -> base::Status {
    chains.push_back(served);
    return {};
  };
  ASSERT_TRUE(f.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(*base::readFile(sw), "1\n");
  EXPECT_EQ(*base::readFile(dir + "/" + kForwardSwitchSaved), "0\n");
  ASSERT_TRUE(f.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(chains.size(), 1u) << "an unchanged set runs nothing";
  ASSERT_TRUE(f.set({}));
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_FALSE(base::fileExists(dir + "/" + kForwardSwitchSaved));

  // A run that ended while serving: down cleans up after it.
  ASSERT_TRUE(f.set({pfx("10.77.0.0/24")}));
  kernelForwarding later{.iface = "velmora0", .stateDir = dir};
  later.forwardSwitch = sw;
  later.chains = f.chains;
  ASSERT_TRUE(later.cleanUp());
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_TRUE(chains.back().empty()) << "the chains go";

  // A failing nft leaves the switch alone and the set unchanged.
  kernelForwarding broken{.iface = "velmora0", .stateDir = dir};
  broken.forwardSwitch = sw;
  broken.chains = [](const std::vector<netip::Prefix>&) -> base::Status { return base::failf("nft: no"); };
  EXPECT_FALSE(broken.set({pfx("0.0.0.0/0")}));
  EXPECT_EQ(*base::readFile(sw), "0\n");
  EXPECT_TRUE(broken.served.empty());
}

}  // namespace
}  // namespace vintrel::engine
