#include "daemon/peer_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/testing/loopback.h"

namespace vintrel::daemon {
namespace {

using namespace std::chrono_literals;

// Generous: only a wait that never ends comes near it.
constexpr int kCeilingMs = 60000;
using base::testing::readToEnd;

// A connection to 127.0.0.1:port from the loopback address `from`.
std::unique_ptr<base::Fd> dialFrom(const char* from, uint16_t port) {
  auto s = std::make_unique<base::Fd>(base::testing::dialLoopback(port, from));
  EXPECT_GE(s->get(), 0) << "connect from " << from << " to 127.0.0.1:" << port << ": " << std::strerror(errno);
  return s;
}

// The port on 127.0.0.1 with a server that takes every drop, and no app.
struct dropPort {
  http::Router router;
  std::shared_ptr<http::Server> server;
  std::unique_ptr<peerPort> listener;

  ::testing::AssertionResult listen(std::function<bool(const std::string&)> own = {}) {
    router.handle("POST", "/drop/v0", [](http::ServerRequest&, http::ServerResponse& res) { res.text(200, "taken\n"); });
    server = std::make_shared<http::Server>(router.handler());
    peerPort::Options o;
    o.addr = "127.0.0.1:0";
    o.server = server;
    o.handOff = [](int, const std::string&) { return false; };
    o.own = std::move(own);
    auto l = peerPort::listen(std::move(o));
    if (!l) return ::testing::AssertionFailure() << l.error().message();
    listener = std::move(*l);
    return ::testing::AssertionSuccess();
  }
  uint16_t port() const { return listener->port(); }
  // A whole drop from the loopback address `from`: what came back.
  std::string drop(const char* from) {
    auto c = dialFrom(from, port());
    std::string req = "POST /drop/v0 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
    EXPECT_EQ(::send(c->get(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    return readToEnd(c->get());
  }
  ~dropPort() {
    if (listener) listener->close();
    if (server) server->stop(0s);
  }
};

// One peer that opens many connections and sends a byte on each holds no
// more than its share of the connections being looked at: another peer's
// file drop is still answered.
TEST(PeerPort, OnePeerCantTakeThePortFromTheOthers) {
  dropPort port;
  ASSERT_TRUE(port.listen());

  std::vector<std::unique_ptr<base::Fd>> hog;
  for (size_t i = 0; i < kPeerMaxSniffing; i++) {
    hog.push_back(dialFrom("127.0.0.2", port.port()));
    ASSERT_EQ(::send(hog.back()->get(), "P", 1, MSG_NOSIGNAL), 1);
  }
  // Beyond its share, the hog's connections are closed at once.
  size_t closed = 0;
  std::vector<bool> ended(hog.size());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCeilingMs);
  while (closed < kPeerMaxSniffing - kPeerMaxSniffingPerSource && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < hog.size(); i++) p.push_back({ended[i] ? -1 : hog[i]->get(), POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < hog.size(); i++) {
      if (ended[i] || !p[i].revents) continue;
      char b;
      ssize_t n = ::recv(hog[i]->get(), &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ended[i] = true;
        closed++;
      }
    }
  }
  EXPECT_EQ(closed, kPeerMaxSniffing - kPeerMaxSniffingPerSource) << "the connections one peer opened all hold a place";

  std::string answer = port.drop("127.0.0.3");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "another peer's drop got: " << answer;
  hog.clear();
}

// Several sources together, each holding its full share of connections
// that say little: the owner's other machine still gets its drop through,
// whether the hogs are machines of another user (their part is small) or
// the owner's own (a newcomer takes the place of the busiest one's oldest).
TEST(PeerPort, SourcesTogetherCantTakeThePort) {
  const char* hogs[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  struct tc {
    const char* name;
    bool hogsOwn;
  } cases[] = {
      {"four machines of another user", false},
      {"four of the owner's machines", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dropPort port;
    ASSERT_TRUE(port.listen([&](const std::string& ip) { return ip == "127.0.0.10" || c.hogsOwn; }));

    // Each hog sends the start of a request line, and never its end.
    std::vector<std::unique_ptr<base::Fd>> held;
    for (const char* from : hogs) {
      for (size_t i = 0; i < kPeerMaxSniffingPerSource; i++) {
        held.push_back(dialFrom(from, port.port()));
        ASSERT_EQ(::send(held.back()->get(), "POST /drop/v0 HTTP/1.1", 22, MSG_NOSIGNAL), 22);
      }
    }
    std::string answer = port.drop("127.0.0.10");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "the owner's other machine got: " << answer;
    held.clear();
  }
}

// With no app to take them, remote-desktop requests faster than the
// sorting places turn over still get the sentence, each of them: none is
// reset after being accepted.
TEST(PeerPort, RefusalsAreAnsweredNotReset) {
  dropPort port;
  ASSERT_TRUE(port.listen());
  std::vector<std::unique_ptr<base::Fd>> asked;
  for (size_t i = 0; i < 5 * kPeerMaxSniffingPerSource; i++) {
    asked.push_back(dialFrom("127.0.0.2", port.port()));
    std::string req = "GET /remote/v0/os HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(asked.back()->get(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  for (size_t i = 0; i < asked.size(); i++) {
    std::string answer = readToEnd(asked[i]->get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable") &&
                answer.ends_with("remote desktop isn't available: the Velmora app isn't running on this computer\n"))
        << "request " << i << " got: " << answer;
  }
}

}  // namespace
}  // namespace vintrel::daemon
