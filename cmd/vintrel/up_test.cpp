#include <atomic>
#include <deque>
#include <mutex>

#include "base/files.h"
#include "client/control_loop.h"
#include "client/test_util.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/system_service.h"
#include "cmd/vintrel/testutil_test.h"
#include "daemon/access.h"
#include "http/server.h"

namespace vintrel::cli {
namespace {

namespace json = base::json;
using client::testing::TempDir;

// A stand-in for the node service: scripted states, recorded requests.
struct fakeService : testing::fakeLocalAPI {
  std::mutex mu;
  std::deque<std::string> states;  // the next status answers; the last one repeats
  std::string error;
  std::vector<std::string> calls;  // "POST /localapi/v0/up {body}"

  fakeService() {
    router.handle("GET", "/localapi/v0/status", [this](http::ServerRequest&, http::ServerResponse& res) {
      std::lock_guard l(mu);
      daemon::Snapshot s;
      s.backendState = states.front();
      if (states.size() > 1) states.pop_front();
      if (s.backendState == daemon::kNeedsLogin) s.error = error;
      s.self = daemon::SelfView{"alpha", "alpha.net.example", "100.64.0.1", "", ""};
      s.stateDir = dir.path();
      res.json(200, json::compact(s.toJSON()));
    });
    router.handle("GET", "/localapi/v0/routing",
                  [](http::ServerRequest&, http::ServerResponse& res) { res.json(200, "{}"); });
    for (const char* path : {"/localapi/v0/up", "/localapi/v0/down", "/localapi/v0/logout", "/localapi/v0/login"}) {
      router.handle("POST", path, [this](http::ServerRequest& req, http::ServerResponse& res) {
        std::lock_guard l(mu);
        std::string root = req.headers.get("X-Vintrel-Root-Token");
        calls.push_back(req.method + " " + req.path + (req.body.empty() ? "" : " " + req.body) +
                        (root.empty() ? "" : " (root)"));
        res.json(200, R"({"authUrl":"https://login.example/x"})");
      });
    }
    listen(true);
  }
  ~fakeService() {
    stop();
  }
  void script(std::initializer_list<std::string> s) {
    std::lock_guard l(mu);
    states = s;
  }
};

TEST(Up, RunningServiceConnectsAtTheFirstPoll) {
  fakeService svc;
  svc.script({daemon::kStopped, daemon::kRunning});
  testing::captured cap;
  EXPECT_EQ(cap.run({"up"}), 0) << cap.err;
  EXPECT_EQ(cap.out, "Connected as alpha (100.64.0.1).\n");
  EXPECT_EQ(svc.calls, std::vector<std::string>{"POST /localapi/v0/up"});
}

TEST(Up, ConnectedStateIsSeenWithinAShortPoll) {
  fakeService svc;
  svc.script({daemon::kStopped, daemon::kStopped, daemon::kStarting, daemon::kStarting, daemon::kRunning});
  testing::captured cap;
  std::vector<std::chrono::milliseconds> waits;
  pause = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  EXPECT_EQ(cap.run({"up"}), 0) << cap.err;
  EXPECT_EQ(cap.out, "Connected as alpha (100.64.0.1).\n");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}));
}

TEST(Up, AuthKeyWaitsForApprovalWithoutTheConnectingLine) {
  fakeService svc;
  // The first answer goes to the choice of mode.
  svc.script({daemon::kNeedsLogin, daemon::kNeedsLogin, daemon::kStarting, daemon::kNeedsApproval});
  testing::captured cap;
  EXPECT_EQ(cap.run({"up", "--auth-key", "tskey-1", "--hostname", "web-1"}), 0) << cap.err;
  EXPECT_EQ(cap.out,
            "Joined. An admin needs to approve this machine in the dashboard; it connects as soon as they do.\n");
  ASSERT_EQ(svc.calls.size(), 1u);
  EXPECT_EQ(svc.calls[0], R"(POST /localapi/v0/login {"serverUrl":"","authKey":"tskey-1","hostname":"web-1"})");
}

