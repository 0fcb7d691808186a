#include "engine/system_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "client/endpoints.h"
#include "base/test_util.h"
#include "engine/fake_net_test.h"
#include "engine/run.h"
#include "engine/wg_config.h"
#include "sys/link_linux.h"
#include "sys/netns_test.h"
#include "sys/route_linux.h"
#include "wgkey/wgkey.h"

namespace vintrel::engine {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedFakeNet;
using base::testing::TempDir;

netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }

const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* kKeyA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const char* kKeyB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

client::Peer peer(std::string name, std::string key, std::string ip, std::vector<std::string> eps = {}) {
  client::Peer p;
  p.name = std::move(name);
  p.nodeKey = std::move(key);
  p.ipv4 = std::move(ip);
  p.endpoints = std::move(eps);
  return p;
}

client::State state(std::string iface = "velmora0") {
  client::State st;
  st.privateKey = kPriv;
  st.listenPort = 41642;
  st.interface = std::move(iface);
  return st;
}

client::mapResponse sampleMap() {
  client::mapResponse m;
  m.self.ipv4 = "100.64.0.5";
  m.peers.push_back(peer("nas", kKeyA, "100.64.0.7", {"203.0.113.7:41642"}));
  return m;
}

TEST(BestEndpoint, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> eps;
    std::vector<netip::Prefix> lan;
    std::string want;
  } cases[] = {
      {"LAN address wins", {"203.0.113.7:41642", "192.168.1.20:41642"}, {P("192.168.1.23/24")}, "192.168.1.20:41642"},
      {"else the first", {"203.0.113.7:41642", "192.168.1.20:41642"}, {P("10.0.0.2/8")}, "203.0.113.7:41642"},
      {"unparsable skipped", {"nope", "198.51.100.1:5"}, {}, "198.51.100.1:5"},
      {"none", {}, {}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(bestEndpoint(c.eps, c.lan), c.want) << c.name;
}

TEST(BuildConfig, KeepsOnlyUsablePeers) {
  auto m = sampleMap();
  std::string key43 = std::string(kKeyB).substr(1);
  m.peers.push_back(peer("short key", key43, "100.64.0.8"));
  m.peers.push_back(peer("spare bits", "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX1=", "100.64.0.8"));
  m.peers.push_back(peer("outside", kKeyB, "10.1.2.3"));
  m.peers.push_back(peer("no address", kKeyB, ""));
  m.peers.push_back(peer("", kKeyB, "100.64.0.9"));
  auto c = buildConfig(state(), m, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PrivateKey, kPriv);
  EXPECT_EQ(c->ListenPort, 41642);
  EXPECT_EQ(c->Address, P("100.64.0.5/32"));
  ASSERT_EQ(c->Peers.size(), 2u);
  EXPECT_EQ(c->Peers[0], (wgconf::Peer{"nas", kKeyA, {P("100.64.0.7/32")}, "203.0.113.7:41642", 25}));
  EXPECT_EQ(c->Peers[1].PublicKey, kKeyB);
  EXPECT_EQ(c->Peers[1].Endpoint, "");

  for (const char* bad : {"", "100.64.0"}) {
    m.self.ipv4 = bad;
    auto r = buildConfig(state(), m, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(std::string("own address \"") + bad + "\": "));
  }
}

TEST(TempFile, PrivateAndAlwaysRemoved) {
  TempDir d;
  std::string dir = d / "state";
  std::string seen;
  auto st = withTempFile(dir, "secret", [&](const std::string& p) -> base::Status {
    seen = p;
    EXPECT_EQ(base::testing::readAll(p), "secret");
    EXPECT_EQ(base::testing::modeOf(p), 0600);
    EXPECT_THAT(p, ::testing::MatchesRegex(".*/wg-.*\\.conf"));
    return base::failf("fn failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fn failed");
  EXPECT_EQ(base::testing::modeOf(dir), 0700);
  EXPECT_FALSE(base::fileExists(seen));
}

// An applier that records its calls.
struct recordingApplier : applier {
  std::vector<std::string> calls;
  base::Status next;
  base::Status Apply(const std::string& iface, const std::string& full, const std::string&,
                     const std::vector<netip::Prefix>& routes, const std::optional<netip::Prefix>&) override {
    calls.push_back("apply " + iface + " routes " + std::to_string(routes.size()));
    return std::exchange(next, base::Status{});
  }
  std::string Describe(const std::string& iface) override { return "recording " + iface; }
  base::Status Down(const std::string& iface) override {
    calls.push_back("down " + iface);
    return {};
  }
};

TEST(SystemTunnel, AppliesOnlyChangesAndRetriesFailures) {
  auto saved = client::localNetworks;
  client::localNetworks = [] { return std::vector<netip::Prefix>{}; };
  auto a = std::make_shared<recordingApplier>();
  systemTunnel t(a, {}, "velmora0");

  // A failed first apply: the legacy tunnel goes first, and the same map
  // is applied in full again next time.
  a->next = base::failf("boom");
  ASSERT_FALSE(t.apply(state(), sampleMap()));
  ASSERT_TRUE(t.apply(state(), sampleMap()));
  EXPECT_THAT(a->calls, ElementsAre("down vintrel0", "apply velmora0 routes 1", "down vintrel0", "apply velmora0 routes 1"));
  a->calls.clear();

  ASSERT_TRUE(t.apply(state(), sampleMap()));
  EXPECT_THAT(a->calls, IsEmpty()) << "an unchanged map starts nothing";

  auto moved = sampleMap();
  moved.self.ipv4 = "100.64.0.6";
  ASSERT_TRUE(t.apply(state(), moved));
  EXPECT_THAT(a->calls, ElementsAre("apply velmora0 routes 1")) << "a new own address is a change";
  a->calls.clear();

  t.close(false);
  EXPECT_THAT(a->calls, IsEmpty());
  t.close(true);
  EXPECT_THAT(a->calls, ElementsAre("down velmora0"));

  auto b = std::make_shared<recordingApplier>();
  systemTunnel legacy(b, {}, "vintrel0");
  ASSERT_TRUE(legacy.apply(state("vintrel0"), sampleMap()));
  EXPECT_THAT(b->calls, ElementsAre("apply vintrel0 routes 1")) << "no take-down of itself";
  client::localNetworks = saved;
}

TEST(ConfigOnly, WritesThePrivateFileAndRemovesIt) {
  TempDir d;
  configOnlyApplier a(d.path());
  ASSERT_TRUE(a.Apply("velmora0", "full text", "stripped", {}, std::nullopt));
  EXPECT_EQ(base::testing::readAll(d / "velmora0.conf"), "full text");
  EXPECT_EQ(base::testing::modeOf(d / "velmora0.conf"), 0600);
  EXPECT_EQ(a.Describe("velmora0"), "config only: writing " + (d / "velmora0.conf") + " (tunnel not touched)");
  ASSERT_TRUE(a.Down("velmora0"));
  EXPECT_FALSE(base::fileExists(d / "velmora0.conf"));
  ASSERT_TRUE(a.Down("velmora0")) << "a missing file is success";
}

// The system applier against the in-memory system and a fake command
// runner that plays wg and wireguard-go.
class LinuxApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = commandRunner;
    for (auto tool : {"wg", "wireguard-go"}) ASSERT_TRUE(base::writeFileAtomic(tools / tool, "", 0755));
    ASSERT_TRUE(base::makeDirs(sockets.path()));
    a.wgPath = tools / "wg";
    a.wireguardGoPath = tools / "wireguard-go";
    a.socketDir = sockets.path();
    f.net->links.clear();
    commandRunner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::string line = c.program;
      for (auto& arg : c.args) line += " " + arg;
      commands.push_back(line);
      if (c.program == a.wgPath && c.args.size() == 3) {
        syncedText = base::testing::readAll(c.args[2]);
        syncedMode = base::testing::modeOf(c.args[2]);
        syncedFile = c.args[2];
      }
      if (c.program == a.wireguardGoPath) {
        f.net->links[c.args[0]] = "tun";
        (void)base::writeFileAtomic(sockets / (c.args[0] + ".sock"), "");
      }
      base::ProcessResult r;
      r.exitCode = 0;
      return r;
    };
  }
  void TearDown() override { commandRunner = saved_; }

  base::Status applyOnce(std::optional<netip::Prefix> addr = P("100.64.0.5/32")) {
    return a.Apply("velmora0", "full " + std::string(kPriv), "stripped " + std::string(kPriv),
                   {P("100.64.0.7/32")}, addr);
  }

  ScopedFakeNet f;
  TempDir state, tools, sockets;
  linuxApplier a{state.path()};
  std::vector<std::string> commands;
  std::string syncedText, syncedFile;
  int syncedMode = 0;
  base::Runner saved_;
};

