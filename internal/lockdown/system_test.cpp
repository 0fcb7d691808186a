#include "lockdown/system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "lockdown/key.h"
#include "sys/netns_test.h"

namespace vintrel::lockdown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class tempDir {
 public:
  tempDir() {
    std::string t = (fs::temp_directory_path() / "vintrel-lockdown-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tempDir() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    ASSERT_TRUE(base::writeFileAtomic(path + "/" + rel, text, 0644));
  }
  std::string path;
};

// An IPv4 UDP datagram from 198.51.100.7:40000 to dport with payload.
std::vector<uint8_t> udp4(uint16_t dport, size_t payload, uint16_t frag = 0) {
  std::vector<uint8_t> p(20 + 8 + payload, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[9] = IPPROTO_UDP;
  const uint8_t src[4] = {198, 51, 100, 7};
  std::copy(src, src + 4, p.begin() + 12);
  p[20] = 0x9c;
  p[21] = 0x40;
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  return p;
}

std::vector<uint8_t> udp6(uint16_t dport, size_t payload) {
  std::vector<uint8_t> p(40 + 8 + payload, 0xcd);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((8 + payload) >> 8);
  p[5] = static_cast<uint8_t>(8 + payload);
  p[6] = IPPROTO_UDP;
  auto src = netip::Addr::parse("2001:db8::9")->as16();
  std::copy(src.begin(), src.end(), p.begin() + 8);
  p[42] = static_cast<uint8_t>(dport >> 8);
  p[43] = static_cast<uint8_t>(dport);
  p[44] = static_cast<uint8_t>((8 + payload) >> 8);
  p[45] = static_cast<uint8_t>(8 + payload);
  return p;
}

TEST(KnockFrame, Parse) {
  auto truncated = udp4(kKnockPort, 74);
  truncated.resize(60);
  auto udpTooLong = udp4(kKnockPort, 74);
  udpTooLong[25] = 200;
  auto tcp = udp4(kKnockPort, 74);
  tcp[9] = IPPROTO_TCP;
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    uint16_t ethertype;
    std::string source;  // empty: refused
  };
  const Case cases[] = {
      {"IPv4", udp4(kKnockPort, 74), ETH_P_IP, "198.51.100.7"},
      {"IPv6", udp6(kKnockPort, 74), ETH_P_IPV6, "2001:db8::9"},
      {"another port", udp4(53, 74), ETH_P_IP, ""},
      {"a fragment", udp4(kKnockPort, 74, 0x2000), ETH_P_IP, ""},
      {"cut short", truncated, ETH_P_IP, ""},
      {"UDP length past the end", udpTooLong, ETH_P_IP, ""},
      {"TCP", tcp, ETH_P_IP, ""},
      {"IPv4 said to be IPv6", udp4(kKnockPort, 74), ETH_P_IPV6, ""},
      {"ARP", udp4(kKnockPort, 74), ETH_P_ARP, ""},
      {"empty", {}, ETH_P_IP, ""},
  };
  for (const auto& c : cases) {
    auto f = parseKnockFrame(c.p, c.ethertype);
    if (c.source.empty()) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->source.string(), c.source) << c.name;
    EXPECT_EQ(f->payload.size(), 74u) << c.name;
  }
}

TEST(DockerPorts, Parse) {
  auto got = parseDockerPorts(
      "web\t0.0.0.0:8080->80/tcp, :::8080->80/tcp, 443/tcp\n"
      "db\t127.0.0.1:5432->5432/tcp, [::1]:5433->5432/tcp\n"
      "dns\t0.0.0.0:53->53/udp\n"
      "range\t0.0.0.0:6000-6002->6000-6002/tcp\n"
      "quiet\t\n"
      "odd\tnonsense, 1.2.3.4:x->1/tcp, 0.0.0.0:1-99999->1/tcp\n");
  std::vector<DockerPort> want = {
      {"web", 8080, "tcp"},   {"dns", 53, "udp"},     {"range", 6000, "tcp"},
      {"range", 6001, "tcp"}, {"range", 6002, "tcp"},
  };
  EXPECT_EQ(got, want);
}

TEST(SetElements, Parse) {
  auto got = parseSetElements(
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"family": "inet", "name": "emergency4",)"
      R"( "table": "vintrel", "type": "ipv4_addr", "flags": ["timeout"], "elem": [{"elem": {"val": "198.18.1.2",)"
      R"( "timeout": 900, "expires": 512}}, {"elem": {"val": "198.18.1.3", "timeout": 900}}]}}]})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr, "198.18.1.2");
  EXPECT_EQ(got[0].expires, 512);
  EXPECT_TRUE(parseSetElements("not json").empty());
}

