#include "magicsock/magicsock.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/test_log.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "devserver/relay/relay_server.h"
#include "devserver/stun/stun_server.h"

using namespace std::chrono_literals;
namespace ms = vintrel::magicsock;
namespace b = vintrel::base;
namespace d = vintrel::disco;
namespace ip = vintrel::netip;
namespace wg = vintrel::wireguard::conn;
namespace dev = vintrel::devserver;

namespace {

const char kSecret[] = "magicsock test";

using Lines = b::testing::LogLines;

struct Received {
  std::vector<uint8_t> data;
  std::string from;
};

// A magic socket with its transport open and a reader collecting datagrams.
struct Node {
  ms::Key key;
  d::Key disco = *d::GenerateKey();
  Lines log;
  std::unique_ptr<ms::Conn> conn;
  b::Queue<Received> got{256};
  std::jthread reader;

  explicit Node(uint8_t id, uint16_t port = 0, b::Clock* clock = nullptr,
                std::function<std::vector<ip::Prefix>()> nets = nullptr,
                std::function<std::vector<ip::Addr>()> six = nullptr) {
    key.b.fill(id);
    ms::Options o;
    o.clock = clock;
    o.Port = port;
    o.NodeKey = key;
    o.DiscoKey = disco;
    o.Logf = log.logger();
    o.localNetworks = nets ? nets : [] { return std::vector<ip::Prefix>{}; };
    o.localAddrs6 = six ? six : [] { return std::vector<ip::Addr>{}; };
    conn = std::move(*ms::Conn::New(std::move(o)));
    auto opened = conn->open(0);
    EXPECT_TRUE(opened.has_value());
    if (opened) read(opened->receivers[0]);
  }
  // Collects what the receive function rf gives until it ends.
  template <class F>
  void read(F rf) {
    reader = std::jthread([this, rf] {
      std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(16);
      std::vector<wg::EndpointPtr> eps(16);
      for (;;) {
        auto n = rf(bufs, sizes, eps);
        if (!n) return;
        for (size_t i = 0; i < *n; ++i)
          got.tryPush({std::vector<uint8_t>(store[i].begin(), store[i].begin() + sizes[i]), eps[i]->dstToString()});
      }
    });
  }
  ~Node() {
    conn->close();
    if (reader.joinable()) reader.join();
    conn->Close();
  }
  ms::PeerConfig asPeer(std::vector<ip::AddrPort> eps = {}) const {
    return ms::PeerConfig{key, disco.Public(), std::move(eps)};
  }
  ip::AddrPort loopback() const { return {ip::Addr::v4(127, 0, 0, 1), conn->Port()}; }
  std::optional<Received> next(b::Duration within = 3s) {
    auto [ctx, cancel] = b::withTimeout(b::Context::background(), within);
    return got.pop(ctx);
  }
  std::string path(const ms::Key& peer) {
    for (auto& s : conn->PeerStatus())
      if (s.key == peer) return s.Path;
    return "missing";
  }
};

// A bare UDP socket on loopback.
struct Raw {
  int fd = b::testing::bindLoopback(SOCK_DGRAM);
  ~Raw() { ::close(fd); }
  uint16_t port() const { return b::testing::portOf(fd); }
  void sendTo(const ip::AddrPort& to, std::span<const uint8_t> d) {
    sockaddr_storage ss;
    socklen_t sl = to.toSockaddr(&ss);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  std::optional<std::vector<uint8_t>> recv(int ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(65536);
    auto n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(size_t(std::max<ssize_t>(n, 0)));
    return b;
  }
};

using ::vintrel::base::testing::eventually;

std::vector<uint8_t> payload(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Bytes that reached this process's TCP sockets and aren't read yet.
size_t unreadTCPBytes() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) n += size_t(queued);
  }
  return n;
}

// Moves the clock on as real time would: in 2 s steps, which the network
// watch sees as no gap (a jump of more than 12 s looks like a suspend, a
// network change), each once the threads it woke are asleep again, with a
// moment of real time for the threads that read sockets. With readers set,
// also once every TCP byte sent meanwhile was read: the relay's keep-alives
// are read in real time, and a reader that lags behind the clock would see
// a deadline pass that a real one never reaches.
void advanceSteadily(b::FakeClock& clk, b::Duration d, bool readers = false) {
  while (d > b::Duration::zero()) {
    auto step = std::min<b::Duration>(d, 2s);
    int before = clk.sleepers();
    clk.advance(step);
    d -= step;
    clk.waitForSleepers(before, 1s);
    if (readers) eventually([] { return unreadTCPBytes() == 0; }, 5s);
    std::this_thread::sleep_for(2ms);
  }
}

void sendTo(ms::Conn& c, wg::Endpoint& ep, const std::vector<uint8_t>& data) {
  std::span<const uint8_t> one[1] = {data};
  ASSERT_TRUE(c.send(one, ep).has_value());
}

TEST(Transport, OpenCloseAndPorts) {
  Raw taken;
  Node n(1, taken.port());
  EXPECT_NE(n.conn->Port(), taken.port());
  EXPECT_TRUE(n.log.has(fmt::format("UDP port {} unavailable (", taken.port())));
  EXPECT_TRUE(n.log.has("; using a random port"));

  auto again = n.conn->open(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "magicsock: bind already open");
  n.conn->close();
  n.reader.join();  // the old receive function ended with the closed error
  auto reopened = n.conn->open(0);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->port, n.conn->Port());
  EXPECT_EQ(n.conn->batchSize(), ms::Conn::kEngineBatch);
  n.read(reopened->receivers[0]);
}

TEST(Transport, ReceivePathSortsDatagrams) {
  Node n(1);
  Raw raw;
  std::vector<uint8_t> stunish(20, 0);
  stunish[4] = 0x21, stunish[5] = 0x12, stunish[6] = 0xA4, stunish[7] = 0x42;
  std::vector<uint8_t> disco51(51, 9), disco50(50, 9);
  std::memcpy(disco51.data(), d::kMagic, 6);
  std::memcpy(disco50.data(), d::kMagic, 6);
  raw.sendTo(n.loopback(), stunish);
  raw.sendTo(n.loopback(), disco51);
  raw.sendTo(n.loopback(), disco50);
  auto r = n.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, disco50);  // only the 50-byte one reaches WireGuard
  EXPECT_EQ(r->from, fmt::format("127.0.0.1:{}", raw.port()));
  EXPECT_FALSE(n.next(300ms).has_value());
}

