#include "desktop/local_client.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

using namespace testing;
using base::json::Value;

localClient clientFor(FakeService& svc, std::chrono::seconds timeout = kCallTimeout) {
  return localClient(timeout, base::Context::background(), svc.base(), svc.tokenPath());
}

TEST(LocalClient, ServiceNotRunning) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> setup;
    size_t requests;  // how many reached the service
  };
  const Case cases[] = {
      {"no token file: nothing is sent", [](FakeService& s) { s.removeToken(); }, 0},
      {"token file left by a stopped service: connection refused", [](FakeService& s) { s.stop(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST /localapi/v0/up", Answer{200, "{}"});
    c.setup(svc);
    auto lc = clientFor(svc);
    auto r = lc.up();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrServiceNotRunning));
    EXPECT_EQ(r.error().message(), "service not running");
    EXPECT_EQ(svc.count(), c.requests);
  }
}

// A service whose token this account may not read: the user hears how to
// get access, not that the service is missing.
TEST(LocalClient, TokenThisAccountMayNotReadSaysHowToGetAccess) {
  FakeService svc;
  svc.on("POST /localapi/v0/up", Answer{200, "{}"});
  ASSERT_EQ(::chmod(svc.tokenPath().c_str(), 0), 0);
  auto lc = clientFor(svc);
  base::Status r;
  std::thread([&] {
    // Root reads any file: this thread's file access is another account's.
    if (::geteuid() == 0) ::setfsuid(65534);
    r = lc.up();
  }).join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoTokenAccess));
  // Worded for this account as the group database has it (access_text_test).
  EXPECT_EQ(r.error().message(), daemon::noTokenAccessText());
  EXPECT_EQ(r.error().message().find("$USER"), std::string::npos);
  EXPECT_EQ(svc.count(), 0u);
}

TEST(LocalClient, TimeOutIsServiceNotRunning) {
  FakeService svc;
  svc.on("GET /localapi/v0/status", [](const http::ServerRequest&) {
    std::this_thread::sleep_for(1500ms);
    return Answer{200, "{}"};
  });
  auto lc = clientFor(svc, std::chrono::seconds(1));
  Value v;
  auto r = lc.doRequest("GET", "/localapi/v0/status", std::nullopt, &v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrServiceNotRunning));
}

TEST(LocalClient, RequestCarriesTrimmedTokenAndJSONType) {
  FakeService svc;
  svc.writeToken("  abc123\r\n");
  svc.on("POST /localapi/v0/login", Answer{200, R"({"authUrl":"https://login.example/x"})"});
  svc.on("POST /localapi/v0/down", Answer{200, "{}"});
  auto lc = clientFor(svc);
  auto url = lc.login();
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://login.example/x");
  ASSERT_TRUE(lc.down());
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, "abc123");
  EXPECT_EQ(seen[0].body, R"({"serverUrl":""})");
  // The type is sent with or without a body.
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_EQ(seen[1].body, "");
}

TEST(LocalClient, TokenIsReadForEveryCall) {
  FakeService svc;
  svc.on("POST /localapi/v0/up", Answer{204, ""});
  auto lc = clientFor(svc);
  ASSERT_TRUE(lc.up());
  svc.writeToken("second");
  ASSERT_TRUE(lc.up());
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, "test-token");
  EXPECT_EQ(seen[1].token, "second");
}

TEST(LocalClient, Answers) {
  struct Case {
    const char* name;
    Answer answer;
    bool wantAnswer;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"204 without an answer target", {204, ""}, false, ""},
      {"202 counts as success", {202, R"({"current":"1"})"}, false, ""},
      {"200 with an empty body to a call that expects an answer", {200, ""}, true, "unexpected end of JSON input"},
      {"the service's error text", {409, R"({"error":"log in first"})"}, false, "log in first"},
      {"the token changed under the call", {401, R"({"error":"missing or wrong X-Vintrel-Token"})"}, false,
       "missing or wrong X-Vintrel-Token"},
      {"the installed-app check", {403, R"({"error":"Only the Velmora app can do this."})"}, false,
       "Only the Velmora app can do this."},
      {"a route the service doesn't know", {404, "404 page not found\n", "text/plain"}, false, "404 Not Found"},
      {"an error status with an empty error text", {500, R"({"error":""})"}, false, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST /localapi/v0/x", c.answer);
    auto lc = clientFor(svc);
    Value answer = "untouched";
    auto r = lc.doRequest("POST", "/localapi/v0/x", std::nullopt, c.wantAnswer ? &answer : nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_FALSE(r.error().is(ErrServiceNotRunning));
    }
    EXPECT_EQ(answer, "untouched");
  }
}

