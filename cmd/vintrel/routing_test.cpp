#include "cmd/vintrel/routing.h"

#include "base/files.h"
#include "client/test_util.h"
#include "cmd/vintrel/testutil_test.h"

namespace vintrel::cli {
namespace {

TEST(Routing, RoutesNote) {
  EXPECT_EQ(routesNote({"10.0.0.0/24", "0.0.0.0/0"}), "exit node, 10.0.0.0/24");
  EXPECT_EQ(routesNote({}), "-");
  EXPECT_EQ(routesNote({"0.0.0.0/0"}), "exit node");
  EXPECT_EQ(routesNote({"10.0.0.0/24", "10.1.0.0/16"}), "10.0.0.0/24, 10.1.0.0/16");
}

TEST(Routing, PrintRouting) {
  struct tc {
    const char* name;
    client::Prefs p;
    std::string want;
  };
  const tc cases[] = {
      {"nothing", {}, ""},
      {"exit node, loose", {.exitNode = "beta"},
       "Exit node: beta (internet traffic goes through it while it's online)\n"},
      {"exit node, strict", {.exitNode = "beta", .exitNodeStrict = true},
       "Exit node: beta (internet traffic goes through it, and is blocked while it can't be used)\n"},
      {"offers only itself", {.advertiseExitNode = true},
       "Offering: exit node (approve on the dashboard's Routes page)\n"},
      {"offers routes and refuses others'",
       {.advertiseRoutes = {"192.168.1.0/24"}, .advertiseExitNode = true, .rejectRoutes = true},
       "Offering: exit node, 192.168.1.0/24 (approve on the dashboard's Routes page)\n"
       "Not using other machines' subnet routes (--accept-routes=false)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printRouting(c.p), c.want) << c.name;
}

base::Result<savedRouting> applyDirect(const Args& args, const std::string& dir) {
  base::FlagSet fs("set");
  applyRoutes apply = routeFlags(fs);
  testing::captured cap;
  parseFlags(fs, args);
  return saveRouting(apply, false, dir);
}

TEST(Routing, FlagsApplyOnlyWhenGiven) {
  client::testing::TempDir dir;
  auto none = applyDirect({}, dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
  EXPECT_FALSE(base::fileExists(dir / "routing.json"));

  auto r = applyDirect({"--advertise-routes", "10.0.0.0/24, 192.168.1.0/24", "--exit-node", "  beta  ",
                        "--accept-routes=false"},
                       dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->prefs.advertiseRoutes, (std::vector<std::string>{"10.0.0.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(r->prefs.exitNode, "beta");
  EXPECT_TRUE(r->prefs.rejectRoutes);
  EXPECT_EQ(client::LoadPrefs(dir.path()).prefs, r->prefs);

  auto cleared = applyDirect({"--advertise-routes=", "--accept-routes"}, dir.path());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->changed);
  EXPECT_TRUE(cleared->prefs.advertiseRoutes.empty());
  EXPECT_FALSE(cleared->prefs.rejectRoutes);
  EXPECT_EQ(cleared->prefs.exitNode, "beta");  // not given: kept

  auto bad = applyDirect({"--advertise-routes", "10.0.0.1/24", "--exit-node", "x"}, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "route 10.0.0.1/24: use the network address, 10.0.0.0/24");
  EXPECT_EQ(client::LoadPrefs(dir.path()).prefs, cleared->prefs);
}

}  // namespace
}  // namespace vintrel::cli
