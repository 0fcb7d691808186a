#include <future>

#include "client/fake_server.h"
#include "client/state.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

// The local API of a daemon whose state names a stand-in coordination
// server.
struct remoteAPI : servedAPI {
  using servedAPI::servedAPI;
  // The answer's compact JSON, or the error's text.
  std::string post(const std::string& path, const json::Value& body) {
    json::Value v;
    auto r = lc.send(kCallTimeout, "", "POST", path, body, &v);
    return r ? json::compact(v) : r.error().message();
  }
};

TEST(RemoteRoutes, RemoteLink) {
  {
    remoteAPI a(true);
    a.coord.answer("/machine/remote-link", 200, R"({"name":"nas","ipv4":"100.64.0.2","os":"linux","online":true})");
    EXPECT_EQ(a.post("/localapi/v0/remote-link", json::Value{{"remoteId", "r-42"}}),
              R"({"name":"nas","ipv4":"100.64.0.2","os":"linux","online":true})");
    auto seen = a.coord.seen("/machine/remote-link");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"remoteId":"r-42"})");
    EXPECT_EQ(a.post("/localapi/v0/remote-link", json::Value("not an object")),
              R"({"name":"nas","ipv4":"100.64.0.2","os":"linux","online":true})")
        << "decoded as far as it goes";
    a.coord.answer("/machine/remote-link", 404, R"({"error":"no machine has this remote id"})");
    EXPECT_NE(a.post("/localapi/v0/remote-link", json::Value{{"remoteId", "x"}}).find("no machine has this remote id"),
              std::string::npos);
  }
  remoteAPI out(false);
  EXPECT_EQ(out.post("/localapi/v0/remote-link", json::Value{{"remoteId", "r-42"}}),
            "not logged in: run `vintrel up` first");
}

TEST(RemoteRoutes, RemoteSession) {
  struct Case {
    const char* name;
    int status;
    const char* coordAnswer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"go on", 200, R"({"end":false})", R"({"end":false,"reason":""})"},
      {"admin ends without a reason", 200, R"({"end":true})", R"({"end":true,"reason":"admin"})"},
      {"time limit", 200, R"({"end":true,"reason":"limit"})", R"({"end":true,"reason":"limit"})"},
  };
  remoteAPI a(true);
  for (const auto& c : cases) {
    a.coord.answer("/machine/remote-session", c.status, c.coordAnswer);
    EXPECT_EQ(a.post("/localapi/v0/remote-session", json::Value{{"id", "s1"}, {"viewer", "nas"}, {"state", "on"}}),
              c.want)
        << c.name;
  }
  auto seen = a.coord.seen("/machine/remote-session");
  ASSERT_EQ(seen.size(), cases.size());
  auto sent = json::parse(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::stringOr(*sent, "id"), "s1");
  EXPECT_EQ(json::stringOr(*sent, "viewer"), "nas");
  EXPECT_EQ(json::stringOr(*sent, "state"), "on");

  a.coord.answer("/machine/remote-session", 500, R"({"error":"down for maintenance"})");
  auto failed = a.post("/localapi/v0/remote-session", json::Value{{"id", "s1"}, {"viewer", "nas"}, {"state", "off"}});
  EXPECT_NE(failed.find("down for maintenance"), std::string::npos) << failed;
}

// Only the app's report of a live session holds automatic updates back;
// another program of the group gets its answer and holds nothing.
TEST(RemoteRoutes, OnlyTheAppsSessionsHoldUpdatesBack) {
  fakeAppCaller caller;
  remoteAPI a(true);
  a.coord.answer("/machine/remote-session", 200, R"({"end":false})");
  json::Value on{{"id", "s1"}, {"viewer", "nas"}, {"state", "on"}};
  EXPECT_EQ(a.post("/localapi/v0/remote-session", on), R"({"end":false,"reason":""})");
  EXPECT_FALSE(a.f.d.updates().heldForRemoteSession()) << "a report from another program";
  caller.app = true;
  a.coord.answer("/machine/remote-session", 500, R"({"error":"down for maintenance"})");
  a.post("/localapi/v0/remote-session", on);
  EXPECT_TRUE(a.f.d.updates().heldForRemoteSession()) << "the app's report, also when the server can't be reached";
}

}  // namespace
}  // namespace vintrel::daemon
