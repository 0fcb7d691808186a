#include "dns/server.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "dns/testutil_test.h"

namespace vintrel::dns {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

netip::Addr ip(std::string_view s) { return *netip::Addr::parse(s); }

int bound(int type, netip::AddrPort ap) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = ap.toSockaddr(&ss);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

netip::AddrPort localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// An upstream nameserver on loopback: each UDP query gets the datagrams
// that udp returns (none: silent); with tcp set it also listens on TCP on
// the same port and answers one query per connection.
class fakeUpstream {
 public:
  using Fn = std::function<std::vector<Bytes>(const Bytes& q)>;
  explicit fakeUpstream(Fn udp, Fn tcp = nullptr) : udpFn_(std::move(udp)), tcpFn_(std::move(tcp)) {
    // The UDP port the kernel picks may be taken for TCP (by any other
    // program's connection), so pick again until both are free.
    for (int tries = 0; tries < 100; tries++) {
      udp_ = bound(SOCK_DGRAM, {ip("127.0.0.1"), 0});
      addr = localAddr(udp_);
      if (!tcpFn_) break;
      tcp_ = bound(SOCK_STREAM, addr);
      if (tcp_ >= 0) break;
      ::close(udp_);
    }
    if (tcpFn_) {
      EXPECT_GE(tcp_, 0) << "no port free for both UDP and TCP";
      ::listen(tcp_, 16);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~fakeUpstream() {
    stop_.set();
    thread_.join();
    for (int fd : {udp_, tcp_})
      if (fd >= 0) ::close(fd);
  }

  netip::AddrPort addr;
  std::atomic<int> udpQueries{0}, tcpQueries{0};
  std::vector<uint16_t> ports() {
    std::lock_guard l(mu_);
    return ports_;
  }

 private:
  void run() {
    pollfd pf[3] = {{stop_.fd(), POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    while (::poll(pf, tcp_ >= 0 ? 3 : 2, -1) >= 0) {
      if (pf[0].revents) return;
      if (pf[1].revents) {
        Bytes b(4096);
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          b.resize(static_cast<size_t>(n));
          {
            std::lock_guard l(mu_);
            ports_.push_back(netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from)).port);
          }
          udpQueries++;
          for (const auto& r : udpFn_(b))
            ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (tcp_ >= 0 && pf[2].revents) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t len[2];
        if (c >= 0 && ::recv(c, len, 2, MSG_WAITALL) == 2) {
          Bytes q(static_cast<size_t>(len[0] << 8 | len[1]));
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            tcpQueries++;
            for (const auto& r : tcpFn_(q)) {
              Bytes out = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
              out.insert(out.end(), r.begin(), r.end());
              ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
          }
        }
        if (c >= 0) ::close(c);
      }
    }
  }

  Fn udpFn_, tcpFn_;
  std::mutex mu_;
  std::vector<uint16_t> ports_;  // the source port of every UDP query
  int udp_ = -1, tcp_ = -1;
  base::EventFd stop_;
  std::thread thread_;
};

// One UDP exchange with the resolver; nullopt when nothing came within wait.
// An answer is awaited as long as only a fault could take; a test that
// expects silence asks for a short wait.
std::optional<Bytes> askUDP(netip::AddrPort to, const Bytes& q,
                            int waitMs = int(base::testing::kWaitCeiling.count())) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = to.toSockaddr(&ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::send(fd, q.data(), q.size(), 0);
  pollfd pf{fd, POLLIN, 0};
  std::optional<Bytes> out;
  if (::poll(&pf, 1, waitMs) == 1) {
    Bytes b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n >= 0) {
      b.resize(static_cast<size_t>(n));
      out = std::move(b);
    }
  }
  ::close(fd);
  return out;
}

// Sends raw bytes over one TCP connection and reads until it closes.
Bytes talkTCP(netip::AddrPort to, const Bytes& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = to.toSockaddr(&ss);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  timeval tv{5, 0};  // a server that never closes fails the test, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  Bytes all;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  ::close(fd);
  return all;
}

Bytes framed(const Bytes& q) {
  Bytes out = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  return out;
}

std::optional<Bytes> askTCP(netip::AddrPort to, const Bytes& q) {
  auto all = talkTCP(to, framed(q));
  if (all.size() < 2) return std::nullopt;
  return Bytes(all.begin() + 2, all.end());
}

// The resolver of example.net serving on loopback, with a log it keeps.
struct served {
  // tune changes the resolver's settings before it serves.
  explicit served(std::optional<Settings> dns = std::nullopt, std::function<void(devuzIRU&)> tune = nullptr) {
    r = std::make_unique<devuzIRU>(base::Logger([this](std::string_view l) {
      std::lock_guard g(mu);
      logs.emplace_back(l);
    }));
    r->forwardBudget = std::chrono::milliseconds(1000);
    r->connectorBudget = std::chrono::milliseconds(500);
    r->setRecords("example.net", {{"laptop", "100.64.0.7"}}, {});
    r->setForwarding(dns, ip("100.64.0.1"));
    if (tune) tune(*r);
    auto l = listener::open(base::Context::background(), *r, ip("127.0.0.1"), 0);
    EXPECT_TRUE(l) << l.error().message();
    srv = std::move(*l);
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(mu);
    return logs;
  }

  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<devuzIRU> r;
  std::unique_ptr<listener> srv;
};

Settings upstreamsOf(std::initializer_list<const fakeUpstream*> ups) {
  Settings s;
  for (const auto* u : ups) s.nameservers.push_back(u->addr.string());
  return s;
}

TEST(Serve, AnswersLocalNamesOverUDPAndTCP) {
  served s;
  auto q = query("Laptop.example.net");
  for (auto rep : {askUDP(s.srv->udpAddr(), q), askTCP(s.srv->tcpAddr(), q)}) {
    ASSERT_TRUE(rep);
    EXPECT_EQ(addrTexts(*rep), std::vector<std::string>{"100.64.0.7"});
    EXPECT_TRUE(answers(q, *rep));
  }
  // No question: no reply at all.
  auto bad = q;
  bad[5] = 0;
  EXPECT_FALSE(askUDP(s.srv->udpAddr(), bad, 200));
}

TEST(Serve, TCPTakesOneQueryAndClosesOnBadFrames) {
  served s;
  auto q = query("laptop.example.net");
  // Two queries on one connection: the first is answered, then it closes.
  auto two = framed(q);
  auto second = framed(query("laptop.example.net", kTypeA, 0x9999));
  two.insert(two.end(), second.begin(), second.end());
  auto all = talkTCP(s.srv->tcpAddr(), two);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.size(), 2u + (static_cast<size_t>(all[0]) << 8 | all[1]));
  EXPECT_EQ(all[2], 0x12);  // the first one's ID
  // A zero length, or a query that doesn't decode: closed without a reply.
  EXPECT_TRUE(talkTCP(s.srv->tcpAddr(), {0, 0}).empty());
  EXPECT_TRUE(talkTCP(s.srv->tcpAddr(), framed({1, 2, 3})).empty());
  // A client that stalls past the deadline is closed.
  served quick(std::nullopt, [](devuzIRU& r) { r.tcpDeadline = std::chrono::milliseconds(200); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(talkTCP(quick.srv->tcpAddr(), {0}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Serve, HandOffsAreLimitedPerSource) {
  fakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  Settings up;
  up.nameservers = {silent.addr.string()};
  served s(up);
  // One source with more queries waiting than it may have: the rest are
  // dropped, not queued behind them.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = s.srv->udpAddr().toSockaddr(&ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  for (int i = 0; i < 100; i++) {
    auto q = query("www.example.com", kTypeA, static_cast<uint16_t>(i));
    ::send(fd, q.data(), q.size(), 0);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (silent.udpQueries < static_cast<int>(kMaxHandOffsPerSource) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The dropped ones never come, not even once the first ones are done.
  std::this_thread::sleep_for(s.r->forwardBudget + std::chrono::milliseconds(200));
  EXPECT_EQ(silent.udpQueries, static_cast<int>(kMaxHandOffsPerSource));
  ::close(fd);
}

TEST(Serve, FloodFromManySourcesStaysWithinTheExchangeCap) {
  // An upstream that holds every question until the test answers it, so
  // the flood's exchanges stay open for as long as the test looks.
  int held = bound(SOCK_DGRAM, {ip("127.0.0.1"), 0});
  ASSERT_GE(held, 0);
  fakeUpstream good([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.30"})}; });
  Settings up;
  up.nameservers = {localAddr(held).string()};
  up.routes = {{"after.example", {good.addr.string()}}};
  constexpr uint32_t cap = 16;
  served s(up, [&](devuzIRU& r) {
    r.maxExchanges = cap;
    r.forwardBudget = std::chrono::seconds(60);
  });

  // Forty sources, each well under its own limit, ten questions each.
  constexpr int sources = 40, each = 10;
  std::vector<int> clients;
  for (int i = 0; i < sources; i++) {
    int fd = bound(SOCK_DGRAM, {netip::Addr::v4(127, 0, 1, static_cast<uint8_t>(i + 1)), 0});
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len = s.srv->udpAddr().toSockaddr(&ss);
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    for (int j = 0; j < each; j++) {
      auto q = query("www.example.com", kTypeA, static_cast<uint16_t>(i * each + j));
      ::send(fd, q.data(), q.size(), 0);
    }
    clients.push_back(fd);
  }
  // Every question past the cap is answered with a server failure at once.
  int failures = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (failures < sources * each - static_cast<int>(cap) && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> pf;
    for (int fd : clients) pf.push_back({fd, POLLIN, 0});
    if (::poll(pf.data(), pf.size(), 200) <= 0) continue;
    for (const auto& p : pf) {
      if (!(p.revents & POLLIN)) continue;
      Bytes b(512);
      ssize_t n = ::recv(p.fd, b.data(), b.size(), 0);
      if (n < 4) continue;
      b.resize(static_cast<size_t>(n));
      EXPECT_EQ(rcodeOf(b), kServFail);
      failures++;
    }
  }
  EXPECT_EQ(failures, sources * each - static_cast<int>(cap));
  // Only the cap's worth reached the upstream: one socket each.
  std::vector<std::pair<sockaddr_storage, Bytes>> asked;
  for (;;) {
    pollfd pf{held, POLLIN, 0};
    if (::poll(&pf, 1, asked.size() < cap ? 10000 : 300) != 1) break;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    Bytes b(512);
    ssize_t n = ::recvfrom(held, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(n, 0);
    b.resize(static_cast<size_t>(n));
    asked.emplace_back(from, b);
  }
  EXPECT_EQ(asked.size(), cap);
  // Meanwhile the tables answer as ever.
  auto local = askUDP(s.srv->udpAddr(), query("laptop.example.net"));
  ASSERT_TRUE(local);
  EXPECT_EQ(rcodeOf(*local), kNoError);
  auto logs = s.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "DNS: 16 questions are already waiting for nameservers; more get a server failure until they "
                     "are answered");

  // Once the held questions are answered, a new one goes out again.
  for (auto& [from, q] : asked) {
    auto rep = upstreamReply(q, {"192.0.2.31"});
    ::sendto(held, rep.data(), rep.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in));
  }
  std::optional<Bytes> after;
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < std::chrono::seconds(20);) {
    after = askUDP(s.srv->udpAddr(), query("www.after.example"));
    if (after && rcodeOf(*after) == kNoError) break;
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(addrTexts(*after), std::vector<std::string>{"192.0.2.30"});
  for (int fd : clients) ::close(fd);
  ::close(held);
}

TEST(Serve, PortTakenIsAnError) {
  served s;
  devuzIRU other{base::Logger()};
  auto second = listener::open(base::Context::background(), other, ip("127.0.0.1"), s.srv->udpAddr().port);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos) << second.error().message();
}

TEST(Forward, PassesTheReplyOnAndDropsSpoofedOnes) {
  std::mutex mu;
  std::vector<int> ids;
  fakeUpstream up([&](const Bytes& q) {
    {
      std::lock_guard l(mu);
      ids.push_back(q[0] << 8 | q[1]);
    }
    auto wrongID = upstreamReply(q, {"203.0.113.66"});
    wrongID[0] ^= 0xff;
    auto wrongName = upstreamReply(query("evil.example"), {"203.0.113.66"});
    wrongName[0] = q[0];
    wrongName[1] = q[1];
    return std::vector<Bytes>{wrongID, wrongName, upstreamReply(q, {"192.0.2.10"})};
  });
  served s(upstreamsOf({&up}));
  for (int i = 0; i < 3; i++) {
    auto q = query("www.example.com");
    auto rep = askUDP(s.srv->udpAddr(), q);
    ASSERT_TRUE(rep);
    // The client's ID comes back though the upstream saw another.
    EXPECT_EQ(*rep, upstreamReply(q, {"192.0.2.10"}));
  }
  std::lock_guard l(mu);
  EXPECT_NE(ids, (std::vector<int>{0x1234, 0x1234, 0x1234}));
}

// Answers leave from the port the client asked (53 in use); questions to
// upstreams each from a port of their own that the system picks, never 53,
// so that a reply can't be forged by guessing one fixed port.
TEST(Forward, SourcePortsOfAnswersAndQuestions) {
  fakeUpstream up([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.10"})}; });
  served s(upstreamsOf({&up}));
  int client = bound(SOCK_DGRAM, {ip("127.0.0.1"), 0});
  ASSERT_GE(client, 0);
  sockaddr_storage to{};
  socklen_t tl = s.srv->udpAddr().toSockaddr(&to);
  constexpr int asks = 8;
  for (int i = 0; i < asks + 1; i++) {
    // The last one is answered from the tables.
    auto q = query(i < asks ? "www.example.com" : "laptop.example.net", kTypeA, static_cast<uint16_t>(i));
    ::sendto(client, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), tl);
    pollfd pf{client, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 10000), 1);
    Bytes b(512);
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(client, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(n, 0);
    EXPECT_EQ(netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from)), s.srv->udpAddr());
  }
  ::close(client);
  auto ports = up.ports();
  ASSERT_EQ(ports.size(), static_cast<size_t>(asks));
  std::set<uint16_t> distinct(ports.begin(), ports.end());
  EXPECT_GT(distinct.size(), 1u);
  EXPECT_FALSE(distinct.count(53));
  EXPECT_FALSE(distinct.count(s.srv->udpAddr().port));
}

TEST(Forward, TruncatedReplyIsFetchedAgainOverTCP) {
  std::vector<std::string> many(60, "192.0.2.1");
  auto truncated = [](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {}, kFlagQR | kFlagRA | kFlagTC)}; };
  fakeUpstream up(truncated, [&](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, many)}; });
  served s(upstreamsOf({&up}));

