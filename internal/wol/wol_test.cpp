#include "wol/wol.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/test_util.h"

namespace vintrel::wol {
namespace {

netip::Prefix pfx(const char* s) { return netip::Prefix::parse(s).value(); }

osIface eth(std::string name, std::vector<const char*> addrs) {
  osIface o{std::move(name), true, false, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {}};
  for (auto a : addrs) o.addrs.push_back(pfx(a));
  return o;
}

TEST(Ifaces, WhichAddressesCount) {
  osIface down = eth("eth1", {"192.168.2.1/24"});
  down.up = false;
  osIface loop = eth("enp0", {"192.168.3.1/24"});
  loop.loopback = true;
  osIface longHW = eth("ib0", {"192.168.4.1/24"});
  longHW.hw.resize(8);
  osIface bridge = eth("podman0", {"10.88.0.1/16"});
  bridge.device = false;
  std::vector<osIface> list = {
      eth("eth0", {"192.168.1.23/24", "10.0.0.5/8", "192.168.1.24/31", "192.168.1.25/32", "100.64.0.5/10",
                   "8.8.8.8/24", "fe80::1/64", "::ffff:172.16.0.9/112"}),
      down, loop, longHW, bridge, eth("vEthernet (Default Switch)", {"192.168.5.1/24"}),
      eth("Local Area Connection", {"192.168.6.1/24"}), eth("Wi-Fi", {"172.31.0.2/16"}),
  };
  EXPECT_EQ(ifacesFrom(list), (std::vector<Iface>{
                                  {"eth0", "00:11:22:33:44:55", "192.168.1.23/24"},
                                  {"eth0", "00:11:22:33:44:55", "10.0.0.5/8"},
                                  {"eth0", "00:11:22:33:44:55", "172.16.0.9/16"},
                                  {"Wi-Fi", "00:11:22:33:44:55", "172.31.0.2/16"},
                              }));
  EXPECT_EQ(base::json::compact(ifacesFrom(list)[0].toJSON()),
            R"({"name":"eth0","mac":"00:11:22:33:44:55","prefix":"192.168.1.23/24"})");
}

TEST(Ifaces, AnInterfaceIsNeverCutOff) {
  auto five = [](const char* name, int net) {
    osIface o = eth(name, {});
    for (int i = 1; i <= 5; ++i) o.addrs.push_back(pfx(fmt::format("10.{}.0.{}/16", net, i).c_str()));
    return o;
  };
  auto out = ifacesFrom({five("a", 1), five("b", 2), five("c", 3)});
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(out.back().name, "b");
}

// Real interfaces in a network namespace of this test's own: veths and
// bridges made for it, which no card backs (the links of container and VM
// networks). Needs root.
class namespacedLinks {
 public:
  // Runs fn in a thread with its own network and mount namespaces holding
  // the links; "" when all went well, else what failed.
  static std::string run(const std::function<void()>& fn) {
    if (::geteuid() != 0) return "skip";
    std::string ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    std::string failure;
    // Namespaces are per thread: the links live and die with this one.
    std::thread([&] {
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
        failure = "unshare failed";
        return;
      }
      // Mounts made here stay in this thread's namespace.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        failure = "private mounts failed";
        return;
      }
      const std::vector<std::vector<std::string>> setup = {
          {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
          {"link", "add", "lan2", "type", "veth", "peer", "name", "lan3"},
          {"link", "add", "podman0", "type", "bridge"},
          {"link", "add", "br0", "type", "bridge"},
          {"link", "set", "lan1", "master", "podman0"},
          {"link", "set", "lan2", "master", "br0"},
          {"addr", "add", "192.168.9.5/24", "dev", "lan0"},
          {"addr", "add", "10.88.0.1/16", "dev", "podman0"},
          {"addr", "add", "192.168.10.1/24", "dev", "br0"},
          {"link", "set", "lan0", "up"},
          {"link", "set", "lan1", "up"},
          {"link", "set", "lan2", "up"},
          {"link", "set", "lan3", "up"},
          {"link", "set", "podman0", "up"},
          {"link", "set", "br0", "up"},
      };
      for (const auto& args : setup) {
        if (auto r = base::run(base::Context::background(), ip, args); !r) {
          failure = r.error().message();
          return;
        }
      }
      fn();
    }).join();
    return failure;
  }
};

std::vector<std::string> prefixes(const std::vector<Iface>& l) {
  std::vector<std::string> out;
  for (const auto& i : l) out.push_back(i.name + " " + i.prefix);
  return out;
}

TEST(Ifaces, OnlyLinksBackedByADeviceCount) {
  base::testing::TempDir tmp;
  std::string saved = sysNetDir;
  std::vector<std::string> fakeSys, realSys;
  bool realLower = false;
  std::string failure = namespacedLinks::run([&] {
    // As the kernel lists a card (lan0, lan2), a bridge over a card (br0)
    // and a bridge over a veth (podman0).
    namespace fs = std::filesystem;
    std::string net = tmp.path() + "/fake/class/net";
    for (const char* l : {"lan0/device", "lan1", "lan2/device", "lan3", "podman0", "br0"})
      fs::create_directories(net + "/" + l);
    fs::create_symlink("../lan1", net + "/podman0/lower_lan1");
    fs::create_symlink("../lan2", net + "/br0/lower_lan2");
    sysNetDir = net;
    fakeSys = prefixes(Ifaces());

    // The kernel's own list of this namespace's links.
    fs::create_directories(tmp.path() + "/sys");
    if (::mount("sysfs", (tmp.path() + "/sys").c_str(), "sysfs", 0, nullptr) < 0) {
      realSys = {"mount sysfs failed"};
      return;
    }
    sysNetDir = tmp.path() + "/sys/class/net";
    realSys = prefixes(Ifaces());
    // This namespace's links, a bridge naming its ports as the fake does.
    realLower = fs::exists(sysNetDir + "/br0/lower_lan2") && fs::exists(sysNetDir + "/podman0/lower_lan1");
  });
  sysNetDir = saved;
  if (failure == "skip") GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(failure, "");
  EXPECT_EQ(fakeSys, (std::vector<std::string>{"lan0 192.168.9.5/24", "br0 192.168.10.1/24"}));
  EXPECT_EQ(realSys, std::vector<std::string>{}) << "no card backs a veth or a bridge over one";
  EXPECT_TRUE(realLower);
}

TEST(Wol, Helpers) {
  EXPECT_TRUE(isVirtual("docker0"));
  EXPECT_TRUE(isVirtual("VETH1234"));
  EXPECT_FALSE(isVirtual("Ethernet"));
  EXPECT_FALSE(isVirtual("enp3s0"));
  EXPECT_EQ(broadcast(pfx("192.168.1.0/24")).string(), "192.168.1.255");
  EXPECT_EQ(broadcast(pfx("10.1.2.3/8")).string(), "10.255.255.255");
  struct Case {
    const char* text;
    size_t size;
  } macs[] = {{"00:11:22:33:44:55", 6}, {"00-11-22-33-44-AA", 6}, {"0011.2233.4455", 6},
              {"00:11:22:33:44", 5},    {"00:11:22:33:44:5", 0},  {"0011:2233:4455", 0},
              {"zz:11:22:33:44:55", 0}, {"", 0},                  {"00:11:22:33:44:55:66:77", 8}};
  for (const auto& c : macs) EXPECT_EQ(parseMAC(c.text).size(), c.size) << c.text;
  auto p = magicPacket(std::span<const uint8_t, 6>(parseMAC("00:11:22:33:44:55").data(), 6));
  EXPECT_EQ(p[0], 0xff);
  EXPECT_EQ(p[5], 0xff);
  EXPECT_EQ(p[6], 0x00);
  EXPECT_EQ(p[101], 0x55);
}

// Records every datagram; pauses take no time.
struct recorder {
  struct sent {
    std::string iface, local, dst;
    uint16_t port;
    size_t size;
  };
  std::vector<sent> out;
  std::vector<base::Duration> pauses;
  std::string failOpen;  // interface whose socket fails to open
  bool failSend = false;
  socketOpener saved = openWakeSocket;

