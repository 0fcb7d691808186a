#include "http/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/sync.h"
#include "base/fd.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "http/testca.h"
#include "http/tls_internal.h"
#include "http/testutil_test.h"

namespace vintrel::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// A request the screen of the cap tests lets through, and that screen.
constexpr std::string_view kPass = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n";
bool passScreen(const ServerRequest& req, ServerResponse& res) {
  if (req.headers.get("X-Pass") == "yes") return true;
  res.text(401, "no\n");
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions opts = {}) {
    if (!routed) addRoutes();
    server = std::make_unique<Server>(router.handler(), opts);
    auto p = server->listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }
  void addRoutes() {
    routed = true;
    router.handle("GET", "/hello", [](ServerRequest&, ServerResponse& res) { res.text(200, "hi"); });
    router.handle("POST", "/hello", [](ServerRequest& req, ServerResponse& res) { res.text(200, "posted " + req.body); });
    router.handle("POST", "/small", [](ServerRequest& req, ServerResponse& res) {
      if (req.body.size() > 8) {
        res.json(400, R"({"error":"bad request"})");
        res.closeConnection = true;
        return;
      }
      res.json(200, "{}");
    });
    router.handle("GET", "/items/{id}", [](ServerRequest& req, ServerResponse& res) { res.text(200, "item " + req.param("id")); });
    router.handle("GET", "/files/{rest...}", [](ServerRequest& req, ServerResponse& res) { res.text(200, "file " + req.param("rest")); });
    router.handle("GET", "/whoami", [](ServerRequest& req, ServerResponse& res) {
      res.text(200, req.remote.str() + " " + req.local.str() + " " + req.queryValue("q") + " " + req.headers.get("x-test"));
    });
    router.handle("GET", "/wait", [this](ServerRequest& req, ServerResponse& res) {
      waiting.notify();
      req.ctx.waitFor(30s);
      sawCancel = req.ctx.done();
      handlerDone.set();
      res.text(200, "waited");
    });
  }
  void TearDown() override {
    if (server) server->stop(0s);
  }

  Router router;
  bool routed = false;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  base::Signal waiting;
  base::Event handlerDone;
  std::atomic<bool> sawCancel{false};
};

TEST_F(ServerTest, RoutingTable) {
  start();
  struct Case {
    const char* name;
    const char* request;
    int status;
    const char* body;
    const char* allow = nullptr;
  } cases[] = {
      {"get", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi"},
      {"post with body", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, "posted abc"},
      {"chunked body", "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200, "posted ab"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"trailing slash is another path", "GET /hello/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"wrong method", "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"param", "GET /items/42 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "item 42"},
      {"empty param", "GET /items/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"rest", "GET /files/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n", 200, "file a/b/c"},
      {"query and headers", "GET /whoami?q=a%20b HTTP/1.1\r\nHost: x\r\nX-TEST: yes\r\n\r\n", 200, nullptr},
      {"two Host headers", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
       "bad request: more than one Host header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.send(c.request);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.allow) {
      EXPECT_EQ(r.headers.get("Allow"), c.allow);
    }
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  }
  RawConn conn(port);
  conn.send("GET /whoami?q=a%20b HTTP/1.1\r\nHost: x\r\nX-TEST: yes\r\n\r\n");
  auto r = conn.read();
  auto local = conn.stream().local().str();
  EXPECT_EQ(r.body, local + " 127.0.0.1:" + std::to_string(port) + " a b yes");
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  start();
  RawConn conn(port);
  conn.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = conn.read(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "2");
  EXPECT_EQ(r.body, "");
  // The connection is still usable: no stray body bytes came.
  conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.read().body, "hi");
}

TEST_F(ServerTest, KeepAliveAndClose) {
  start();
  {
    RawConn conn(port);
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().body, "hi");
    EXPECT_EQ(conn.read().body, "item 7");
  }
  {
    RawConn conn(port);
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(conn.closedWithin(2s));
  }
  {
    RawConn conn(port);
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(conn.read().headers.get("Connection"), "close");
    EXPECT_TRUE(conn.closedWithin(2s));
  }
}

