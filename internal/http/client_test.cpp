#include "http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <thread>

#include "base/sync.h"
#include "http/server.h"
#include "http/testca.h"
#include "http/testutil_test.h"

namespace vintrel::http {
namespace {

using namespace std::chrono_literals;
using testing::envGuard;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("POST", "/echo", [](ServerRequest& req, ServerResponse& res) {
      res.status = 201;
      res.headers.set("X-Method", req.method);
      res.headers.set("X-Got-Type", req.headers.get("content-type"));
      res.headers.set("X-Got-Auth", req.headers.get("authorization"));
      res.headers.add("X-Multi", "1");
      res.headers.add("X-Multi", "2");
      res.body = req.body;
    });
    router.handle("PUT", "/echo", [](ServerRequest& req, ServerResponse& res) { res.text(200, "put " + req.body); });
    router.handle("DELETE", "/echo", [](ServerRequest& req, ServerResponse& res) { res.text(200, "deleted"); });
    router.handle("GET", "/big", [](ServerRequest&, ServerResponse& res) { res.text(200, std::string(1000, 'x')); });
    router.handle("GET", "/redirect", [](ServerRequest&, ServerResponse& res) {
      res.status = 302;
      res.headers.set("Location", "/big");
    });
    router.handle("GET", "/port", [](ServerRequest& req, ServerResponse& res) { res.text(200, std::to_string(req.remote.port)); });
    router.handle("POST", "/poll", [this](ServerRequest& req, ServerResponse& res) {
      polling.notify();
      req.ctx.waitFor(30s);
      pollEnded.set();
      res.json(200, "{}");
    });
    server = std::make_unique<Server>(router.handler());
    port = *server->listen("127.0.0.1:0");
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { server->stop(0s); }

