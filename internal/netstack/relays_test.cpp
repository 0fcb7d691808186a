#include "netstack/relays.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"

namespace vintrel::netstack {
namespace {

using namespace std::chrono_literals;

// The two ends of a loopback TCP connection.
struct tcpPair {
  int near = -1, far = -1;
};

tcpPair connected() {
  uint16_t port = 0;
  int l = base::testing::listenLoopback(&port, 1);
  tcpPair p;
  p.near = base::testing::dialLoopback(port);
  p.far = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return p;
}

// A relayed connection: the peer's end, the relay's two sockets, the
// host's end. The relay copies between peer.far and host.near.
struct relayed {
  tcpPair peer = connected(), host = connected();
  int peerEnd() const { return peer.near; }
  int hostEnd() const { return host.far; }
  bool addTo(tcpRelays& r, uint32_t from) { return r.add(peer.far, host.near, from); }
  // The relay's sockets when it refused them.
  void closeRelaySide() {
    ::close(peer.far);
    ::close(host.near);
  }
  void closeEnds() {
    ::close(peer.near);
    ::close(host.far);
  }
};

void sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    off += size_t(n);
  }
}

// Reads exactly n bytes (less when the stream ends first).
std::string readN(int fd, size_t n) {
  std::string got(n, '\0');
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::read(fd, got.data() + off, n - off);
    if (r <= 0) break;
    off += size_t(r);
  }
  got.resize(off);
  return got;
}

// Reads to the end of the stream; the error of the last read, if any.
std::pair<std::string, int> readAll(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) return {got, errno};
    if (r == 0) return {got, 0};
    got.append(buf, size_t(r));
  }
}

using ::vintrel::base::testing::eventually;

int threadsNow() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(TCPRelays, CarriesBothWaysPassesHalfClosesAndHoldsNoBufferWhenIdle) {
  tcpRelays relays;
  ASSERT_TRUE(relays.start(2));
  relayed c;
  ASSERT_TRUE(c.addTo(relays, 1));

  sendAll(c.peerEnd(), "hello");
  EXPECT_EQ(readN(c.hostEnd(), 5), "hello");
  sendAll(c.hostEnd(), "back");
  EXPECT_EQ(readN(c.peerEnd(), 4), "back");
  // Idle: everything read was written, so no buffer is held.
  EXPECT_TRUE(eventually([&] { return relays.buffersHeld() == 0; }));

  // The peer sends more than one buffer and ends its half; the host sees
  // the end and can still answer.
  std::string big(3 * kRelayBuffer + 17, 'x');
  std::thread writer([&] {
    sendAll(c.peerEnd(), big);
    ::shutdown(c.peerEnd(), SHUT_WR);
  });
  auto [got, err] = readAll(c.hostEnd());
  writer.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.size(), big.size());
  sendAll(c.hostEnd(), "answer after the end");
  ::shutdown(c.hostEnd(), SHUT_WR);
  auto [answer, err2] = readAll(c.peerEnd());
  EXPECT_EQ(err2, 0);
  EXPECT_EQ(answer, "answer after the end");

  // Both directions ended: the pair is gone and so is every buffer.
  EXPECT_TRUE(eventually([&] { return relays.live() == 0; }));
  EXPECT_EQ(relays.buffersHeld(), 0u);
  c.closeEnds();
}

