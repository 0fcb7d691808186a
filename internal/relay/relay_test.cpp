#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/testing/loopback.h"
#include "devserver/relay/relay_server.h"
#include "relay/client.h"

using namespace std::chrono_literals;
namespace r = vintrel::relay;
namespace b = vintrel::base;
namespace dev = vintrel::devserver;

namespace {

const char kSecret[] = "test secret";

r::NodeKey key(uint8_t n) {
  r::NodeKey k{};
  k.fill(n);
  return k;
}

std::string ticket(uint8_t n) { return dev::makeRelayTicket(kSecret, key(n)); }

struct World {
  std::unique_ptr<dev::RelayServer> srv;
  explicit World(bool udp = true) {
    dev::RelayOptions o;
    o.checkTicket = [](std::string_view t) { return dev::checkRelayTicket(kSecret, t); };
    o.offerUDP = udp;
    srv = std::move(*dev::RelayServer::start(std::move(o)));
  }
  std::shared_ptr<r::Conn> dial(uint8_t n, r::DialOptions opts = {}) {
    auto [ctx, cancel] = b::withTimeout(b::Context::background(), 15s);
    auto c = r::Dial(ctx, srv->url(), ticket(n), opts);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }
  void waitClients(size_t n) {
    for (int i = 0; i < 200 && srv->clients() != n; ++i) std::this_thread::sleep_for(10ms);
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t v = 7) { return std::vector<uint8_t>(n, v); }

bool waitUDP(r::Conn& c) {
  for (int i = 0; i < 300 && !c.UDP(); ++i) std::this_thread::sleep_for(10ms);
  return c.UDP();
}

std::string frame(uint8_t type, const std::string& payload) {
  std::string f(1, char(type));
  uint32_t n = uint32_t(payload.size());
  f += char(n >> 24);
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  return f + payload;
}

TEST(RelayURL, Parsing) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* hostPort;
  } cases[] = {
      {"relay.example.com", false},
      {"ftp://relay.example.com", false},
      {"https://", false},
      {"https://relay.example.com/some/path?x=1", true, true, "relay.example.com", 443, "relay.example.com"},
      {"http://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"https://[2001:db8::5]", true, true, "2001:db8::5", 443, "[2001:db8::5]"},
      {"https://[2001:db8::5]:8443/", true, true, "2001:db8::5", 8443, "[2001:db8::5]:8443"},
  };
  for (const auto& c : cases) {
    auto u = r::parseURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(u.error().message(), fmt::format("relay: bad URL {:?}", c.url));
      continue;
    }
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.url;
  }
}

TEST(RelayDial, PlainHttpOnlyForLoopback) {
  auto r1 = r::Dial(b::Context::background(), "http://192.0.2.1:80", "t");
  ASSERT_FALSE(r1.has_value());
  EXPECT_NE(r1.error().message().find("use an https URL"), std::string::npos);
}

// A loopback TCP socket: listening with the given backlog, or, with
// backlog -1, bound and closed again (a port where nothing listens).
struct Listener {
  uint16_t port = 0;
  int fd = b::testing::bindLoopback(SOCK_STREAM, &port);
  std::vector<int> held;
  explicit Listener(int backlog) {
    if (backlog < 0) {
      ::close(fd);
      fd = -1;
    } else {
      ::listen(fd, backlog);
    }
  }
  // Fills the accept queue, so that further connection requests are dropped
  // unanswered.
  void fill() {
    sockaddr_in a = b::testing::loopbackAddr(port);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      held.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  ~Listener() {
    for (int c : held) ::close(c);
    if (fd >= 0) ::close(fd);
  }
};

// This process's descriptor of the TCP connection to the given remote port.
int socketTo(uint16_t port) {
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port && st == "01") break;
    inode.clear();
  }
  if (inode.empty()) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
      return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(RelayDial, TCPKeepAliveEvery30s) {
  World w(false);
  auto a = w.dial(1);
  ASSERT_TRUE(a);
  int fd = socketTo(w.srv->port());
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0, intvl = 0;
  socklen_t l = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(intvl, 30);
}

TEST(RelayDial, ErrorsAreTheOnesThatEndedTheDial) {
  // Nothing listens: the connect error as it is, no HTTP wording.
  Listener closed(-1);
  auto r1 = r::Dial(b::Context::background(), closed.url(), "t");
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().message().starts_with(fmt::format("dial tcp 127.0.0.1:{}: ", closed.port)))
      << r1.error().message();
  EXPECT_EQ(r1.error().message().find("upgrade"), std::string::npos) << r1.error().message();

  // A relay that takes the connection and never answers: the read that
  // timed out, not the context's deadline.
  Listener silent(16);
  auto [ctx, cancel] = b::withTimeout(b::Context::background(), 300ms);
  auto r2 = r::Dial(ctx, silent.url(), "t");
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is(vintrel::http::ErrIOTimeout)) << r2.error().message();
  EXPECT_EQ(r2.error().message(), "read: i/o timeout");

  // A relay whose address drops connection requests: the connect gives up
  // after 10 s of the 15 s for the whole handshake.
  Listener full(0);
  full.fill();
  auto [ctx15, cancel15] = b::withTimeout(b::Context::background(), 15s);
  auto t0 = std::chrono::steady_clock::now();
  auto r3 = r::Dial(ctx15, full.url(), "t");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.port));
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
}

