#include "desktop/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "desktop/account.h"
#include "desktop/agents.h"
#include "desktop/app_window.h"
#include "desktop/remote_host.h"
#include "desktop/routing.h"
#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

using namespace testing;
using base::json::Value;

constexpr char kRunning[] = R"({"backendState":"Running","serverUrl":"https://c.example","wantRunning":true,
  "self":{"name":"desk","fqdn":"desk.net.example","ipv4":"100.64.0.1"},
  "peers":[{"name":"nas","fqdn":"nas.net.example","ipv4":"100.64.0.2","os":"linux","online":true,
            "lastSeen":"2024-05-01T10:00:00Z","path":"direct","latencyMs":3,"rxBytes":5}],
  "version":"0.8.23","stateDir":"/var/lib/vintrel","features":["remote-desktop"]})";

class FakeHost final : public RemoteHost {
 public:
  FakeHost(std::string addr, bool self) : addr_(std::move(addr)), self_(self) {}
  // As the app's host: what is still open closes when it goes.
  ~FakeHost() override {
    if (!closed) close();
  }
  std::string addr() const override { return addr_; }
  bool self() const override { return self_; }
  void close() override {
    closed = true;
    if (closing) closing();
  }
  void decide(const std::string& id, bool allow) override { decided.emplace_back(id, allow); }
  void stop() override { stopped = true; }
  std::string browserURL() override { return "https://desk.net.example:41115"; }
  std::string captureURL() override { return "http://127.0.0.1:5000/capture?k=1"; }
  std::string running() override { return session; }
  std::string waiting() override { return request; }
  bool closed = false, stopped = false;
  std::string session, request;
  std::vector<std::pair<std::string, bool>> decided;
  // What the host does as it closes (a session ending tells the page).
  std::function<void()> closing;

 private:
  std::string addr_;
  bool self_;
};

class FakeNotifier final : public Notifier {
 public:
  base::Status init() override { return works ? base::Status{} : base::fail(base::Error("no notification service")); }
  base::Status send(const std::string&, const std::string& title, const std::string& body, const Value&) override {
    std::lock_guard l(mu);
    sent.emplace_back(title, body);
    return {};
  }
  bool works = true;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStatus(kRunning);
    // The service's wait for a received file, made short: the app's
    // follower never sleeps on the test's clock.
    svc.on("GET /localapi/v0/drop-inbox", [](const http::ServerRequest&) {
      std::this_thread::sleep_for(20ms);
      return Answer{200, R"({"last":0,"drops":[]})"};
    });
  }
  void TearDown() override {
    if (app) app->shutdown();
  }

  // window: the app's window instead of the fixture's shell.
  void start(Shell* window = nullptr) {
    AppOptions o;
    o.clock = &clock;
    o.apiBase = svc.base();
    o.tokenPath = svc.tokenPath();
    o.betaFeatures = [this] { return beta; };
    o.store = store;
    o.notifier = notifier;
    o.dashboardURL = "https://c.example/dashboard";
    // The user's remote-desktop choices go to the test's folder, not the
    // home of whoever runs the tests.
    o.remoteDir = remoteDir.path() + "/Velmora";
    if (reveal) o.reveal = reveal;
    o.openBrowser = [this](const std::string& url) {
      std::lock_guard l(mu);
      opened.push_back(url);
      return base::Status{};
    };
    o.log = base::Logger([this](std::string_view s) {
      std::lock_guard l(mu);
      logged.emplace_back(s);
    });
    if (hosts) {
      o.startRemoteHost = [this](const std::string& ipv4, bool self) -> base::Result<std::shared_ptr<RemoteHost>> {
        auto h = std::make_shared<FakeHost>(hostAddr(ipv4), self);
        std::lock_guard l(mu);
        started.push_back(h);
        return std::shared_ptr<RemoteHost>(h);
      };
    }
    app = std::make_unique<App>(std::move(o));
    app->startup(window ? window : &shell);
    ASSERT_TRUE(clock.waitForSleepers(1));
  }

  // One more watcher pass.
  void tick() {
    clock.advance(kWatchPeriod);
    ASSERT_TRUE(clock.waitForSleepers(1));
  }

  void setStatus(std::string body) {
    std::lock_guard l(mu);
    status = Answer{200, std::move(body)};
    svc.on("GET /localapi/v0/status", [this](const http::ServerRequest&) {
      std::lock_guard l(mu);
      return status;
    });
  }
  void setStatus(Answer a) {
    std::lock_guard l(mu);
    status = std::move(a);
  }

  void loseService(const std::function<void()>& lose, const char* want);

  size_t notified() {
    std::lock_guard l(notifier->mu);
    return notifier->sent.size();
  }

  std::vector<Value> states() {
    std::vector<Value> out;
    for (auto& [name, payload] : shell.emitted())
      if (name == "state") out.push_back(payload);
    return out;
  }

  FakeService svc;
  base::testing::TempDir remoteDir;
  FakeShell shell;
  base::FakeClock clock;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  StoreEdition store = [] {
    StoreEdition s = linuxStore();
    return s;
  }();
  std::string beta;
  bool hosts = false;
  std::function<base::Status(const std::string&)> reveal;
  std::unique_ptr<App> app;
  std::mutex mu;
  Answer status;
  std::vector<std::string> opened, logged;
  std::vector<std::shared_ptr<FakeHost>> started;
};