TEST_F(ServerTest, LimitsCloseTheConnection) {
  start({.maxHeaderBytes = 1024, .maxBodyBytes = 16});
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"server body limit", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'), 413},
      {"chunked past the limit",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n", 413},
      {"route's own limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", 400},
      {"header too large", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", 431},
      {"malformed", "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.send(c.request);
    EXPECT_EQ(conn.read().status, c.status);
    EXPECT_TRUE(conn.closedWithin(2s));
  }
  RawConn ok(port);
  ok.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678");
  EXPECT_EQ(ok.read().status, 200);
}

// A route's own body limit is the server's to keep: a longer body is
// refused before the handler runs (also one the handler would read itself),
// a route that takes none refuses any, and the answer is the one given.
TEST_F(ServerTest, RoutesKeepTheirOwnBodyLimits) {
  std::atomic<int> handled{0};
  auto echo = [&](ServerRequest& req, ServerResponse& res) {
    ++handled;
    res.text(200, "got " + std::to_string(req.bodyReader ? req.bodyReader->length().value_or(0) : req.body.size()));
  };
  router.handle("POST", "/four", echo, 4);
  router.handle("POST", "/none/{id}", echo, 0);
  router.handle("POST", "/stream", echo, 4);
  router.handle("POST", "/open", echo);
  ServerOptions o;
  o.maxBodyBytes = 16;
  o.bodyLimit = [this](const ServerRequest& r) { return router.bodyLimit(r); };
  o.tooLarge = [](size_t limit, ServerResponse& res) { res.json(413, fmt::format(R"({{"most":{}}})", limit)); };
  o.streamBody = [](const ServerRequest& r) { return r.path == "/stream"; };
  start(o);
  auto post = [](std::string_view path, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"within the route's limit", post("/four", "abcd"), 200, "got 4"},
      {"one byte over it", post("/four", "abcde"), 413, R"({"most":4})"},
      {"chunked past it",
       "POST /four HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 413,
       R"({"most":4})"},
      {"a route without a body, given one byte", post("/none/1", "a"), 413, R"({"most":0})"},
      {"a route without a body, given none", post("/none/1", ""), 200, "got 0"},
      {"streamed, over its route's limit", post("/stream", "abcde"), 413, R"({"most":4})"},
      {"streamed, within it", post("/stream", "abcd"), 200, "got 4"},
      {"a route without a limit of its own", post("/open", std::string(17, 'a')), 413, R"({"most":16})"},
      {"an unknown path keeps its 404", post("/nope", "abcde"), 404, "404 page not found\n"},
  };
  int want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.send(c.request);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 413) {
      EXPECT_TRUE(conn.closedWithin(2s));
    }
    if (c.status == 200) want++;
  }
  EXPECT_EQ(handled.load(), want) << "no refused body reached its handler";
}

TEST_F(ServerTest, ScreenRefusesOnTheHeaderWithoutReadingTheBody) {
  std::atomic<int> handled{0};
  router.handle("POST", "/count", [&](ServerRequest& req, ServerResponse& res) {
    ++handled;
    res.text(200, req.body);
  });
  start({.bodyTimeout = 30s, .screen = [](const ServerRequest& req, ServerResponse& res) {
           if (req.headers.get("X-Key") == "open") return true;
           EXPECT_EQ(req.body, "");
           res.text(401, "no\n");
           return false;
         }});
  {
    // A large body announced and never sent: the refusal comes at once,
    // not after the body timeout, and the connection ends.
    RawConn conn(port);
    conn.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "no\n");
    EXPECT_EQ(r.headers.get("Connection"), "close");
    EXPECT_TRUE(conn.closedWithin(2s));
  }
  {
    RawConn conn(port);
    conn.send("POST /count HTTP/1.1\r\nHost: x\r\nX-Key: open\r\nContent-Length: 2\r\n\r\nok"
              "GET /hello HTTP/1.1\r\nHost: x\r\nX-Key: open\r\n\r\n");
    EXPECT_EQ(conn.read().body, "ok");
    EXPECT_EQ(conn.read().body, "hi");
  }
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, ExpectContinue) {
  start();
  RawConn conn(port);
  conn.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char buf[25] = {};
  ASSERT_TRUE(conn.stream().readFull(buf, 25));
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("ok");
  EXPECT_EQ(conn.read().body, "posted ok");
}