  struct sock final : wakeSocket {
    recorder* r;
    std::string iface, local;
    base::Status sendTo(netip::Addr dst, uint16_t port, std::span<const uint8_t> data) override {
      if (r->failSend) return base::failf("write udp: network is unreachable");
      r->out.push_back({iface, local, dst.string(), port, data.size()});
      return {};
    }
  };
  recorder() {
    openWakeSocket = [this](const std::string& iface, netip::Addr local) -> base::Result<std::unique_ptr<wakeSocket>> {
      if (iface == failOpen) return base::failf("listen udp4 {}:0: address not available", local.string());
      auto s = std::make_unique<sock>();
      s->r = this;
      s->iface = iface;
      s->local = local.string();
      return std::unique_ptr<wakeSocket>(std::move(s));
    };
  }
  ~recorder() { openWakeSocket = saved; }
};

class instantClock final : public base::Clock {
 public:
  explicit instantClock(std::vector<base::Duration>& p) : pauses_(p) {}
  base::SysTime now() const override { return {}; }
  base::SteadyTime monotonic() const override { return {}; }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    pauses_.push_back(d);
    return !ctx.done();
  }

 private:
  std::vector<base::Duration>& pauses_;
};

TEST(Wake, ThreePassesToBothDestinationsAndPorts) {
  recorder rec;
  instantClock clock(rec.pauses);
  std::vector<Iface> ifaces = {{"eth0", "aa:bb:cc:dd:ee:ff", "192.168.1.23/24"},
                               {"eth1", "aa:bb:cc:dd:ee:00", "10.0.0.5/8"}};
  auto n = Wake(base::Context::background(), {"00:11:22:33:44:55"}, {"192.168.1.0/24"}, ifaces, clock);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(rec.out.size(), 12u);
  const char* order[][2] = {{"192.168.1.255", "9"}, {"192.168.1.255", "7"}, {"255.255.255.255", "9"},
                            {"255.255.255.255", "7"}};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(rec.out[i].iface, "eth0");
    EXPECT_EQ(rec.out[i].local, "192.168.1.23");
    EXPECT_EQ(rec.out[i].dst, order[i % 4][0]);
    EXPECT_EQ(std::to_string(rec.out[i].port), order[i % 4][1]);
    EXPECT_EQ(rec.out[i].size, 102u);
  }
  EXPECT_EQ(rec.pauses, (std::vector<base::Duration>{200ms, 200ms}));
}

