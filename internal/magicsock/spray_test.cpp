// Hard-NAT traversal: the NAT kind, port guesses, port ranges and ping
// counts from their edge lists; adoption of an alternate socket; and an
// attempt's sockets, opened without the lock, STUN answers counted only
// when they match, all closed at its end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/testing/eventually.h"
#include "magicsock/spray.h"
#include "wireguard/conn/udp_socket.h"

#include <fmt/ranges.h>

namespace vintrel::magicsock {
namespace {

using namespace std::chrono_literals;
namespace ip = netip;

ip::AddrPort ap(std::string_view s) { return *ip::AddrPort::parse(s); }

TEST(NatKind, FromTheStunResults) {
  struct testCase {
    const char* name;
    std::vector<ip::AddrPort> results;
    std::string want;
  };
  for (const auto& tc : std::vector<testCase>{
           {"none", {}, ""},
           {"one", {ap("198.51.100.7:4000")}, ""},
           {"same port twice", {ap("198.51.100.7:4000"), ap("198.51.100.7:4000")}, "easy"},
           {"two ports", {ap("198.51.100.7:4000"), ap("198.51.100.7:4001")}, "hard"},
           {"two addresses", {ap("198.51.100.7:4000"), ap("198.51.100.8:4001")}, "easy"},
           {"IPv6 not counted", {ap("198.51.100.7:4000"), ap("[2001:db8::1]:4001")}, ""},
       }) {
    EXPECT_EQ(natKind(tc.results), tc.want) << tc.name;
  }
}

TEST(PortGuesses, AroundTheFirstTwoOutsideCandidates) {
  std::vector<ip::Prefix> lan = {*ip::Prefix::parse("192.168.1.23/24")};
  auto g = portGuesses({ap("203.0.113.9:1030")}, lan);
  EXPECT_EQ(g.size(), 70u);
  EXPECT_EQ(g.front(), ap("203.0.113.9:1024"));
  EXPECT_EQ(g.back(), ap("203.0.113.9:1094"));
  EXPECT_EQ(std::count(g.begin(), g.end(), ap("203.0.113.9:1030")), 0);
  EXPECT_EQ(portGuesses({ap("203.0.113.9:65500")}, lan).size(), 43u);
  EXPECT_TRUE(portGuesses({ap("192.168.7.1:4000"), ap("100.64.0.9:4000"), ap("10.1.1.1:4000")}, lan).empty());
  // A third outside candidate gets none; a port another candidate has is
  // left out.
  auto three = portGuesses({ap("203.0.113.9:4000"), ap("203.0.113.9:4010"), ap("198.51.100.1:4000")}, lan);
  EXPECT_EQ(three.size(), 71u + 72u);
  EXPECT_EQ(std::count_if(three.begin(), three.end(), [](auto& a) { return a.addr == ip::Addr::v4(198, 51, 100, 1); }), 0);
  EXPECT_EQ(std::count(three.begin(), three.end(), ap("203.0.113.9:4010")), 0);
  EXPECT_TRUE(isOutside(ip::Addr::v4(203, 0, 113, 9), lan));
  EXPECT_FALSE(isOutside(ip::Addr::v4(192, 168, 1, 99), lan));
}

TEST(PortRanges, BucketsJoinedAndBounded) {
  auto ports = [](std::vector<int> buckets, size_t n) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint16_t(buckets[i % buckets.size()] * 2048 + int(i % 2048)));
    return out;
  };
  using R = std::vector<disco::PortRange>;
  EXPECT_EQ(portRanges(ports({15}, 31)), R{});
  EXPECT_EQ(portRanges(ports({15}, 32)), (R{{30720, 32767}}));
  EXPECT_EQ(portRanges(ports({15, 16}, 32)), (R{{30720, 34815}}));
  EXPECT_EQ(portRanges(ports({1, 3, 5, 7, 9, 11, 13, 15, 17}, 64)), R{});  // 9 ranges
  std::vector<int> twenty;
  for (int b = 2; b < 22; ++b) twenty.push_back(b);
  EXPECT_EQ(portRanges(ports(twenty, 64)), R{});  // 40960 ports

  struct testCase {
    R ranges;
    int n;
  };
  std::vector<int> nineteen(twenty.begin(), twenty.begin() + 19);
  for (const auto& tc : std::vector<testCase>{{{}, 1008}, {{{30720, 32767}}, 128}, {{{4096, 4096 + 19 * 2048 - 1}}, 608}})
    EXPECT_EQ(sprayPingsPerAddress(tc.ranges), tc.n);
}

// ---- on loopback ----

