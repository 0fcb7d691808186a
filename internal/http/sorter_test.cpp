#include "http/sorter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/test_util.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"

namespace vintrel::http {
namespace {

using base::testing::eventually;
using base::testing::readToEnd;

constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n";

// Owner 1 for a TLS record, 0 for anything else: the first byte decides.
int byFirstByte(std::string_view first) { return static_cast<unsigned char>(first[0]) == 0x16; }
// Owner 0 once a whole line came.
int byLine(std::string_view first) { return first.find('\n') == std::string_view::npos ? -1 : 0; }

int tcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// A sorter fed from a loopback listener, recording what it delivers.
struct rig {
  base::Fd listener;
  uint16_t port = 0;
  std::unique_ptr<Sorter> sorter;
  std::mutex mu;
  std::condition_variable cv;
  struct delivered {
    std::shared_ptr<base::Fd> fd;
    int owner;
    std::string source;
  };
  std::vector<delivered> got;

  explicit rig(Sorter::Options o) {
    listener.reset(base::testing::listenLoopback(&port, 256));
    o.deliver = [this](int fd, int owner, const std::string& source) {
      std::lock_guard l(mu);
      got.push_back({std::make_shared<base::Fd>(fd), owner, source});
      cv.notify_all();
    };
    auto s = Sorter::start(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    if (s) sorter = std::move(*s);
  }

  // A client connection from `from`, its server end added to the sorter
  // after the client sent `first`.
  std::unique_ptr<base::Fd> dial(const char* from = "127.0.0.2", std::string_view first = "") {
    auto c = std::make_unique<base::Fd>(base::testing::dialLoopback(port, from));
    if (!first.empty()) EXPECT_EQ(::send(c->get(), first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
    int s = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (!first.empty()) {
      // All of it is there before the sorter looks.
      pollfd p{s, POLLIN, 0};
      ::poll(&p, 1, 5000);
    }
    sorter->add(s, from);
    return c;
  }

  size_t deliveries() {
    std::lock_guard l(mu);
    return got.size();
  }
  // The n-th delivery, waiting for it.
  delivered* waitFor(size_t n) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, base::testing::kWaitCeiling, [&] { return got.size() > n; })) return nullptr;
    return &got[n];
  }
};

TEST(Sorter, FirstBytesDecideAndStayUnread) {
  struct Case {
    const char* name;
    std::string sent;  // what the client sends before it stops
    bool goneAfter;    // then it hangs up
    int owner;         // -1: closed without being delivered
  } cases[] = {
      {"TLS client hello", std::string("\x16\x03\x01\x02\x00", 5), false, 1},
      {"plain request", "GET /remote/v0/connect HTTP/1.1\r\n", false, 0},
      {"plain, then gone", "P", true, 0},
      {"nothing, then gone", "", true, -1},
      {"silence past the wait", "", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r({.wait = 300ms, .peek = 1, .decide = byFirstByte});
    // Sent after the sorter took the connection, so it is the sorter's
    // thread that sees it come.
    auto client = r.dial();
    if (!c.sent.empty())
      ASSERT_EQ(::send(client->get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    if (c.goneAfter) ::shutdown(client->get(), SHUT_WR);
    if (c.owner < 0) {
      EXPECT_EQ(readToEnd(client->get()), "") << "closed, not delivered";
      EXPECT_EQ(r.deliveries(), 0u);
      continue;
    }
    auto* d = r.waitFor(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->owner, c.owner);
    EXPECT_EQ(d->source, "127.0.0.2");
    std::string back(c.sent.size(), '\0');
    ASSERT_EQ(::recv(d->fd->get(), back.data(), back.size(), MSG_WAITALL), ssize_t(back.size()));
    EXPECT_EQ(back, c.sent) << "every byte is still there for the owner";
  }
}

// A request line that comes in pieces is looked at again only when more
// came, and delivered once whole; one that stops halfway is closed.
TEST(Sorter, LinesInPieces) {
  rig r({.wait = 10s, .decide = byLine});
  auto whole = r.dial("127.0.0.2", "GET /a");
  auto half = r.dial("127.0.0.3", "GET /b");
  EXPECT_EQ(r.sorter->waiting(), 2u);
  ASSERT_EQ(::send(whole->get(), " HTTP/1.1\r\n", 11, MSG_NOSIGNAL), 11);
  auto* d = r.waitFor(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, "127.0.0.2");
  ::shutdown(half->get(), SHUT_WR);
  EXPECT_EQ(readToEnd(half->get()), "");
  EXPECT_EQ(r.deliveries(), 1u);
  EXPECT_TRUE(eventually([&] { return r.sorter->waiting() == 0; }));
}

// What a refused client reads once it has sent all it had.
std::string refusedWith(int fd) {
  ::shutdown(fd, SHUT_WR);
  return readToEnd(fd);
}

// The places: a source's own share, the part of the other class, and at
// the bound the busiest source giving way to one holding two fewer.
// Refused connections get the refusal and then the end of the connection,
// never a reset, even when they send more; one whose deciding bytes are
// there when it comes needs no place.
TEST(Sorter, PlacesAreBoundedAndShared) {
  Sorter::Options o{.most = 4, .perSource = 3, .othersMost = 1, .decide = byLine, .linger = 10s};
  o.own = [](const std::string& s) { return s != "127.0.0.9"; };
  o.refusal = [](std::string_view) { return std::string(kBusy); };
  rig r(o);
  std::vector<std::unique_ptr<base::Fd>> a;
  for (int i = 0; i < 3; i++) a.push_back(r.dial("127.0.0.2", "P"));
  auto overShare = r.dial("127.0.0.2", "P");
  ASSERT_EQ(::send(overShare->get(), std::string(8000, 'x').data(), 8000, MSG_NOSIGNAL), 8000);
  EXPECT_EQ(refusedWith(overShare->get()), kBusy) << "past its own share";

  auto other = r.dial("127.0.0.9", "P");
  auto secondOther = r.dial("127.0.0.9", "P");
  EXPECT_EQ(refusedWith(secondOther->get()), kBusy) << "past the other class's part";

  // Four wait: the bound. B holds none, A three: A's oldest gives way.
  auto b = r.dial("127.0.0.3", "P");
  EXPECT_EQ(readToEnd(a[0]->get()), "") << "the busiest source's oldest, closed";
  // Now A two, B one: nobody holds two more than B.
  auto b2 = r.dial("127.0.0.3", "P");
  EXPECT_EQ(refusedWith(b2->get()), kBusy);
  EXPECT_EQ(readToEnd(a[1]->get(), 100ms), "open");
  EXPECT_EQ(r.sorter->waiting(), 4u);

  auto ready = r.dial("127.0.0.3", "GET / HTTP/1.1\r\n");
  EXPECT_NE(r.waitFor(0), nullptr) << "a whole line needs no place";
  EXPECT_EQ(r.sorter->waiting(), 4u);
}

// Answered connections take in what their clients still send, but never
// more than lingerMost of them: past that the oldest is closed, and what
// its client sends then is reset.
TEST(Sorter, AnsweredConnectionsLingerBounded) {
  rig r({.decide = byLine, .lingerMost = 2, .linger = 10s});
  std::vector<std::unique_ptr<base::Fd>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<base::Fd>(base::testing::dialLoopback(r.port)));
    r.sorter->answer(::accept4(r.listener.get(), nullptr, nullptr, SOCK_CLOEXEC), kBusy);
  }
  EXPECT_EQ(r.sorter->lingering(), 2u);
  for (auto& c : clients) EXPECT_EQ(readToEnd(c->get()), kBusy);
  for (auto& c : clients) (void)::send(c->get(), "more", 4, MSG_NOSIGNAL);
  EXPECT_TRUE(eventually([&] { return tcpState(clients[0]->get()) == TCP_CLOSE; }))
      << "the oldest was closed to make room: what its client sent was reset";
  EXPECT_EQ(tcpState(clients[2]->get()), TCP_CLOSE_WAIT) << "the newest still takes what its client sends";
  ::shutdown(clients[2]->get(), SHUT_WR);
  EXPECT_TRUE(eventually([&] { return r.sorter->lingering() == 1; })) << "the newest lingered until its client ended";
}

// However many connections wait, the sorter runs its one thread; close()
// ends every one of them.
TEST(Sorter, OneThreadForAnyNumberAndCloseEndsThemAll) {
  rig r({.most = 64, .decide = byLine});
  size_t before = base::testing::threadsOfThisProcess();
  std::vector<std::unique_ptr<base::Fd>> waiting;
  for (int i = 0; i < 64; i++) waiting.push_back(r.dial(i % 2 ? "127.0.0.2" : "127.0.0.3", "P"));
  EXPECT_EQ(r.sorter->waiting(), 64u);
  EXPECT_EQ(base::testing::threadsOfThisProcess(), before);
  r.sorter->close();
  for (auto& c : waiting) EXPECT_EQ(readToEnd(c->get()), "");
}

// A listener given to the sorter has its connections sorted with the
// source it names.
TEST(Sorter, TakesAListenersConnections) {
  rig r({.decide = byLine});
  uint16_t port = 0;
  r.sorter->listen(base::testing::listenLoopback(&port), [](const sockaddr_storage&) { return std::string("here"); });
  base::Fd c(base::testing::dialLoopback(port));
  ASSERT_EQ(::send(c.get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  auto* d = r.waitFor(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->source, "here");
}

}  // namespace
}  // namespace vintrel::http
