#include "cmd/vintrel/routing.h"

#include "base/files.h"
#include "client/status.h"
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
    std::vector<std::string> approved = {};  // by the map, for this machine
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
      {"all approved", {.advertiseRoutes = {"10.77.0.0/24"}, .advertiseExitNode = true},
       "Offering: exit node, 10.77.0.0/24 (approved)\n", {"10.77.0.0/24", "0.0.0.0/0"}},
      {"exit node approved, a route waiting", {.advertiseRoutes = {"10.77.0.0/24"}, .advertiseExitNode = true},
       "Offering: exit node (approved); 10.77.0.0/24 (approve on the dashboard's Routes page)\n", {"0.0.0.0/0"}},
      {"approved once, no longer offered", {.advertiseRoutes = {"10.77.0.0/24"}},
       "Offering: 10.77.0.0/24 (approved)\n", {"10.77.0.0/24", "0.0.0.0/0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(printRouting(c.p, c.approved), c.want) << c.name;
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

// Without the service, a new exit node is checked against the last map in
// the state folder before anything is saved or started.
TEST(Routing, UnknownExitNodeIsRefusedAtOnce) {
  client::testing::TempDir dir;
  auto saved = localClient();
  localClient().TokenPath = dir / "no-service.token";
  client::Status st;
  st.updatedAt = base::SysTime(std::chrono::seconds(1717243200));
  client::Peer gw;
  gw.name = "gw";
  gw.routes = {"0.0.0.0/0"};
  st.peers = {gw};
  ASSERT_TRUE(client::saveStatus(dir.path(), st));
  const std::string refusal =
      "vintrel: there's no machine \"nosuch\" in this vintrel; exit nodes on offer: gw (`vintrel status` shows them "
      "with \"exit node\" under ROUTES)\n";
  for (std::string cmd : {"set", "up"}) {
    SCOPED_TRACE(cmd);
    testing::captured cap;
    // up with --config-only stops before any tunnel; the refusal comes first.
    Args args = {cmd, "--state-dir", dir.path(), "--exit-node", "nosuch"};
    if (cmd == "up") args.push_back("--config-only");
    EXPECT_EQ(cap.run(args), 1);
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err, refusal);
    EXPECT_FALSE(base::fileExists(dir / "routing.json"));
  }
  testing::captured ok;
  EXPECT_EQ(ok.run({"set", "--state-dir", dir.path(), "--exit-node", "GW"}), 0) << ok.err;
  EXPECT_EQ(client::LoadPrefs(dir.path()).prefs.exitNode, "GW");
  localClient() = saved;
}

}  // namespace
}  // namespace vintrel::cli
