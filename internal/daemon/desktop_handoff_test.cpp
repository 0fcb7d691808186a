#include "daemon/desktop_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/test_util.h"
#include "base/testing/eventually.h"
#include "daemon/handoff_wire.h"

namespace vintrel::daemon {
namespace {

using namespace std::chrono_literals;

// Generous: only a hand-over that waits for the app ever comes near it.
constexpr auto kCeiling = 60s;

using ::vintrel::base::testing::eventually;

// An app registered at the service's socket that reads its answer line and
// then nothing more (stopped, hung).
struct stuckApp {
  base::Fd fd;

  explicit stuckApp(const std::string& path) {
    auto a = unixAddr(path);
    EXPECT_TRUE(a);
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a->sa), sizeof a->sa), 0);
    std::string line;
    while (line.empty() || line.back() != '\n') {
      auto b = recvByte(fd.get());
      EXPECT_TRUE(b);
      if (!b) return;
      line += b->first;
    }
    EXPECT_EQ(line, std::string(kHandoffOK) + "\n");
  }
};

// A connection as the hand-off sees it: our end goes to give, the peer's
// end reads what it was answered.
struct pairedConn {
  int ours = -1;  // the hand-off's once given
  base::Fd peer;
  pairedConn() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    peer.reset(sv[1]);
  }
  ~pairedConn() {
    if (ours >= 0) ::close(ours);
  }
  pairedConn(const pairedConn&) = delete;
  pairedConn& operator=(const pairedConn&) = delete;
  // What the peer got until the connection ended; "open" while it lasts
  // (0ms: what is there now).
  std::string answer(std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(kCeiling)) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) == 0) return "open";
      char buf[4096];
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) return got.substr(0, got.find("\r\n"));
      got.append(buf, size_t(n));
    }
  }
};

// The service's end listening at a socket of the test's own that lets any
// process register.
struct openHandoff {
  base::testing::TempDir tmp;
  std::string path = tmp / "remote-desktop.sock";
  desktopHandoff h;
  openHandoff() {
    h.check = [](const ucred&, int) { return std::string(); };
    EXPECT_TRUE(h.open(path));
  }
};

// A process of its own that registers at path, reads its answer line and
// stays until released. The child makes system calls only: the test has
// threads.
struct registrant {
  pid_t pid = -1;
  int release = -1;  // closing it ends the child

  explicit registrant(const std::string& path) {
    auto a = unixAddr(path);
    EXPECT_TRUE(a);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a->sa), sizeof a->sa) != 0) ::_exit(1);
      char c = 0;
      while (::read(s, &c, 1) == 1 && c != '\n') {
      }
      while (::read(p[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(p[0]);
    release = p[1];
  }
  void end() {
    if (release < 0) return;
    ::close(release);
    release = -1;
    ::waitpid(pid, nullptr, 0);
  }
  ~registrant() { end(); }
};

// The app at the screen held back by its person: the hand-off says so
// (and the port tells viewers) while that process lives, until a
// registration succeeds.
TEST(DesktopHandoff, AnAppHeldBackStaysSoUntilItRegistersOrEnds) {
  openHandoff o;
  const std::string why = "Others can't control this computer: you didn't allow the Velmora app to take connections.";
  std::atomic<bool> allowed{false};
  o.h.check = [&](const ucred& who, int fd) {
    if (allowed) return std::string();
    o.h.holdBack(who, fd, why);
    return why;
  };
  EXPECT_EQ(o.h.heldBack(), "");

  registrant gone(o.path);
  ASSERT_TRUE(eventually([&] { return o.h.heldBack() == why; }));
  gone.end();
  EXPECT_EQ(o.h.heldBack(), "") << "its process ended";

  registrant refused(o.path);
  ASSERT_TRUE(eventually([&] { return o.h.heldBack() == why; }));
  allowed = true;
  stuckApp app(o.path);
  EXPECT_TRUE(eventually([&] { return o.h.heldBack().empty(); })) << "a registration succeeded";
}

// Every connection to the port passes through give: one that the app
// doesn't take must not hold up the next, nor the service's stop. A stopped
// app is given no more than the connections in flight; the rest are
// answered at once, and when it takes none within the wait it is let go.
TEST(DesktopHandoff, AnAppThatStopsReadingIsLetGoAndNeverHoldsTheService) {
  openHandoff o;
  auto& h = o.h;
  stuckApp app(o.path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));

  std::vector<pairedConn> conns(kHandoffInFlight + 8);
  auto handing = std::async(std::launch::async, [&] {
    size_t given = 0;
    for (auto& c : conns) {
      if (!h.give(c.ours)) break;
      c.ours = -1;
      given++;
    }
    return given;
  });
  if (handing.wait_for(kCeiling) != std::future_status::ready) {
    app.fd.reset();  // lets the blocked hand-over go, so the test can end
    handing.wait();
    FAIL() << "a hand-over waited for the app, which reads nothing";
  }
  EXPECT_EQ(handing.get(), conns.size()) << "each is given or answered";
  EXPECT_EQ(h.inFlight(), kHandoffInFlight);
  for (size_t i = kHandoffInFlight; i < conns.size(); i++)
    EXPECT_EQ(conns[i].answer(), "HTTP/1.1 503 Service Unavailable") << "past the connections in flight, " << i;
  EXPECT_EQ(conns[0].answer(50ms), "open") << "given, and waiting for the app";

  // Untaken past the wait: the app counts as gone and what it held is answered.
  ASSERT_TRUE(eventually([&] { return !h.registered(); }, kCeiling));
  for (size_t i = 0; i < kHandoffInFlight; i++) EXPECT_EQ(conns[i].answer(), "HTTP/1.1 503 Service Unavailable") << i;
  pairedConn later;
  EXPECT_FALSE(h.give(later.ours)) << "later connections aren't given to it either";

  // A new registration is taken again, and the stop ends without waiting
  // for the app that reads nothing.
  stuckApp again(o.path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));
  auto closing = std::async(std::launch::async, [&] { h.close(); });
  if (closing.wait_for(kCeiling) != std::future_status::ready) {
    again.fd.reset();
    closing.wait();
    FAIL() << "close waited for the app";
  }
}

