#include "http/upgrade.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"
#include "http/server.h"
#include "http/testca.h"

namespace vintrel::http {
namespace {

using namespace std::chrono_literals;

// A server whose "/relay" route upgrades to "test-proto", greets, then echoes.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = makeTestCA("upgrade test CA");
    ASSERT_TRUE(ca);
    caCert = *ca;
    auto leaf = issueServerCert(caCert, {"127.0.0.1"});
    ASSERT_TRUE(leaf);
    router.handle("GET", "/relay", [this](ServerRequest& req, ServerResponse& res) {
      if (req.headers.get("Authorization") != "Bearer ok") {
        res.json(403, R"({"error":"not allowed"})");
        return;
      }
      if (!req.headers.hasToken("Connection", "upgrade") || req.headers.get("Upgrade") != "test-proto") {
        res.text(400, "want an upgrade");
        return;
      }
      res.upgrade("test-proto", [this](std::unique_ptr<Stream> s) {
        if (!s->write(std::string_view("hello"))) return;
        char buf[256];
        for (;;) {
          auto n = s->read(buf, sizeof buf);
          if (!n) {
            serverEnd = n.error().message();
            serverDone.set();
            return;
          }
          if (!s->write(buf, *n)) return;
        }
      });
    });
    server = std::make_unique<Server>(router.handler());
    plainPort = *server->listen("127.0.0.1:0");
    tlsPort = *server->listen("127.0.0.1:0", ServerTLS{leaf->certPEM, leaf->keyPEM});
  }
  void TearDown() override { server->stop(0s); }

  UpgradeRequest request(bool tls) {
    UpgradeRequest r;
    r.url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(tls ? tlsPort : plainPort) + "/relay";
    r.protocol = "test-proto";
    r.headers.set("Authorization", "Bearer ok");
    r.tls.caPEM = caCert.certPEM;
    return r;
  }

  CertKey caCert;
  Router router;
  std::unique_ptr<Server> server;
  uint16_t plainPort = 0, tlsPort = 0;
  base::Event serverDone;
  std::string serverEnd;
};

TEST_F(UpgradeTest, RoundTripPlainAndTLS) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = dialUpgrade(base::Context::background(), request(tls));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->isTLS(), tls);
    char hello[5];
    // The greeting may have come with the 101 answer in one read.
    ASSERT_TRUE((*s)->readFull(hello, 5));
    EXPECT_EQ(std::string(hello, 5), "hello");
    std::string big(100000, 'z');
    std::thread writer([&] { EXPECT_TRUE((*s)->write(big)); });
    std::string back(big.size(), '\0');
    ASSERT_TRUE((*s)->readFull(back.data(), back.size()));
    writer.join();
    EXPECT_EQ(back, big);
    (*s)->close();
  }
}

TEST_F(UpgradeTest, RefusalsCarryTheStatus) {
  auto req = request(false);
  req.headers.set("Authorization", "Bearer wrong");
  auto s = dialUpgrade(base::Context::background(), req);
  ASSERT_FALSE(s);
  auto* d = s.error().as<StatusDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 403);
  EXPECT_EQ(d->body, R"({"error":"not allowed"})");
  EXPECT_NE(s.error().message().find("unexpected status 403"), std::string::npos) << s.error().message();

  req = request(true);
  req.tls.caPEM.clear();
  req.tls.caFile = "/etc/ssl/certs/ca-certificates.crt";
  s = dialUpgrade(base::Context::background(), req);
  ASSERT_FALSE(s) << "unknown CA accepted";
  EXPECT_NE(s.error().message().find("certificate verify failed"), std::string::npos) << s.error().message();
}

TEST_F(UpgradeTest, CloseFromAnotherThreadWakesTheReader) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = dialUpgrade(base::Context::background(), request(tls));
    ASSERT_TRUE(s);
    char hello[5];
    ASSERT_TRUE((*s)->readFull(hello, 5));
    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      (*s)->close();
    });
    auto t0 = std::chrono::steady_clock::now();
    char c;
    auto r = (*s)->read(&c, 1);
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrClosed)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE((*s)->write(std::string_view("x")));
  }
}

TEST_F(UpgradeTest, DeadlinesAndContext) {
  auto s = dialUpgrade(base::Context::background(), request(false));
  ASSERT_TRUE(s);
  char hello[5];
  ASSERT_TRUE((*s)->readFull(hello, 5));
  (*s)->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  char c;
  auto r = (*s)->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrIOTimeout));

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  (*s)->setReadDeadline(std::nullopt);
  auto reg = (*s)->closeOnCancel(ctx);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  r = (*s)->read(&c, 1);
  t.join();
  EXPECT_FALSE(r);

  cancel();
  auto d = dialUpgrade(ctx, request(false));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(base::ErrCanceled));
}

TEST_F(UpgradeTest, ServerStopEndsTakenConnections) {
  auto s = dialUpgrade(base::Context::background(), request(false));
  ASSERT_TRUE(s);
  char hello[5];
  ASSERT_TRUE((*s)->readFull(hello, 5));
  server->stop(100ms);
  EXPECT_TRUE(serverDone.waitFor(2s));
  char c;
  auto r = (*s)->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrEOF)) << r.error().message();
}

}  // namespace
}  // namespace vintrel::http