TEST_F(ServerTest, StreamedBodiesReachTheHandlerUnreadAtAnySize) {
  router.handle("POST", "/stream", [](ServerRequest& req, ServerResponse& res) {
    ASSERT_NE(req.bodyReader, nullptr);
    EXPECT_TRUE(req.body.empty());
    // "?n=K" reads only K bytes.
    uint64_t want = req.queryValue("n").empty() ? UINT64_MAX : std::stoull(req.queryValue("n"));
    uint64_t got = 0;
    char buf[7];
    std::string err;
    while (got < want) {
      auto r = req.bodyReader->read(buf, std::min<uint64_t>(sizeof buf, want - got));
      if (!r) {
        err = r.error().is(ErrUnexpectedEOF) ? "short" : r.error().message();
        break;
      }
      if (*r == 0) break;
      got += *r;
    }
    res.text(200, fmt::format("{} of {} {}", got, req.bodyReader->length().value_or(0), err));
  });
  ServerOptions o;
  o.maxBodyBytes = 8;
  o.streamBody = [](const ServerRequest& r) { return r.path == "/stream"; };
  start(o);

  RawConn c(port);
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij");
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "20 of 20 ") << "beyond maxBodyBytes, in small reads";
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.read().body, "posted ok") << "a body read whole keeps the connection";
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij");
  EXPECT_EQ(c.read().status, 413) << "routes that aren't streamed keep their limit";

  RawConn part(port);
  part.send("POST /stream?n=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789");
  EXPECT_EQ(part.read().body, "5 of 20 ");
  EXPECT_TRUE(part.closedWithin(2s)) << "the unread rest can't be told from a next request";

  RawConn cont(port);
  cont.send("POST /stream HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(cont.read().status, 100) << "asked for once the handler reads";
  cont.send("abc");
  EXPECT_EQ(cont.read().body, "3 of 3 ");

  RawConn shortBody(port);
  shortBody.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n0123456789");
  ::shutdown(shortBody.stream().core()->fd, SHUT_WR);
  EXPECT_EQ(shortBody.read().body, "10 of 30 short");
}

TEST_F(ServerTest, IdleAndHeaderTimeouts) {
  start({.headerTimeout = 300ms, .idleTimeout = 300ms});
  {
    RawConn conn(port);
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().status, 200);
    EXPECT_TRUE(conn.closedWithin(3s)) << "idle connection kept open";
  }
  {
    RawConn conn(port);
    conn.send("GET /hello HTTP/1.1\r\nHost:");
    EXPECT_TRUE(conn.closedWithin(3s)) << "half a header kept the connection";
  }
  {
    RawConn conn(port);  // silent new connection
    EXPECT_TRUE(conn.closedWithin(3s));
  }
}

TEST_F(ServerTest, HandlerMayOutlastTheWriteTimeout) {
  // Small socket buffers on both ends (the server's connections take theirs
  // from the listener) and a body a few times what they hold together, so
  // writing it has to wait for the reader, but only a few times: on a
  // loaded machine each wait can take a good part of a second, and they
  // all count against the write timeout.
  constexpr int kBuffer = 8 << 10;
  constexpr size_t kBig = 64 << 10;
  // The handler keeps its own copy: the test may end before the server has
  // let go of it.
  router.handle("GET", "/long", [big = std::string(kBig, 'b')](ServerRequest&, ServerResponse& res) {
    std::this_thread::sleep_for(3200ms);
    res.text(200, big);
  });
  start({.writeTimeout = 3s});
  int lfd = testing::listenerFd(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer), 0);
  sockaddr_in sa = base::testing::loopbackAddr(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  RawConn conn(std::move(*detail::SocketStream::adopt(fd)));
  // The server's timeouts bound this answer; the test's own bound is the
  // ceiling that only a fault reaches.
  conn.stream().setDeadline(std::chrono::steady_clock::now() + base::testing::kWaitCeiling);
  conn.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = conn.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBig);
}

TEST_F(ServerTest, ConnectionCap) {
  start({.maxConnections = 2});
  // Two requests in progress: a third connection is turned away.
  RawConn a(port), b(port);
  a.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  b.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  RawConn c(port);
  EXPECT_EQ(c.read().status, 503);
  EXPECT_EQ(server->openConnections(), 2u);
}

// A connection to the server from a loopback address of the test's choice.
RawConn dialFrom(const char* ip, uint16_t port) {
  int fd = base::testing::dialLoopback(port, ip);
  EXPECT_GE(fd, 0);
  return RawConn(std::move(*detail::SocketStream::adopt(fd)));
}