TEST_F(LinuxApplierTest, NoKernelWireGuardStartsWireGuardGo) {
  ASSERT_TRUE(applyOnce());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], a.wireguardGoPath + " velmora0");
  EXPECT_THAT(commands[1], ::testing::StartsWith(a.wgPath + " syncconf velmora0 " + state.path() + "/wg-"));
  for (auto& c : commands) EXPECT_THAT(c, Not(HasSubstr(kPriv))) << "no key on a command line";
  EXPECT_EQ(syncedText, "stripped " + std::string(kPriv));
  EXPECT_EQ(syncedMode, 0600);
  EXPECT_FALSE(base::fileExists(syncedFile)) << "the temporary file is gone";
  EXPECT_EQ(base::testing::readAll(state / "velmora0.conf"), "full " + std::string(kPriv));
  EXPECT_EQ(base::testing::modeOf(state / "velmora0.conf"), 0600);
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("add link velmora0 wireguard", "set address velmora0 100.64.0.5/32 mtu 1280",
                                               "add route velmora0 100.64.0.7/32"));

  // Running now: only a sync, and a new own address is set on the interface.
  commands.clear();
  ASSERT_TRUE(applyOnce(P("100.64.0.6/32")));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], HasSubstr(" syncconf velmora0 "));
  EXPECT_THAT(f.net->takeCalls(), ElementsAre("set address velmora0 100.64.0.6/32 mtu 1280"));
}

