#include "client/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "client/fake_server.h"
#include "client/test_util.h"
#include "http/server.h"
#include "http/testca.h"

namespace vintrel::client {
namespace {

using testing::FakeServer;
namespace json = base::json;
auto bg() { return base::Context::background(); }

TEST(API, RequestShape) {
  FakeServer srv;
  srv.answer("/machine/map", 200, R"({"version":3})");
  srv.answer("/machine/cert/job1", 200, R"({"status":"done"})");
  // Trailing "/" of the server URL are dropped: exactly one "/" before the path.
  api a(srv.url() + "//");
  EXPECT_EQ(a.base(), srv.url());

  json::Value answer;
  json::Value body = json::Value::object();
  body["since"] = 0;
  ASSERT_TRUE(a.post(bg(), "/machine/map", "TOKEN", body, &answer));
  EXPECT_EQ(json::getUint(answer, "version"), 3u);
  // Without a token, no Authorization header on a POST.
  ASSERT_TRUE(a.post(bg(), "/machine/map", "", body, nullptr));
  // A GET always carries the bearer header, even with an empty token.
  ASSERT_TRUE(a.get(bg(), "/machine/cert/job1", "", &answer));

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/machine/map");
  EXPECT_EQ(seen[0].authorization, "Bearer TOKEN");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"since":0})");
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[2].method, "GET");
  // (The server drops the blank after an empty token.)
  EXPECT_TRUE(seen[2].authorization.starts_with("Bearer")) << seen[2].authorization;
  EXPECT_EQ(seen[2].body, "");
}

// A server whose authority this process doesn't trust: the error says which
// program has to trust it (the one that talks to the server) and how.
TEST(API, UntrustedAuthoritySaysWhichProgramMustTrustIt) {
  http::CertKey ca = http::makeTestCA("untrusted test CA").value();
  http::CertKey leaf = http::issueServerCert(ca, {"127.0.0.1"}).value();
  http::Server srv([](http::ServerRequest&, http::ServerResponse& r) { r.json(200, "{}"); });
  auto port = srv.listen("127.0.0.1:0", http::ServerTLS{leaf.certPEM, leaf.keyPEM});
  ASSERT_TRUE(port);
  std::string url = "https://127.0.0.1:" + std::to_string(*port);
  // Another authority's file in SSL_CERT_FILE, as a wrong guess would be.
  testing::TempDir dir;
  std::string other = dir / "other-ca.pem";
  std::ofstream(other) << http::makeTestCA("another CA").value().certPEM;
  const char* savedEnv = std::getenv("SSL_CERT_FILE");
  std::string saved = savedEnv ? savedEnv : "";
  serverCaller savedCaller = thisCaller;
  const std::string systemStore =
      "trust it system-wide: copy the authority's certificate to /usr/local/share/ca-certificates/ as a file ending "
      "in .crt and run `sudo update-ca-certificates`";
  struct tc {
    const char* name;
    serverCaller caller;
    std::string certFile;  // SSL_CERT_FILE; empty: unset
    std::string advice;
  };
  const tc cases[] = {
      {"the command itself", serverCaller::command, "",
       "This command doesn't trust the authority that signed the certificate of " + url +
           ". It talks to the coordination server itself, so it is the one to trust it: run it with "
           "SSL_CERT_FILE=/path/to/ca.pem in its environment (`sudo SSL_CERT_FILE=/path/to/ca.pem vintrel ...`); or " +
           systemStore + "."},
      {"the service under systemd", serverCaller::systemdService, "",
       "The Velmora service doesn't trust the authority that signed the certificate of " + url +
           ". The service talks to the coordination server, so it is the one to trust it: run `sudo systemctl edit "
           "vintrel`, add the lines \"[Service]\" and \"Environment=SSL_CERT_FILE=/path/to/ca.pem\", then `sudo "
           "systemctl restart vintrel`; or " +
           systemStore + ", then restart the service."},
      {"the service in the foreground, with another authority's file", serverCaller::service, other,
       "The Velmora service doesn't trust the authority that signed the certificate of " + url +
           " (SSL_CERT_FILE names " + other +
           ", which doesn't hold it). The service talks to the coordination server, so it is the one to trust it: "
           "start `vintrel daemon` with SSL_CERT_FILE=/path/to/ca.pem in its environment; or " +
           systemStore + ", then start it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thisCaller = c.caller;
    if (c.certFile.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.certFile.c_str(), 1);
    }
    api a(url);
    auto r = a.post(bg(), "/machine/register", "", json::Value::object(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(http::ErrUntrustedCert));
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.ends_with(". " + c.advice)) << msg;
  }
  thisCaller = savedCaller;
  if (saved.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  }
  srv.stop(std::chrono::seconds(0));
}