// Each source gets a share of the connections, with its own words when
// it's over it; a reserved source gets in past a full server.
TEST_F(ServerTest, SharesPerSource) {
  ServerOptions o;
  o.maxConnections = 4;
  o.sourceOf = [](const Endpoint& remote, const Endpoint&) { return remote.ip; };
  o.perSource = 2;
  o.reserved = [](std::string_view source) { return source == "127.0.0.9"; };
  o.reserveConnections = 1;
  o.busy = [](std::string_view source, bool ownShare, ServerResponse& res) {
    res.text(503, fmt::format("{} {}", ownShare ? "share of" : "full for", source));
  };
  start(o);
  auto busy = [&](RawConn& c) {
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 10s).first));
  };
  RawConn a1 = dialFrom("127.0.0.2", port), a2 = dialFrom("127.0.0.2", port);
  busy(a1);
  busy(a2);
  RawConn a3 = dialFrom("127.0.0.2", port);
  auto r = a3.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "share of 127.0.0.2");

  RawConn b1 = dialFrom("127.0.0.3", port);
  b1.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(b1.read().body, "hi") << "another source still gets in";
  busy(b1);
  RawConn b2 = dialFrom("127.0.0.3", port);
  busy(b2);

  RawConn c = dialFrom("127.0.0.4", port);
  r = c.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "full for 127.0.0.4");
  RawConn root = dialFrom("127.0.0.9", port);
  root.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(root.read().body, "hi") << "the reserved source gets in past the cap";
}

// With even shares, sources that hold every place with requests in
// progress make room for a newcomer: the busiest one's oldest connection
// goes, until the newcomer holds as many as it.
TEST_F(ServerTest, EvenSharesLetANewcomerIn) {
  ServerOptions o;
  o.maxConnections = 4;
  o.sourceOf = [](const Endpoint& remote, const Endpoint&) { return remote.ip; };
  o.perSource = 2;
  o.evenShares = true;
  start(o);
  auto busy = [&](RawConn& c) {
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 10s).first));
  };
  RawConn a1 = dialFrom("127.0.0.2", port), a2 = dialFrom("127.0.0.2", port);
  RawConn b1 = dialFrom("127.0.0.3", port), b2 = dialFrom("127.0.0.3", port);
  busy(a1);
  busy(a2);
  busy(b1);
  busy(b2);

  RawConn c1 = dialFrom("127.0.0.4", port);
  c1.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c1.read().body, "hi") << "a newcomer gets in past a full server";
  EXPECT_TRUE(a1.closedWithin(2s)) << "the busiest source's oldest made room";
  busy(c1);
  // Now 1, 2 and 1: nobody holds two more than the newcomer.
  RawConn c2 = dialFrom("127.0.0.4", port);
  EXPECT_EQ(c2.read().status, 503);
  EXPECT_FALSE(b1.closedWithin(100ms));
}

