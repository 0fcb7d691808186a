#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "daemon/handoff_wire.h"
#include "desktop/app.h"
#include "x11desk/session.h"
#include "desktop/remote_home.h"
#include "desktop/remote_host.h"
#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

using namespace testing;
using base::json::Value;

constexpr char kNoPeer[] = R"({"backendState":"Running","peers":[]})";
constexpr char kPeerOnline[] =
    R"({"backendState":"Running","peers":[{"name":"nas","fqdn":"nas.net.example","ipv4":"100.64.0.2","online":true}]})";
constexpr char kPeerOffline[] =
    R"({"backendState":"Running","peers":[{"name":"nas","fqdn":"nas.net.example","ipv4":"100.64.0.2","online":false}]})";
constexpr char kRunningHost[] = R"({"backendState":"Running","self":{"name":"desk","ipv4":"100.64.0.1"},
  "peers":[],"features":["remote-desktop"]})";

class StopHost final : public RemoteHost {
 public:
  std::string addr() const override { return hostAddr("100.64.0.1"); }
  bool self() const override { return false; }
  void close() override {}
  void decide(const std::string&, bool) override {}
  void stop() override { stopped = true; }
  std::string browserURL() override { return ""; }
  std::string captureURL() override { return ""; }
  std::atomic<bool> stopped{false};
};

class RemoteHomeTest : public ::testing::Test {
 protected:
  RemoteHomeTest() {
    root = base::testing::makeTempDir("velmora-home");
    svc.on("POST /localapi/v0/remote-link", Answer{200, R"({"name":"nas","ipv4":"100.64.0.2"})"});
  }
  ~RemoteHomeTest() override {
    if (app) app->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  App& make(bool withWindow = false, const std::function<void(AppOptions&)>& more = {}) {
    AppOptions o;
    o.clock = &clock;
    o.apiBase = svc.base();
    o.tokenPath = svc.tokenPath();
    o.remoteDir = root + "/Velmora";
    o.betaFeatures = [] { return std::string(); };
    o.startRemoteHost = [this](const std::string&, bool) -> base::Result<std::shared_ptr<RemoteHost>> { return host; };
    if (more) more(o);
    app = std::make_unique<App>(std::move(o));
    if (withWindow) {
      app->startup(&shell);
      EXPECT_TRUE(clock.waitForSleepers(1));
    }
    return *app;
  }

  // Runs RemoteConnectID, stepping the clock over each pause it sleeps.
  base::Result<Peer> connect(const std::string& id) {
    std::atomic<bool> done{false};
    auto f = std::async(std::launch::async, [&] {
      auto r = app->feature<RemoteHomeFeature>().RemoteConnectID(id);
      done = true;
      return r;
    });
    while (!done) {
      if (clock.waitForSleepers(1, 50ms)) clock.advance(kConnectIDPause);
    }
    return f.get();
  }

  // The status answers body from the nth call on (counting from 1).
  void statusFrom(int n, const char* body) {
    svc.on("GET /localapi/v0/status", [this, n, body](const http::ServerRequest&) {
      int c = ++statusCalls;
      return Answer{200, c >= n ? body : kNoPeer};
    });
  }

  FakeService svc;
  FakeShell shell;
  base::FakeClock clock;
  std::string root;
  std::shared_ptr<StopHost> host = std::make_shared<StopHost>();
  std::unique_ptr<App> app;
  std::atomic<int> statusCalls{0};
};

TEST_F(RemoteHomeTest, ConnectByRemoteID) {
  struct Case {
    const char* name;
    int shownFrom;  // the status call from which the peer shows
    const char* body;
    std::string want;  // the error, empty for the peer
    int calls;
  };
  const std::vector<Case> cases = {
      {"shows at once", 1, kPeerOnline, "", 1},
      {"shows after 3 s", 7, kPeerOnline, "", 7},
      {"offline", 2, kPeerOffline, "nas is offline", 2},
      {"never shows", 1000, kPeerOnline, "couldn't reach nas; try again", kConnectIDTries},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statusCalls = 0;
    statusFrom(c.shownFrom, c.body);
    auto r = connect("r-123");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name, "nas");
      EXPECT_TRUE(r->online);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(statusCalls, c.calls);
  }
  auto seen = svc.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().target, "/localapi/v0/remote-link");
  EXPECT_EQ(seen.front().body, R"({"remoteId":"r-123"})");
}