TEST(RelayDial, RefusalsAndBadTickets) {
  World w;
  auto bad = r::Dial(b::Context::background(), w.srv->url(), "not a ticket");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "relay: ticket refused; the node needs a fresh map");

  w.srv->faults().refuseUpgrade = true;
  auto refused = r::Dial(b::Context::background(), w.srv->url(), ticket(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "relay: upgrade refused: 503 Service Unavailable");
}

TEST(RelayConn, CarriesPacketsOnStreamAndSidePath) {
  World w;
  auto a = w.dial(1), c = w.dial(2);
  ASSERT_TRUE(a && c);
  ASSERT_TRUE(waitUDP(*a));
  ASSERT_TRUE(waitUDP(*c));

  // 1400 bytes go by the side path, 1401 by the stream.
  ASSERT_TRUE(a->Send(key(2), bytes(1400, 1)).has_value());
  auto f1 = c->Recv();
  ASSERT_TRUE(f1.has_value());
  EXPECT_EQ(f1->Src, key(1));
  EXPECT_EQ(f1->Packet, bytes(1400, 1));
  EXPECT_EQ(w.srv->carried().second, 1u);

  ASSERT_TRUE(a->Send(key(2), bytes(1401, 2)).has_value());
  auto f2 = c->Recv();
  ASSERT_TRUE(f2.has_value());
  EXPECT_EQ(f2->Packet, bytes(1401, 2));
  EXPECT_EQ(w.srv->carried().first, 1u);

  auto big = a->Send(key(2), bytes(65537));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(r::ErrFrameTooLarge));

  // A peer that leaves is reported gone to those who talked to it.
  c.reset();
  auto gone = a->Recv();
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->PeerGone);
  EXPECT_EQ(gone->Src, key(2));
}

TEST(RelayConn, NoSidePathWithoutOfferOrAcks) {
  World w(false);
  auto a = w.dial(1);
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(a->UDP());

  World w2;
  w2.srv->faults().withholdAcks = true;
  auto c = w2.dial(1);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(c->UDP());
  ASSERT_TRUE(c->KeepAlive().has_value());
  ASSERT_TRUE(c->RenewTicket(ticket(1)).has_value());
}

TEST(RelayConn, SidePathGoesStaleAfter16s) {
  World w;
  b::FakeClock clock;
  auto a = w.dial(1, r::DialOptions{.clock = &clock});
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitUDP(*a));
  w.srv->faults().withholdAcks = true;
  clock.advance(15s);
  EXPECT_TRUE(a->UDP());
  clock.advance(1s);
  EXPECT_FALSE(a->UDP());
}

TEST(RelayConn, NothingFromTheRelayFor90sFailsTheConnection) {
  World w(false);
  b::FakeClock clock;
  auto a = w.dial(1, r::DialOptions{.clock = &clock});
  ASSERT_TRUE(a);
  ASSERT_TRUE(clock.waitForSleepers(1));  // the read deadline's watch
  clock.advance(89s);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a->KeepAlive().has_value()) << "failed before its deadline";
  clock.advance(1s);
  auto f = a->Recv();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is(vintrel::http::ErrIOTimeout)) << f.error().message();
}

TEST(RelayConn, MalformedAndOddFrames) {
  struct Case {
    const char* name;
    std::string raw;
    const char* err;        // the connection fails with this
    bool emptyPacket;       // or a frame with an empty packet arrives
  } cases[] = {
      {"recv frame of 31 bytes", frame(5, std::string(31, 'k')), "relay: short packet frame", false},
      {"recv frame of 32 bytes", frame(5, std::string(32, 'k')), nullptr, true},
      {"peer gone of 33 bytes is ignored", frame(8, std::string(33, 'k')) + frame(5, std::string(32, 'k')), nullptr,
       true},
      {"error frame", frame(3, "going away"), "relay: going away", false},
      {"header one byte too long", std::string("\x05\x00\x01\x00\x21", 5), "relay: frame too large", false},
  };
  for (const auto& c : cases) {
    World w(false);
    auto a = w.dial(1);
    ASSERT_TRUE(a) << c.name;
    w.waitClients(1);
    ASSERT_TRUE(w.srv->sendRaw(key(1), c.raw)) << c.name;
    auto f = a->Recv();
    if (c.err) {
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_EQ(f.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
      EXPECT_FALSE(f->PeerGone) << c.name;
      EXPECT_TRUE(f->Packet.empty()) << c.name;
    }
  }
}

TEST(RelayConn, MisbehavingServerFailsTheConnection) {
  World w(false);
  w.srv->faults().malformedFrames = true;
  auto a = w.dial(1);
  ASSERT_TRUE(a);
  auto f = a->Recv();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "relay: short packet frame");

  World w2(false);
  w2.srv->faults().dropAfterWelcome = true;
  auto c = w2.dial(1);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Recv().has_value());
}

TEST(RelayConn, CloseKeepsQueuedFramesFirst) {
  World w(false);
  auto a = w.dial(1), c = w.dial(2);
  ASSERT_TRUE(a && c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Send(key(1), bytes(10, uint8_t(i))).has_value());
  // Let them arrive in the queue, then close.
  std::this_thread::sleep_for(200ms);
  a->Close();
  for (int i = 0; i < 3; ++i) {
    auto f = a->Recv();
    ASSERT_TRUE(f.has_value()) << i;
    EXPECT_EQ(f->Packet, bytes(10, uint8_t(i)));
  }
  auto e = a->Recv();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is(b::ErrClosed));
  EXPECT_FALSE(a->Send(key(2), bytes(10)).has_value());
}

}  // namespace
