#include "client/api.h"

#include <gtest/gtest.h>

#include "client/fake_server.h"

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