TEST_F(RemoteHomeTest, ConnectByRemoteIDPassesTheLinkErrorOn) {
  svc.on("POST /localapi/v0/remote-link", Answer{404, R"({"error":"no machine has this remote id"})"});
  make();
  auto r = app->feature<RemoteHomeFeature>().RemoteConnectID("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no machine has this remote id");
  EXPECT_EQ(svc.count(), 1u) << "no status was read";
}

// Slow status answers must not stretch the wait to 30 full tries.
TEST_F(RemoteHomeTest, ConnectByRemoteIDBoundsTheWholeWait) {
  svc.on("GET /localapi/v0/status", [this](const http::ServerRequest&) {
    ++statusCalls;
    clock.advance(4s);  // each answer takes 4 s of the app's clock
    return Answer{200, kNoPeer};
  });
  make();
  auto r = connect("r-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't reach nas; try again");
  EXPECT_LE(statusCalls.load(), 5) << "20 s hold about 5 tries of 4.5 s";
}

TEST_F(RemoteHomeTest, SettingsThroughTheBoundMethods) {
  make(true);
  EXPECT_EQ(*app->feature<RemoteHomeFeature>().RemoteSettings(), RemoteSettings{}.toJSON()) << "no file yet: the defaults";
  app->feature<RemoteHostFeature>().RemoteDecide("id", true, true, "nas.net.example");
  app->feature<RemoteHostFeature>().RemoteDecide("id", true, true, "nas.net.example");
  app->feature<RemoteHostFeature>().RemoteDecide("id", true, false, "tv.net.example");
  EXPECT_EQ((*app->feature<RemoteHomeFeature>().RemoteSettings())["allowed"], Value::array({"nas.net.example"}));
  auto f = app->feature<RemoteHomeFeature>().ForgetRemoteDevice("nas.net.example");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE((*f)["allowed"].is_null());
  EXPECT_TRUE(base::fileExists(root + "/Velmora/remote.json"));
}

// The remote home screen says why this computer can't be controlled: a
// Wayland session, the service refusing the app its connections while the
// person here holds it back (polkit's rules, no prompt), or a service that
// can't have the person confirm the app's rights to host it (polkit
// missing).
TEST_F(RemoteHomeTest, SettingsSayWhenThisSessionCantBeControlled) {
  make(true);
  const char* had = std::getenv("XDG_SESSION_TYPE");
  std::string before = had ? had : "";
  const std::string noPolkit =
      "This computer can't ask you to confirm it: polkit doesn't answer. Install it (sudo apt install polkitd), then "
      "try again.";
  // The service's sentence, whatever it says.
  const std::string byRules = "Others can't control this computer: polkit's rules here don't let you allow it.";
  const Answer confirms{200, R"({"available":true})"};
  const Answer cantAsk{200, base::json::compact(Value{{"available", false}, {"why", noPolkit}})};
  const Answer takes{200, "{}"};
  const Answer heldBack{200, base::json::compact(Value{{"refused", byRules}})};
  const Answer olderService{404, "404 page not found\n", "text/plain; charset=utf-8"};
  struct Case {
    const char* name;
    const char* session;
    Answer authenticator;
    Answer remoteHost;
    std::string unsupported;  // empty: none
  } cases[] = {
      {"a Wayland session", "wayland", confirms, takes, x11desk::needsX11(x11desk::kThisComputer)},
      {"an X11 session", "x11", confirms, takes, ""},
      {"an X11 session, polkit missing", "x11", cantAsk, takes, noPolkit},
      {"a Wayland session says that first", "wayland", cantAsk, heldBack, x11desk::needsX11(x11desk::kThisComputer)},
      {"the person here holds the app back", "x11", confirms, heldBack, byRules},
      {"a service that doesn't know the app's registration", "x11", confirms, olderService, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_SESSION_TYPE", c.session, 1);
    svc.on("GET /localapi/v0/authenticator", c.authenticator);
    svc.on("GET /localapi/v0/remote-host", c.remoteHost);
    auto s = app->feature<RemoteHomeFeature>().RemoteSettings();
    ASSERT_TRUE(s);
    if (c.unsupported.empty()) {
      EXPECT_FALSE(s->contains("unsupported")) << *s;
    } else {
      EXPECT_EQ((*s)["unsupported"], c.unsupported);
    }
  }
  if (had) {
    ::setenv("XDG_SESSION_TYPE", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_SESSION_TYPE");
  }
}

// A viewer that never got in asks that machine's port why: only its
// service's word that the person there holds the app back is told as such.
TEST_F(RemoteHomeTest, AskingWhyAMachineTookNoViewer) {
  FakeService port;  // the machine's TCP 41115
  make(false, [&port](AppOptions& o) {
    o.peerAddr = [&port](const std::string&) { return port.base().substr(std::string("http://").size()); };
  });
  auto& home = app->feature<RemoteHomeFeature>();
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    const char* name;
    Answer answer;
    std::string why;
  } cases[] = {
      {"the person there holds the app back", Answer{503, daemon::appNotAllowedText("nas") + "\n", text}, "notallowed"},
      {"no app there",
       Answer{503, "remote desktop isn't available: the Velmora app isn't running on nas\n", text}, ""},
      {"the app answers", Answer{200, "linux", text}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port.on("GET /remote/v0/os", c.answer);
    EXPECT_EQ(home.RemoteUnreachable("100.64.0.2"), c.why);
  }
  // Only an address or a name becomes the address asked.
  size_t asked = port.count();
  EXPECT_EQ(home.RemoteUnreachable("nas/drop/v0?x="), "");
  EXPECT_EQ(port.count(), asked);
  port.stop();
  EXPECT_EQ(home.RemoteUnreachable("100.64.0.2"), "") << "nothing listens there";
}

TEST_F(RemoteHomeTest, RememberingKeepsTheMachinesNodeKey) {
  svc.on("GET /localapi/v0/status",
         Answer{200, R"({"backendState":"Running","peers":[{"name":"nas","fqdn":"nas.net.example",
           "ipv4":"100.64.0.2","online":true,"nodeKey":"nodekey:9"}]})"});
  make(true);
  app->watchPass();
  app->feature<RemoteHostFeature>().RemoteDecide("id", true, true, "nas.net.example");
  EXPECT_EQ((*app->feature<RemoteHomeFeature>().RemoteSettings())["allowedKeys"], Value::parse(R"({"nas.net.example":"nodekey:9"})"));
}