struct raw {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit raw(ip::Addr at = ip::Addr::v4(127, 0, 0, 1)) {
    sockaddr_storage ss;
    socklen_t sl = ip::AddrPort{at, 0}.toSockaddr(&ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  ~raw() { ::close(fd); }
  ip::AddrPort addr() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    return ip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  void sendTo(const ip::AddrPort& to, std::span<const uint8_t> d) {
    sockaddr_storage ss;
    socklen_t sl = to.toSockaddr(&ss);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  // The next datagram and its sender.
  std::optional<std::pair<std::vector<uint8_t>, ip::AddrPort>> recv(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(65536);
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    b.resize(size_t(std::max<ssize_t>(n, 0)));
    auto src = ip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from));
    src.addr = src.addr.unmap();
    return std::pair{b, src};
  }
};

struct lines {
  std::mutex mu;
  std::vector<std::string> v;
  bool has(std::string_view s) {
    std::lock_guard l(mu);
    return std::any_of(v.begin(), v.end(), [&](auto& x) { return x.find(s) != std::string::npos; });
  }
};

using ::vintrel::base::testing::eventually;

// A magic socket whose WireGuard datagrams are collected.
struct node {
  Key key;
  disco::Key dk = *disco::GenerateKey();
  lines log;
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> got;
  std::vector<Key> worked;
  std::unique_ptr<Conn> conn;
  std::jthread reader;

  explicit node(uint8_t id, base::Clock* clock = nullptr) {
    key.b.fill(id);
    Options o;
    o.NodeKey = key;
    o.DiscoKey = dk;
    o.clock = clock;
    o.Logf = base::Logger([this](std::string_view s) {
      std::lock_guard l(log.mu);
      log.v.emplace_back(s);
    });
    o.OnSprayWorked = [this](const Key& k) {
      std::lock_guard l(mu);
      worked.push_back(k);
    };
    o.localNetworks = [] { return std::vector<ip::Prefix>{}; };
    o.localAddrs6 = [] { return std::vector<ip::Addr>{}; };
    conn = std::move(*Conn::New(std::move(o)));
    auto opened = conn->open(0);
    auto rf = opened->receivers[0];
    reader = std::jthread([this, rf] {
      std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(16);
      std::vector<wireguard::conn::EndpointPtr> eps(16);
      for (;;) {
        auto n = rf(bufs, sizes, eps);
        if (!n) return;
        std::lock_guard l(mu);
        for (size_t i = 0; i < *n; ++i)
          got.push_back({std::vector<uint8_t>(store[i].begin(), store[i].begin() + sizes[i]), eps[i]->dstToString()});
      }
    });
  }
  ~node() {
    conn->close();
    reader.join();
    conn->Close();
  }
  size_t received() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// A peer that exists only as a disco key, speaking from raw sockets.
struct fakePeer {
  Key key;
  disco::Key dk = *disco::GenerateKey();
  explicit fakePeer(uint8_t id) { key.b.fill(id); }
  PeerConfig config() const { return {key, dk.Public(), {}}; }
  std::vector<uint8_t> ping(const node& to, disco::TxID tx) const {
    return disco::Seal(*dk.Shared(to.dk.Public()), dk.Public(), disco::Message{.Type = disco::kPing, .TxID = tx});
  }
  std::optional<disco::Message> open(const node& from, std::span<const uint8_t> pkt) const {
    auto m = disco::Open(*dk.Shared(from.dk.Public()), pkt);
    if (!m) return std::nullopt;
    return *m;
  }
};

TEST(AltSocket, FirstPeerPacketAdoptsItAndOnlyItsRemoteCounts) {
  node a(1);
  fakePeer b(2), c(3);
  a.conn->SetPeers({b.config(), c.config()});
  auto port = a.conn->altSocketForTest(b.key);
  ASSERT_TRUE(port);
  ip::AddrPort alt{ip::Addr::v4(127, 0, 0, 1), *port};

  // A disco packet of another peer on b's socket is dropped, unanswered.
  raw fromC;
  fromC.sendTo(alt, c.ping(a, disco::NewTxID()));
  EXPECT_FALSE(fromC.recv(300));

  raw fromB;
  auto tx = disco::NewTxID();
  fromB.sendTo(alt, b.ping(a, tx));
  // The pong, and a ping back, both leave on the adopted socket.
  bool pong = false, pingBack = false;
  for (int i = 0; i < 2; ++i) {
    auto got = fromB.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, alt);
    auto m = b.open(a, got->first);
    ASSERT_TRUE(m);
    pong |= m->Type == disco::kPong && m->TxID == tx;
    pingBack |= m->Type == disco::kPing;
  }
  EXPECT_TRUE(pong && pingBack);
  EXPECT_TRUE(a.log.has(fmt::format("peer {}: found a way through, on local port {}", b.key.String(), *port)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(a.mu);
    return a.worked == std::vector<Key>{b.key};
  }));