// A body must keep coming: one that trickles is cut off within a window,
// one that sends its share of every window goes on as long as it takes.
TEST_F(ServerTest, StreamedBodiesKeepAMinimumRate) {
  router.handle("POST", "/stream", [](ServerRequest& req, ServerResponse& res) {
    uint64_t got = 0;
    char buf[64];
    std::string err;
    for (;;) {
      auto r = req.bodyReader->read(buf, sizeof buf);
      if (!r) {
        err = r.error().is(ErrBodyTooSlow) ? "too slow" : r.error().message();
        break;
      }
      if (*r == 0) break;
      got += *r;
    }
    res.text(200, fmt::format("{} {}", got, err));
  });
  ServerOptions o;
  o.streamBody = [](const ServerRequest& r) { return r.path == "/stream"; };
  o.bodyTimeout = 60s;
  o.minRateBytes = 4;
  o.minRateWindow = 2s;
  start(o);

  RawConn slow(port);
  slow.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  EXPECT_EQ(slow.read().body, "2 too slow") << "the read timeout alone would have waited 60 s";

  RawConn steady(port);
  steady.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n");
  for (int i = 0; i < 10; i++) {
    steady.send("abcd");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(steady.read().body, "40 ");
}

TEST_F(ServerTest, AtTheCapConnectionsThatShowedNothingMakeRoomFirst) {
  start({.maxConnections = 3, .screen = [](const ServerRequest& req, ServerResponse& res) {
           if (req.headers.get("X-Pass") == "yes") return true;
           res.text(401, "no\n");
           return false;
         }});
  RawConn busy(port), idle(port);
  busy.send("GET /wait HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n");
  EXPECT_EQ(idle.read().status, 200);
  // A connection that sent part of a header and never passed the screen.
  RawConn hog(port);
  hog.send("GET /hello HTTP/1.1\r\n");
  // The idle one and the hog both wait for their clients.
  ASSERT_TRUE(testing::eventually([&] { return server->silentConnections() == 2; }));

  // The next one gets in by pushing the hog out, not the idle client.
  RawConn next(port);
  next.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n");
  EXPECT_EQ(next.read().status, 200);
  EXPECT_TRUE(hog.closedWithin(2s));
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n");
  EXPECT_EQ(idle.read().status, 200);

  // With no hog left, the oldest idle connection makes room. Both answered
  // ones count as idle only once their threads are back to reading.
  ASSERT_TRUE(testing::eventually([&] { return server->idleConnections() == 2; }));
  RawConn last(port);
  last.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\n\r\n");
  EXPECT_EQ(last.read().status, 200);
  EXPECT_TRUE(idle.closedWithin(2s));
}

// However late a connection's thread gets to a request that came, that
// connection isn't pushed out as one showing nothing: the new one pushes out
// a connection whose thread is known to wait for its client instead.
TEST_F(ServerTest, AtTheCapARequestNotReadYetKeepsItsConnection) {
  struct Case {
    const char* name;
    bool holdFirst;     // hold the thread before the first request, else the second
    const char* other;  // what the connection that should make room sends
    int otherStatus;    // its answer, 0 when it gets none
  } cases[] = {
      {"new connection with its token, older than a hog", true, "GET /hello HTTP/1.1\r\n", 0},
      {"kept-alive connection with its next request, older than an idle one", false, kPass.data(), 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Shared with the server's threads, which may outlive this round.
    struct Hold {
      std::atomic<bool> armed{true};
      base::Event held, release;
    };
    auto hold = std::make_shared<Hold>();
    struct releaser {
      Hold& h;
      ~releaser() { h.release.set(); }
    } rel{*hold};
    ServerOptions o{.maxConnections = 2, .screen = passScreen};
    o.beforeRequest = [hold, first = tc.holdFirst](bool f) {
      if (f == first && hold->armed.exchange(false)) {
        hold->held.set();
        hold->release.waitFor(10s);
      }
    };
    start(o);

    RawConn held(port);
    if (!tc.holdFirst) {
      held.send(kPass);
      ASSERT_EQ(held.read().status, 200);
    }
    held.send(kPass);
    ASSERT_TRUE(hold->held.waitFor(5s));
    RawConn other(port);
    other.send(tc.other);
    if (tc.otherStatus) {
      ASSERT_EQ(other.read().status, tc.otherStatus);
    }
    // Admission doesn't wait for a connection to settle: the newcomer
    // comes once the other shows nothing.
    ASSERT_TRUE(testing::eventually([&] { return server->silentConnections() == 1; }));

    RawConn next(port);
    next.send(kPass);
    EXPECT_EQ(next.read().status, 200);
    EXPECT_TRUE(other.closedWithin(2s));
    hold->release.set();
    EXPECT_EQ(held.read().status, 200);
  }
}

// Admission is decided at once, never by waiting for other connections to
// settle: with connections whose requests came but whose threads haven't
// read them yet, a newcomer is refused at once, or, when the source
// holding them holds two more than the newcomer's, takes the place of its
// oldest. (A wait would be as long as the header timeout, an hour here.)
TEST_F(ServerTest, AdmissionNeverWaitsForUnsettledConnections) {
  struct Case {
    const char* name;
    bool sources;
    int status;  // the newcomer's answer
  } cases[] = {
      {"one source: refused at once", false, 503},
      {"the busiest source gives way", true, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    struct Hold {
      base::Event release;
      std::atomic<int> held{0};
    };
    auto hold = std::make_shared<Hold>();
    struct releaser {
      Hold& h;
      ~releaser() { h.release.set(); }
    } rel{*hold};
    ServerOptions o{.maxConnections = 2, .headerTimeout = 1h};
    if (tc.sources) o.sourceOf = [](const Endpoint& remote, const Endpoint&) { return remote.ip; };
    o.beforeRequest = [hold](bool first) {
      if (first && hold->held.fetch_add(1) < 2) hold->release.waitFor(60s);
    };
    start(o);
    RawConn a1 = dialFrom("127.0.0.2", port), a2 = dialFrom("127.0.0.2", port);
    a1.send(kPass);
    a2.send(kPass);
    ASSERT_TRUE(base::testing::eventually([&] { return hold->held.load() == 2; }));

    RawConn b = dialFrom("127.0.0.3", port);
    b.send(kPass);
    EXPECT_EQ(b.read().status, tc.status);
    if (tc.sources) EXPECT_TRUE(a1.closedWithin(2s)) << "the oldest of the busiest source";
    hold->release.set();
    if (!tc.sources) EXPECT_EQ(a1.read().status, 200) << "the held ones are served once they go on";
    server->stop(0s);
  }
}

// At the cap, a connection whose client doesn't read its answer is the
// first to go: before an idle one, and even though it passed the screen.
TEST_F(ServerTest, AtTheCapAClientThatDoesntReadGoesFirst) {
  router.handle("GET", "/big", [](ServerRequest&, ServerResponse& res) { res.text(200, std::string(16 << 20, 'x')); });
  start({.maxConnections = 2});
  RawConn busy(port);
  busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 10s).first));
  // Asks for a large answer through a small window, and never reads it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to = base::testing::loopbackAddr(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  RawConn reader(std::move(*detail::SocketStream::adopt(fd)));
  reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");

  // Refused while the answer is still being written, let in once the
  // server waits for the reader: only the reader's place can be had.
  EXPECT_TRUE(base::testing::eventually([&] {
    RawConn next(port);
    next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return next.read().body == "hi";
  }));
  EXPECT_FALSE(handlerDone.isSet()) << "the connection busy with a request stays";
  EXPECT_EQ(reader.read().status, 0) << "the answer nobody read was cut off";
}