TEST_F(AppTest, StateEventOnlyWhenTheStateChanged) {
  start();
  ASSERT_EQ(states().size(), 1u);  // the first pass always emits
  tick();
  tick();
  EXPECT_EQ(states().size(), 1u);
  // A peer's latency alone is a change.
  std::string changed = kRunning;
  changed.replace(changed.find(R"("latencyMs":3)"), 13, R"("latencyMs":4)");
  setStatus(changed);
  tick();
  auto s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["snap"]["peers"][0]["latencyMs"], 4);
  tick();
  EXPECT_EQ(states().size(), 2u);
}

TEST_F(AppTest, StateCarriesOnlyTheSnapshotsOwnKeys) {
  start();
  auto s = states().at(0);
  EXPECT_EQ(base::json::compact(s),
            R"({"service":true,"snap":{"backendState":"Running","serverUrl":"https://c.example","wantRunning":true,)"
            R"("self":{"name":"desk","fqdn":"desk.net.example","ipv4":"100.64.0.1"},)"
            R"("peers":[{"name":"nas","fqdn":"nas.net.example","ipv4":"100.64.0.2","os":"linux","online":true,)"
            R"("lastSeen":"2024-05-01T10:00:00Z","path":"direct","latencyMs":3}],)"
            R"("version":"0.8.23","features":["remote-desktop"]}})");
}

// The service goes away while the host runs: the page hears of it and the
// host is closed in the same pass; the last good snapshot stays.
void AppTest::loseService(const std::function<void()>& lose, const char* want) {
  hosts = true;
  start();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->addr(), "100.64.0.1:41115");
  EXPECT_EQ(app->feature<RemoteHostFeature>().remote(), started[0]);
  lose();
  tick();
  auto s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(base::json::compact(s[1]), want);
  EXPECT_TRUE(started[0]->closed);
  EXPECT_EQ(app->feature<RemoteHostFeature>().remote(), nullptr);
  EXPECT_TRUE(app->hasFeature("remote-desktop"));
}

TEST_F(AppTest, ServiceStopsWhileTheHostRuns) {
  loseService([this] { svc.removeToken(); }, R"({"service":false})");
}

TEST_F(AppTest, ServiceAnswersAnErrorWhileTheHostRuns) {
  loseService([this] { setStatus(Answer{500, R"({"error":"status: broken"})"}); },
              R"({"service":true,"error":"status: broken"})");
}

// The admin console is the machine's own server's, not the build's.
TEST(Dashboard, OfTheMachinesOwnServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://c.example", "https://c.example/dashboard"},
      {"https://c.example:8443/api?x=1", "https://c.example:8443/dashboard"},
      {"http://100.64.9.1:8080", "http://100.64.9.1:8080/dashboard"},
      {"", "https://fallback.example/dashboard"},
      {"not a url", "https://fallback.example/dashboard"},
      {"ftp://c.example", "https://fallback.example/dashboard"},
  };
  for (const auto& [server, want] : cases)
    EXPECT_EQ(dashboardFor(server, "https://fallback.example/dashboard"), want) << server;
}

TEST_F(AppTest, OpenAdminOpensTheServersDashboard) {
  std::string own = kRunning;
  own.replace(own.find("https://c.example"), 17, "https://own.example:8443");
  setStatus(own);
  start();
  app->feature<AccountFeature>().OpenAdmin();
  app->shutdown();  // the browser is opened on a task
  EXPECT_EQ(opened, (std::vector<std::string>{"https://own.example:8443/dashboard"}));
}

