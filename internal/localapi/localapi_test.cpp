#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "localapi/records.h"
#include "localapi/routes.h"
#include "localapi/wire.h"

namespace vintrel::localapi {
namespace {

namespace json = base::json;
using json::Value;

base::SysTime at(const char* text) { return *base::parseRFC3339(text); }

// The routes as callers use them today: changing one breaks every older
// client or service.
TEST(Routes, PathsAndMethodsAsOnTheWire) {
  std::set<std::string> seen;
  for (const Route& r : allRoutes()) seen.insert(fmt::format("{} {}", r.method, r.path));
  std::set<std::string> want{
      "GET /localapi/v0/status",
      "POST /localapi/v0/login",
      "POST /localapi/v0/logout",
      "POST /localapi/v0/down",
      "POST /localapi/v0/up",
      "GET /localapi/v0/routing",
      "POST /localapi/v0/routing",
      "GET /localapi/v0/lock",
      "POST /localapi/v0/lock",
      "GET /localapi/v0/boot",
      "POST /localapi/v0/restart",
      "POST /localapi/v0/wake",
      "POST /localapi/v0/cert",
      "POST /localapi/v0/clipboard",
      "GET /localapi/v0/clipboard/{id}",
      "GET /localapi/v0/clip-inbox",
      "POST /localapi/v0/clip-inbox/{seq}",
      "GET /localapi/v0/drop-inbox",
      "POST /localapi/v0/drops",
      "POST /localapi/v0/remote-link",
      "POST /localapi/v0/remote-session",
      "GET /localapi/v0/remote-host",
      "GET /localapi/v0/serve",
      "POST /localapi/v0/serve",
      "GET /localapi/v0/agents",
      "POST /localapi/v0/agents",
      "POST /localapi/v0/agent/job",
      "GET /localapi/v0/agent/requests",
      "POST /localapi/v0/agent/requests/{id}",
      "GET /localapi/v0/approver",
      "POST /localapi/v0/approver",
      "POST /localapi/v0/approver/remove",
      "GET /localapi/v0/approver/pending",
      "POST /localapi/v0/approver/vouch",
      "POST /localapi/v0/approver/challenge",
      "POST /localapi/v0/agents/device-only-off",
      "GET /localapi/v0/authenticator",
      "POST /localapi/v0/authenticator/create",
      "POST /localapi/v0/authenticator/sign",
      "POST /localapi/v0/authenticator/remove",
      "GET /localapi/v0/terminal",
      "POST /localapi/v0/terminal",
      "GET /localapi/v0/update",
      "POST /localapi/v0/update",
      "POST /localapi/v0/input-helper",
      "GET /localapi/v0/lockdown",
      "POST /localapi/v0/lockdown",
      "POST /localapi/v0/emergency/rotate",
  };
  EXPECT_EQ(seen, want);
  // Each route once: a second entry for the same method and path would
  // make the router refuse to start.
  EXPECT_EQ(seen.size(), allRoutes().size());
}

TEST(Routes, BodyLimitsOnlyWhereABodyIsRead) {
  for (const Route& r : allRoutes())
    if (std::string(r.method) == "GET") {
      EXPECT_EQ(r.maxBody, 0u) << r.path;
    }
  EXPECT_EQ(kClipboard.maxBody, 2878120u);
  EXPECT_EQ(kAgentJob.maxBody, 1114112u);
  EXPECT_EQ(kLockSet.maxBody, 65536u);
}

// The desktop app's rights, declared once here: every route that is the
// app's alone, and those that do more for it.
TEST(Routes, TheAppsRights) {
  std::set<std::string> app, more;
  for (const Route& r : allRoutes()) {
    std::string name = fmt::format("{} {}", r.method, r.path);
    if (r.right == Right::app) app.insert(name);
    if (r.right == Right::moreForApp) more.insert(name);
  }
  EXPECT_EQ(app, (std::set<std::string>{
                     "POST /localapi/v0/approver",
                     "POST /localapi/v0/approver/remove",
                     "GET /localapi/v0/approver/pending",
                     "POST /localapi/v0/approver/vouch",
                     "POST /localapi/v0/approver/challenge",
                     "POST /localapi/v0/agents/device-only-off",
                     "POST /localapi/v0/authenticator/create",
                     "POST /localapi/v0/authenticator/sign",
                     "POST /localapi/v0/authenticator/remove",
                     "POST /localapi/v0/agent/requests/{id}",
                     "POST /localapi/v0/cert",
                     "POST /localapi/v0/input-helper",
                 }));
  EXPECT_EQ(more, (std::set<std::string>{
                      "POST /localapi/v0/agents",
                      "GET /localapi/v0/agent/requests",
                      "POST /localapi/v0/restart",
                      "POST /localapi/v0/remote-session",
                  }));
}

TEST(Routes, FillReplacesTheNamedSegment) {
  EXPECT_EQ(fill(kClipboardItem, "a%2Fb"), "/localapi/v0/clipboard/a%2Fb");
  EXPECT_EQ(fill(kClipPasted, "7"), "/localapi/v0/clip-inbox/7");
  EXPECT_EQ(fill(kAgentDecision, "r1"), "/localapi/v0/agent/requests/r1");
  EXPECT_EQ(fill(kStatus, "x"), "/localapi/v0/status");
}

TEST(Wire, ConstantsAgree) {
  EXPECT_EQ(std::string(kDefaultListen), fmt::format("{}:{}", kHost, kPort));
  EXPECT_EQ(std::string(kBaseURL), fmt::format("http://{}:{}", kHost, kPort));
  EXPECT_EQ(std::string(kTokenPath), fmt::format("{}/{}", kTokenDir, kTokenFile));
  EXPECT_EQ(std::string(kTokenPath), "/run/VintrelGUI/localapi.token");
  EXPECT_EQ(std::string(kTokenHeader), "X-Vintrel-Token");
  EXPECT_EQ(std::string(kRootTokenHeader), "X-Vintrel-Root-Token");
}

// The bytes each record encodes to, full and empty; each decodes back to
// the record.
TEST(Records, GoldenJSON) {
  AgentRequest full{.id = "r1",
                    .agent = "claude",
                    .machine = "nas",
                    .from = "laptop",
                    .kind = "command",
                    .command = "ls",
                    .path = "/tmp",
                    .content = "x",
                    .reason = "look",
                    .at = at("2026-01-02T03:04:05Z"),
                    .canDecide = true,
                    .requester = "alice",
                    .dashboard = true,
                    .challenge = "c1"};
  Peer peer{.name = "beta",
            .fqdn = "beta.mesh.example.",
            .ipv4 = "100.64.0.2",
            .os = "linux",
            .online = true,
            .lastSeen = at("2026-01-02T03:04:05Z"),
            .path = "direct",
            .endpoint = "192.0.2.1:41641",
            .latencyMs = 12.5,
            .lastHandshake = at("2026-01-02T03:04:06Z"),
            .rxBytes = 10,
            .txBytes = 20,
            .exitNode = true,
            .routes = {"10.0.0.0/8"},
            .user = "bob",
            .nodeKey = "nodekey:ab"};
  Routing routing{.advertiseRoutes = {"10.0.0.0/8", "192.168.1.0/24"},
                  .advertiseExitNode = true,
                  .exitNode = "beta",
                  .rejectRoutes = true,
                  .exitNodeStrict = true};
  struct Case {
    const char* name;
    Value encoded;
    const char* want;
  };
  Case cases[] = {
      {"agent request, full", full.toJSON(),
       R"({"id":"r1","agent":"claude","machine":"nas","from":"laptop","kind":"command","command":"ls","path":"/tmp",)"
       R"("content":"x","reason":"look","at":"2026-01-02T03:04:05Z","canDecide":true,"requester":"alice",)"
       R"("dashboard":true,"challenge":"c1"})"},
      {"agent request, empty", AgentRequest{}.toJSON(),
       R"({"id":"","agent":"","machine":"","kind":"","at":"0001-01-01T00:00:00Z","canDecide":false})"},
      {"peer, full", peer.toJSON(),
       R"({"name":"beta","fqdn":"beta.mesh.example.","ipv4":"100.64.0.2","os":"linux","online":true,)"
       R"("lastSeen":"2026-01-02T03:04:05Z","path":"direct","endpoint":"192.0.2.1:41641","latencyMs":12.5,)"
       R"("lastHandshake":"2026-01-02T03:04:06Z","rxBytes":10,"txBytes":20,"exitNode":true,"routes":["10.0.0.0/8"],)"
       R"("user":"bob","nodeKey":"nodekey:ab"})"},
      {"peer, empty", Peer{}.toJSON(),
       R"({"name":"","fqdn":"","ipv4":"","os":"","online":false,"lastSeen":"0001-01-01T00:00:00Z","path":"",)"
       R"("rxBytes":0,"txBytes":0})"},
      {"routing, full", routing.toJSON(),
       R"({"advertiseRoutes":["10.0.0.0/8","192.168.1.0/24"],"advertiseExitNode":true,"exitNode":"beta",)"
       R"("rejectRoutes":true,"exitNodeStrict":true})"},
      {"routing, empty", Routing{}.toJSON(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.encoded), c.want) << c.name;

  EXPECT_EQ(AgentRequest::fromJSON(full.toJSON()), full);
  EXPECT_EQ(AgentRequest::fromJSON(AgentRequest{}.toJSON()), AgentRequest{});
  EXPECT_EQ(Peer::fromJSON(peer.toJSON()), peer);
  EXPECT_EQ(Peer::fromJSON(Peer{}.toJSON()), Peer{});
  EXPECT_EQ(Routing::fromJSON(routing.toJSON()), routing);
  EXPECT_EQ(Routing::decode(routing.toJSON()).value(), routing);
}

TEST(Records, RoutingDecodeNamesEveryMistypedMember) {
  struct Case {
    const char* name;
    const char* body;
    const char* err;  // empty: decodes
  };
  Case cases[] = {
      {"empty object", "{}", ""},
      {"nulls count as empty", R"({"exitNode":null,"advertiseRoutes":null,"rejectRoutes":null})", ""},
      {"unknown keys are ignored", R"({"other":1,"exitNode":"beta"})", ""},
      {"not an object", "[]", "routing preferences must be a JSON object"},
      {"route list of numbers", R"({"advertiseRoutes":[1]})", "advertiseRoutes must be a list of texts"},
      {"exit node a number", R"({"exitNode":5})", "exitNode must be text"},
      {"two mistakes", R"({"advertiseExitNode":"yes","exitNodeStrict":1})",
       "advertiseExitNode must be true or false; exitNodeStrict must be true or false"},
  };
  for (const auto& c : cases) {
    auto r = Routing::decode(*json::parse(c.body));
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
  // The lenient reading keeps what has the right type.
  auto lenient = Routing::fromJSON(*json::parse(R"({"exitNode":5,"rejectRoutes":true})"));
  EXPECT_EQ(lenient, (Routing{.rejectRoutes = true}));
}

}  // namespace
}  // namespace vintrel::localapi