// A connection whose thread can't start is refused like one over the cap;
// the server goes on, and serves the next one when threads start again.
TEST_F(ServerTest, AThreadThatCantStartRefusesOnlyItsConnection) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  start({.startThread = [fail](std::function<void()> fn) {
    if (fail->load()) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    base::startDetached(std::move(fn));
  }});
  RawConn refused(port);
  refused.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.read().status, 503);
  EXPECT_EQ(server->openConnections(), 0u);
  fail->store(false);
  RawConn served(port);
  served.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.read().body, "hi");
}

// With deferred accept, a client that connected but hasn't sent its request
// yet (a busy machine may hold it there) isn't in the count, so the
// connections that come meanwhile can't push it out; its request is
// answered when it comes.
TEST_F(ServerTest, DeferredAcceptKeepsASilentClientOutOfTheCount) {
  start({.maxConnections = 1, .headerTimeout = 60s, .screen = passScreen, .deferAccept = true});
  RawConn late(port);
  RawConn hog(port);
  hog.send("GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(testing::eventually([&] { return server->silentConnections() == 1; }));
  RawConn next(port);
  next.send(kPass);
  EXPECT_EQ(next.read().status, 200);
  EXPECT_TRUE(hog.closedWithin(2s));
  // The answered one makes room once its thread is back to reading.
  ASSERT_TRUE(testing::eventually([&] { return server->idleConnections() == 1; }));
  late.send(kPass);
  EXPECT_EQ(late.read().status, 200);
}

TEST_F(ServerTest, ClientHangUpEndsRequestContext) {
  start();
  {
    RawConn conn(port);
    conn.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  }
  EXPECT_TRUE(handlerDone.waitFor(3s));
  EXPECT_TRUE(sawCancel);
}

TEST_F(ServerTest, StopClosesIdleAndEndsLongPolls) {
  start();
  RawConn idle(port);
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().status, 200);
  RawConn poll(port);
  poll.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  auto t0 = std::chrono::steady_clock::now();
  server->stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_FALSE(detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 1s))
      << "still listening after stop";
}

TEST_F(ServerTest, StopWaitsForRequestsInProgress) {
  base::Event release;
  router.handle("GET", "/slow", [&](ServerRequest&, ServerResponse& res) {
    waiting.notify();
    release.waitFor(5s);
    res.text(200, "slow done");
  });
  start();
  RawConn conn(port);
  conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.wait(base::withTimeout(base::Context::background(), 5s).first));
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    release.set();
  });
  server->stop(2s);
  t.join();
  auto r = conn.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.headers.get("Connection"), "close");
}

}  // namespace
}  // namespace vintrel::http