TEST(LocalBridges, OnlyLocalOnes) {
  tempDir d;
  // docker0: no ports; virbr0: a virtual port; br0: a physical port;
  // vmbr1: the default route; "bad name": not a name a rule can hold.
  for (const char* br : {"docker0", "virbr0", "br0", "vmbr1", "bad name"}) d.write(fmt::format("sys/class/net/{}/bridge/x", br), "");
  d.write("sys/class/net/virbr0/brif/vnet0/x", "");
  d.write("sys/class/net/vnet0/x", "");
  d.write("sys/class/net/br0/brif/eth0/x", "");
  d.write("sys/class/net/eth0/device/x", "");
  d.write("sys/class/net/eth1/x", "");
  d.write("proc/thread-self/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "vmbr1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
          "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
  System s(d.path);
  s.sysRoot = d.path + "/sys";
  s.procRoot = d.path + "/proc";
  EXPECT_EQ(s.LocalBridges(), (std::vector<std::string>{"docker0", "virbr0"}));
}

// A knock listener's lock: a second listener waits for the first to stop.
TEST(System, ListenHearsKnocksBelowTheFirewall) {
  tempDir d;
  VINTREL_IN_NETNS([&] {
    ASSERT_EQ(std::system("/usr/sbin/ip link set lo up"), 0);
    System s(d.path);
    // Everything to the knock port is dropped at the input hook.
    base::Command c{"/usr/sbin/nft", {"-f", "-"}};
    c.input = "table inet t {\n chain input { type filter hook input priority 0; policy drop; iif \"lo\" udp dport 62201 drop; }\n}\n";
    if (auto r = base::run(base::Context::background(), c); !r) GTEST_SKIP() << r.error().message();

    struct heard {
      std::mutex mu;
      std::vector<std::pair<std::string, size_t>> got;
      base::Signal sig;
    };
    heard first, second;
    std::promise<void> firstHeld;
    std::atomic<bool> secondHeld{false};
    auto listenInto = [&s](heard& h, HeldFunc held) {
      return [&s, &h, held](const base::Context& ctx) {
        return s.Listen(
            ctx,
            [&h](std::span<const uint8_t> p, const netip::Addr& src) {
              {
                std::lock_guard l(h.mu);
                h.got.emplace_back(src.string(), p.size());
              }
              h.sig.notify();
            },
            held);
      };
    };
    auto [c1, stop1] = base::withCancel(base::Context::background());
    auto [c2, stop2] = base::withCancel(base::Context::background());
    base::Status r1, r2;
    std::thread t1([&, c1 = c1] { r1 = listenInto(first, [&] { firstHeld.set_value(); })(c1); });
    firstHeld.get_future().wait();
    std::thread t2([&, c2 = c2] { r2 = listenInto(second, [&] { secondHeld = true; })(c2); });

    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = base::testing::loopbackAddr(kKnockPort);
    auto send = [&](size_t n) {
      std::vector<uint8_t> b(n, 2);
      ASSERT_EQ(::sendto(sock, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(n));
    };
    auto waitFor = [](heard& h, size_t n, int tries = 50) {
      for (int i = 0; i < tries; i++) {
        {
          std::lock_guard l(h.mu);
          if (h.got.size() >= n) return true;
        }
        (void)h.sig.waitFor(base::Context::background(), base::systemClock(), 100ms);
      }
      return false;
    };
    // Not a knock's length: the filter keeps it from the listener.
    send(20);
    send(74);
    ASSERT_TRUE(waitFor(first, 1));
    {
      std::lock_guard l(first.mu);
      ASSERT_EQ(first.got.size(), 1u);
      EXPECT_EQ(first.got[0], (std::pair<std::string, size_t>{"127.0.0.1", 74}));
    }
    {
      std::lock_guard l(second.mu);
      EXPECT_TRUE(second.got.empty()) << "only one process listens at a time";
    }
    EXPECT_FALSE(secondHeld) << "the second isn't told it holds the port while the first does";
    stop1();
    t1.join();
    EXPECT_TRUE(r1);
    // The second takes over once the first has stopped.
    bool heardAgain = false;
    for (int i = 0; i < 20 && !heardAgain; i++) {
      send(74);
      heardAgain = waitFor(second, 1, 3);
    }
    EXPECT_TRUE(heardAgain);
    EXPECT_TRUE(secondHeld);
    stop2();
    t2.join();
    ::close(sock);
  });
}

base::Result<std::string> nft(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  base::Command c{"/usr/sbin/nft", std::move(args)};
  c.input = std::move(input);
  return base::run(base::Context::background(), c);
}

// The ruleset as nftables takes it, and emergency openings across a new
// ruleset, a refresh and a cleanup.
TEST(System, NftablesTableAndOpenings) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/nft";
  tempDir d;
  VINTREL_IN_NETNS([&] {
    System s(d.path);
    ASSERT_TRUE(s.Preflight());
    EXPECT_FALSE(s.Applied());
    Config c{"velmora0", 41642, true, *ParseAllow({"8443", "53/udp"}), {22, 2222}, {"docker0"}};
    ASSERT_TRUE(s.Apply(c));
    EXPECT_TRUE(s.Applied());
    ASSERT_TRUE(s.Open(*netip::Addr::parse("198.51.100.7"), {22}, 15min));
    ASSERT_TRUE(s.Open(*netip::Addr::parse("::ffff:198.51.100.8"), {22}, 1min));
    ASSERT_TRUE(s.Open(*netip::Addr::parse("2001:db8::9"), {22}, 15min));
    // A second knock gives the full time again.
    ASSERT_TRUE(s.Open(*netip::Addr::parse("198.51.100.8"), {22}, 10min));
    auto elems = [] {
      std::vector<std::string> out;
      for (const char* set : {"emergency4", "emergency6"})
        if (auto r = nft({"-j", "list", "set", "inet", kTable, set}))
          for (const auto& e : parseSetElements(*r)) out.push_back(fmt::format("{} {}", e.addr, e.expires / 60));
      return out;
    };
    EXPECT_EQ(elems(), (std::vector<std::string>{"198.51.100.7 14", "198.51.100.8 9", "2001:db8::9 14"}));

    // Applying again keeps the openings in force.
    c.Bridges = {"docker0", "virbr0"};
    ASSERT_TRUE(s.Apply(c));
    EXPECT_EQ(elems(), (std::vector<std::string>{"198.51.100.7 14", "198.51.100.8 9", "2001:db8::9 14"}));
    auto listed = nft({"list", "chain", "inet", kTable, "input"});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("iifname \"virbr0\" accept"), std::string::npos);

    s.CleanupEmergency();
    EXPECT_TRUE(elems().empty());
    ASSERT_TRUE(s.Remove());
    EXPECT_FALSE(s.Applied());
    EXPECT_TRUE(s.Remove()) << "removing an absent table succeeds";
    s.CleanupEmergency();
  });
}