TEST(Up, SlowConnectionEndsWithAHint) {
  fakeService svc;
  svc.script({daemon::kStopped, daemon::kStarting});
  testing::captured cap;
  EXPECT_EQ(cap.run({"up"}), 0);
  EXPECT_EQ(cap.out, "Connecting... (check `vintrel status`)\n");
}

TEST(Up, AuthKeyWhenAlreadyLoggedInIsNotUsed) {
  fakeService svc;
  svc.script({daemon::kStopped, daemon::kStopped, daemon::kRunning});
  testing::captured cap;
  EXPECT_EQ(cap.run({"up", "--auth-key", "tskey-1"}), 0);
  EXPECT_EQ(cap.out,
            "Already logged in, so the auth key wasn't used (run `vintrel logout` first to join with it).\n"
            "Connected as alpha (100.64.0.1).\n");
  EXPECT_EQ(svc.calls, std::vector<std::string>{"POST /localapi/v0/up"});
}

TEST(Up, BrowserLoginThatTheServiceGivesUpFails) {
  for (std::string err : {"", "login link expired before it was approved; start again"}) {
    fakeService svc;
    svc.error = err;
    svc.script({daemon::kNeedsLogin, daemon::kNeedsLogin, daemon::kLoggingIn, daemon::kNeedsLogin});
    testing::captured cap;
    EXPECT_EQ(cap.run({"up"}), 1);
    EXPECT_EQ(cap.out, "\nTo add this machine to your vintrel, open:\n\n\thttps://login.example/x\n\nWaiting for approval...\n");
    EXPECT_EQ(cap.err, "vintrel: " + (err.empty() ? std::string("login cancelled") : err) + "\n");
  }
}

// The name to register with goes to the service with a browser sign-in
// too; the machine's own interface is never taken over for it.
TEST(Up, HostNameGoesToTheServiceWithABrowserSignIn) {
  struct tc {
    const char* name;
    std::initializer_list<std::string> states;
    std::vector<std::string> calls;
    std::string out;
  };
  const tc cases[] = {
      {"signed out",
       {daemon::kNeedsLogin, daemon::kNeedsLogin, daemon::kRunning},
       {R"(POST /localapi/v0/login {"serverUrl":"https://c.example","hostname":"web-1"} (root))"},
       "\nTo add this machine to your vintrel, open:\n\n\thttps://login.example/x\n\nWaiting for approval...\n"
       "Connected as alpha (100.64.0.1).\n"},
      {"already signed in",
       {daemon::kStopped, daemon::kStopped, daemon::kRunning},
       {"POST /localapi/v0/up"},
       "Already logged in, so the name wasn't used (run `vintrel logout` first to join under it).\n"
       "Connected as alpha (100.64.0.1).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    svc.script(c.states);
    testing::captured cap;
    EXPECT_EQ(cap.run({"up", "--server", "https://c.example", "--hostname", "web-1"}), 0) << cap.err;
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, "");
    EXPECT_EQ(svc.calls, c.calls);
  }
}

TEST(Up, NewServerIsSentWithTheRootTokenWhenReadable) {
  fakeService svc;
  svc.script({daemon::kNeedsLogin, daemon::kNeedsLogin, daemon::kRunning});
  testing::captured cap;
  EXPECT_EQ(cap.run({"up", "--server", "https://other.example", "--auth-key", "k"}), 0) << cap.err;
  ASSERT_EQ(svc.calls.size(), 1u);
  EXPECT_EQ(svc.calls[0],
            R"(POST /localapi/v0/login {"serverUrl":"https://other.example","authKey":"k","hostname":""} (root))");
}

TEST(Connection, DownAndLogoutThroughTheService) {
  fakeService svc;
  svc.script({daemon::kRunning});
  testing::captured cap;
  EXPECT_EQ(cap.run({"down"}), 0);
  EXPECT_EQ(cap.run({"logout"}), 0);
  EXPECT_EQ(cap.out, "Disconnected. Run `vintrel up` to reconnect.\nLogged out. Run `vintrel up` to log in again.\n");
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"POST /localapi/v0/down (root)", "POST /localapi/v0/logout (root)"}));
}