TEST_F(LinuxApplierTest, KernelWireGuardNeedsNoDaemon) {
  f.net->kernelWireGuard = true;
  ASSERT_TRUE(applyOnce());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], HasSubstr(" syncconf velmora0 "));
  EXPECT_EQ(f.net->links["velmora0"], "wireguard");
}

TEST_F(LinuxApplierTest, DeadInterfaceIsMadeAfresh) {
  f.net->links["velmora0"] = "tun";  // wireguard-go ended, its TUN is left
  ASSERT_TRUE(applyOnce());
  EXPECT_THAT(f.net->takeCalls(), ::testing::IsSupersetOf({"delete link velmora0", "add link velmora0 wireguard"}));
  EXPECT_EQ(commands[0], a.wireguardGoPath + " velmora0");
}

TEST_F(LinuxApplierTest, MissingToolsAreNamed) {
  a.wgPath = tools / "missing-wg";
  auto st = applyOnce();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("WireGuard tools are not installed"));
  EXPECT_FALSE(base::fileExists(state / "velmora0.conf")) << "nothing written";

  a.wgPath = tools / "wg";
  a.wireguardGoPath = tools / "missing-wireguard-go";
  st = applyOnce();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("wireguard-go is not installed"));
  EXPECT_FALSE(base::fileExists(state / "velmora0.conf")) << "nothing written without a WireGuard to take it";
}

TEST_F(LinuxApplierTest, DownRemovesTheInterface) {
  ASSERT_TRUE(a.Down("velmora0")) << "nothing there is success";
  f.net->links["velmora0"] = "wireguard";
  ASSERT_TRUE(a.Down("velmora0"));
  EXPECT_FALSE(f.net->links.count("velmora0"));
}

// The real thing: kernel WireGuard or wireguard-go, and wg, in a namespace
// of the test's own.
TEST(LinuxApplierReal, UpSyncAndDown) {
  if (!base::fileExists("/usr/bin/wg") || !base::fileExists("/usr/bin/wireguard-go")) GTEST_SKIP() << "no wg tools";
  VINTREL_IN_NETNS([] {
    TempDir d;
    // Control sockets share one folder across namespaces: a name of our own.
    std::string iface = "vst" + std::to_string(::getpid() % 100000);
    auto saved = client::localNetworks;
    client::localNetworks = [] { return std::vector<netip::Prefix>{}; };
    systemTunnel t(std::make_shared<linuxApplier>(d.path()), {}, iface);
    auto st = state(iface);
    st.listenPort = 0;
    auto m = sampleMap();
    ASSERT_TRUE(t.apply(st, m));

    auto peers = base::run(base::Context::background(), "/usr/bin/wg", {"show", iface, "peers"});
    ASSERT_TRUE(peers) << peers.error().message();
    EXPECT_EQ(*peers, std::string(kKeyA) + "\n");
    auto addrs = sys::linkAddresses(iface);
    ASSERT_TRUE(addrs);
    EXPECT_THAT(*addrs, ElementsAre(*sys::IPPrefix::parse("100.64.0.5/32")));
    auto routes = sys::listRoutes(AF_INET);
    ASSERT_TRUE(routes);
    EXPECT_THAT(*routes, Contains(::testing::Field(&sys::Route::dst, *sys::IPPrefix::parse("100.64.0.7/32"))));

    // The peer leaves, another comes, the own address changes.
    m.peers = {peer("box", kKeyB, "100.64.0.9")};
    m.self.ipv4 = "100.64.0.6";
    ASSERT_TRUE(t.apply(st, m));
    peers = base::run(base::Context::background(), "/usr/bin/wg", {"show", iface, "peers"});
    ASSERT_TRUE(peers);
    EXPECT_EQ(*peers, std::string(kKeyB) + "\n");
    addrs = sys::linkAddresses(iface);
    ASSERT_TRUE(addrs);
    EXPECT_THAT(*addrs, ElementsAre(*sys::IPPrefix::parse("100.64.0.6/32")));

    t.close(true);
    auto gone = sys::findLink(iface);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    client::localNetworks = saved;
  });
}

}  // namespace
}  // namespace vintrel::engine
