#include "engine/listening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fakes_test.h"
#include "base/testing/loopback.h"

namespace vintrel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

netip::Addr A(const char* s) { return *netip::Addr::parse(s); }
const std::optional<netip::Addr> node = A("100.64.0.5");

TEST(Listening, Scopes) {
  struct tc {
    const char* addr;
    std::optional<netip::Addr> node;
    const char* scope;
    const char* bind;
  };
  tc cases[] = {
      {"0.0.0.0", node, "all", ""},
      {"::", node, "all", ""},
      {"127.0.0.1", node, "local", ""},
      {"127.8.9.10", node, "local", ""},
      {"::1", node, "local", ""},
      {"100.64.0.5", node, "vintrel", ""},
      {"::ffff:100.64.0.5", node, "vintrel", ""},
      {"100.64.0.5", std::nullopt, "other", "100.64.0.5"},  // before the first map
      {"192.168.1.23", node, "other", "192.168.1.23"},
      {"::ffff:192.168.1.23", node, "other", "192.168.1.23"},
      {"fe80::1%eth0", node, "other", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto [scope, bind] = scopeOf(A(c.addr), c.node);
    EXPECT_EQ(scope, c.scope) << c.addr;
    EXPECT_EQ(bind, c.bind) << c.addr;
  }
}

TEST(Listening, OneEntryPerPortTheWidestOpenSpeaks) {
  std::vector<rawListen> raw = {
      {A("127.0.0.1"), 22, 10, "sshd"},        // later replaced by the wildcard
      {A("0.0.0.0"), 22, 11, ""},              // higher rank, no name: keeps sshd
      {A("127.0.0.1"), 8080, 12, "python3"},
      {A("100.64.0.5"), 8080, 13, "node"},     // mesh beats loopback
      {A("10.0.0.1"), 9000, 14, "first"},
      {A("10.0.0.2"), 9000, 15, "second"},     // same rank: the first stays
      {A("0.0.0.0"), 41112, 99, "vintrel"},    // our own process
      {A("0.0.0.0"), 0, 16, "zero"},
      {netip::Addr(), 53, 17, "invalid"},
      {A("::"), 443, 18, "server.exe"},
      {A("::"), 444, 19, "SERVER.EXE"},
      {A("::"), 445, 20, std::string(70, 'x')},
  };
  auto got = classifyListening(raw, 99, node);
  EXPECT_THAT(got, ElementsAre(client::Listening{"tcp", 22, "sshd", "all", ""},
                               client::Listening{"tcp", 443, "server", "all", ""},
                               client::Listening{"tcp", 444, "SERVER.EXE", "all", ""},
                               client::Listening{"tcp", 445, std::string(64, 'x'), "all", ""},
                               client::Listening{"tcp", 8080, "node", "vintrel", ""},
                               client::Listening{"tcp", 9000, "first", "other", "10.0.0.1"}));
}

TEST(Listening, AtMost256PortsExposedOnesFirst) {
  std::vector<rawListen> raw;
  for (int p = 1; p <= 290; p++) raw.push_back({A("127.0.0.1"), p, 5, "local"});
  for (int p = 1000; p < 1010; p++) raw.push_back({A("0.0.0.0"), p, 5, "open"});
  auto got = classifyListening(raw, 1, node);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().port, 1);
  EXPECT_EQ(got[245].port, 246);
  EXPECT_EQ(got[246].port, 1000);
  EXPECT_EQ(got.back().port, 1009);
}

TEST(Listening, EngineRunsDiscoveryAtMostOncePerMinute) {
  testing::EngineFixture fx;
  auto saved = listListening;
  int runs = 0;
  listListening = [&] {
    runs++;
    return std::vector<rawListen>{{A("0.0.0.0"), 22, 1, "sshd"}, {A("0.0.0.0"), 41112, ::getpid(), "vintrel"}};
  };
  auto first = fx.e->listening();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre(client::Listening{"tcp", 22, "sshd", "all", ""}));
  EXPECT_FALSE(fx.e->listening());
  EXPECT_EQ(runs, 1);
  listListening = [] { return std::vector<rawListen>{}; };
  fx.e->lastListenAt -= std::chrono::seconds(61);
  auto none = fx.e->listening();
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  listListening = saved;
}

// The real discovery sees another process's port and not this one's.
TEST(Listening, DiscoversAnotherProcessesPortsNotOurOwn) {
  auto listener = [](const char* ip) {
    uint16_t port = 0;
    int fd = base::testing::listenLoopback(&port, 1, ip);
    return std::pair{fd, static_cast<int>(port)};
  };
  auto [own, ownPort] = listener("127.0.0.1");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(own);
    auto [fd, port] = listener("0.0.0.0");
    (void)!::write(pipeFds[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  int childPort = 0;
  ASSERT_EQ(::read(pipeFds[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
  auto found = discoverListening(std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(own);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  std::string name = std::filesystem::path(std::string(exe, n)).filename().string();
  EXPECT_THAT(found, ::testing::Contains(client::Listening{"tcp", childPort, name.substr(0, kMaxProcessName), "all", ""}));
  for (const auto& l : found) EXPECT_NE(l.port, ownPort);
}

}  // namespace
}  // namespace vintrel::engine