TEST_F(RemoteHomeTest, TurningRemoteControlOffEndsTheSession) {
  svc.on("GET /localapi/v0/status", Answer{200, kRunningHost});
  make(true);
  ASSERT_EQ(app->feature<RemoteHostFeature>().remote(), host);
  auto r = app->feature<RemoteHomeFeature>().SetRemoteOff(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(host->stopped);
  EXPECT_TRUE((*r)["off"].get<bool>());
  host->stopped = false;
  ASSERT_TRUE(app->feature<RemoteHomeFeature>().SetRemoteOff(false));
  EXPECT_FALSE(host->stopped) << "turning it on ends nothing";
  EXPECT_FALSE((*app->feature<RemoteHomeFeature>().RemoteSettings())["off"].get<bool>());
}

TEST_F(RemoteHomeTest, SavingASession) {
  make(true);
  Value page = {{"fqdn", "nas.net.example"}, {"name", "nas"}, {"os", "linux"}, {"at", "1999-01-01T00:00:00Z"},
                {"thumb", "data:image/png;base64,AA"}, {"remoteId", "r-1"}};
  auto r = app->feature<RemoteHomeFeature>().SaveRemoteSession(page);
  ASSERT_TRUE(r) << r.error().message();
  const Value& e = (*r)["recent"][0];
  EXPECT_EQ(e["at"], base::formatRFC3339(clock.now())) << "the app's time, not the page's";
  EXPECT_FALSE(e.contains("thumb")) << "a PNG thumbnail is dropped";
  EXPECT_EQ(e["remoteId"], "r-1");

  auto none = app->feature<RemoteHomeFeature>().SaveRemoteSession(Value{{"name", "no name"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, *r) << "an entry without fqdn changes nothing";

  ASSERT_TRUE(app->feature<RemoteHomeFeature>().SetFavorite("nas.net.example", true));
  auto f = app->feature<RemoteHomeFeature>().ForgetRemoteSession("nas.net.example");
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)["recent"].empty());
  EXPECT_EQ((*f)["favorites"], Value::array({"nas.net.example"})) << "favourites stay";
}

TEST_F(RemoteHomeTest, HomeWindowSize) {
  make(true);
  ASSERT_TRUE(app->feature<RemoteHomeFeature>().RemoteHome(true));
  ASSERT_TRUE(app->feature<RemoteHomeFeature>().RemoteHome(false));
  auto calls = shell.calls();
  std::vector<std::string> want = {"min 720x560", "size 980x680", "centre", "windowed", "size 400x640", "min 360x480",
                                   "centre"};
  ASSERT_GE(calls.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - long(want.size()), calls.end()), want);
}

}  // namespace
}  // namespace vintrel::desktop