// Receiving without waiting, in turns with the waiting receive, hands on
// every WireGuard datagram once and in order; the wait counts datagrams left
// of an earlier read and ends with the transport.
TEST(Transport, ReceiveWithoutWaitingSharesTheSocket) {
  Node n(1);
  n.conn->close();
  n.reader.join();
  auto o = n.conn->open(0);
  ASSERT_TRUE(o.has_value());
  ASSERT_EQ(o->tryReceivers.size(), o->receivers.size());
  ASSERT_EQ(o->waiters.size(), o->receivers.size());
  std::vector<std::vector<uint8_t>> store(3, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(3);
  std::vector<wg::EndpointPtr> eps(3);
  auto none = o->tryReceivers[0](bufs, sizes, eps);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  Raw raw;
  constexpr int kSent = 20;
  for (int i = 0; i < kSent; i++) raw.sendTo(n.loopback(), std::vector<uint8_t>(64, uint8_t(i)));
  int got = 0;
  for (int turn = 0; got < kSent && turn < 200; turn++) {
    ASSERT_TRUE(o->waiters[0](wg::kWaitForever));
    auto r = (turn % 2 ? o->receivers[0] : o->tryReceivers[0])(bufs, sizes, eps);
    ASSERT_TRUE(r.has_value());
    for (size_t i = 0; i < *r; i++, got++) {
      ASSERT_EQ(sizes[i], 64u);
      ASSERT_EQ(store[i][0], uint8_t(got));
    }
  }
  EXPECT_EQ(got, kSent);
  n.conn->close();
  EXPECT_FALSE(o->waiters[0](wg::kWaitForever)) << "the wait ends with the transport";
}

TEST(Transport, ParseEndpoint) {
  Node n(1);
  std::string hex(64, 'a');
  struct Case {
    std::string text;
    bool ok;
    std::string dst;
  } cases[] = {
      {hex, true, hex},
      {"192.0.2.1:50000", true, "192.0.2.1:50000"},
      {"[2001:db8::1]:50000", true, "[2001:db8::1]:50000"},
      {"not an endpoint", false, ""},
  };
  for (const auto& c : cases) {
    auto ep = n.conn->parseEndpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((*ep)->dstToString(), c.dst) << c.text;
    }
  }
  // The key names a peer, made on the spot and listed.
  EXPECT_EQ(n.conn->PeerStatus().size(), 1u);
  auto pe = n.conn->parseEndpoint(hex);
  EXPECT_EQ((*pe)->dstIP().data()[0], 0xfd);
  // Sending to a key that is no peer sends nothing and succeeds.
  n.conn->SetPeers({});
  auto data = payload(10, 1);
  std::span<const uint8_t> one[1] = {data};
  EXPECT_TRUE(n.conn->send(one, **pe).has_value());
}

TEST(Paths, DirectPathOnLoopback) {
  Node a(1), c(2);
  a.conn->SetPeers({c.asPeer({c.loopback()})});
  c.conn->SetPeers({a.asPeer({a.loopback()})});
  EXPECT_EQ(a.path(c.key), "none");
  ASSERT_TRUE(eventually([&] { return a.path(c.key) == "direct" && c.path(a.key) == "direct"; }));
  auto st = a.conn->PeerStatus();
  EXPECT_EQ(st[0].Endpoint, c.loopback());
  EXPECT_TRUE(a.log.has(fmt::format("peer {}: direct path {} (", c.key.String(), c.loopback().string())));

  // WireGuard datagrams arrive with the peer's endpoint, not an address.
  auto ep = a.conn->parseEndpoint(c.key.hex());
  sendTo(*a.conn, **ep, payload(100, 5));
  auto r = c.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, payload(100, 5));
  EXPECT_EQ(r->from, a.key.hex());

  // Without pongs for 8 s the path goes stale; with no relay the log says so
  // without promising one.
  a.conn->heartbeatForTest(std::chrono::steady_clock::now());
  a.conn->heartbeatForTest(std::chrono::steady_clock::now() + 9s);
  EXPECT_TRUE(a.log.has(fmt::format("peer {}: direct path {} stopped answering", c.key.String(),
                                    c.loopback().string())));
  EXPECT_FALSE(a.log.has("using the relay"));
}

struct RelayWorld {
  std::unique_ptr<dev::RelayServer> srv;
  explicit RelayWorld(b::Clock* clock = nullptr) {
    dev::RelayOptions o;
    o.clock = clock;
    o.checkTicket = [](std::string_view t) { return dev::checkRelayTicket(kSecret, t); };
    srv = std::move(*dev::RelayServer::start(std::move(o)));
  }
  std::string ticket(const ms::Key& k) { return dev::makeRelayTicket(kSecret, k.b); }
};

TEST(Paths, RelayCarriesWhenNoDirectPath) {
  RelayWorld rw;
  Node a(1), c(2);
  // Candidates nobody answers on.
  ip::AddrPort nowhere{ip::Addr::v4(127, 0, 0, 1), 9};
  a.conn->SetPeers({c.asPeer({nowhere})});
  c.conn->SetPeers({a.asPeer({nowhere})});
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  c.conn->SetRelay(rw.srv->url(), rw.ticket(c.key));
  ASSERT_TRUE(eventually([&] { return a.path(c.key) == "relay" && c.path(a.key) == "relay"; }));
  EXPECT_TRUE(a.conn->RelayStatus().connected);
  EXPECT_EQ(a.conn->RelayStatus().URL, rw.srv->url());
  EXPECT_TRUE(a.log.has(fmt::format("relay {}: connected", rw.srv->url())));

  auto ep = a.conn->parseEndpoint(c.key.hex());
  sendTo(*a.conn, **ep, payload(1300, 6));
  auto r = c.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, payload(1300, 6));
  EXPECT_EQ(r->from, a.key.hex());
  EXPECT_TRUE(eventually([&] { return a.conn->RelayUDP(); }));

  // Empty texts drop the relay and leave it idle.
  a.conn->SetRelay("", "");
  EXPECT_TRUE(eventually([&] { return !a.conn->RelayStatus().connected; }));
  EXPECT_EQ(a.path(c.key), "none");
}

TEST(Paths, RelayThatHangsUpAfterWelcomeIsNotRedialledInATightLoop) {
  RelayWorld rw;
  rw.srv->faults().dropAfterWelcome = true;
  Node a(1);
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  std::this_thread::sleep_for(3500ms);
  // Dials at 0 s, 1 s and 3 s: back-off, not a loop.
  EXPECT_GE(rw.srv->welcomed(), 2u);
  EXPECT_LE(rw.srv->welcomed(), 3u);
}