// The node's own table as the service keeps it: its chains are never
// lockdown's to delete.
const char kNodeTableText[] =
    "table inet vintrel {\n"
    " chain mesh-only-velmora0 { type filter hook input priority filter; policy accept;\n"
    "  iifname != { \"lo\", \"velmora0\" } ip daddr 100.64.0.5 drop; }\n"
    " chain served-forward { type filter hook forward priority filter; policy accept;\n"
    "  iifname \"velmora0\" drop; }\n"
    "}\n";

// The names in a table's listing: "chain NAME" and "set NAME".
std::vector<std::string> objects(const std::string& table) {
  std::vector<std::string> out;
  auto r = nft({"list", "table", "inet", table});
  if (!r) return out;
  std::istringstream in(*r);
  for (std::string word, name; in >> word;)
    if ((word == "chain" || word == "set") && in >> name) out.push_back(word + " " + name);
  return out;
}

// Lockdown's table is its own: turning it on, reapplying and off leave the
// node's table as it was; a ruleset an earlier version kept in the node's
// table moves out of it at the next apply or removal.
TEST(System, OwnTableBesideTheNodes) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/nft";
  tempDir d;
  VINTREL_IN_NETNS([&] {
    const std::vector<std::string> node = {"chain mesh-only-velmora0", "chain served-forward"};
    Config c{"velmora0", 41642, false, {}, {22}, {}};
    auto text = Ruleset(c);
    ASSERT_TRUE(text);
    // The same ruleset in the node's table, as an earlier version loaded it.
    std::string former = *text;
    for (size_t at = 0; (at = former.find(kTable, at)) != std::string::npos; at += strlen("vintrel"))
      former.replace(at, strlen(kTable), "vintrel");

    struct step {
      const char* name;
      bool former;  // an earlier version's lockdown in the node's table first
      std::function<base::Status(System&)> act;
      bool applied;
    } steps[] = {
        {"on", false, [&](System& s) { return s.Apply(c); }, true},
        {"on again", false, [&](System& s) { return s.Apply(c); }, true},
        {"off", false, [](System& s) { return s.Remove(); }, false},
        {"on after an upgrade", true, [&](System& s) { return s.Apply(c); }, true},
        {"off after an upgrade", true, [](System& s) { return s.Remove(); }, false},
    };
    System s(d.path);
    ASSERT_TRUE(nft({"-f", "-"}, kNodeTableText));
    for (const auto& st : steps) {
      SCOPED_TRACE(st.name);
      if (st.former) {
        ASSERT_TRUE(nft({"-f", "-"}, former));
        ASSERT_TRUE(nft({"-f", "-"}, kNodeTableText));
        EXPECT_TRUE(s.Applied()) << "an earlier version's lockdown counts";
      }
      ASSERT_TRUE(st.act(s));
      EXPECT_EQ(s.Applied(), st.applied);
      EXPECT_EQ(objects("vintrel"), node);
      EXPECT_EQ(!objects(kTable).empty(), st.applied);
    }
  });
}

