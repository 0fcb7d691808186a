#include "client/endpoints.h"

#include <sched.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace vintrel::client {
namespace {

netip::Prefix pfx(const char* s) { return *netip::Prefix::parse(s); }

TEST(LocalEndpoints, SortedTextsEachOnce) {
  auto saved = localNetworks;
  localNetworks = [] { return std::vector<netip::Prefix>{pfx("192.168.1.5/24"), pfx("10.0.0.2/8"), pfx("192.168.1.5/24")}; };
  EXPECT_EQ(localEndpoints(41642), (std::vector<std::string>{"10.0.0.2:41642", "192.168.1.5:41642"}));
  localNetworks = [] { return std::vector<netip::Prefix>{}; };
  EXPECT_TRUE(localEndpoints(41642).empty());
  localNetworks = saved;
}

// The real interface list, in a network namespace of its own with links
// made for the test. Needs root.
TEST(LocalEndpoints, FromTheInterfaceList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::vector<std::string> got;
  std::string failure;
  // Namespaces are per thread: the test's links live and die with this one.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) < 0) {
      failure = "unshare failed";
      return;
    }
    auto ctx = base::Context::background();
    const std::vector<std::vector<std::string>> setup = {
        {"link", "set", "lo", "up"},
        {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"addr", "add", "192.168.7.5/24", "dev", "v0"},
        {"addr", "add", "10.1.2.3/8", "dev", "v0"},
        {"addr", "add", "100.64.5.5/10", "dev", "v0"},   // mesh range
        {"addr", "add", "169.254.1.1/16", "dev", "v0"},  // link-local
        {"addr", "add", "172.16.0.9/12", "dev", "v1"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v1", "up"},
    };
    for (const auto& args : setup) {
      if (auto r = base::run(ctx, ip, args); !r) {
        failure = r.error().message();
        return;
      }
    }
    got = localEndpoints(41642);
  }).join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3:41642", "172.16.0.9:41642", "192.168.7.5:41642"}));
}

}  // namespace
}  // namespace vintrel::client