TEST(Paths, NetworkChangeRedialsTheRelayAtOnceWithAFreshBackoff) {
  RelayWorld rw;
  b::FakeClock clk;
  Node a(1, 0, &clk);
  std::this_thread::sleep_for(200ms);  // the relay task is in its idle wait
  auto dialsAfter = [&](b::Duration wait, uint64_t want) {
    std::this_thread::sleep_for(100ms);  // the loop is back in its wait
    advanceSteadily(clk, wait);
    return eventually([&] { return rw.srv->dials() == want; }, 3s);
  };
  // Refused dials build the back-off up to 8 s.
  rw.srv->faults().refuseUpgrade = true;
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  ASSERT_TRUE(eventually([&] { return rw.srv->dials() == 1; }, 3s));
  ASSERT_TRUE(dialsAfter(1s, 2));
  ASSERT_TRUE(dialsAfter(2s, 3));
  ASSERT_TRUE(dialsAfter(4s, 4));
  rw.srv->faults().refuseUpgrade = false;
  ASSERT_TRUE(dialsAfter(8s, 5));
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }, 3s));

  // The network changes under the young connection: it is closed and
  // dialled again at once, not after the 16 s the back-off had reached.
  auto now = clk.monotonic();
  a.conn->interfaceTickForTest(now, now - 13s);
  EXPECT_TRUE(eventually([&] { return rw.srv->welcomed() == 2; }, 3s));
  EXPECT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }, 3s));

  // The relay refuses again: the back-off starts at 1 s, and a network
  // change in the middle of a wait ends it with a dial.
  rw.srv->faults().refuseUpgrade = true;
  uint64_t d0 = rw.srv->dials();
  a.conn->interfaceTickForTest(clk.monotonic(), clk.monotonic() - 13s);
  ASSERT_TRUE(eventually([&] { return rw.srv->dials() == d0 + 1; }, 3s));
  EXPECT_TRUE(dialsAfter(1s, d0 + 2));
  std::this_thread::sleep_for(100ms);  // in the 2 s wait now
  a.conn->interfaceTickForTest(clk.monotonic(), clk.monotonic() - 13s);
  EXPECT_TRUE(eventually([&] { return rw.srv->dials() == d0 + 3; }, 3s));
}

TEST(Paths, IdleRelayConnectionLastsFiveMinutes) {
  b::FakeClock clk;
  RelayWorld rw(&clk);
  Node a(1, 0, &clk);
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }, 3s));
  // Nothing to carry for five minutes: the node sends its keep-alives every
  // 30 s and must hear from the relay within its 90 s read deadline.
  advanceSteadily(clk, 5min, true);
  EXPECT_TRUE(a.conn->RelayStatus().connected);
  EXPECT_EQ(rw.srv->welcomed(), 1u);
  EXPECT_FALSE(a.log.has("disconnected"));
}

TEST(Paths, RelayChangedWhileConnectedMovesToTheNewOne) {
  RelayWorld one, two;
  Node a(1);
  a.conn->SetRelay(one.srv->url(), one.ticket(a.key));
  ASSERT_TRUE(eventually([&] { return one.srv->clients() == 1; }));
  a.conn->SetRelay(two.srv->url(), two.ticket(a.key));
  ASSERT_TRUE(eventually([&] { return two.srv->clients() == 1 && one.srv->clients() == 0; }));
  EXPECT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }));
}

TEST(Endpoints, STUNFromTwoServers) {
  auto stun = std::move(*dev::StunServer::start({"127.0.0.1:0", "127.0.0.2:0"}));
  Node a(1);
  a.conn->EndpointsChanged().tryTake();
  a.conn->SetSTUNServers(stun->addresses());
  ASSERT_TRUE(eventually([&] { return !a.conn->Endpoints().empty(); }));
  EXPECT_TRUE(a.conn->EndpointsChanged().tryTake());
  auto eps = a.conn->Endpoints();
  ASSERT_EQ(eps.size(), 1u);  // both report the same address: kept once
  EXPECT_EQ(eps[0], a.loopback());
  EXPECT_TRUE(eventually([&] { return stun->answered() == 2; }));
  // Counted when the server sent it: the node reads it a moment later.
  EXPECT_TRUE(eventually([&] {
    return a.log.has(fmt::format("STUN {}: public address {}", stun->addresses()[0], a.loopback().string()));
  }));
  // The same list again starts no pass.
  a.conn->SetSTUNServers(stun->addresses());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stun->answered(), 2u);
}

TEST(Disco, ReplayedPingIsNotAnsweredTwice) {
  Node a(1);
  Raw raw;
  d::Key rawDisco = *d::GenerateKey();
  ms::Key rawKey;
  rawKey.b.fill(9);
  a.conn->SetPeers({ms::PeerConfig{rawKey, rawDisco.Public(), {}}});
  auto shared = *rawDisco.Shared(a.disco.Public());
  auto ping = d::Seal(shared, rawDisco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()});
  raw.sendTo(a.loopback(), ping);
  auto count = [&] {
    int pongs = 0;
    while (auto pkt = raw.recv(500)) {
      auto m = d::Open(shared, *pkt);
      if (m && m->Type == d::kPong) ++pongs;
    }
    return pongs;
  };
  EXPECT_EQ(count(), 1);
  raw.sendTo(a.loopback(), ping);
  EXPECT_EQ(count(), 0);
}

