#include "engine/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_log.h"
#include "filter/testpackets_test.h"
#include "sys/link_linux.h"
#include "base/testing/loopback.h"
#include "sys/netns_test.h"

namespace vintrel::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// A TCP server on 127.0.0.1 that echoes until the end of the stream, then
// writes "end" and closes; each connection on a thread of its own.
struct echoServer {
  int fd = -1;
  uint16_t port = 0;
  std::vector<std::jthread> conns;  // the task's
  std::jthread task;
  echoServer() {
    fd = base::testing::listenLoopback(&port, 8);
    task = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        conns.emplace_back([c] {
          char buf[256];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::send(c, buf, size_t(n), MSG_NOSIGNAL);
          (void)!::send(c, "end", 3, MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd, SHUT_RDWR);
    task.join();
    ::close(fd);
  }
  std::string target() const { return fmt::format("127.0.0.1:{}", port); }
};

// Sends text, ends its half, and reads everything back.
std::string exchange(uint16_t port, const std::string& text, const char* from = "127.0.0.1") {
  int c = base::testing::dialLoopback(port, from);
  if (c < 0) return "connect failed";
  (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(c, SHUT_WR);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(c);
  return got;
}

// A connection from `from` that the proxy carries (its echo came back) and
// that stays open; -1 when the echo didn't come.
int holdOpen(uint16_t port, const char* from) {
  int c = base::testing::dialLoopback(port, from);
  if (c < 0) return -1;
  char buf[4];
  if (::send(c, "hold", 4, MSG_NOSIGNAL) != 4 || ::recv(c, buf, sizeof buf, MSG_WAITALL) != 4) {
    ::close(c);
    return -1;
  }
  return c;
}

using logs = base::testing::LogLines;

uint16_t waitListening(proxies& p, const std::string& key) {
  for (int i = 0; i < 500; i++) {
    if (uint16_t port = p.listenPort(key)) return port;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

proxySpec wanted(const char* listen, std::string target) { return {*netip::AddrPort::parse(listen), std::move(target)}; }

TEST(Proxies, CopiesBothWaysAndMapsThePort) {
  echoServer srv;
  logs l;
  auto tun = std::make_shared<filter::testing::memoryTUN>();
  auto ports = std::make_shared<filter::portMapTUN>(tun);
  proxies p(l.logger(), ports);
  auto s = wanted("127.0.0.1:80", srv.target());
  EXPECT_EQ(s.key(), "127.0.0.1:80\u2192" + srv.target());
  p.set({s, s});  // listed twice: one proxy
  uint16_t port = waitListening(p, s.key());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(l.waitFor("serving 127.0.0.1:80 \u2192 " + srv.target()));

  // A connection carries both ways; the reply comes after our end.
  EXPECT_EQ(exchange(port, "hello"), "helloend");

  // Packets from the tunnel to the service port reach the proxy's port.
  auto toSystem = [&] {
    auto syn = filter::testing::pkt{.src = "100.64.0.9", .dst = "127.0.0.1", .sport = 40000, .dport = 80}.build();
    std::vector<uint8_t> b(16);
    b.insert(b.end(), syn.begin(), syn.end());
    std::span<uint8_t> sp(b);
    tun->written.clear();
    (void)ports->write(std::span<const std::span<uint8_t>>(&sp, 1), 16);
    return filter::be16(tun->written.at(0).data() + 22);
  };
  EXPECT_EQ(toSystem(), port);

  // No longer wanted: the listener and the mapping go.
  p.set({});
  EXPECT_EQ(toSystem(), 80);
  EXPECT_EQ(exchange(port, "x"), "connect failed");
}

TEST(Proxies, ATargetThatRefusesClosesThatConnectionOnly) {
  logs l;
  proxies p(l.logger(), nullptr);
  uint16_t closedPort = 0;
  int closed = base::testing::bindLoopback(SOCK_STREAM, &closedPort);  // bound, never listening: refuses
  auto s = wanted("127.0.0.1:81", fmt::format("127.0.0.1:{}", closedPort));
  p.set({s});
  uint16_t port = waitListening(p, s.key());
  ASSERT_NE(port, 0);
  EXPECT_EQ(exchange(port, "a"), "");
  EXPECT_TRUE(l.waitFor(fmt::format("serve 127.0.0.1:81: target {}: ", s.target)));
  EXPECT_EQ(exchange(port, "b"), "");  // still listening
  ::close(closed);
}

// A listener that breaks is opened again, with its mapping, instead of
// leaving the service without one.
TEST(Proxies, ABrokenListenerListensAgain) {
  echoServer srv;
  logs l;
  auto saved = acceptConnection;
  std::atomic<int> calls{0};
  acceptConnection = [&](int fd) {
    if (calls++ == 0) {
      errno = EINVAL;
      return -1;
    }
    return saved(fd);
  };
  {
    proxies p(l.logger(), nullptr);
    auto s = wanted("127.0.0.1:82", srv.target());
    p.set({s});
    EXPECT_TRUE(l.waitFor("serve 127.0.0.1:82: accept: "));
    EXPECT_TRUE(l.waitFor("listening again"));
    std::this_thread::sleep_for(kServeRelisten + 100ms);
    uint16_t port = waitListening(p, s.key());
    ASSERT_NE(port, 0);
    EXPECT_EQ(exchange(port, "again"), "againend");
  }
  acceptConnection = saved;
}

// A proxy whose address could not be listened on is tried again by the
// next set that wants it.
TEST(Proxies, AFailedListenIsRetriedByTheNextSet) {
  VINTREL_IN_NETNS([] {
    ASSERT_TRUE(sys::setLinkUp("lo"));
    logs l;
    // The logger lingers after the failure's line, so the next set comes
    // while the serving thread is still in it: the failure must already
    // count by then.
    auto lines = l.logger();
    proxies p(base::Logger([&](std::string_view line) {
                lines.line(line);
                if (line.starts_with("serve 100.100.0.7:80: ")) std::this_thread::sleep_for(200ms);
              }),
              nullptr);
    p.listenPause = 1ms;
    auto s = wanted("100.100.0.7:80", "127.0.0.1:1");
    p.set({s});
    ASSERT_TRUE(l.waitFor("serve 100.100.0.7:80: "));
    EXPECT_EQ(p.listenPort(s.key()), 0);
    ASSERT_TRUE(sys::addAddress("lo", *sys::IPPrefix::parse("100.100.0.7/32")));
    p.set({s});
    EXPECT_NE(waitListening(p, s.key()), 0);
  });
}

// Connections the proxies carry are bounded per peer and in all: the
// extra ones are refused (closed at once) while other peers still connect,
// and a peer that closed one is taken again.
TEST(Proxies, ConnectionsAreBoundedPerPeerAndInAll) {
  echoServer srv;
  logs l;
  proxies p(l.logger(), nullptr);
  p.maxConns = 3;
  p.maxConnsPerPeer = 2;
  auto s = wanted("127.0.0.1:83", srv.target());
  p.set({s});
  uint16_t port = waitListening(p, s.key());
  ASSERT_NE(port, 0);

  std::vector<int> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(holdOpen(port, "127.0.0.2"));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_EQ(exchange(port, "third", "127.0.0.2"), "") << "a third connection from one peer";
  EXPECT_TRUE(l.waitFor("serve 127.0.0.1:83: 127.0.0.2 has 2 connections open; refusing its new ones"));
  held.push_back(holdOpen(port, "127.0.0.3"));
  ASSERT_GE(held.back(), 0) << "another peer is still taken";
  EXPECT_EQ(exchange(port, "fourth", "127.0.0.4"), "") << "a connection beyond the bound in all";
  EXPECT_TRUE(l.waitFor("serve 127.0.0.1:83: 3 connections open; refusing new ones"));

  // One of the first peer's connections ends: it is taken again.
  ::close(held[0]);
  bool again = false;
  for (int i = 0; i < 500 && !again; i++) {
    again = exchange(port, "again", "127.0.0.2") == "againend";
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
  for (size_t i = 1; i < held.size(); i++) ::close(held[i]);
}

// Where the system gives no thread for a connection (its own, or the one
// that copies its second direction), that connection is refused and the
// proxy goes on.
TEST(Proxies, NoThreadToGiveRefusesThatConnectionOnly) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing == 1 ? "the connection's thread" : "its copying thread");
    echoServer srv;
    logs l;
    auto saved = startThread;
    {
      proxies p(l.logger(), nullptr);
      auto s = wanted("127.0.0.1:84", srv.target());
      p.set({s});
      uint16_t port = waitListening(p, s.key());
      ASSERT_NE(port, 0);
      std::atomic<int> calls{0};
      startThread = [&](std::function<void()> fn) -> std::thread {
        if (++calls == failing) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return saved(std::move(fn));
      };
      EXPECT_EQ(exchange(port, "refused"), "");
      EXPECT_TRUE(l.waitFor("serve 127.0.0.1:84: refused a connection from 127.0.0.1: start a thread: "));
      EXPECT_EQ(exchange(port, "taken"), "takenend");
    }
    startThread = saved;
  }
}

}  // namespace
}  // namespace vintrel::engine