// The places in flight are shared among the connections' sources: a peer
// whose flood fills them while the app is slow to take them keeps the
// others out no longer than it keeps itself out.
TEST(DesktopHandoff, AFloodingSourceLeavesOthersTheirPlaces) {
  openHandoff o;
  auto& h = o.h;
  stuckApp app(o.path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));
  constexpr char kBusy[] = "HTTP/1.1 503 Service Unavailable";
  const std::string a = "100.64.0.3", b = "100.64.0.2", c = "fd7a:115c:a1e0::5";
  struct step {
    std::string source;
    size_t count;
    bool given;
  } steps[] = {
      {a, kHandoffInFlight, true},      // the flood fills every place
      {a, 1, false},                    // and gets no more
      {b, kHandoffInFlight - 1, true},  // another climbs to one below it
      {b, 1, false},
      {a, 1, false},
      {c, 1, true},                     // a third still comes in
  };
  std::vector<std::unique_ptr<pairedConn>> kept;
  size_t inFlight = 0;
  for (const auto& st : steps) {
    for (size_t i = 0; i < st.count; i++) {
      SCOPED_TRACE(st.source + " #" + std::to_string(i));
      auto conn = std::make_unique<pairedConn>();
      ASSERT_TRUE(h.give(conn->ours, st.source));
      conn->ours = -1;
      EXPECT_EQ(conn->answer(st.given ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(kCeiling)),
                st.given ? "open" : kBusy);
      inFlight += st.given;
      kept.push_back(std::move(conn));
    }
  }
  EXPECT_EQ(h.inFlight(), inFlight);
}

// Many sources each under their share can give more than the app's
// socket holds while it is slow: past that, a connection is turned away
// like one past the bound, and the app, still reading, is kept.
TEST(DesktopHandoff, AFullSocketToASlowAppTurnsAwayOnlyTheConnection) {
  openHandoff o;
  auto& h = o.h;
  stuckApp app(o.path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));
  std::vector<std::unique_ptr<pairedConn>> kept;
  size_t given = 0, busy = 0;
  for (int src = 0; src < 64 && busy < 8; src++) {
    std::string source = "100.64.1." + std::to_string(src + 1);
    for (size_t i = 0; i < kHandoffInFlight; i++) {
      auto conn = std::make_unique<pairedConn>();
      ASSERT_TRUE(h.give(conn->ours, source)) << "the app was let go after " << given << " connections";
      conn->ours = -1;
      auto got = conn->answer(0ms);
      if (got == "open") {
        given++;
      } else {
        EXPECT_EQ(got, "HTTP/1.1 503 Service Unavailable");
        busy++;
      }
      kept.push_back(std::move(conn));
    }
  }
  EXPECT_GT(busy, 0u) << "the app's socket never filled";
  EXPECT_TRUE(h.registered());
  EXPECT_EQ(h.inFlight(), given);
}

// Connections given and not yet taken are answered however the app's turn
// ends: the service stops, or the app goes away.
TEST(DesktopHandoff, ConnectionsTheAppHadNotTakenAreAnswered) {
  struct tc {
    const char* name;
    std::function<void(desktopHandoff&, stuckApp&)> end;
  } cases[] = {
      {"the service stops", [](desktopHandoff& h, stuckApp&) { h.close(); }},
      {"the app goes away", [](desktopHandoff&, stuckApp& app) { app.fd.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openHandoff o;
    auto& h = o.h;
    stuckApp app(o.path);
    ASSERT_TRUE(eventually([&] { return h.registered(); }));
    std::vector<pairedConn> conns(3);
    for (auto& conn : conns) {
      ASSERT_TRUE(h.give(conn.ours));
      conn.ours = -1;
    }
    c.end(h, app);
    for (auto& conn : conns) EXPECT_EQ(conn.answer(), "HTTP/1.1 503 Service Unavailable");
  }
}

// An app that takes what it is given gets every connection, however many
// come in a row: each one it took makes room for the next.
TEST(DesktopHandoff, AnAppThatTakesItsConnectionsGetsThemAll) {
  openHandoff o;
  auto& h = o.h;
  const std::string& path = o.path;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<size_t> took{0};
  std::thread app([&, ctx = ctx] {
    (void)receiveHandoffs(ctx, path, [&](int fd) {
      ::close(fd);
      took++;
    });
  });
  ASSERT_TRUE(eventually([&] { return h.registered(); }));
  const size_t n = kHandoffInFlight * 8;
  size_t given = 0;
  for (size_t i = 0; i < n; i++) {
    pairedConn conn;
    // Room comes as the app takes them.
    if (!eventually([&] { return h.inFlight() < kHandoffInFlight; })) break;
    if (h.give(conn.ours)) {
      conn.ours = -1;
      given++;
    }
  }
  EXPECT_EQ(given, n);
  EXPECT_TRUE(eventually([&] { return took.load() == n && h.inFlight() == 0; }));
  cancel();
  h.close();
  app.join();
}

}  // namespace
}  // namespace vintrel::daemon