// A map brings thousands of peers at once: their disco keys (an X25519
// each) are made when first needed, by a message from the peer or by the
// heartbeat before it pings, never while the map is set.
TEST(Disco, SharedKeysAreMadeOnFirstUse) {
  b::FakeClock clk;
  Node a(1, 0, &clk);
  struct RawPeer {
    Raw raw;
    d::Key disco = *d::GenerateKey();
    ms::Key key;
    d::Shared shared;
  };
  RawPeer ps[2];
  auto config = [&] {
    std::vector<ms::PeerConfig> list;
    for (auto& p : ps) {
      p.shared = *p.disco.Shared(a.disco.Public());
      list.push_back({p.key, p.disco.Public(), {{ip::Addr::v4(127, 0, 0, 1), p.raw.port()}}});
    }
    return list;
  };
  ps[0].key.b.fill(8);
  ps[1].key.b.fill(9);
  // Whether a message of the type, sealed with the peer's key, reaches it.
  auto gets = [&](RawPeer& p, uint8_t type) {
    while (auto pkt = p.raw.recv(2000)) {
      auto m = d::Open(p.shared, *pkt);
      if (m && m->Type == type) return true;
    }
    return false;
  };
  a.conn->SetPeers(config());
  EXPECT_EQ(a.conn->sharedKeysForTest(), 0u);

  ps[0].raw.sendTo(a.loopback(), d::Seal(ps[0].shared, ps[0].disco.Public(),
                                         d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
  EXPECT_TRUE(gets(ps[0], d::kPong));
  EXPECT_EQ(a.conn->sharedKeysForTest(), 1u);

  auto t = clk.monotonic() + 10s;
  a.conn->heartbeatForTest(t);
  EXPECT_EQ(a.conn->sharedKeysForTest(), 2u);
  EXPECT_TRUE(gets(ps[1], d::kPing));

  // A new disco key (the peer restarted): made again, with the new key.
  ps[1].disco = *d::GenerateKey();
  a.conn->SetPeers(config());
  EXPECT_EQ(a.conn->sharedKeysForTest(), 1u);
  a.conn->heartbeatForTest(t + 10s);
  EXPECT_EQ(a.conn->sharedKeysForTest(), 2u);
  EXPECT_TRUE(gets(ps[1], d::kPing));
}

TEST(Disco, EndpointsMessagesStartPingsAtMostEveryFewSeconds) {
  // The clock stands still: the heartbeat's own discovery pings, a second
  // after the start, would count too on a slow run.
  b::FakeClock clk;
  Node a(1, 0, &clk);
  Raw raw;
  d::Key rawDisco = *d::GenerateKey();
  ms::Key rawKey;
  rawKey.b.fill(9);
  a.conn->SetPeers({ms::PeerConfig{rawKey, rawDisco.Public(), {}}});
  auto shared = *rawDisco.Shared(a.disco.Public());
  ip::AddrPort self{ip::Addr::v4(127, 0, 0, 1), raw.port()};
  for (int i = 0; i < 5; ++i) {
    auto msg = d::Seal(shared, rawDisco.Public(), d::Message{.Type = d::kEndpoints, .Endpoints = {self}});
    raw.sendTo(a.loopback(), msg);
  }
  int pings = 0;
  while (auto pkt = raw.recv(500)) {
    auto m = d::Open(shared, *pkt);
    if (m && m->Type == d::kPing) ++pings;
  }
  EXPECT_EQ(pings, 1);
}

}  // namespace

namespace {

// A peer played by the test: a raw UDP socket for direct paths and a relay
// connection of its own, with its own disco key.
struct FakePeer {
  Raw raw;
  d::Key disco = *d::GenerateKey();
  ms::Key key;
  d::Shared shared;
  std::shared_ptr<vintrel::relay::Conn> relay;

  FakePeer(uint8_t id, const Node& n) {
    key.b.fill(id);
    shared = *disco.Shared(n.disco.Public());
  }
  ms::PeerConfig asPeer() const {
    return ms::PeerConfig{key, disco.Public(), {{ip::Addr::v4(127, 0, 0, 1), raw.port()}}};
  }
  // Waits for a datagram on the raw socket that satisfies pred.
  std::optional<std::vector<uint8_t>> rawWait(std::function<bool(const std::vector<uint8_t>&)> pred, int ms = 1000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      auto p = raw.recv(50);
      if (p && pred(*p)) return p;
    }
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> relayWait(std::function<bool(const std::vector<uint8_t>&)> pred) {
    // Recv blocks: read on a helper thread for a bounded time.
    std::optional<std::vector<uint8_t>> got;
    auto end = std::chrono::steady_clock::now() + 1s;
    while (!got && std::chrono::steady_clock::now() < end) {
      b::Queue<vintrel::relay::Frame> q(1);
      std::jthread t([&] {
        auto f = relay->Recv();
        if (f) q.tryPush(std::move(*f));
      });
      auto [ctx, cancel] = b::withTimeout(b::Context::background(), end - std::chrono::steady_clock::now());
      auto f = q.pop(ctx);
      if (!f) {
        relay->Close();  // ends the reader; the test is over for this connection
        t.join();
        return std::nullopt;
      }
      t.join();
      if (pred(f->Packet)) got = f->Packet;
    }
    return got;
  }
};

bool isPayload(const std::vector<uint8_t>& p, uint8_t v) { return p.size() == 100 && p[0] == v && p[99] == v; }

// A node with a relay, and a peer played by the test on the same relay, on a
// clock that moves only when told.
struct RelayedPeer {
  RelayWorld rw;
  b::FakeClock clk;
  Node a{1, 0, &clk};
  FakePeer p{9, a};

  RelayedPeer() {
    a.conn->SetPeers({p.asPeer()});
    a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
    p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  }
  bool connected() {
    return eventually([&] { return a.conn->RelayStatus().connected; });
  }
  // Whether a packet is a disco message of this type for the peer.
  std::function<bool(const std::vector<uint8_t>&)> isType(uint8_t type) {
    return [this, type](const std::vector<uint8_t>& pkt) {
      auto m = d::Open(p.shared, pkt);
      return m && m->Type == type;
    };
  }
  // A heartbeat at t, whose relay ping the peer answers after rtt; true once
  // the node took the pong.
  bool answerRelayPing(b::SteadyTime t, b::Duration rtt) {
    a.conn->heartbeatForTest(t);
    auto ping = p.relayWait(isType(d::kPing));
    if (!ping) return false;
    clk.advance(rtt);
    d::Message pong{.Type = d::kPong, .TxID = d::Open(p.shared, *ping)->TxID};
    if (!p.relay->Send(a.key.b, d::Seal(p.shared, p.disco.Public(), pong))) return false;
    return eventually([&] { return status().Latency == rtt; });
  }
  ms::PeerStatus status() {
    for (auto& s : a.conn->PeerStatus())
      if (s.key == p.key) return s;
    return {};
  }
};

TEST(Paths, SendPathFollowsTheAgeOfTheLastDirectPong) {
  RelayWorld rw;
  b::FakeClock clk;
  Node a(1, 0, &clk);
  FakePeer p(9, a);
  a.conn->SetPeers({p.asPeer()});
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  auto dialed = vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  ASSERT_TRUE(dialed.has_value());
  p.relay = *dialed;
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }));

  // The peer pings; the node answers and pings back; the peer's pong makes
  // the raw socket the node's direct path.
  p.raw.sendTo(a.loopback(), d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
  std::optional<d::Message> ping;
  p.rawWait([&](const std::vector<uint8_t>& pkt) {
    auto m = d::Open(p.shared, pkt);
    if (m && m->Type == d::kPing) ping = *m;
    return ping.has_value();
  });
  ASSERT_TRUE(ping.has_value());
  p.raw.sendTo(a.loopback(), d::Seal(p.shared, p.disco.Public(),
                                     d::Message{.Type = d::kPong, .TxID = ping->TxID, .Src = a.loopback()}));
  ASSERT_TRUE(eventually([&] { return a.path(p.key) == "direct"; }));

  struct Case {
    b::Duration age;  // since the pong
    bool direct, relayed;
  } cases[] = {
      {4500ms, true, false},
      {4600ms, true, true},
      {7900ms, true, true},
      {8000ms, false, true},
  };
  auto ep = *a.conn->parseEndpoint(p.key.hex());
  b::Duration at{};
  uint8_t v = 1;
  for (const auto& c : cases) {
    clk.advance(c.age - at);
    at = c.age;
    auto data = payload(100, v);
    sendTo(*a.conn, *ep, data);
    auto direct = p.rawWait([&](const auto& pkt) { return isPayload(pkt, v); }, 500);
    EXPECT_EQ(direct.has_value(), c.direct) << "age " << c.age.count();
    auto relayed = p.relayWait([&](const auto& pkt) { return isPayload(pkt, v); });
    EXPECT_EQ(relayed.has_value(), c.relayed) << "age " << c.age.count();
    if (!p.relay || !relayed) {
      auto again = vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
      ASSERT_TRUE(again.has_value());
      p.relay = *again;
    }
    ++v;
  }
}

