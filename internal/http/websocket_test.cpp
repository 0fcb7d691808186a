#include "http/websocket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/testutil_test.h"

namespace vintrel::http {
namespace {

using testing::RawConn;
using testing::frame;
using testing::readFrame;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // the RFC's sample

std::string handshake(std::string_view path, std::string_view extra = "Sec-WebSocket-Version: 13\r\n") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Key: {}\r\n{}\r\n",
                     path, kKey, extra);
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET", "/echo", [this](ServerRequest& req, ServerResponse& res) {
      acceptWebSocket(req, res, [](const ServerRequest& r) { return r.headers.get("Origin") != "http://evil"; },
                      [this](std::unique_ptr<WebSocket> ws) {
                        for (;;) {
                          auto m = ws->read(kLimit, readTimeout);
                          if (!m) {
                            note(m.error().message());
                            if (m.error().is(ErrIOTimeout)) continue;
                            return;
                          }
                          if (!ws->write(m->kind, m->data, 5s)) return;
                        }
                      });
    });
    server = std::make_unique<Server>(router.handler());
    auto p = server->listen("127.0.0.1:0");
    ASSERT_TRUE(p);
    port = *p;
  }
  void TearDown() override { server->stop(0s); }
  void note(std::string s) {
    std::lock_guard l(mu);
    errors.push_back(std::move(s));
  }

  static constexpr size_t kLimit = 300;
  std::optional<base::Duration> readTimeout;
  Router router;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(WebSocketTest, OpeningHandshake) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"valid", handshake("/echo"), 101},
      {"no key", "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n", 400},
      {"not an upgrade", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"old version", handshake("/echo", "Sec-WebSocket-Version: 8\r\n"), 426},
      {"foreign origin", handshake("/echo", "Sec-WebSocket-Version: 13\r\nOrigin: http://evil\r\n"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.send(c.request);
    auto r = conn.read(true);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 101) {
      EXPECT_EQ(r.headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
}

TEST_F(WebSocketTest, MessagesControlFramesAndLimits) {
  RawConn conn(port);
  conn.send(handshake("/echo"));
  ASSERT_EQ(conn.read(true).status, 101);
  auto& s = conn.stream();

  // A message in two fragments with a ping between them: the pong first,
  // then the whole message.
  conn.send(frame(1, "hel", false) + frame(9, "p?") + frame(0, "lo"));
  EXPECT_EQ(readFrame(s), std::make_pair(10, std::string("p?")));
  EXPECT_EQ(readFrame(s), std::make_pair(1, std::string("hello")));
  // A 16-bit length, right at the limit.
  std::string big(kLimit, 'b');
  conn.send(frame(2, big));
  EXPECT_EQ(readFrame(s), std::make_pair(2, big));
  // Over the limit: closed with "too big".
  conn.send(frame(2, std::string(kLimit + 1, 'x')));
  auto [op, payload] = readFrame(s);
  EXPECT_EQ(op, 8);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(uint8_t(payload[0]) << 8 | uint8_t(payload[1]), kWSCloseTooBig);
  EXPECT_EQ(readFrame(s).first, -1) << "the connection ends";

  struct Bad {
    const char* name;
    std::string frames;
    uint16_t code;
  };
  const std::vector<Bad> bad = {
      {"unmasked", frame(1, "hi", true, false), kWSCloseProtocol},
      {"continuation first", frame(0, "hi"), kWSCloseProtocol},
      {"fragmented ping", frame(9, "hi", false), kWSCloseProtocol},
      {"peer's close is answered", frame(8, std::string("\x03\xe8", 2)), kWSCloseNormal},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    RawConn c(port);
    c.send(handshake("/echo"));
    ASSERT_EQ(c.read(true).status, 101);
    c.send(b.frames);
    auto [bop, bp] = readFrame(c.stream());
    EXPECT_EQ(bop, 8);
    ASSERT_GE(bp.size(), 2u);
    EXPECT_EQ(uint8_t(bp[0]) << 8 | uint8_t(bp[1]), b.code);
  }
}

TEST_F(WebSocketTest, ReadTimeoutLosesNothing) {
  readTimeout = 50ms;
  RawConn conn(port);
  conn.send(handshake("/echo"));
  ASSERT_EQ(conn.read(true).status, 101);
  std::string f = frame(1, std::string(200, 'z'));
  conn.send(f.substr(0, 6));
  // Wait until the server's read has timed out at least once.
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (!errors.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  conn.send(f.substr(6));
  EXPECT_EQ(readFrame(conn.stream()), std::make_pair(1, std::string(200, 'z')));
  std::lock_guard l(mu);
  for (const auto& e : errors) EXPECT_NE(e.find(ErrIOTimeout.text()), std::string::npos) << e;
}

}  // namespace
}  // namespace vintrel::http
