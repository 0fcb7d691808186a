#include "engine/engine.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_util.h"
#include "sys/link_linux.h"
#include "sys/netns_test.h"
#include "sys/route_linux.h"
#include "wgkey/wgkey.h"

namespace vintrel::engine {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

client::State newState() {
  auto kp = wgkey::Generate();
  client::State st;
  st.privateKey = kp->privateKey;
  st.publicKey = kp->publicKey;
  st.listenPort = 0;
  st.interface = client::kDefaultInterface;
  return st;
}

bool linkThere(const std::string& name) {
  auto l = sys::findLink(name);
  return l && l->has_value();
}

// The real engine: TUN, magic socket and WireGuard device, in a namespace
// of the test's own.
TEST(RealEngine, BuildApplyClose) {
  VINTREL_IN_NETNS([] {
    base::testing::TempDir d;
    auto dk = disco::GenerateKey();
    ASSERT_TRUE(dk);
    // The port mapper's thread logs too.
    std::mutex mu;
    std::vector<std::string> logs;
    base::Logger logf([&](std::string_view s) {
      std::lock_guard l(mu);
      logs.emplace_back(s);
    });
    auto logged = [&] {
      std::lock_guard l(mu);
      return logs;
    };

    // What a crashed run or a system tunnel left behind goes first.
    ASSERT_TRUE(sys::addLink("velmora0", "veth"));
    ASSERT_TRUE(sys::addLink("vintrel0", "veth"));
    auto e = newEngine(d.path(), *dk, logf, newState());
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_THAT(logged(), Contains("removing the old tunnel interface velmora0"));
    EXPECT_THAT(logged(), Contains("removing the old tunnel interface vintrel0"));
    EXPECT_FALSE(linkThere("vintrel0"));
    auto link = sys::findLink("velmora0");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->kind, "tun");
    EXPECT_EQ((*link)->mtu, kTunnelMTU);

    auto peerKey = wgkey::Generate();
    client::mapResponse m;
    m.self.ipv4 = "100.64.0.5";
    client::Peer p;
    p.name = "nas";
    p.nodeKey = peerKey->publicKey;
    p.ipv4 = "100.64.0.7";
    m.peers = {p};
    ASSERT_TRUE((*e)->apply(client::State{}, m));

    auto addrs = sys::linkAddresses("velmora0");
    ASSERT_TRUE(addrs);
    EXPECT_THAT(*addrs, ElementsAre(*sys::IPPrefix::parse("100.64.0.5/32")));
    auto routes = sys::listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_THAT(*routes, Contains(::testing::Field(&sys::Route::dst, *sys::IPPrefix::parse("100.64.0.7/32"))));
    auto stats = (*e)->wgStats();
    EXPECT_EQ(stats.count(*b64Hex(peerKey->publicKey)), 1u);
    auto conns = (*e)->conns();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].nodeKey, peerKey->publicKey);

    (*e)->close(false);
    EXPECT_FALSE(linkThere("velmora0")) << "the adapter goes with the engine";
  });
}

// The kernel's own link events: the adapter set down, then deleted.
TEST(RealEngine, LostInterfaceIsNoticed) {
  VINTREL_IN_NETNS([] {
    base::testing::TempDir d;
    auto dk = disco::GenerateKey();
    ASSERT_TRUE(dk);
    client::mapResponse m;
    m.self.ipv4 = "100.64.0.5";
    for (const char* action : {"down", "delete"}) {
      SCOPED_TRACE(action);
      auto e = newEngine(d.path(), *dk, {}, newState());
      ASSERT_TRUE(e) << e.error().message();
      ASSERT_TRUE((*e)->apply(client::State{}, m));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ((*e)->lost(), "");
      ASSERT_TRUE(std::string(action) == "down" ? sys::setLinkUp("velmora0", false) : sys::deleteLink("velmora0"));
      std::string want = std::string("the tunnel interface velmora0 was ") + (std::string(action) == "down" ? "set down" : "deleted");
      for (int i = 0; i < 100 && (*e)->lost().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ((*e)->lost(), want);
      (*e)->close(false);
    }
  });
}

TEST(RealEngine, BadKeyLeavesNoAdapter) {
  VINTREL_IN_NETNS([] {
    base::testing::TempDir d;
    auto dk = disco::GenerateKey();
    auto st = newState();
    st.privateKey = "not a key";
    auto e = newEngine(d.path(), *dk, {}, st);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "bad key");
    EXPECT_FALSE(linkThere("velmora0"));
  });
}

}  // namespace
}  // namespace vintrel::engine