  // WireGuard from b's address on it is delivered as b's; from elsewhere not.
  std::vector<uint8_t> wgData(100, 5);
  raw stranger;
  stranger.sendTo(alt, wgData);
  fromB.sendTo(alt, wgData);
  ASSERT_TRUE(eventually([&] { return a.received() == 1; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(a.mu);
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].second, b.key.hex());

  // Leaving the peer set closes the adopted socket.
  a.conn->SetPeers({c.config()});
  EXPECT_EQ(a.conn->altsForTest(), 0u);
}

// A STUN server that reports 203.0.113.9:31000 to every asker, answers
// each request twice, and has a twin on another address that forges a
// third answer with the same transaction id.
struct stunFake {
  raw real{ip::Addr::v4(127, 0, 0, 2)}, twin{ip::Addr::v4(127, 0, 0, 3)};
  std::atomic<bool> stop{false};
  std::jthread t;
  stunFake() {
    t = std::jthread([this] {
      while (!stop) {
        auto got = real.recv(20);
        if (!got || got->first.size() < 20) continue;
        std::vector<uint8_t> r(32);
        r[0] = 0x01, r[1] = 0x01, r[3] = 12;
        std::copy(got->first.begin() + 4, got->first.begin() + 20, r.begin() + 4);  // cookie and tx
        r[21] = 0x20, r[23] = 8, r[25] = 1;
        uint16_t xport = 31000 ^ 0x2112;
        r[26] = uint8_t(xport >> 8), r[27] = uint8_t(xport);
        uint8_t addr[4] = {203, 0, 113, 9}, cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) r[28 + i] = addr[i] ^ cookie[i];
        real.sendTo(got->second, r);
        real.sendTo(got->second, r);
        twin.sendTo(got->second, r);
      }
    });
  }
  ~stunFake() { stop = true; }
  std::string server() const { return real.addr().string(); }
};

bool portFree(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Spray, AttemptSocketsOpenWithoutTheLockCountMatchingAnswersAndAllClose) {
  base::FakeClock clock;
  node a(1, &clock);
  fakePeer b(2);
  a.conn->SetPeers({b.config()});
  stunFake stun;
  a.conn->SetSTUNServers({stun.server()});

  // Forty sockets open, then the opener fails; the magic socket's lock is
  // free all the while (its status can be read from another thread).
  std::mutex omu;
  std::vector<uint16_t> ports;
  bool lockHeld = false;
  auto saved = openAltSocket;
  openAltSocket = [&]() -> base::Result<int> {
    auto status = std::async(std::launch::async, [&] { return a.conn->PeerStatus().size(); });
    if (status.wait_for(2s) != std::future_status::ready) lockHeld = true;
    std::lock_guard l(omu);
    if (ports.size() == 40) return base::fail(base::Error("too many open files"));
    auto fd = saved();
    if (fd) ports.push_back(wireguard::conn::boundPort(*fd));
    return fd;
  };
  a.conn->sprayForTest(b.key);
  openAltSocket = saved;
  EXPECT_FALSE(lockHeld);
  ASSERT_EQ(ports.size(), 40u);
  EXPECT_TRUE(a.log.has(fmt::format("peer {}: no direct path by hole punching; trying 40 ports at once", b.key.String())));
  EXPECT_EQ(a.conn->altsForTest(), 40u);

  // Each socket's answer counts once: not the repeat, not the forgery.
  ASSERT_TRUE(eventually([&] { return a.conn->spraySeenForTest() >= 40; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.conn->spraySeenForTest(), 40u);

  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(500ms);
  EXPECT_TRUE(eventually([&] { return a.log.has(fmt::format("peer {}: our outside ports fall in [[30720 32767]]", b.key.String())); }));

  // 32 s after the start every socket is closed, and not before.
  auto step = [&] {
    // Each step taken up by the woken tasks first, so that the network
    // watch sees no gap.
    int before = clock.sleepers();
    clock.advance(1s);
    clock.waitForSleepers(before, 1s);
    std::this_thread::sleep_for(2ms);
  };
  for (int i = 0; i < 31; ++i) step();
  EXPECT_EQ(a.conn->altsForTest(), 40u) << "all open 31.5 s after the start";
  // The spray's task reads the time before it goes to sleep: a step taken in
  // between (a busy machine) puts its wake-up later by as much, so time goes
  // on until it comes.
  ASSERT_TRUE(eventually([&] {
    if (a.conn->altsForTest() == 0) return true;
    step();
    return false;
  }));
  EXPECT_TRUE(eventually([&] {
    return a.log.has(fmt::format("peer {}: none of the ports was found; staying on the relay, trying again in 2m0s",
                                 b.key.String()));
  })) << [&] {
    std::lock_guard l(a.log.mu);
    return fmt::format("{}", fmt::join(a.log.v, "\n"));
  }();
  for (auto p : ports) EXPECT_TRUE(eventually([&] { return portFree(p); }, 2s)) << p;
}

TEST(Spray, SocketsCloseWithTheMagicSocket) {
  base::FakeClock clock;
  node a(1, &clock);
  fakePeer b(2);
  a.conn->SetPeers({b.config()});
  std::vector<uint16_t> ports;
  auto saved = openAltSocket;
  openAltSocket = [&]() -> base::Result<int> {
    if (ports.size() == 8) return base::fail(base::Error("enough"));
    auto fd = saved();
    if (fd) ports.push_back(wireguard::conn::boundPort(*fd));
    return fd;
  };
  a.conn->sprayForTest(b.key);
  openAltSocket = saved;
  ASSERT_EQ(a.conn->altsForTest(), 8u);
  a.conn->Close();
  EXPECT_EQ(a.conn->altsForTest(), 0u);
  for (auto p : ports) EXPECT_TRUE(eventually([&] { return portFree(p); }, 2s)) << p;
}

}  // namespace
}  // namespace vintrel::magicsock