// A reader that stops reading keeps one buffer held while the writer's
// bytes wait; once it reads, the buffer goes back.
TEST(TCPRelays, AStalledReaderHoldsABufferOnlyUntilItReads) {
  tcpRelays relays;
  ASSERT_TRUE(relays.start(1));
  relayed c;
  ASSERT_TRUE(c.addTo(relays, 1));
  // More than the sockets' own buffers can take.
  std::string chunk(1 << 20, 'y');
  size_t sent = 0;
  std::thread writer([&] {
    for (int i = 0; i < 32; i++) {
      ssize_t n = ::send(c.peerEnd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
    ::shutdown(c.peerEnd(), SHUT_WR);
  });
  EXPECT_TRUE(eventually([&] { return relays.buffersHeld() == 1; }));
  auto [got, err] = readAll(c.hostEnd());
  writer.join();
  EXPECT_EQ(got.size(), sent);
  EXPECT_EQ(relays.buffersHeld(), 0u);
  c.closeEnds();
}

// Many idle connections cost no thread and no buffer each.
TEST(TCPRelays, IdleConnectionsTakeNoThreadsAndNoBuffers) {
  tcpRelays relays;
  ASSERT_TRUE(relays.start(kRelayThreads));
  int threads = threadsNow();
  std::vector<relayed> conns(100);
  for (auto& c : conns) ASSERT_TRUE(c.addTo(relays, 7));
  for (auto& c : conns) {
    sendAll(c.peerEnd(), "ping");
    ASSERT_EQ(readN(c.hostEnd(), 4), "ping");
  }
  EXPECT_EQ(relays.live(), 100);
  EXPECT_LE(threadsNow(), threads);
  EXPECT_TRUE(eventually([&] { return relays.buffersHeld() == 0; }));
  for (auto& c : conns) c.closeEnds();
  EXPECT_TRUE(eventually([&] { return relays.live() == 0; }));
}

// A reset from either end reaches the other end as a reset.
TEST(TCPRelays, APairIdleForItsTimeEndsWithAResetAndABusyOneStays) {
  base::FakeClock clock;
  tcpRelays relays(kMaxRelays, kMaxRelaysPerPeer, clock, 20ms);
  ASSERT_TRUE(relays.start(1));
  relayed quiet, busy;
  ASSERT_TRUE(quiet.addTo(relays, 1));
  ASSERT_TRUE(busy.addTo(relays, 1));
  ASSERT_TRUE(eventually([&] { return relays.live() == 2; }));

  // Short of the idle time, with traffic on one pair only.
  clock.advance(kTCPRelayIdle - 5min);
  sendAll(busy.peerEnd(), "ping");
  ASSERT_EQ(readN(busy.hostEnd(), 4), "ping");
  std::this_thread::sleep_for(100ms);  // a few sweeps
  EXPECT_EQ(relays.live(), 2);

  // Past it for the quiet pair only.
  clock.advance(10min);
  ASSERT_TRUE(eventually([&] { return relays.live() == 1; })) << relays.live();
  for (int fd : {quiet.peerEnd(), quiet.hostEnd()}) {
    auto [got, err] = readAll(fd);
    EXPECT_EQ(err, ECONNRESET);
  }
  sendAll(busy.hostEnd(), "pong");
  EXPECT_EQ(readN(busy.peerEnd(), 4), "pong");
  quiet.closeEnds();
  busy.closeEnds();
}

TEST(TCPRelays, AResetEndsBothEnds) {
  for (bool fromPeer : {true, false}) {
    SCOPED_TRACE(fromPeer ? "peer resets" : "host resets");
    tcpRelays relays;
    ASSERT_TRUE(relays.start(1));
    relayed c;
    ASSERT_TRUE(c.addTo(relays, 1));
    sendAll(c.peerEnd(), "a");
    ASSERT_EQ(readN(c.hostEnd(), 1), "a");
    int resetter = fromPeer ? c.peerEnd() : c.hostEnd(), other = fromPeer ? c.hostEnd() : c.peerEnd();
    linger l{1, 0};
    ::setsockopt(resetter, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(resetter);
    auto [got, err] = readAll(other);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_TRUE(eventually([&] { return relays.live() == 0; }));
    ::close(other);
  }
}

TEST(TCPRelays, BoundsInAllAndPerPeer) {
  struct step {
    uint32_t peer;
    bool taken;
  };
  struct testCase {
    const char* name;
    int max, perPeer;
    std::vector<step> adds;
  } cases[] = {
      {"one peer at its bound, another still taken", 4, 2, {{1, true}, {1, true}, {1, false}, {2, true}}},
      {"every peer refused at the bound in all", 3, 2, {{1, true}, {2, true}, {3, true}, {4, false}, {1, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tcpRelays relays(tc.max, tc.perPeer);
    ASSERT_TRUE(relays.start(1));
    std::vector<relayed> conns(tc.adds.size());
    int taken = 0;
    for (size_t i = 0; i < tc.adds.size(); i++) {
      bool ok = conns[i].addTo(relays, tc.adds[i].peer);
      EXPECT_EQ(ok, tc.adds[i].taken) << "add " << i;
      if (ok)
        taken++;
      else
        conns[i].closeRelaySide();
    }
    EXPECT_EQ(relays.live(), taken);
    // The first pair ends: its peer is taken again.
    conns[0].closeEnds();
    ASSERT_TRUE(eventually([&] { return relays.live() == taken - 1; }));
    relayed again;
    EXPECT_TRUE(again.addTo(relays, tc.adds[0].peer));
    for (size_t i = 1; i < conns.size(); i++) conns[i].closeEnds();
    again.closeEnds();
  }
}

// A system without threads to give: start fails with an error instead of
// ending the process.
TEST(TCPRelays, NoThreadToStartIsAnError) {
  auto saved = newThread;
  newThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  {
    tcpRelays relays;
    auto r = relays.start(2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("start a thread"), std::string::npos) << r.error().message();
    relayed c;
    EXPECT_FALSE(c.addTo(relays, 1));
    c.closeRelaySide();
    c.closeEnds();
  }
  newThread = saved;
}

// A UDP flow ends as soon as either direction has carried nothing for its
// idle time: 30 s towards port 53, 120 s towards any other.
TEST(UDPFlowIdle, EitherSilentDirectionEndsTheFlowAfterItsIdleTime) {
  struct testCase {
    const char* name;
    uint16_t dport;
    std::vector<std::chrono::seconds> up, down;  // datagrams, after the opening
    std::chrono::seconds at;
    bool over;
  } cases[] = {
      {"DNS, silent 29 s", 53, {}, {}, 29s, false},
      {"DNS, silent 30 s", 53, {}, {}, 30s, true},
      {"other port, silent 119 s", 443, {}, {}, 119s, false},
      {"other port, silent 120 s", 443, {}, {}, 120s, true},
      {"DNS, replies stop while the peer keeps sending", 53, {10s, 20s, 29s}, {}, 30s, true},
      {"DNS, the peer stops while replies keep coming", 53, {}, {10s, 20s, 29s}, 30s, true},
      {"DNS, both ways carry", 53, {25s, 50s}, {25s, 50s}, 60s, false},
      {"other port, both ways carry for ten minutes", 443, {100s, 200s, 300s, 400s, 500s}, {100s, 200s, 300s, 400s, 500s},
       600s, false},
      {"other port, both ways then silence", 443, {100s}, {100s}, 220s, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::FakeClock clock;
    auto start = clock.monotonic();
    auto f = flowIdle::opened(tc.dport, start);
    for (auto t : tc.up) f.lastUp = start + t;
    for (auto t : tc.down) f.lastDown = start + t;
    clock.advance(tc.at);
    EXPECT_EQ(f.over(clock.monotonic()), tc.over);
  }
}

}  // namespace
}  // namespace vintrel::netstack