// Disconnected, the service lists no peers: the page still shows the known
// ones, none online or reached, each seen last when it was last online here
// (not when the server last noted it); signing out forgets them.
TEST_F(AppTest, KnownPeersStayWhileDisconnected) {
  start();
  auto onlineAt = clock.now();
  setStatus(R"({"backendState":"Stopped","serverUrl":"https://c.example","wantRunning":false,"peers":[],)"
            R"("version":"0.8.23"})");
  tick();
  auto s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(base::json::compact(s[1]["snap"]["peers"]),
            fmt::format(R"([{{"name":"nas","fqdn":"nas.net.example","ipv4":"100.64.0.2","os":"linux","online":false,)"
                        R"("lastSeen":"{}","path":""}}])",
                        base::formatRFC3339(onlineAt, true)));
  setStatus(R"({"backendState":"NeedsLogin","serverUrl":"https://c.example","wantRunning":false,"peers":[],)"
            R"("version":"0.8.23"})");
  tick();
  setStatus(R"({"backendState":"Stopped","serverUrl":"https://c.example","wantRunning":false,"peers":[],)"
            R"("version":"0.8.23"})");
  tick();
  EXPECT_EQ(base::json::compact(states().back()["snap"]["peers"]), "[]");
}

// A click on a file's notification arrives on the window's thread: the file
// manager, which may take seconds to answer, is asked on a task instead.
TEST_F(AppTest, NotificationClickShowsTheFileOffTheClickingThread) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::thread::id> on;
  std::string shown;
  reveal = [&](const std::string& p) {
    std::lock_guard l(m);
    on = std::this_thread::get_id();
    shown = p;
    cv.notify_all();
    return base::Status{};
  };
  start();
  Value data = Value::object();
  data["path"] = "/home/u/Velmora Drops/a.txt";
  notifier->onClick("drop-1", data);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return on.has_value(); })) << "the file was never shown";
    EXPECT_NE(*on, std::this_thread::get_id()) << "shown on the thread that delivered the click";
    EXPECT_EQ(shown, "/home/u/Velmora Drops/a.txt");
  }
  app->shutdown();
}

TEST_F(AppTest, HostFollowsAddressAndSelfFlag) {
  hosts = true;
  start();
  ASSERT_EQ(started.size(), 1u);
  tick();
  EXPECT_EQ(started.size(), 1u);  // unchanged: kept
  beta = "remote-self";
  tick();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0]->closed);
  EXPECT_TRUE(started[1]->self());
  std::string v6 = kRunning;
  v6.replace(v6.find("100.64.0.1"), 10, "fd7a:115c::1");
  setStatus(v6);
  tick();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2]->addr(), "[fd7a:115c::1]:41115");
}

TEST(BetaFeatures, AddedOnceEach) {
  struct Case {
    const char* name;
    std::vector<std::string> features;
    const char* beta;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no features from the service", {}, " remote-self , ,remote-desktop", {"remote-self", "remote-desktop"}},
      {"one already there", {"remote-desktop"}, " remote-self , ,remote-desktop", {"remote-desktop", "remote-self"}},
      {"empty", {"x"}, "", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.features;
    addBetaFeatures(f, c.beta);
    EXPECT_EQ(f, c.want);
  }
}

TEST_F(AppTest, BetaFeaturesReachTheState) {
  beta = "remote-self,remote-desktop";
  start();
  EXPECT_EQ(states().at(0)["snap"]["features"], Value::parse(R"(["remote-desktop","remote-self"])"));
}

TEST_F(AppTest, AgentRequestsNotifyTheNewestOnce) {
  auto body = [](const std::string& requests) {
    std::string s = kRunning;
    s.insert(s.rfind('}'), R"(,"agentRequests":)" + requests);
    return s;
  };
  const std::string a = R"({"id":"a","agent":"Claude","machine":"desk","from":"laptop","kind":"run","at":"t","canDecide":true})";
  const std::string b = R"({"id":"b","agent":"Cursor","machine":"nas","kind":"write","at":"t","canDecide":true,"dashboard":true})";
  const std::string c = R"({"id":"c","agent":"Bot","machine":"desk","kind":"info","at":"t","canDecide":false})";
  setStatus(body("[" + a + "," + b + "," + c + "]"));
  start();
  // The notification goes out on a task of its own.
  for (int i = 0; i < 200 && notified() == 0; i++) std::this_thread::sleep_for(5ms);
  tick();
  app->shutdown();
  ASSERT_EQ(notified(), 1u);
  EXPECT_EQ(notifier->sent[0].first, "Cursor is waiting for you");
  EXPECT_EQ(notifier->sent[0].second, "Cursor wants to change a file on nas.");
  auto calls = shell.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 1);
}