TEST(LocalClient, UnusableRequestIsRefusedBeforeSending) {
  FakeService svc;
  auto lc = clientFor(svc);
  for (const char* path : {"localapi/v0/status", "/localapi/v0/a b", "/x\r\nHost: evil"}) {
    auto r = lc.doRequest("GET", path, std::nullopt, nullptr);
    ASSERT_FALSE(r) << path;
    EXPECT_FALSE(r.error().is(ErrServiceNotRunning)) << path;
  }
  EXPECT_FALSE(lc.doRequest("GE T", "/x", std::nullopt, nullptr));
  EXPECT_EQ(svc.count(), 0u);
}

TEST(LocalClient, OldService) {
  struct Case {
    const char* name;
    base::Status in;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"no error", {}, ""},
      {"a route an older service lacks", base::fail(base::Error("404 Not Found")),
       "update Velmora on this computer to do this"},
      {"another status is left alone", base::fail(base::Error("403 Forbidden")), "403 Forbidden"},
      {"the service's own text", base::fail(base::Error("log in first")), "log in first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = oldService(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(LocalClient, RemoteSessionEndReason) {
  struct Case {
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"end":true})", "admin"},
      {R"({"end":false,"reason":""})", ""},
      {R"({"end":true,"reason":"limit"})", "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeService svc;
    svc.on("POST /localapi/v0/remote-session", Answer{200, c.body});
    auto lc = clientFor(svc);
    auto r = lc.remoteSession("s1", "viewer", "on");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.reason);
    EXPECT_EQ(svc.seen()[0].body, R"({"id":"s1","viewer":"viewer","state":"on"})");
  }
}

TEST(LocalClient, WebClipIdStaysOnePathSegment) {
  FakeService svc;
  auto lc = clientFor(svc);
  (void)lc.fetchWebClip("a/b c?d");
  ASSERT_EQ(svc.count(), 1u);
  EXPECT_EQ(svc.seen()[0].target, "/localapi/v0/clipboard/a%2Fb%20c%3Fd");
}

TEST(LocalClient, RecordsOfTheAnswers) {
  FakeService svc;
  svc.on("GET /localapi/v0/boot", Answer{200, R"([{"id":"0001","name":"Debian","current":true},{"id":"0002","name":"Other"}])"});
  svc.on("POST /localapi/v0/cert", Answer{200, R"({"cert":"C","key":"K"})"});
  svc.on("GET /localapi/v0/clipboard/7", Answer{200, R"({"text":"hi","image":"AQID","at":12})"});
  svc.on("GET /localapi/v0/update", Answer{200, R"({"current":"0.8.23","available":false})"});
  auto lc = clientFor(svc);
  auto boot = lc.bootEntries();
  ASSERT_TRUE(boot);
  ASSERT_EQ(boot->size(), 2u);
  EXPECT_TRUE((*boot)[0].current);
  EXPECT_EQ((*boot)[1].toJSON().dump(), R"({"id":"0002","name":"Other"})");
  auto cert = lc.cert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->cert + cert->key, "CK");
  auto clip = lc.fetchWebClip("7");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "hi");
  EXPECT_EQ(clip->image, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(clip->at, 12);
  auto [update, err] = lc.checkUpdate();
  ASSERT_TRUE(err);
  EXPECT_EQ(update.current, "0.8.23");
}

// The service closed the connection after its answer: the app closes its
// end too, rather than keep it half closed until some later call.
TEST(LocalClient, ClosesWhatTheServiceClosed) {
  FakeService tokens;
  ClosingServer svc;
  localClient lc(kCallTimeout, base::Context::background(), svc.base(), tokens.tokenPath());
  Value v;
  ASSERT_TRUE(lc.doRequest("GET", "/localapi/v0/status", std::nullopt, &v));
  uint16_t mine = svc.clientPort();
  ASSERT_NE(mine, 0);
  EXPECT_FALSE(staysHalfClosed(mine, svc.port())) << "the app's end of the connection stays half closed (CLOSE-WAIT)";
}

}  // namespace
}  // namespace vintrel::desktop