  // A TCP client gets everything.
  auto tcp = askTCP(s.srv->tcpAddr(), query("big.example.com"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(aRecords(*tcp).size(), 60u);
  EXPECT_EQ(up.tcpQueries, 1);
  // A UDP client that takes 512 bytes is told to come over TCP; one that
  // offers 4096 gets it all.
  auto small = askUDP(s.srv->udpAddr(), query("big.example.com"));
  ASSERT_TRUE(small);
  EXPECT_TRUE(flagsOf(*small) & kFlagTC);
  EXPECT_LE(small->size(), 512u);
  auto large = askUDP(s.srv->udpAddr(), ednsQuery("big.example.com", 4096));
  ASSERT_TRUE(large);
  EXPECT_EQ(aRecords(*large).size(), 60u);

  // Without a TCP listener upstream the truncated reply is passed on.
  fakeUpstream udpOnly(truncated);
  served s2(upstreamsOf({&udpOnly}));
  auto q = query("big.example.com");
  auto rep = askUDP(s2.srv->udpAddr(), q);
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, upstreamReply(q, {}, kFlagQR | kFlagRA | kFlagTC));
}

TEST(Forward, SilentFirstUpstreamLeavesTimeForTheSecond) {
  fakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  fakeUpstream good([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.20"})}; });
  served s(upstreamsOf({&silent, &good}));
  auto rep = askUDP(s.srv->udpAddr(), query("www.example.com"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kNoError);
  EXPECT_EQ(addrTexts(*rep), std::vector<std::string>{"192.0.2.20"});
  EXPECT_EQ(silent.udpQueries, 1);
  EXPECT_TRUE(s.logLines().empty());
}

TEST(Forward, RefusingFirstUpstreamIsSkippedAtOnce) {
  // A port nothing listens on: the connected socket hears the refusal.
  int closed = bound(SOCK_DGRAM, {ip("127.0.0.1"), 0});
  auto gone = localAddr(closed);
  ::close(closed);
  fakeUpstream good([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.21"})}; });
  Settings up;
  up.nameservers = {gone.string(), good.addr.string()};
  served s(up, [](devuzIRU& r) { r.forwardBudget = std::chrono::seconds(30); });
  auto t0 = std::chrono::steady_clock::now();
  auto rep = askUDP(s.srv->udpAddr(), query("www.example.com"), 20000);
  ASSERT_TRUE(rep);
  EXPECT_EQ(addrTexts(*rep), std::vector<std::string>{"192.0.2.21"});
  // Well before the first one's share of the budget (15 s) ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(Forward, AllUpstreamsFailingGiveServerFailureAndOneLine) {
  fakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  served s(upstreamsOf({&silent}));
  // Meanwhile local names are answered at once.
  std::thread slow([&] {
    auto rep = askUDP(s.srv->udpAddr(), query("www.example.com"));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rcodeOf(*rep), kServFail);
    EXPECT_TRUE(flagsOf(*rep) & kFlagRA);
  });
  while (silent.udpQueries == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto local = askUDP(s.srv->udpAddr(), query("laptop.example.net"));
  ASSERT_TRUE(local);
  EXPECT_EQ(rcodeOf(*local), kNoError);
  slow.join();
  auto logs = s.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("DNS: forward www.example.com: ", 0), 0u) << logs[0];
}

TEST(Forward, MachineNameserversTakeWhatTheMapLeaves) {
  fakeUpstream machine([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.40"})}; });
  fakeUpstream mapped([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.41"})}; });
  Settings split;
  split.routes = {{"corp.example", {mapped.addr.string()}}};
  served s(split);
  auto self = ip("100.64.0.1");
  // Only while the OS sends every name here; this machine's own address
  // is never one of them.
  s.r->setMachineNameservers({"100.64.0.1", machine.addr.string()}, self, false);
  auto rep = askUDP(s.srv->udpAddr(), query("www.example.com"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kRefused);
  s.r->setMachineNameservers({"100.64.0.1", machine.addr.string()}, self, true);
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"www.example.com", {"192.0.2.40"}}, Case{"db.corp.example", {"192.0.2.41"}},
                        Case{"laptop.example.net", {"100.64.0.7"}}}) {
    rep = askUDP(s.srv->udpAddr(), query(c.name));
    ASSERT_TRUE(rep) << c.name;
    EXPECT_EQ(addrTexts(*rep), c.want) << c.name;
  }
  EXPECT_EQ(rcodeOf(*askUDP(s.srv->udpAddr(), query("nothere.example.net"))), kNXDomain);
  EXPECT_EQ(machine.udpQueries, 1);
  // The map's global nameservers come before the machine's.
  fakeUpstream global([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"192.0.2.42"})}; });
  split.nameservers = {global.addr.string()};
  s.r->setForwarding(split, self);
  EXPECT_EQ(addrTexts(*askUDP(s.srv->udpAddr(), query("www.example.com"))), std::vector<std::string>{"192.0.2.42"});
}

TEST(Lookup, AsksTheUpstreamsStraight) {
  fakeUpstream machine([](const Bytes& q) {
    if (std::string(q.begin(), q.end()).find("gone") != std::string::npos) {
      auto r = upstreamReply(q, {});
      r[3] = static_cast<uint8_t>((r[3] & 0xf0) | kNXDomain);
      return std::vector<Bytes>{r};
    }
    return std::vector<Bytes>{upstreamReply(q, {"203.0.113.8", "198.51.100.8"})};
  });
  fakeUpstream mapped([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"203.0.113.9"})}; });
  devuzIRU r{base::Logger()};
  auto ctx = base::Context::background();
  auto none = r.lookupUpstream(ctx, "www.example.com");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no nameserver to ask"), std::string::npos) << none.error().message();

  // The machine's nameservers serve every name the map has none for,
  // whether or not the resolver passes names on to them.
  r.setMachineNameservers({machine.addr.string()}, ip("100.64.0.1"), false);
  Settings split;
  split.routes = {{"corp.example", {mapped.addr.string()}}};
  r.setForwarding(split, ip("100.64.0.1"));
  EXPECT_EQ(r.lookupUpstream(ctx, "www.example.com"),
            (std::vector<netip::Addr>{ip("203.0.113.8"), ip("198.51.100.8")}));
  EXPECT_EQ(r.lookupUpstream(ctx, "x.corp.example"), std::vector<netip::Addr>{ip("203.0.113.9")});
  auto gone = r.lookupUpstream(ctx, "gone.example.com");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "lookup gone.example.com: no such host");
  EXPECT_FALSE(r.lookupUpstream(ctx, "bad..name"));
  // A context that ended gives up at once.
  auto [done, cancel] = base::withCancel(ctx);
  cancel();
  EXPECT_FALSE(r.lookupUpstream(done, "www.example.com"));
}

TEST(HandOff, ConnectorAnswersWildcardNames) {
  fakeUpstream connector([](const Bytes& q) { return std::vector<Bytes>{upstreamReply(q, {"198.51.100.9"})}; });
  served s(std::nullopt, [&](devuzIRU& r) { r.connectorPort = connector.addr.port; });
  s.r->setForwards({{"apps.example.org", ip("127.0.0.1")}});
  std::mutex mu;
  std::vector<netip::Addr> waited;
  s.r->setHooks(Hooks{.waitRoutes = [&](const std::vector<netip::Addr>& a) {
    std::lock_guard l(mu);
    waited = a;
  }});
  auto q = query("X.apps.example.org");
  auto rep = askUDP(s.srv->udpAddr(), q);
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, upstreamReply(q, {"198.51.100.9"}));
  std::lock_guard l(mu);
  EXPECT_EQ(waited, std::vector<netip::Addr>{ip("198.51.100.9")});
}