// What status shows of a peer ages with its answers: the direct path, its
// endpoint and latency for 8 s after the last direct pong; then the relay,
// with its latency for 20 s after the last relay pong; nothing once the
// relay said the peer left. A peer that stopped answering never shows a
// fresh path.
TEST(Paths, StatusAgesWithThePeersAnswers) {
  RelayedPeer w;
  auto& a = w.a;
  auto& clk = w.clk;
  auto& p = w.p;
  ASSERT_TRUE(w.connected());
  auto t0 = clk.monotonic();
  ASSERT_TRUE(w.answerRelayPing(t0, 5ms));

  // A direct pong after 3 ms more.
  p.raw.sendTo(a.loopback(), d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
  auto ping = p.rawWait(w.isType(d::kPing));
  ASSERT_TRUE(ping.has_value());
  clk.advance(3ms);
  p.raw.sendTo(a.loopback(), d::Seal(p.shared, p.disco.Public(),
                                     d::Message{.Type = d::kPong, .TxID = d::Open(p.shared, *ping)->TxID,
                                                .Src = a.loopback()}));
  ASSERT_TRUE(eventually([&] { return w.status().Path == "direct"; }));

  struct Case {
    b::Duration at;  // since t0: relay pong at 5 ms, direct pong at 8 ms
    const char* path;
    bool endpoint;
    b::Duration latency;
  } cases[] = {
      {8ms + 7900ms, "direct", true, 3ms},
      {8ms + 8000ms, "relay", false, 5ms},
      {5ms + 19900ms, "relay", false, 5ms},
      {5ms + 20000ms, "relay", false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count());
    advanceSteadily(clk, t0 + c.at - clk.monotonic());
    auto s = w.status();
    EXPECT_EQ(s.Path, c.path);
    EXPECT_EQ(s.Endpoint.valid(), c.endpoint);
    EXPECT_EQ(s.Latency, c.latency);
  }

  // The relay says the peer left: no path at all.
  p.relay->Close();
  ASSERT_TRUE(eventually([&] { return w.status().Path == "none"; }));
  EXPECT_EQ(w.status().Latency, 0ms);
}

TEST(Paths, PunchesAreSpacedFrom35sTo60s) {
  RelayWorld rw;
  b::FakeClock clk;
  Node a(1, 0, &clk);
  FakePeer p(9, a);
  a.conn->SetPeers({p.asPeer()});
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }));

  // Answer the node's relay ping, so it may punch.
  auto t0 = clk.monotonic();
  a.conn->heartbeatForTest(t0);
  auto pingPkt = p.relayWait([&](const auto& pkt) {
    auto m = d::Open(p.shared, pkt);
    return m && m->Type == d::kPing;
  });
  ASSERT_TRUE(pingPkt.has_value());
  auto ping = *d::Open(p.shared, *pingPkt);
  clk.advance(2ms);  // a relay round trip of 2 ms
  ASSERT_TRUE(p.relay->Send(a.key.b, d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPong, .TxID = ping.TxID}))
                  .has_value());
  ASSERT_TRUE(eventually([&] {
    for (auto& s : a.conn->PeerStatus())
      if (s.Latency.count() > 0) return true;
    return false;
  }));

  auto endpointsAt = [&](b::Duration after) {
    a.conn->heartbeatForTest(t0 + after);
    return p.relayWait([&](const auto& pkt) {
             auto m = d::Open(p.shared, pkt);
             return m && m->Type == d::kEndpoints;
           })
        .has_value();
  };
  // First punch at once, then 35 s, 52.5 s, 60 s, 60 s apart.
  struct Step {
    b::Duration at;
    bool punch;
  } steps[] = {{1s, true},       {35s, false},      {36s, true},        {88s, false},
               {88600ms, true},  {148s, false},     {148700ms, true},   {208700ms, true}};
  for (const auto& s : steps) {
    bool got = endpointsAt(s.at);
    EXPECT_EQ(got, s.punch) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
    // Reading a silent relay ended the test's connection: dial again.
    if (!got) p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  }
  // The same peer list again leaves the punch timer alone; a changed
  // candidate list lets the next heartbeat punch at once.
  a.conn->SetPeers({p.asPeer()});
  EXPECT_FALSE(endpointsAt(210s));
  p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  auto changed = p.asPeer();
  changed.Endpoints.push_back(*ip::AddrPort::parse("192.0.2.1:1"));
  a.conn->SetPeers({changed});
  EXPECT_TRUE(endpointsAt(211s));
}

// A peer the relay reported gone that speaks through it again has come back
// (a restart): the lower key punches at the next heartbeat, not after the
// spacing its punches earned while nobody was there. A peer that never left
// keeps the spacing however often it pings through the relay.
TEST(Paths, PeerBackOnTheRelayIsPunchedAtOnce) {
  struct Case {
    const char* name;
    bool leaves;
    bool punchAtOnce;
  } cases[] = {
      {"back after the relay said it left", true, true},
      {"never left", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedPeer w;
    auto& a = w.a;
    auto& clk = w.clk;
  auto& p = w.p;
    ASSERT_TRUE(w.connected());
    // The node's relay ping is answered, so it may punch; it punches at once.
    auto t0 = clk.monotonic();
    ASSERT_TRUE(w.answerRelayPing(t0, 2ms));
    a.conn->heartbeatForTest(t0 + 1s);
    ASSERT_TRUE(p.relayWait(w.isType(d::kEndpoints)).has_value());

    if (c.leaves) {
      p.relay->Close();
      ASSERT_TRUE(eventually([&] { return a.path(p.key) == "none"; })) << "the relay never said the peer left";
      p.relay = *vintrel::relay::Dial(b::Context::background(), w.rw.srv->url(), w.rw.ticket(p.key));
    }
    // The peer pings through the relay; the pong shows the node took it.
    ASSERT_TRUE(p.relay
                    ->Send(a.key.b, d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}))
                    .has_value());
    ASSERT_TRUE(p.relayWait(w.isType(d::kPong)).has_value());
    a.conn->heartbeatForTest(t0 + 3s);
    EXPECT_EQ(p.relayWait(w.isType(d::kEndpoints)).has_value(), c.punchAtOnce);
  }
}