TEST(AgentNotice, Words) {
  AgentRequest r;
  r.agent = "Claude";
  r.from = "laptop";
  r.machine = "desk";
  r.kind = "read";
  EXPECT_EQ(agentNotice(r).second, "Claude on laptop wants to read a file on desk.");
  r.kind = "info";
  EXPECT_EQ(agentNotice(r).second, "Claude on laptop wants to look at desk.");
  r.kind = "dance";
  EXPECT_EQ(agentNotice(r).second, "Claude on laptop wants to  desk.");
}

TEST_F(AppTest, NotificationsThatCantBeSetUpAreLoggedOnce) {
  notifier->works = false;
  start();
  app->notify("a", "b");
  app->notify("c", "d");
  EXPECT_TRUE(notifier->sent.empty());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "notifications: no notification service"), 1);
}

TEST_F(AppTest, OpenURLTakesOnlyWebLinks) {
  start();
  struct Case {
    const char* in;
    const char* opened;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://velmora.example/download", "https://velmora.example/download"},
      {"HTTPS://Velmora.example/a?b=c#top", "https://velmora.example/a?b=c#top"},
      {"http://velmora.example/", nullptr},
      {"https:///path", nullptr},
      {"not a link", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = app->feature<AccountFeature>().OpenURL(c.in);
    if (!c.opened) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "not a web link: " + base::quote(c.in));
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  app->shutdown();  // the browser is opened on tasks, in any order
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://velmora.example/a?b=c#top", "https://velmora.example/download"}));
}

TEST_F(AppTest, LoginOpensTheSignInPage) {
  svc.on("POST /localapi/v0/login", Answer{200, R"({"authUrl":"https://c.example/a/1"})"});
  svc.on("POST /localapi/v0/logout", Answer{200, "{}"});
  start();
  ASSERT_TRUE(app->feature<AccountFeature>().Login());
  // A pending sign-in is opened again rather than started anew.
  setStatus(R"({"backendState":"LoggingIn","authUrl":"https://c.example/a/pending"})");
  ASSERT_TRUE(app->feature<AccountFeature>().OpenLogin());
  ASSERT_TRUE(app->feature<AccountFeature>().SwitchAccount());
  app->shutdown();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://c.example/a/1", "https://c.example/a/1",
                                              "https://c.example/a/pending"}));
}

TEST_F(AppTest, SignInThatCantReachTheServerSaysSo) {
  const struct {
    const char* error;
    const char* want;
  } cases[] = {
      {R"(start login: Post \"https://c.example:8443/machine/login\": dial tcp 10.1.2.3:8443: connect: connection refused)",
       "Couldn't reach your sign-in server at c.example:8443. Check this computer's internet connection, then sign in "
       "again. To sign in on another server, run vintrel up --server <its address> in a terminal."},
      {"log in first", "log in first"},
  };
  std::string own = kRunning;
  own.replace(own.find("https://c.example"), 17, "https://c.example:8443");
  setStatus(own);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    svc.on("POST /localapi/v0/login", Answer{502, fmt::format(R"({{"error":"{}"}})", c.error)});
    auto r = app->feature<AccountFeature>().Login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The sign-in screen shows the service's own record of it the same way.
    std::string out = own;
    out.replace(out.find("\"Running\""), 9, fmt::format(R"("NeedsLogin","error":"{}")", c.error));
    setStatus(out);
    EXPECT_EQ(app->State().snap->error, c.want);
  }
  app->shutdown();
  EXPECT_TRUE(opened.empty());
}