  Router router;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string base;
  base::Signal polling;
  base::Event pollEnded;
  Client client;
};

TEST_F(ClientTest, RequestsAndAnswers) {
  auto ctx = base::Context::background();
  auto r = client.request(ctx, {.method = "POST",
                                .url = base + "/echo",
                                .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                                .body = R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->headers.get("x-got-type"), "application/json");
  EXPECT_EQ(r->headers.get("X-GOT-AUTH"), "Bearer t");
  EXPECT_EQ(r->headers.values("x-multi"), (std::vector<std::string>{"1", "2"}));

  // Without a content type of its own, none is invented.
  r = client.request(ctx, {.method = "POST", .url = base + "/echo", .body = "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("x-got-type"), "");

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"PUT", "/echo", "v", 200, "put v"},
      {"DELETE", "/echo", "", 200, "deleted"},
      {"HEAD", "/big", "", 200, ""},
      {"GET", "/missing", "", 404, "404 page not found\n"},
      {"GET", "/echo", "", 405, "Method Not Allowed\n"},
      {"GET", "/redirect", "", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = client.request(ctx, {.method = c.method, .url = base + c.path, .body = c.body});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.want);
  }
  auto redirect = client.request(ctx, {.url = base + "/redirect"});
  EXPECT_EQ(redirect->headers.get("Location"), "/big");
}

TEST_F(ClientTest, ConnectionsAreReused) {
  auto ctx = base::Context::background();
  auto a = client.request(ctx, {.url = base + "/port"});
  auto b = client.request(ctx, {.url = base + "/port"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);
}

// Requests to a home router: a connection each, and a long answer cut
// rather than refused.
TEST_F(ClientTest, FreshConnectionsAndTruncatedBodies) {
  auto ctx = base::Context::background();
  Request fresh{.url = base + "/port", .freshConnection = true};
  auto a = client.request(ctx, fresh);
  auto b = client.request(ctx, fresh);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->body, b->body);

  auto cut = client.request(ctx, {.url = base + "/big", .maxBodyBytes = 100, .truncateBody = true});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(100, 'x'));
}

TEST_F(ClientTest, CancelEndsALongPollPromptly) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread t([&] {
    polling.wait(base::withTimeout(base::Context::background(), 5s).first);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.request(ctx, {.method = "POST", .url = base + "/poll", .body = "{}"});
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_EQ(r.error().message(), "Post \"" + base + "/poll\": context canceled");
  // The server sees the hang-up and ends its side too.
  EXPECT_TRUE(pollEnded.waitFor(3s));
}

TEST_F(ClientTest, TimeLimits) {
  auto [dctx, c1] = base::withTimeout(base::Context::background(), 200ms);
  auto r = client.request(dctx, {.method = "POST", .url = base + "/poll"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();

  r = client.request(base::Context::background(), {.method = "POST", .url = base + "/poll", .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Post \"" + base + "/poll\": timeout after 200ms");

  auto [done, c2] = base::withCancel(base::Context::background());
  c2();
  r = client.request(done, {.url = base + "/big"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
}

TEST_F(ClientTest, Failures) {
  auto ctx = base::Context::background();
  auto r = client.request(ctx, {.url = base + "/big", .maxBodyBytes = 100});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBodyTooLarge));
  EXPECT_EQ(r.error().message(), "Get \"" + base + "/big\": response body exceeds 100 bytes");

  struct Case {
    const char* name;
    Request req;
    const char* prefix;
  } cases[] = {
      {"refused", {.url = "http://127.0.0.1:1/x"}, "Get \"http://127.0.0.1:1/x\": "},
      {"bad scheme", {.url = "ftp://127.0.0.1/x"}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"bad url", {.url = "nonsense"}, "Get \"nonsense\": parse"},
      {"header injection", {.url = base + "/big", .headers = {{"X-A", "b\r\nX-Evil: 1"}}}, "Get \""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client.request(ctx, c.req);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message().starts_with(c.prefix)) << a.error().message();
    EXPECT_EQ(a.error().is(ErrConnect), std::string_view(c.name) == "refused");
  }
}

TEST_F(ClientTest, BodyHandedOutPieceByPiece) {
  router.handle("GET", "/huge", [](ServerRequest&, ServerResponse& res) { res.text(200, std::string(300000, 'h')); });
  router.handle("GET", "/gone", [](ServerRequest&, ServerResponse& res) { res.text(404, "nothing here"); });
  struct Case {
    const char* name;
    std::string path;
    size_t stopAfter;  // the sink fails once it has this many bytes
    int status;
    size_t got;
    bool failed;
  };
  const Case cases[] = {
      {"whole body, past the client's own limit", "/huge", SIZE_MAX, 200, 300000, false},
      {"the sink stops the transfer", "/huge", 1000, 200, 1000, true},
      {"an error status comes with its head", "/gone", SIZE_MAX, 404, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client small(ClientOptions{.maxBodyBytes = 1000});
    Request req;
    req.url = base + c.path;
    size_t got = 0;
    int seen = 0;
    req.onBody = [&](const Response& head, std::string_view piece) -> base::Status {
      seen = head.status;
      got += piece.size();
      if (got >= c.stopAfter) {
        got = c.stopAfter;
        return base::failf("enough");
      }
      return {};
    };
    auto r = small.request(base::Context::background(), req);
    EXPECT_EQ(bool(r), !c.failed);
    if (c.failed) {
      EXPECT_EQ(r.error().message(), "enough");
    }
    if (r) {
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->body.empty()) << "the body went to the sink";
    }
    EXPECT_EQ(seen, c.status);
    EXPECT_EQ(got, c.got);
  }
}

TEST_F(ClientTest, LoopbackRequestsNeverGoThroughAProxy) {
  std::atomic<int> proxied{0};
  Server proxy([&](ServerRequest&, ServerResponse& res) {
    proxied++;
    res.text(200, "from the proxy");
  });
  auto pport = proxy.listen("127.0.0.1:0");
  ASSERT_TRUE(pport);
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(*pport);
  envGuard env;
  for (const char* k : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) env.set(k, proxyURL);
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");

  auto ctx = base::Context::background();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = Client().request(ctx, {.url = "http://" + host + ":" + std::to_string(port) + "/big"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::string(1000, 'x'));
  }
  EXPECT_EQ(proxied.load(), 0);
  // Other hosts still go through it.
  auto other = Client().request(ctx, {.url = "http://vintrel-proxy-test.invalid/x"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "from the proxy");
  EXPECT_EQ(proxied.load(), 1);
  proxy.stop(0s);
}

class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = makeTestCA("vintrel test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    caCert = *ca;
    router.handle("GET", "/", [](ServerRequest& req, ServerResponse& res) { res.text(200, req.tls ? "tls" : "plain"); });
  }
  uint16_t serve(const std::vector<std::string>& names) {
    auto leaf = issueServerCert(caCert, names);
    EXPECT_TRUE(leaf) << leaf.error().message();
    auto s = std::make_unique<Server>(router.handler());
    auto p = s->listen("127.0.0.1:0", ServerTLS{leaf->certPEM, leaf->keyPEM});
    EXPECT_TRUE(p) << p.error().message();
    servers.push_back(std::move(s));
    return *p;
  }
  void TearDown() override {
    for (auto& s : servers) s->stop(0s);
  }
  CertKey caCert;
  Router router;
  std::vector<std::unique_ptr<Server>> servers;
};

TEST_F(ClientTLSTest, VerifiesChainAndHostName) {
  auto ctx = base::Context::background();
  uint16_t good = serve({"localhost", "127.0.0.1"});
  uint16_t wrongName = serve({"other.test"});
  Client trusting({.tls = {.caPEM = caCert.certPEM}});

  auto r = trusting.request(ctx, {.url = "https://127.0.0.1:" + std::to_string(good) + "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tls");
  r = trusting.request(ctx, {.url = "https://localhost:" + std::to_string(good) + "/"});
  ASSERT_TRUE(r) << r.error().message();

  r = trusting.request(ctx, {.url = "https://127.0.0.1:" + std::to_string(wrongName) + "/"});
  ASSERT_FALSE(r) << "host name mismatch accepted";
  EXPECT_FALSE(r.error().is(ErrUntrustedCert)) << "a wrong name is no matter of trust";

  // Without our CA the system bundle does not know the server.
  Client plain({.tls = {.caFile = "/etc/ssl/certs/ca-certificates.crt"}});
  r = plain.request(ctx, {.url = "https://127.0.0.1:" + std::to_string(good) + "/"});
  ASSERT_FALSE(r) << "unknown CA accepted";
  EXPECT_TRUE(r.error().is(ErrUntrustedCert)) << r.error().message();
}

TEST_F(ClientTLSTest, TrustsTheFileNamedBySSLCertFile) {
  uint16_t good = serve({"127.0.0.1"});
  std::string path = ::testing::TempDir() + "/vintrel-ca-" + std::to_string(getpid()) + ".pem";
  std::ofstream(path) << caCert.certPEM;
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  Client c;
  auto r = c.request(base::Context::background(), {.url = "https://127.0.0.1:" + std::to_string(good) + "/"});
  unsetenv("SSL_CERT_FILE");
  unlink(path.c_str());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tls");
}

}  // namespace
}  // namespace vintrel::http