TEST(Endpoints, STUNResultsMakeTheAdvertisedList) {
  // Generous: each wait ends as soon as its condition holds, and a busy
  // machine can take seconds over a STUN round and a relay dial.
  constexpr auto kWait = 20s;
  // A STUN server of the test's own, reporting whatever it is told.
  struct FakeStun {
    Raw raw;
    std::mutex mu;
    ip::AddrPort report;
    bool silent = false;
    std::atomic<int> asked{0};
    std::jthread t;
    void start() {
      t = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
          auto req = raw.recv(50);
          if (!req || req->size() < 20) continue;
          asked++;
          std::lock_guard l(mu);
          if (silent) continue;
          std::vector<uint8_t> r(req->begin(), req->begin() + 20);
          r[0] = 1, r[1] = 1, r[2] = 0, r[3] = 12;
          std::vector<uint8_t> v = {0, 0x01, 0, 8, 0, 1, uint8_t(report.port >> 8), uint8_t(report.port)};
          v.insert(v.end(), report.addr.data(), report.addr.data() + 4);
          r.insert(r.end(), v.begin(), v.end());
          raw.sendTo(from, r);
        }
      });
    }
    void set(const char* addr, bool quiet) {
      std::lock_guard l(mu);
      report = *ip::AddrPort::parse(addr);
      silent = quiet;
    }
    ip::AddrPort from;
  };
  RelayWorld rw;
  Node a(1, 0, nullptr, [] { return std::vector<ip::Prefix>{*ip::Prefix::parse("192.168.1.23/24")}; });
  FakeStun s1, s2, s3;
  s1.set("203.0.113.5:40000", false);
  s2.set("203.0.113.5:40000", false);
  s3.set("100.72.1.2:50000", false);
  for (auto* s : {&s1, &s2, &s3}) {
    s->from = a.loopback();
    s->start();
  }
  auto addr = [](Raw& r) { return fmt::format("127.0.0.1:{}", r.port()); };
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  a.conn->SetSTUNServers({addr(s1.raw), addr(s2.raw), addr(s3.raw)});
  auto port = std::to_string(a.conn->Port());
  auto sorted = [](std::vector<ip::AddrPort> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto want = sorted({
      *ip::AddrPort::parse("192.168.1.23:" + port),
      *ip::AddrPort::parse("203.0.113.5:40000"),
      *ip::AddrPort::parse("203.0.113.5:" + port),
  });
  ASSERT_TRUE(eventually([&] { return a.conn->Endpoints() == want; }, kWait)) << fmt::format("{}", a.conn->Endpoints().size());
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }, kWait));

  // A gap of 13 s between interface ticks counts as a network change. On
  // the new network one server sees another address and one says nothing.
  s1.set("203.0.113.9:41000", false);
  s2.set("203.0.113.5:40000", true);
  int asked1 = s1.asked, asked2 = s2.asked;
  auto now = std::chrono::steady_clock::now();
  a.conn->interfaceTickForTest(now, now - 13s);
  EXPECT_TRUE(a.log.has("network changed; re-discovering paths"));
  // Every server is asked again at once; the old results are forgotten, so
  // the silent server's address is no longer advertised.
  EXPECT_TRUE(eventually([&] { return s1.asked > asked1 && s2.asked > asked2; }, kWait));
  auto moved = sorted({
      *ip::AddrPort::parse("192.168.1.23:" + port),
      *ip::AddrPort::parse("203.0.113.9:41000"),
      *ip::AddrPort::parse("203.0.113.9:" + port),
  });
  EXPECT_TRUE(eventually([&] { return a.conn->Endpoints() == moved; }, kWait));
  // The relay connection of the old network is replaced by a new one.
  EXPECT_TRUE(eventually([&] { return rw.srv->welcomed() == 2 && a.conn->RelayStatus().connected; }, kWait));
}

}  // namespace

namespace {

TEST(Paths, RelayChangedDuringADialEndsOnTheNewRelay) {
  // A relay that takes the connection and never answers.
  uint16_t silentPort = 0;
  int silent = b::testing::listenLoopback(&silentPort, 16);
  ASSERT_GE(silent, 0);
  auto url = fmt::format("http://127.0.0.1:{}", silentPort);
  RelayWorld rw;
  Node a(1);
  a.conn->SetRelay(url, rw.ticket(a.key));
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rw.srv->clients(), 1u);
  EXPECT_FALSE(a.log.has("(retrying)"));
  ::close(silent);
}

}  // namespace