TEST(API, RefusalsReadAsCoordinatorErrors) {
  FakeServer srv;
  struct Case {
    const char* name;
    int status;
    std::string body, contentType;
    std::string want;
  } cases[] = {
      {"JSON error", 403, R"({"error":"key expired"})", "application/json", "coordinator: key expired (HTTP 403)"},
      {"JSON without error", 400, R"({"detail":"x"})", "application/json", R"(coordinator: {"detail":"x"} (HTTP 400))"},
      {"HTML page", 502, "\n  <html><body>Bad Gateway</body></html>\n", "text/html",
       "coordinator: <html><body>Bad Gateway</body></html> (HTTP 502)"},
      {"empty body", 500, "", "", "coordinator:  (HTTP 500)"},
      {"long body is cut", 500, std::string(5000, 'x'), "text/plain",
       "coordinator: " + std::string(4096, 'x') + " (HTTP 500)"},
  };
  api a(srv.url());
  for (const auto& c : cases) {
    srv.answer("/machine/x", c.status, c.body, c.contentType);
    auto r = a.post(bg(), "/machine/x", "T", json::Value::object(), nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    const httpError* he = asHTTPError(r.error());
    ASSERT_NE(he, nullptr) << c.name;
    EXPECT_EQ(he->status, c.status) << c.name;
    // Still found after wrapping.
    EXPECT_EQ(asHTTPError(r.error().wrap("register")), he) << c.name;
  }
}

TEST(API, AnswersThatDontDecode) {
  FakeServer srv;
  srv.answer("/machine/logout", 204, "", "");
  srv.answer("/machine/list", 200, "[1,2]");
  api a(srv.url());
  // No answer record: a 204 is fine.
  EXPECT_TRUE(a.post(bg(), "/machine/logout", "T", json::Value::object(), nullptr));
  // With one, the empty body fails to decode.
  json::Value answer;
  EXPECT_FALSE(a.post(bg(), "/machine/logout", "T", json::Value::object(), &answer));
  auto r = a.post(bg(), "/machine/list", "T", json::Value::object(), &answer);
  ASSERT_FALSE(r);
  EXPECT_EQ(asHTTPError(r.error()), nullptr);
}

TEST(API, RedirectsAreNotFollowed) {
  FakeServer srv, other;
  other.answer("/machine/map", 200, "{}");
  srv.on("/machine/map", [&](const http::ServerRequest&, http::ServerResponse& r) {
    r.status = 307;
    r.headers.set("Location", other.url() + "/machine/map");
  });
  api a(srv.url());
  json::Value answer;
  auto r = a.post(bg(), "/machine/map", "SECRET", json::Value::object(), &answer);
  ASSERT_FALSE(r);
  ASSERT_NE(asHTTPError(r.error()), nullptr);
  EXPECT_EQ(asHTTPError(r.error())->status, 307);
  // The token never reached the other origin.
  EXPECT_TRUE(other.seen().empty());
}

TEST(API, OnlyHTTPSOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://127.0.0.1:1", true},   {"http://127.0.0.1:1", true},      {"http://[::1]:1", true},
      {"http://localhost:1/base", true}, {"http://control.example", false}, {"http://192.168.1.5:8080", false},
      {"ws://127.0.0.1:1", false},       {"", false},
  };
  for (const auto& c : cases) {
    api a(c.url);
    auto r = a.post(bg(), "/machine/map", "SECRET", json::Value::object(), nullptr);
    if (c.allowed) {
      // Allowed URLs get as far as the network (and fail there, or not).
      if (!r) {
        EXPECT_EQ(r.error().message().find("must"), std::string::npos) << c.url << ": " << r.error().message();
      }
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(asHTTPError(r.error()), nullptr) << c.url;
    }
  }
}

TEST(API, CancelledContext) {
  FakeServer srv;
  srv.on("/machine/map", [](const http::ServerRequest& q, http::ServerResponse& r) {
    q.ctx.waitFor(std::chrono::seconds(5));
    r.json(200, "{}");
  });
  api a(srv.url());
  auto [ctx, cancel] = base::withTimeout(bg(), std::chrono::milliseconds(100));
  auto r = a.post(ctx, "/machine/map", "T", json::Value::object(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace vintrel::client