TEST(Wake, Outcomes) {
  std::vector<Iface> ifaces = {{"eth0", "aa:bb:cc:dd:ee:ff", "192.168.1.23/24"},
                               {"eth1", "aa:bb:cc:dd:ee:00", "192.168.7.5/24"}};
  struct Case {
    const char* name;
    std::vector<std::string> macs, nets;
    std::string failOpen;
    bool failSend;
    std::string want;  // the error, or the count
  } cases[] = {
      {"no usable card", {"00:11", "zz"}, {"192.168.1.0/24"}, "", false, "no network card to wake"},
      {"other prefix length", {"00:11:22:33:44:55"}, {"192.168.0.0/16"}, "", false,
       "this machine isn't on that network now"},
      {"host bits in the network", {"00:11:22:33:44:55"}, {"192.168.1.77/24"}, "", false, "1"},
      {"two networks", {"00:11:22:33:44:55"}, {"192.168.1.0/24", "192.168.7.0/24"}, "", false, "2"},
      {"one socket fails", {"00:11:22:33:44:55"}, {"192.168.1.0/24", "192.168.7.0/24"}, "eth0", false, "1"},
      {"only socket fails", {"00:11:22:33:44:55"}, {"192.168.1.0/24"}, "eth0", false,
       "listen udp4 192.168.1.23:0: address not available"},
      {"every send fails", {"00:11:22:33:44:55"}, {"192.168.1.0/24"}, "", true, "write udp: network is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder rec;
    rec.failOpen = c.failOpen;
    rec.failSend = c.failSend;
    instantClock clock(rec.pauses);
    auto n = Wake(base::Context::background(), c.macs, c.nets, ifaces, clock);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vintrel::wol