TEST_F(AppTest, ConnectionAndAgentsCalls) {
  svc.on("POST /localapi/v0/up", Answer{409, R"({"error":"log in first"})"});
  svc.on("POST /localapi/v0/agents", Answer{200, R"({"off":false})"});
  svc.on("GET /localapi/v0/agents", Answer{200, R"({"off":true})"});
  start();
  auto up = app->feature<AccountFeature>().Connect();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "log in first");
  auto allowed = app->feature<AgentsFeature>().AgentsAllowed();
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  auto set = app->feature<AgentsFeature>().SetAgentsAllowed(true);
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set);
  bool sawAgents = false;
  for (const auto& s : svc.seen())
    if (s.method == "POST" && s.target == "/localapi/v0/agents") {
      EXPECT_EQ(s.body, R"({"off":false})");
      sawAgents = true;
    }
  EXPECT_TRUE(sawAgents);
}

TEST_F(AppTest, RoutingChangesOneFieldAndWritesTheWhole) {
  struct Case {
    const char* name;
    const char* saved;
    std::function<base::Result<Routing>(App&)> change;
    const char* sent;
  };
  const Case cases[] = {
      {"using shared networks leaves rejectRoutes out", R"({"rejectRoutes":true,"exitNode":"nas"})",
       [](App& a) { return a.feature<RoutingFeature>().SetUseSharedNetworks(true); }, R"({"exitNode":"nas"})"},
      {"not using them sends rejectRoutes", "{}", [](App& a) { return a.feature<RoutingFeature>().SetUseSharedNetworks(false); },
       R"({"rejectRoutes":true})"},
      {"no exit node leaves exitNode out", R"({"exitNode":"nas","exitNodeStrict":true})",
       [](App& a) { return a.feature<RoutingFeature>().SetExitNode(""); }, R"({"exitNodeStrict":true})"},
      {"all empty is an empty object", R"({"advertiseExitNode":true})",
       [](App& a) { return a.feature<RoutingFeature>().SetRunAsExitNode(false); }, "{}"},
      {"advertised routes are kept", R"({"advertiseRoutes":["10.0.0.0/24"]})",
       [](App& a) { return a.feature<RoutingFeature>().SetExitNodeStrict(true); }, R"({"advertiseRoutes":["10.0.0.0/24"],"exitNodeStrict":true})"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string posted;
    svc.on("GET /localapi/v0/routing", Answer{200, c.saved});
    svc.on("POST /localapi/v0/routing", [&posted](const http::ServerRequest& q) {
      posted = q.body;
      return Answer{200, q.body};
    });
    auto r = c.change(*app);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(posted, c.sent);
    EXPECT_EQ(base::json::compact(r->toJSON()), c.sent);
  }
  // A failed read writes nothing; the service's refusal comes back as its text.
  svc.on("GET /localapi/v0/routing", Answer{500, R"({"error":"read routing.json: bad"})"});
  svc.on("POST /localapi/v0/routing", Answer{400, R"({"error":"exit node must be a machine name or address"})"});
  size_t before = svc.count();
  auto r = app->feature<RoutingFeature>().SetExitNode("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read routing.json: bad");
  svc.on("GET /localapi/v0/routing", Answer{200, "{}"});
  r = app->feature<RoutingFeature>().SetExitNode("bad\x01name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit node must be a machine name or address");
  EXPECT_GE(svc.count(), before + 3);
}

TEST(StoreEdition, SetupNeed) {
  std::string dir = std::filesystem::temp_directory_path() / "velmora-store-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir.data()));
  ASSERT_TRUE(base::writeFileAtomic(dir + "/a", "one"));
  ASSERT_TRUE(base::writeFileAtomic(dir + "/b", "one"));
  ASSERT_TRUE(base::writeFileAtomic(dir + "/c", "two"));
  struct Case {
    const char* name;
    const char* family;
    bool service;
    std::string installed, packaged;
    const char* want;
  };
  const Case cases[] = {
      {"not a package, even without the service", "", false, dir + "/a", dir + "/b", ""},
      {"no service", "Velmora_x", false, dir + "/a", dir + "/b", "install"},
      {"service but no installed program", "Velmora_x", true, dir + "/none", dir + "/b", "install"},
      {"packaged program unreadable", "Velmora_x", true, dir + "/a", dir + "/none", ""},
      {"programs differ", "Velmora_x", true, dir + "/a", dir + "/c", "update"},
      {"programs match", "Velmora_x", true, dir + "/a", dir + "/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEdition s;
    s.packageFamily = [&] { return std::string(c.family); };
    s.serviceInstalled = [&] { return c.service; };
    s.installedProgram = [&] { return c.installed; };
    s.packagedProgram = [&] { return c.packaged; };
    EXPECT_EQ(s.setupNeeded(), c.want);
  }
  auto r = linuxStore().runSetup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not the Microsoft Store app");
  EXPECT_EQ(linuxStore().setupNeeded(), "");
  auto h = fileHash(dir + "/a");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
  std::filesystem::remove_all(dir);
}

TEST_F(AppTest, PendingSetupIsReportedWithoutAskingTheService) {
  store.packageFamily = [] { return std::string("Velmora_x"); };
  store.serviceInstalled = [] { return false; };
  start();
  EXPECT_EQ(base::json::compact(states().at(0)), R"({"service":false,"setup":"install"})");
  EXPECT_EQ(svc.count(), 0u);
  auto r = app->Setup();
  ASSERT_FALSE(r);
}

TEST_F(AppTest, PeerByAddr) {
  beta = "remote-self";
  start();
  struct Case {
    const char* addr;
    const char* name;  // nullptr: not found
    const char* os;
  };
  const Case cases[] = {
      {"100.64.0.2:5000", "nas", "linux"},
      {"100.64.0.1:5000", "desk", "linux"},
      {"127.0.0.1:5000", "desk", "linux"},
      {"100.64.0.9:5000", nullptr, nullptr},
      {"100.64.0.2", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = app->peerByAddr(c.addr);
    if (!c.name) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->os, c.os);
    EXPECT_TRUE(p->online);
  }
}

TEST(Window, CentreOnWorkArea) {
  struct Case {
    const char* name;
    int32_t wx, wy, ww, wh, w, h, x, y;
  };
  const Case cases[] = {
      {"centred", 0, 0, 1920, 1040, 400, 640, 760, 200},
      {"second monitor", 1920, 0, 1920, 1080, 400, 640, 2680, 220},
      {"taller than the area: not above its top", 0, 30, 1280, 600, 400, 640, 440, 30},
      {"wider than the area: not clamped", 100, 0, 300, 800, 401, 640, 50, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, y] = centreOn(c.wx, c.wy, c.ww, c.wh, c.w, c.h);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(Window, SizeKeptWithinTheWorkArea) {
  struct Case {
    const char* name;
    int32_t workW, workH, w, h, minW, minH, wantW, wantH;
  };
  const Case cases[] = {
      {"fits: as asked", 1920, 1040, 1280, 800, 640, 420, 1280, 800},
      {"the viewer on a small screen", 1024, 740, 1280, 800, 640, 420, 1024, 740},
      {"wider only", 1000, 1000, 1280, 800, 640, 420, 1000, 800},
      {"an area under the minimum: the minimum", 600, 400, 1280, 800, 640, 420, 640, 420},
      {"under the minimum: left to the window's own rule", 1920, 1040, 300, 200, 360, 480, 300, 200},
      {"no work area known", 0, 0, 1280, 800, 640, 420, 1280, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitWorkArea(c.workW, c.workH, c.w, c.h, c.minW, c.minH), std::make_pair(c.wantW, c.wantH));
  }
}

TEST(Window, RemoteFitSize) {
  const std::vector<Screen> one{{1920, 1080, true, true}};
  EXPECT_EQ(remoteFitSize(one, 2560, 1440), std::make_optional(std::pair{1648, 972}));
  EXPECT_EQ(remoteFitSize(one, 1280, 720), std::make_optional(std::pair{1282, 766}));
  EXPECT_EQ(remoteFitSize(one, 0, 720), std::nullopt);
  EXPECT_EQ(remoteFitSize({}, 1280, 720), std::nullopt);
  // The current screen first, then the primary one, then the first.
  const std::vector<Screen> three{{800, 600, false, false}, {3840, 2160, false, true}, {1920, 1080, true, false}};
  EXPECT_EQ(remoteFitSize(three, 2560, 1440), std::make_optional(std::pair{1648, 972}));
  const std::vector<Screen> noCurrent{{800, 600, false, false}, {3840, 2160, false, true}};
  EXPECT_EQ(remoteFitSize(noCurrent, 2560, 1440), std::make_optional(std::pair{2562, 1486}));
}

TEST(Window, SoftwareGLOnly) {
  const std::string llvmpipe = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool want;
  };
  const Case cases[] = {
      {"only the software rasterizer", {llvmpipe}, true},
      {"a GPU beside it", {llvmpipe, gpu}, false},
      {"a GPU alone", {gpu}, false},
      {"no device listed: not known", {}, false},
      {"the name as part of another word", {"EGL_MESA_device_software_x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(softwareGLOnly(c.devices), c.want);
  }
}

TEST_F(AppTest, WindowModes) {
  start();
  shell.screenList = {{1920, 1080, true, true}};
  app->feature<WindowFeature>().RemoteView(true);
  app->feature<WindowFeature>().RemoteFit(2560, 1440);
  shell.full = true;
  app->feature<WindowFeature>().RemoteFit(1280, 720);  // full screen: nothing
  app->feature<WindowFeature>().RemoteView(false);
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"min 640x420", "size 1280x800", "centre", "size 1648x972",
                                                     "centre", "windowed", "size 400x640", "min 360x480", "centre"}));
}

TEST_F(AppTest, FocusKeepsTheWindowAboveBriefly) {
  shell.pointerWorks = false;
  start();
  app->feature<WindowFeature>().Focus();
  ASSERT_TRUE(clock.waitForSleepers(2));  // the watcher and the timer
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"show", "centre on pointer", "centre", "above"}));
  clock.advance(kFocusAbove);
  for (int i = 0; i < 200 && shell.calls().size() < 5; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shell.calls().back(), "not above");
}