using ::vintrel::base::testing::eventually;

// The rollback is a process of its own: it runs whatever becomes of the
// process that scheduled it, and does nothing once cancelled.
TEST(System, RollbackOutlivesTheScheduler) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/nft";
  tempDir d;
  VINTREL_IN_NETNS([&] {
    System s(d.path);
    s.useSystemd = [] { return false; };
    Config c{"velmora0", 41642, false, {}, {22}, {}};
    ASSERT_TRUE(s.Apply(c));

    // Cancelled: nothing happens. The wait is long beside the time the
    // schedule and the cancel take on a busy machine (writing the rollback's
    // files, a fork), and the check comes after it.
    ASSERT_TRUE(s.ScheduleRollback(3s, "", d.path));
    s.CancelRollback();
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(s.Applied());

    // Scheduled with the earlier ruleset: it is loaded.
    Config earlier = c;
    earlier.Allow = *ParseAllow({"8443"});
    auto text = Ruleset(earlier);
    ASSERT_TRUE(text);
    ASSERT_TRUE(s.ScheduleRollback(300ms, *text, d.path));
    EXPECT_TRUE(eventually(
        [] {
          auto r = nft({"list", "chain", "inet", kTable, "input"});
          return r && r->find("tcp dport 8443 accept") != std::string::npos;
        },
        10s));

    // With no earlier one, the table goes.
    ASSERT_TRUE(s.ScheduleRollback(300ms, "", d.path));
    EXPECT_TRUE(eventually([&] { return !s.Applied(); }, 10s));
  });
}

TEST(System, OpenPortsAndSSHPorts) {
  tempDir d;
  VINTREL_IN_NETNS([&] {
    ASSERT_EQ(std::system("/usr/sbin/ip link set lo up"), 0);
    ASSERT_EQ(std::system("/usr/sbin/ip addr add 100.64.0.5/32 dev lo"), 0);
    auto listenOn = [](int type, const char* ip, uint16_t port) {
      int fd = base::testing::bindLoopback(type, nullptr, ip, port);
      if (type == SOCK_STREAM) ::listen(fd, 1);
      return fd;
    };
    int fds[] = {listenOn(SOCK_STREAM, "0.0.0.0", 8443), listenOn(SOCK_STREAM, "127.0.0.1", 9000),
                 listenOn(SOCK_STREAM, "100.64.0.5", 9001), listenOn(SOCK_DGRAM, "0.0.0.0", 5353)};
    System s(d.path);
    s.sshd = "/nonexistent/sshd";
    auto ports = s.OpenPorts("100.64.0.5");
    std::string self = base::readFile("/proc/self/comm").value_or("");
    while (!self.empty() && self.back() == '\n') self.pop_back();
    EXPECT_EQ(ports, (std::vector<Listen>{{8443, "tcp", self}, {5353, "udp", self}}));
    // No sshd listens and none is installed: the usual port.
    EXPECT_EQ(s.SSHPorts(), std::vector<int>{22});
    for (int fd : fds) ::close(fd);
  });
}

}  // namespace
}  // namespace vintrel::lockdown