TEST(HandOff, SilentConnectorGivesServerFailure) {
  fakeUpstream connector([](const Bytes&) { return std::vector<Bytes>{}; });
  served s(std::nullopt, [&](devuzIRU& r) { r.connectorPort = connector.addr.port; });
  s.r->setForwards({{"apps.example.org", ip("127.0.0.1")}});
  auto rep = askUDP(s.srv->udpAddr(), query("x.apps.example.org"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kServFail);
  auto logs = s.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("DNS: ask connector 127.0.0.1 about x.apps.example.org: ", 0), 0u) << logs[0];
}

TEST(HandOff, LearnAnswersClaimedNamesOnly) {
  served s;
  std::atomic<int> learned{0};
  s.r->setHooks(Hooks{
      .claims = [](std::string_view n) { return n.ends_with("shop.example.com"); },
      .learn = [&](const base::Context&, const std::string& n) -> std::optional<std::vector<netip::Addr>> {
        learned++;
        if (n == "www.shop.example.com") return std::vector<netip::Addr>{ip("203.0.113.5")};
        return std::nullopt;
      }});
  auto rep = askUDP(s.srv->udpAddr(), query("WWW.shop.example.com"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(addrTexts(*rep), std::vector<std::string>{"203.0.113.5"});
  EXPECT_EQ(flagsOf(*rep) & (kFlagAA | kFlagRA), kFlagRA);
  // Claimed but not found: the usual way (refused: no upstream).
  rep = askUDP(s.srv->udpAddr(), query("old.shop.example.com"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kRefused);
  // Not claimed: learn is never asked.
  rep = askUDP(s.srv->udpAddr(), query("laptop.example.net"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(learned, 2);
}

TEST(SourceLimit, CapsPerSourceAndInAll) {
  sourceLimit l(2, 3);
  auto a = ip("192.0.2.1"), b = ip("192.0.2.2"), c = ip("192.0.2.3");
  EXPECT_TRUE(l.acquire(a));
  EXPECT_TRUE(l.acquire(a));
  EXPECT_FALSE(l.acquire(a));
  EXPECT_TRUE(l.acquire(b));
  EXPECT_FALSE(l.acquire(c));  // three in all
  l.release(a);
  EXPECT_TRUE(l.acquire(c));
  EXPECT_FALSE(l.acquire(a));
}

}  // namespace
}  // namespace vintrel::dns