TEST_F(AppTest, RemoteMethodsWithAndWithoutHost) {
  start();
  EXPECT_EQ(app->feature<RemoteHostFeature>().RemoteBrowserURL(), "");
  EXPECT_EQ(app->feature<RemoteHostFeature>().RemoteCaptureURL("s1"), "");
  EXPECT_TRUE(app->feature<RemoteHostFeature>().RemoteRunning().is_null());
  EXPECT_TRUE(app->feature<RemoteHostFeature>().RemoteWaiting().is_null());
  app->feature<RemoteHostFeature>().RemoteStop();
  app->feature<RemoteHostFeature>().RemoteDecide("r1", true, true, "nas.net.example");
  EXPECT_TRUE(app->feature<WindowFeature>().RemotePermissions().is_null());
  EXPECT_EQ(app->feature<WindowFeature>().AskPermission("x").error().message(), "nothing to allow on this system");
  EXPECT_EQ(app->feature<WindowFeature>().ReopenApp().error().message(), "nothing to reopen for");
  app->shutdown();
  app.reset();

  hosts = true;
  start();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(app->feature<RemoteHostFeature>().RemoteBrowserURL(), "https://desk.net.example:41115");
  EXPECT_EQ(app->feature<RemoteHostFeature>().RemoteCaptureURL("s1"), "http://127.0.0.1:5000/capture?k=1&id=s1");
  EXPECT_TRUE(app->feature<RemoteHostFeature>().RemoteRunning().is_null());
  EXPECT_TRUE(app->feature<RemoteHostFeature>().RemoteWaiting().is_null());
  started[0]->request = R"({"id":"r2","name":"nas","fqdn":"nas.net.example","os":"linux"})";
  EXPECT_EQ(app->feature<RemoteHostFeature>().RemoteWaiting()["id"], "r2");
  started[0]->session = R"({"id":"s1","name":"laptop","fqdn":"laptop.net.example","os":"linux"})";
  auto running = app->feature<RemoteHostFeature>().RemoteRunning();
  EXPECT_EQ(running["id"], "s1");
  EXPECT_EQ(running["name"], "laptop");
  app->feature<RemoteHostFeature>().RemoteDecide("r1", false, false, "");
  app->feature<RemoteHostFeature>().RemoteStop();
  EXPECT_EQ(started[0]->decided, (std::vector<std::pair<std::string, bool>>{{"r1", false}}));
  EXPECT_TRUE(started[0]->stopped);
}