namespace {

TEST(Transport, ClosedTransportDoesNotHoldUpDisco) {
  Node a(1);
  FakePeer p(9, a);
  a.conn->SetPeers({p.asPeer()});
  a.conn->close();
  a.reader.join();
  // Fill the receive queue and more while nobody reads.
  Raw junk;
  std::vector<uint8_t> d(40, 0x55);
  for (int i = 0; i < 1100; ++i) junk.sendTo(a.loopback(), d);
  auto t0 = std::chrono::steady_clock::now();
  p.raw.sendTo(a.loopback(), d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
  auto pong = p.rawWait(
      [&](const std::vector<uint8_t>& pkt) {
        auto m = d::Open(p.shared, pkt);
        return m && m->Type == d::kPong;
      },
      3000);
  ASSERT_TRUE(pong.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Reopen so that the fixture's teardown has a reader to stop.
  auto o = a.conn->open(0);
  ASSERT_TRUE(o.has_value());
  a.read(o->receivers[0]);
}

TEST(Transport, ClosingTheTransportEndsAWaitForRoom) {
  Node a(1);
  a.conn->close();
  a.reader.join();
  auto first = a.conn->open(0);  // open, and nobody reads
  ASSERT_TRUE(first.has_value());
  ip::AddrPort relayed{ip::Addr::v4(127, 0, 0, 9), 1};
  auto numbered = [](uint16_t n) {
    std::vector<uint8_t> d(40, 0x55);
    d[1] = uint8_t(n >> 8);
    d[2] = uint8_t(n);
    return d;
  };
  // The queue's 1024 slots filled from the relay path, then one more that
  // must wait for room.
  for (uint16_t n = 0; n < 1024; ++n) a.conn->deliverForTest(numbered(n), relayed);
  std::jthread waiting([&] { a.conn->deliverForTest(numbered(1024), relayed); });
  std::this_thread::sleep_for(200ms);
  a.conn->close();
  waiting.join();
  // Whoever opens next finds the queue as it was at the close: the datagram
  // that waited was dropped with the close, not slipped in later.
  auto second = a.conn->open(0);
  ASSERT_TRUE(second.has_value());
  constexpr uint16_t kMarker = 0xffff;
  std::set<uint16_t> got;
  std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(16);
  std::vector<wg::EndpointPtr> eps(16);
  Raw src;
  src.sendTo(a.loopback(), numbered(kMarker));  // read from the socket itself
  while (!got.count(kMarker)) {
    auto n = second->receivers[0](bufs, sizes, eps);
    ASSERT_TRUE(n.has_value());
    for (size_t i = 0; i < *n; ++i) got.insert(uint16_t(store[i][1] << 8 | store[i][2]));
  }
  EXPECT_EQ(got.size(), 1025u);
  EXPECT_FALSE(got.count(1024)) << "the datagram waiting at the close was queued after it";
  a.read(second->receivers[0]);
}

TEST(Disco, LearnedAddressesAreCappedWithTheirIndex) {
  Node a(1);
  FakePeer p(9, a);
  a.conn->SetPeers({p.asPeer()});
  std::vector<std::unique_ptr<Raw>> socks;
  for (int i = 0; i < 40; ++i) {
    socks.push_back(std::make_unique<Raw>());
    socks.back()->sendTo(a.loopback(),
                         d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
    ASSERT_TRUE(socks.back()->recv(1000).has_value());  // the pong
  }
  std::this_thread::sleep_for(100ms);
  // The oldest learned address was forgotten with its index entry; the
  // newest still belongs to the peer.
  std::vector<uint8_t> wgData(60, 0x42);
  socks.front()->sendTo(a.loopback(), wgData);
  auto r1 = a.next();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->from, fmt::format("127.0.0.1:{}", socks.front()->port()));
  socks.back()->sendTo(a.loopback(), wgData);
  auto r2 = a.next();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->from, p.key.hex());
}

}  // namespace

namespace {

TEST(Paths, HandshakeInitiationIsResentAFewTimesThroughTheRelay) {
  RelayWorld rw;
  b::FakeClock clk;
  Node a(1, 0, &clk);
  FakePeer p(9, a);
  a.conn->SetPeers({p.asPeer()});
  p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
  b::Queue<std::vector<uint8_t>> frames(256);
  std::jthread reader([&] {
    while (auto f = p.relay->Recv()) frames.tryPush(std::move(f->Packet));
  });
  auto next = [&]() -> std::optional<std::vector<uint8_t>> {
    auto [ctx, cancel] = b::withTimeout(b::Context::background(), b::testing::kWaitCeiling);
    return frames.pop(ctx);
  };
  auto isInit = [](const std::vector<uint8_t>& f) { return f.size() == 148 && f[0] == 1; };
  // Waits for the next copy of the initiation through the relay.
  auto nextInit = [&] {
    while (auto f = next())
      if (isInit(*f)) return true;
    return false;
  };
  // The node answers a ping with its pong, then sends the copy the ping
  // brings, in that order on the one relay connection: so the copies that
  // come before a ping's pong are those that earlier events brought. Pings
  // and counts them.
  auto pingCountingInits = [&]() -> int {
    auto tx = d::NewTxID();
    EXPECT_TRUE(p.relay->Send(a.key.b, d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = tx})));
    int n = 0;
    while (auto f = next()) {
      if (isInit(*f)) {
        n++;
        continue;
      }
      if (!d::Looks(*f)) continue;
      if (auto m = d::Open(p.shared, *f); m && m->Type == d::kPong && m->TxID == tx) return n;
    }
    ADD_FAILURE() << "no pong through the relay";
    return -1;
  };

  // An initiation while there is no path at all goes to the candidate.
  std::vector<uint8_t> init(148, 0);
  init[0] = 1;
  auto ep = *a.conn->parseEndpoint(p.key.hex());
  sendTo(*a.conn, *ep, init);
  ASSERT_TRUE(p.rawWait([](const auto& pkt) { return pkt.size() == 148; }).has_value());

  // The relay comes up: one copy goes through it at once.
  a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
  ASSERT_TRUE(nextInit());
  // Each disco message from the peer may bring another, up to 3 in all.
  EXPECT_EQ(pingCountingInits(), 0);  // no second copy for coming up
  EXPECT_EQ(pingCountingInits(), 1);  // the first ping's
  EXPECT_EQ(pingCountingInits(), 1);  // the second's
  EXPECT_EQ(pingCountingInits(), 0);  // the third's: three copies were sent

  // A fresh initiation, then more than 5 s: too old to resend.
  sendTo(*a.conn, *ep, init);
  ASSERT_TRUE(nextInit());  // sent through the relay itself
  clk.advance(5100ms);
  EXPECT_EQ(pingCountingInits(), 0);  // nothing more of the fourth ping or the send
  EXPECT_EQ(pingCountingInits(), 0);  // the fifth's
  p.relay->Close();
}