TEST(Connection, LogoutWithoutTheService) {
  TempDir dir;
  auto saved = localClient();
  localClient().TokenPath = dir / "localapi.token";
  testing::captured cap;
  EXPECT_EQ(cap.run({"logout"}), 1);
  EXPECT_EQ(cap.err, "vintrel: the Velmora service isn't running: " + startServiceHint() +
                         ", then run `vintrel logout` again\n");
  localClient() = saved;
}

TEST(Connection, LocalOnlyFlagsChooseDirectMode) {
  fakeService svc;
  svc.script({daemon::kRunning});
  for (const char* flag : {"--engine=userspace", "--state-dir=/tmp", "--port=0", "--interface=x", "--config-only"}) {
    base::FlagSet fs("up");
    fs.stringFlag("engine", "userspace", "");
    fs.stringFlag("state-dir", "", "");
    fs.intFlag("port", 0, "");
    fs.stringFlag("interface", "", "");
    fs.boolFlag("config-only", false, "");
    ASSERT_EQ(fs.parse(Args{flag}), base::ParseOutcome::ok);
    auto r = useDaemon(fs, {"state-dir", "config-only", "interface", "port", "engine"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << flag;
  }
  base::FlagSet fs("up");
  ASSERT_EQ(fs.parse(Args{}), base::ParseOutcome::ok);
  EXPECT_TRUE(*useDaemon(fs, {"state-dir"}));
}

TEST(Connection, DirectModeOnlyWithoutAService) {
  // A service that answers, but with an error or not at all.
  std::atomic<int> mode{0};
  http::Server busy([&](http::ServerRequest&, http::ServerResponse& res) {
    switch (mode.load()) {
      case 0: res.text(503, "too many connections\n"); break;
      case 1: res.json(500, R"({"error":"read state: disk on fire"})"); break;
      default: res.hijack([](std::unique_ptr<http::Stream>) {});  // hangs up
    }
  });
  auto port = busy.listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  TempDir dir;
  auto saved = localClient();
  localClient().TokenPath = dir / "localapi.token";
  localClient().Addr = "127.0.0.1:" + std::to_string(*port);
  base::FlagSet none("status");
  ASSERT_EQ(none.parse(Args{}), base::ParseOutcome::ok);

  struct tc {
    const char* name;
    int mode;
    bool tokenFile;
    std::string addr;  // empty: the busy service
    std::string error;  // empty: direct mode
  };
  const tc cases[] = {
      {"no token file", 0, false, "", ""},
      {"nothing listens", 0, true, "127.0.0.1:1", ""},
      {"every connection taken", 0, true, "", "503 Service Unavailable"},
      {"error reply", 1, true, "", "read state: disk on fire"},
      {"hung up without an answer", 2, true, "", "the Velmora service closed the connection without an answer; try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    (void)base::removeFile(localClient().TokenPath);
    if (c.tokenFile) ASSERT_TRUE(base::writeFileAtomic(localClient().TokenPath, "T"));
    localClient().Addr = c.addr.empty() ? "127.0.0.1:" + std::to_string(*port) : c.addr;
    auto r = useDaemon(none, {"state-dir"});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // `down` against a busy service fails and leaves the tunnel to it.
  mode = 0;
  localClient().Addr = "127.0.0.1:" + std::to_string(*port);
  testing::captured cap;
  EXPECT_EQ(cap.run({"down"}), 1);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.err, "vintrel: 503 Service Unavailable\n");
  localClient() = saved;
  busy.stop(base::Duration(0));
}

TEST(Connection, DirectModeNeverTakesOverTheServicesTunnel) {
  fakeService svc;
  svc.script({daemon::kRunning});
  TempDir mine;
  std::string refused =
      "vintrel: the Velmora service is running with velmora0 and the state in " + svc.dir.path() +
      ": stop it first (`sudo systemctl stop vintrel`), or choose another --interface and --state-dir\n";
  struct tc {
    const char* name;
    Args args;
  };
  const tc cases[] = {
      {"up with a local-only flag", {"up", "--port", "41700"}},
      {"up on the service's state folder", {"up", "--interface", "other0", "--state-dir", svc.dir.path()}},
      {"up on another folder but the same interface", {"up", "--state-dir", mine.path()}},
      {"run", {"run"}},
      {"down on the service's state folder", {"down", "--state-dir", svc.dir.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::captured cap;
    EXPECT_EQ(cap.run(c.args), 1);
    EXPECT_EQ(cap.err, refused);
    EXPECT_EQ(cap.out, "");
  }
  EXPECT_TRUE(svc.calls.empty());
  EXPECT_FALSE(base::fileExists(mine / "state.json"));
  // Another interface and another state folder are the user's own.
  EXPECT_TRUE(refuseServiceTunnel(mine.path(), "other0"));
  // Without a service there is nothing to take over.
  localClient().Addr = "127.0.0.1:1";
  EXPECT_TRUE(refuseServiceTunnel(svc.dir.path(), ""));
}

// Without a service, down works on the state folder and says what it found
// there: "Tunnel removed." only when there was one.
TEST(Connection, DirectDownSaysWhetherThereWasATunnel) {
  TempDir dir;
  auto saved = localClient();
  localClient().TokenPath = dir / "no-service.token";
  auto savedRemove = removeTunnel;
  auto savedPresent = tunnelPresent;
  std::vector<std::string> removed;
  removeTunnel = [&](const std::string&, const std::string& iface, bool configOnly) -> base::Status {
    removed.push_back(iface + (configOnly ? " (config)" : ""));
    return {};
  };
  client::State st;
  st.interface = "wg7";
  ASSERT_TRUE(client::SaveState(dir.path(), st));
  struct tc {
    const char* name;
    bool present;
    Args flags;
    int status;
    std::string out, err;
  };
  const tc cases[] = {
      {"a tunnel", true, {}, 0, "Tunnel removed. Run `vintrel up` to bring it back.\n", ""},
      {"none", false, {}, 1, "", "vintrel: there's no tunnel wg7 to take down\n"},
      {"a config file", true, {"--config-only"}, 0, "Tunnel removed. Run `vintrel up` to bring it back.\n", ""},
      {"no config file", false, {"--config-only"}, 1, "",
       "vintrel: there's no config file " + (dir / "wg7.conf") + " to remove\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removed.clear();
    tunnelPresent = [&](const std::string& d, const std::string& iface, bool) {
      EXPECT_EQ(d, dir.path());
      EXPECT_EQ(iface, "wg7");
      return c.present;
    };
    Args args = {"down", "--state-dir", dir.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testing::captured cap;
    EXPECT_EQ(cap.run(args), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
    // What a node killed mid-way left is cleared either way.
    EXPECT_EQ(removed.size(), 1u);
  }
  removeTunnel = savedRemove;
  tunnelPresent = savedPresent;
  localClient() = saved;
}

// Where the service is missing, how to start it on this machine.
TEST(Connection, StartServiceHint) {
  TempDir dir;
  serviceSystem saved = serviceEnv();
  serviceEnv().unitDir = dir.path();
  struct tc {
    const char* name;
    bool systemd, unit;
    std::string hint;
  };
  const tc cases[] = {
      {"no systemd", false, false, "start it with `sudo vintrel daemon`"},
      {"systemd, not installed", true, false, "install and start it with `sudo vintrel service install`"},
      {"installed", true, true, "start it with `sudo systemctl start vintrel`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serviceEnv().systemdRunning = [&] { return c.systemd; };
    (void)base::removeFile(dir / "vintrel.service");
    if (c.unit) ASSERT_TRUE(base::writeFileAtomic(dir / "vintrel.service", "[Unit]\n"));
    EXPECT_EQ(startServiceHint(), c.hint);
  }
  serviceEnv() = saved;
}

// A stopped service is never replaced by a state of the command's own:
// every command says the service isn't running and how to start it.
TEST(Connection, StoppedServiceIsNeverReplaced) {
  TempDir dir;
  serviceSystem savedEnv = serviceEnv();
  std::string savedState = serviceStateDir;
  std::string savedServer = client::defaultServerURL;
  auto savedClient = localClient();
  serviceEnv().unitDir = dir / "units";
  serviceEnv().systemdRunning = [] { return true; };
  localClient().TokenPath = dir / "no-service.token";
  // Nothing may reach a real coordination server, whatever goes wrong.
  client::defaultServerURL = "http://127.0.0.1:1";
  ASSERT_TRUE(base::makeDirs(dir / "units"));
  struct where {
    const char* name;
    bool unit, state;
    std::string hint;
  };
  const where installs[] = {
      {"the unit is installed", true, false, "start it with `sudo systemctl start vintrel`"},
      {"the service's state is there", false, true, "install and start it with `sudo vintrel service install`"},
  };
  struct tc {
    Args args;
    std::string word;
  };
  const tc cases[] = {
      {{"up"}, "up"},
      {{"up", "--auth-key", "k1"}, "up"},
      {{"set", "--exit-node="}, "set"},
      {{"status"}, "status"},
      {{"serve", "status"}, "serve"},
      {{"cert"}, "cert"},
      {{"down"}, "down"},
      {{"logout"}, "logout"},
  };
  for (const auto& w : installs) {
    SCOPED_TRACE(w.name);
    (void)base::removeFile(dir / "units/vintrel.service");
    if (w.unit) ASSERT_TRUE(base::writeFileAtomic(dir / "units/vintrel.service", "[Unit]\n"));
    serviceStateDir = w.state ? dir.path() : dir / "no-service-state";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
      testing::captured cap;
      EXPECT_EQ(cap.run(c.args), 1);
      EXPECT_EQ(cap.err, "vintrel: the Velmora service isn't running: " + w.hint + ", then run `vintrel " + c.word +
                             "` again\n");
      EXPECT_EQ(cap.out, "");
    }
  }
  // Without a service here, a command still works on a state of its own.
  serviceStateDir = dir / "no-service-state";
  (void)base::removeFile(dir / "units/vintrel.service");
  EXPECT_FALSE(serviceInstalled());
  base::FlagSet none("status");
  ASSERT_EQ(none.parse(Args{}), base::ParseOutcome::ok);
  auto r = useDaemon(none, {"state-dir"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  localClient() = savedClient;
  client::defaultServerURL = savedServer;
  serviceStateDir = savedState;
  serviceEnv() = savedEnv;
}

TEST(Connection, ServiceStatusCommand) {
  fakeService svc;
  svc.script({daemon::kStopped});
  testing::captured cap;
  EXPECT_EQ(cap.run({"status"}), 0);
  EXPECT_EQ(cap.out, "100.64.0.1  alpha.net.example  disconnected  ()\n");
}

TEST(Connection, DirectStatusOfAnUnregisteredMachine) {
  TempDir dir;
  testing::captured cap;
  EXPECT_EQ(cap.run({"status", "--state-dir", dir.path()}), 1);
  EXPECT_EQ(cap.err, "vintrel: not registered: run `vintrel up --auth-key ...`\n");
}

// The command line reads a damaged state file the way the service does: the
// message names it as the state and says what to do.
TEST(Connection, DirectStatusNamesADamagedStateFile) {
  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(base::writeFileAtomic(path, R"({"privateKey":["k"],"nodeId":"n1"})"));
  testing::captured cap;
  EXPECT_EQ(cap.run({"status", "--state-dir", dir.path()}), 1);
  EXPECT_EQ(cap.err.rfind("vintrel: read state: " + path + ": privateKey must be text", 0), 0u) << cap.err;
}

}  // namespace
}  // namespace vintrel::cli