namespace vintrel::http {
namespace {

TEST_F(ServerTest, WaitReportsAListenerThatStopsAccepting) {
  start();
  // The caller's context ending is the normal end: no error.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_TRUE(server->wait(ctx));
  later.join();

  ASSERT_TRUE(testing::shutdownListener(port));
  auto [bounded, stopWaiting] = base::withTimeout(base::Context::background(), 10s);
  auto r = server->wait(bounded);
  ASSERT_FALSE(r);
  EXPECT_FALSE(bounded.done());
  EXPECT_TRUE(r.error().message().starts_with("accept: ")) << r.error().message();
}

}  // namespace
}  // namespace vintrel::http

namespace vintrel::http {
namespace {

TEST(ServerBindDevice, TakesConnectionsOnlyThroughItsInterface) {
  // lo carries 127.0.0.1: connections come; an interface that doesn't
  // exist can't be listened on, rather than listening everywhere.
  ServerOptions opts;
  opts.bindDevice = "lo";
  Server s([](ServerRequest&, ServerResponse& res) { res.text(200, "hi"); }, opts);
  auto p = s.listen("127.0.0.1:0");
  ASSERT_TRUE(p) << p.error().message();
  testing::RawConn conn(*p);
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.read().body, "hi");
  s.stop(std::chrono::seconds(0));

  opts.bindDevice = "nosuchdev0";
  Server none([](ServerRequest&, ServerResponse& res) { res.text(200, "hi"); }, opts);
  auto refused = none.listen("127.0.0.1:0");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("on nosuchdev0"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace vintrel::http

namespace vintrel::http {
namespace {

// Connections handed in from elsewhere, as the remote-desktop host gets
// them: plain and TLS on one port, with a certificate that comes later and
// is replaced while the server runs.
TEST(ServerHandedConnections, PlainAndTLSWithAReplaceableCertificate) {
  auto ca = makeTestCA("test CA");
  ASSERT_TRUE(ca);
  auto first = issueServerCert(*ca, {"first.example"});
  auto second = issueServerCert(*ca, {"second.example", "alt.example"});
  ASSERT_TRUE(first && second);

  Server server([](ServerRequest& req, ServerResponse& res) { res.text(200, req.tls ? "tls" : "plain"); });
  auto cert = std::make_shared<ServerCert>();
  auto lfd = detail::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(lfd);
  base::Fd listener(*lfd);
  uint16_t port = detail::localEndpoint(listener.get()).port;

  // One connection: accepted here, handed to the server, then the client's
  // answer to GET, or "" when the TLS handshake for host fails.
  auto get = [&](bool tls, const std::string& host) -> std::string {
    auto s = detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(s);
    if (!s) return "";
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (tls) {
      server.serveTLS(fd, cert);
    } else {
      server.serve(fd);
    }
    (*s)->setDeadline(std::chrono::steady_clock::now() + 10s);
    if (tls) {
      auto ctx = detail::clientSSLContext(TLSOptions{.caPEM = ca->certPEM});
      EXPECT_TRUE(ctx);
      if (!(*s)->handshakeClient(ctx->get(), host)) return "";
    }
    RawConn c(std::move(*s));
    c.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    return c.read().body;
  };

  EXPECT_EQ(get(true, "first.example"), "") << "no certificate yet";
  EXPECT_EQ(get(false, "first.example"), "plain") << "plain HTTP works without one";
  EXPECT_FALSE(cert->ready());
  EXPECT_TRUE(cert->dnsNames().empty());

  ASSERT_TRUE(cert->set(ServerTLS{first->certPEM, first->keyPEM}));
  EXPECT_EQ(get(true, "first.example"), "tls");
  EXPECT_EQ(cert->dnsNames(), std::vector<std::string>{"first.example"});

  auto bad = cert->set(ServerTLS{second->certPEM, first->keyPEM});
  EXPECT_FALSE(bad) << "a key of another certificate";
  EXPECT_EQ(get(true, "first.example"), "tls") << "the good one stays";

  ASSERT_TRUE(cert->set(ServerTLS{second->certPEM, second->keyPEM}));
  EXPECT_EQ(get(true, "second.example"), "tls");
  EXPECT_EQ(get(true, "first.example"), "") << "the old certificate is gone";
  EXPECT_EQ(cert->dnsNames(), (std::vector<std::string>{"second.example", "alt.example"}));
  EXPECT_EQ(get(false, "x"), "plain");
  server.stop(0s);
}

}  // namespace
}  // namespace vintrel::http