// A peer restarts: its first initiation reaches us on a direct address, but
// our response is lost: it goes through the relay before the peer is
// connected to it, or, when the address was never heard from (no ping came
// from it yet), straight back to it, which a node whose outgoing UDP is
// blocked can't send. The peer's copy through the relay is a replay our
// engine drops, so the magic socket repeats the response it already gave,
// and from then on what the engine sends to that address takes the peer's
// path.
TEST(Paths, LostHandshakeResponseIsRepeatedForACopyOfTheInitiation) {
  struct Case {
    const char* name;
    bool pingFirst;  // the address is known from a ping
    bool copyFirst;  // the copy comes before the engine's response
  };
  const Case cases[] = {
      {"address known from a ping", true, false},
      {"address never heard from", false, false},
      {"address never heard from, copy before the response", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld rw;
    b::FakeClock clk;
    Node a(1, 0, &clk);
    FakePeer p(9, a);
    a.conn->SetPeers({p.asPeer()});
    a.conn->SetRelay(rw.srv->url(), rw.ticket(a.key));
    ASSERT_TRUE(eventually([&] { return a.conn->RelayStatus().connected; }));
    if (c.pingFirst) {
      // It gets no pong back, so the node has no direct path and answers
      // through the relay.
      p.raw.sendTo(a.loopback(),
                   d::Seal(p.shared, p.disco.Public(), d::Message{.Type = d::kPing, .TxID = d::NewTxID()}));
      p.rawWait([](const auto&) { return false; }, 300);
    }

    auto handshake = [](uint8_t type, size_t n, uint8_t idx, uint8_t peerIdx, uint8_t fill) {
      std::vector<uint8_t> m(n, fill);
      m[0] = type, m[1] = m[2] = m[3] = 0;
      std::fill(m.begin() + 4, m.begin() + 8, idx);
      if (type == 2) std::fill(m.begin() + 8, m.begin() + 12, peerIdx);
      return m;
    };
    auto init = handshake(1, 148, 0xa1, 0, 0x55);
    auto resp = handshake(2, 92, 0xb1, 0xa1, 0x66);
    p.raw.sendTo(a.loopback(), init);
    auto in = a.next();
    ASSERT_TRUE(in.has_value());
    ASSERT_EQ(in->data, init);
    ip::AddrPort rawAddr{ip::Addr::v4(127, 0, 0, 1), p.raw.port()};
    ASSERT_EQ(in->from, c.pingFirst ? p.key.hex() : rawAddr.string());
    // The engine answers where the initiation came from.
    auto engineEp = *a.conn->parseEndpoint(in->from);
    if (!c.copyFirst) {
      if (c.pingFirst) ASSERT_EQ(a.path(p.key), "relay");
      sendTo(*a.conn, *engineEp, resp);
      if (c.pingFirst) {
        // Lost only once the relay has it and says the peer isn't there:
        // a peer that connects before then would get it after all.
        ASSERT_TRUE(eventually([&] { return a.path(p.key) == "none"; })) << a.path(p.key);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }

    p.relay = *vintrel::relay::Dial(b::Context::background(), rw.srv->url(), rw.ticket(p.key));
    b::Queue<std::vector<uint8_t>> frames(256);
    std::jthread reader([&] {
      while (auto f = p.relay->Recv()) frames.tryPush(std::move(f->Packet));
    });
    // Frames equal to want through the relay: waits for expect of them
    // (generously), then a moment for any more.
    auto arrived = [&](const std::vector<uint8_t>& want, int expect) {
      int n = 0;
      auto end = std::chrono::steady_clock::now() + (expect ? 5s : 300ms);
      for (;;) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= 0s) return n;
        auto [ctx, cancel] = b::withTimeout(b::Context::background(), left);
        auto f = frames.pop(ctx);
        if (!f) return n;
        if (f->size() != want.size() || (*f)[0] != want[0]) continue;
        EXPECT_EQ(*f, want);
        if (++n == expect) end = std::chrono::steady_clock::now() + 300ms;
      }
    };
    auto copy = [&](const std::vector<uint8_t>& m) { ASSERT_TRUE(p.relay->Send(a.key.b, m).has_value()); };

    if (c.copyFirst) {
      copy(init);
      EXPECT_EQ(arrived(resp, 0), 0);
      sendTo(*a.conn, *engineEp, resp);
      EXPECT_EQ(arrived(resp, 1), 1) << "the response itself";
    }
    // Each copy brings the response again, up to 3 times.
    for (int i = 0; i < 3; ++i) {
      copy(init);
      EXPECT_EQ(arrived(resp, 1), 1) << "copy " << i + 1;
    }
    copy(init);
    EXPECT_EQ(arrived(resp, 0), 0);
    // What the engine sends where the initiation came from reaches the peer.
    auto data = handshake(4, 64, 0xb1, 0, 0x99);
    sendTo(*a.conn, *engineEp, data);
    EXPECT_EQ(arrived(data, 1), 1);

    // A new initiation is the engine's to answer; a copy of it repeats that
    // answer, but not once it is more than 5 s old.
    auto ep = *a.conn->parseEndpoint(p.key.hex());
    auto init2 = handshake(1, 148, 0xa2, 0, 0x77);
    auto resp2 = handshake(2, 92, 0xb2, 0xa2, 0x88);
    copy(init2);
    EXPECT_EQ(arrived(resp2, 0), 0);
    sendTo(*a.conn, *ep, resp2);
    EXPECT_EQ(arrived(resp2, 1), 1);
    copy(init2);
    EXPECT_EQ(arrived(resp2, 1), 1);
    clk.advance(5100ms);
    copy(init2);
    EXPECT_EQ(arrived(resp2, 0), 0);
    p.relay->Close();
  }
}

}  // namespace

namespace {

TEST(Endpoints, IPv6SwitchAndLocalNetworks) {
  Node a(1, 0, nullptr, [] { return std::vector<ip::Prefix>{*ip::Prefix::parse("192.168.1.23/24")}; },
         [] { return std::vector<ip::Addr>{*ip::Addr::parse("2001:db8::5")}; });
  auto has6 = [&] {
    for (auto& e : a.conn->Endpoints())
      if (e.addr.is6()) return true;
    return false;
  };
  if (!has6()) GTEST_SKIP() << "this machine gives no IPv6 socket";
  a.conn->EndpointsChanged().tryTake();
  a.conn->SetIPv6(false);
  EXPECT_FALSE(has6());
  EXPECT_TRUE(a.conn->EndpointsChanged().tryTake());
  a.conn->SetIPv6(false);
  EXPECT_FALSE(a.conn->EndpointsChanged().tryTake());
  a.conn->SetIPv6(true);
  EXPECT_TRUE(has6());

  // The real interface list: IPv4 only, no loopback or mesh addresses, sorted.
  auto nets = ms::LocalNetworks();
  const ip::Prefix mesh{ip::Addr::v4(100, 64, 0, 0), 10};
  for (size_t i = 0; i < nets.size(); ++i) {
    EXPECT_TRUE(nets[i].addr.is4());
    EXPECT_FALSE(nets[i].addr.isLoopback());
    EXPECT_FALSE(mesh.contains(nets[i].addr));
    if (i) {
      EXPECT_LE(nets[i - 1].addr, nets[i].addr);
    }
  }
  for (auto& s6 : ms::localAddrs6()) EXPECT_EQ(s6.as16()[0] & 0xe0, 0x20);
}

}  // namespace

namespace {

TEST(Paths, FailedRelayDialsBackOffAndLogOnce) {
  // A "relay" that reads each request and hangs up without an answer.
  uint16_t lport = 0;
  int lfd = b::testing::listenLoopback(&lport, 16);
  ASSERT_GE(lfd, 0);
  auto url = fmt::format("http://127.0.0.1:{}", lport);
  std::atomic<int> dials{0};
  std::jthread acceptor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[512];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      ::close(c);
      dials++;
    }
  });

  b::FakeClock clk;
  Node a(1, 0, &clk);
  // Let the relay task reach its idle wait first, so that the wake-up of
  // SetRelay is taken there and not left to cut the first back-off short.
  std::this_thread::sleep_for(200ms);
  a.conn->SetRelay(url, "ticket");
  ASSERT_TRUE(eventually([&] { return dials >= 1; }, 3s));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(dials, 1);
  // Each wait doubles up to 30 s; a dial comes only when its wait is over.
  int want = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    std::this_thread::sleep_for(100ms);  // the loop is back in its wait
    advanceSteadily(clk, wait - 10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dials, want) << "early dial before a wait of " << wait.count() << " s";
    clk.advance(10ms);
    ++want;
    EXPECT_TRUE(eventually([&] { return dials == want; }, 3s)) << "no dial after a wait of " << wait.count() << " s";
  }
  EXPECT_EQ(a.log.count("(retrying)"), 1);
  EXPECT_FALSE(a.conn->RelayStatus().err.empty());
  ::close(lfd);
}

}  // namespace