// The app stops while a session runs: the session's end reaches the page
// ("remote:end") while the window is there. The app goes after its window,
// so a host still open then would emit into a window already gone.
TEST_F(AppTest, ShutdownClosesTheHostWhileTheWindowIsThere) {
  hosts = true;
  auto window = std::make_unique<FakeShell>();
  start(window.get());
  ASSERT_EQ(started.size(), 1u);
  std::weak_ptr<FakeHost> host = started[0];
  started[0]->closing = [a = app.get()] { a->emit("remote:end", Value("s1")); };
  started.clear();
  app->shutdown();
  EXPECT_TRUE(host.expired()) << "the host outlives the app's shutdown";
  auto events = window->emitted();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == "remote:end"; }))
      << "the session's end never reached the window";
  EXPECT_EQ(app->feature<RemoteHostFeature>().remote(), nullptr);
  window.reset();
  app.reset();
}

// The clipboard on Linux comes through the service's inbox: what it held
// when the app began following isn't pasted, each later copy is, once; a
// remote-desktop host starting doesn't interrupt it (the service keeps the
// port), and after the service stopped and came back it begins afresh.
TEST_F(AppTest, ClipboardFollowsTheServicesInbox) {
  std::string owned = kRunning;
  owned.replace(owned.find(R"("ipv4":"100.64.0.1")"), 19, R"("ipv4":"100.64.0.1","user":"ann@example.com")");
  auto copy = [](int seq, const char* text) {
    // Each copy made after the one before it.
    return fmt::format(R"({{"copy":{{"seq":{},"text":"{}","at":{},"from":"nas"}}}})", seq, text, seq);
  };
  // By the "after" asked for; shared, as the app may still ask when a check
  // below ends the test early.
  auto inbox = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"0", copy(3, "made before")}, {"3", copy(4, "from nas")}});
  svc.on("GET /localapi/v0/clip-inbox", [this, inbox](const http::ServerRequest& q) {
    {
      std::lock_guard l(mu);
      auto it = inbox->find(q.queryValue("after"));
      if (it != inbox->end()) return Answer{200, it->second};
    }
    std::this_thread::sleep_for(20ms);  // the service's wait, made short
    return Answer{200, R"({"copy":null})"};
  });
  auto setInbox = [&](std::map<std::string, std::string> m) {
    std::lock_guard l(mu);
    *inbox = std::move(m);
  };
  auto pasted = [&] {
    std::vector<std::string> out;
    for (auto& c : shell.calls())
      if (c.starts_with("clipboard ")) out.push_back(c.substr(10));
    return out;
  };
  auto until = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (pasted().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  svc.on("POST /localapi/v0/clip-inbox/4", Answer{204, ""});
  auto told = [&] {
    std::vector<std::string> out;
    for (auto& s : svc.seen())
      if (s.method == "POST" && s.target.starts_with("/localapi/v0/clip-inbox/")) out.push_back(s.target + " " + s.body);
    return out;
  };

  hosts = true;
  setStatus(owned);
  start();
  ASSERT_TRUE(until(1));
  EXPECT_EQ(pasted(), std::vector<std::string>{"from nas"});
  // The service hears how pasting went, for the sender; nothing about what
  // was there before.
  for (auto end = std::chrono::steady_clock::now() + 20s; told().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(told(), std::vector<std::string>{R"(/localapi/v0/clip-inbox/4 {"status":204})"});

  // The host starts anew; a copy after it is pasted by the same follower
  // (a new one would paste "from nas" again on its way).
  beta = "remote-self";
  tick();
  ASSERT_EQ(started.size(), 2u);
  setInbox({{"0", copy(3, "made before")}, {"3", copy(4, "from nas")}, {"4", copy(5, "later")}});
  ASSERT_TRUE(until(2));
  EXPECT_EQ(pasted(), (std::vector<std::string>{"from nas", "later"}));

  std::string stopped = owned;
  stopped.replace(stopped.find("Running"), 7, "Stopped");
  setStatus(stopped);
  tick();
  setInbox({{"0", copy(6, "while away")}, {"5", copy(6, "while away")}, {"6", copy(7, "back")}});
  setStatus(owned);
  tick();
  ASSERT_TRUE(until(3));
  EXPECT_EQ(pasted(), (std::vector<std::string>{"from nas", "later", "back"}));
  app->shutdown();
  EXPECT_EQ(pasted(), (std::vector<std::string>{"from nas", "later", "back"}));
}

TEST(ProcessAlive, OwnAndGone) {
  EXPECT_TRUE(App::processAlive(::getpid()));
  EXPECT_FALSE(App::processAlive(0));
  EXPECT_FALSE(App::processAlive(-1));
  EXPECT_FALSE(App::processAlive(1 << 30));
}

}  // namespace
}  // namespace vintrel::desktop
