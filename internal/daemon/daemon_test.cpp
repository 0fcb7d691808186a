#include "daemon/daemon.h"

#include <filesystem>
#include <future>
#include <mutex>

#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

client::Status statusWith(bool pending) {
  client::Status st;
  st.self.pending = pending;
  st.self.remoteId = "123456789";
  st.self.user = "ann@example";
  st.self.routes = {"0.0.0.0/0"};
  client::Peer p;
  p.name = "beta";
  p.ipv4 = "100.64.0.2";
  p.nodeKey = "k2";
  p.routes = {"10.0.0.0/24", "0.0.0.0/0"};
  st.peers = {p};
  st.relay = client::RelayStatus{"https://relay.example", true, "", true};
  st.features = {"remote-desktop"};
  st.portMapping = "UPnP, 1.2.3.4:5";
  return st;
}

TEST(Daemon, FreshStateFolderNeedsLogin) {
  fixture f;
  f.d.Start();
  EXPECT_EQ(f.d.backendState(), kNeedsLogin);
  Snapshot s = f.d.snapshot();
  EXPECT_TRUE(s.wantRunning);
  EXPECT_FALSE(s.self);
  EXPECT_EQ(s.serverUrl, client::defaultServerURL);
  EXPECT_EQ(s.version, "0.8.23");
  EXPECT_EQ(s.stateDir, f.dir.path());
  json::Value v = s.toJSON();
  ASSERT_TRUE(v["peers"].is_array());
  EXPECT_TRUE(v["peers"].empty());
  EXPECT_FALSE(v.contains("self"));
  EXPECT_FALSE(v.contains("relay"));
  EXPECT_EQ(f.loops.runs, 0);
}

TEST(Daemon, StartChoosesStateFromFiles) {
  struct tc {
    const char* name;
    const char* stateFile;  // nullptr: none
    bool wantRunning;
    std::string state;
    std::string error;
    int loops;
  };
  const char* registered =
      R"({"serverUrl":"https://c.example","nodeToken":"t","name":"a","ipv4":"100.64.0.1","domain":"d"})";
  const tc cases[] = {
      {"no state file", nullptr, true, kNeedsLogin, "", 0},
      {"no node token", R"({"serverUrl":"https://c.example"})", true, kNeedsLogin, "", 0},
      {"unreadable state", "{not json", true, kNeedsLogin, "read state: ", 0},
      {"registered, wanted down", registered, false, kStopped, "", 0},
      {"registered, wanted up", registered, true, kStarting, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    if (c.stateFile) {
      ASSERT_TRUE(base::writeFileAtomic(f.dir / "state.json", c.stateFile));
    }
    f.wantRunning(c.wantRunning);
    f.d.Start();
    EXPECT_EQ(f.d.backendState(), c.state);
    std::string err = f.d.snapshot().error;
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(eventually([&] { return f.loops.running == c.loops; }));
  }
}

// The status view is asked for every second or two: what it shows of
// "state.json" and "routing.json" is kept from when they were written, not
// read again under the service lock each time.
TEST(Daemon, TheStatusViewKeepsWhatTheFilesSaidWhenWritten) {
  fixture f;
  ASSERT_TRUE(f.registered());
  ASSERT_TRUE(base::writeFileAtomic(f.dir / "routing.json", R"({"exitNode":"beta"})"));
  f.wantRunning(false);
  f.d.Start();
  const SelfView self{"alpha", "alpha.example.vintrel", "100.64.0.1", "", ""};
  Snapshot s = f.d.snapshot();
  ASSERT_EQ(s.self, self);
  ASSERT_EQ(s.routing.exitNode, "beta");

  ASSERT_TRUE(base::writeFileAtomic(f.dir / "state.json", "{not json"));
  ASSERT_TRUE(base::writeFileAtomic(f.dir / "routing.json", "{not json"));
  s = f.d.snapshot();
  EXPECT_EQ(s.self, self) << "state.json was read again";
  EXPECT_EQ(s.serverUrl, "https://control.example");
  EXPECT_EQ(s.routing.exitNode, "beta") << "routing.json was read again";

  // A sign-out writes the state: the view follows it.
  ASSERT_TRUE(f.registered());
  ASSERT_TRUE(f.d.Logout());
  EXPECT_FALSE(f.d.snapshot().self);
  EXPECT_EQ(f.d.snapshot().serverUrl, "https://control.example");
}

TEST(Daemon, UpFromStoppedStartsTheTunnel) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.wantRunning(false);
  f.d.Start();
  ASSERT_EQ(f.d.backendState(), kStopped);
  ASSERT_TRUE(f.d.Up());
  EXPECT_EQ(f.d.backendState(), kStarting);
  EXPECT_TRUE(f.savedPrefs().wantRunning);
  EXPECT_TRUE(eventually([&] { return f.loops.running == 1; }));
  // Up again leaves the running work alone.
  ASSERT_TRUE(f.d.Up());
  EXPECT_EQ(f.loops.runs, 1);
}

TEST(Daemon, UpWhileSignedOutRefusesAndWritesNothing) {
  fixture f;
  f.d.Start();
  auto r = f.d.Up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrLogInFirst));
  EXPECT_EQ(r.error().message(), "log in first");
  EXPECT_FALSE(base::fileExists(f.dir / "prefs.json"));
}

TEST(Daemon, StatusCallbackMovesTheState) {
  fixture f;
  ASSERT_TRUE(f.registered());
  std::promise<client::Options> got;
  f.d.backend.run = [&](const base::Context& ctx, const client::Options& o) -> base::Status {
    got.set_value(o);
    ctx.wait();
    return {};
  };
  f.d.Start();
  client::Options o = got.get_future().get();
  EXPECT_EQ(o.StateDir, f.dir.path());
  EXPECT_EQ(o.Wake, f.d.wake);
  ASSERT_TRUE(o.Alive && o.AgentsOff && o.TerminalOn && o.OnStatus);

  o.OnStatus(statusWith(true));
  EXPECT_EQ(f.d.backendState(), kNeedsApproval);
  Snapshot s = f.d.snapshot();
  EXPECT_TRUE(s.peers.empty());  // peers only while running
  EXPECT_FALSE(s.relay);
  ASSERT_TRUE(s.self);
  EXPECT_EQ(s.self->remoteId, "");

  o.OnStatus(statusWith(false));
  EXPECT_EQ(f.d.backendState(), kRunning);
  s = f.d.snapshot();
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_TRUE(s.peers[0].exitNode);
  EXPECT_EQ(s.peers[0].routes, std::vector<std::string>{"10.0.0.0/24"});
  ASSERT_TRUE(s.self);
  EXPECT_EQ(s.self->fqdn, "alpha.example.vintrel");
  EXPECT_EQ(s.self->remoteId, "123456789");
  EXPECT_EQ(s.self->user, "ann@example");
  EXPECT_EQ(s.self->routes, std::vector<std::string>{"0.0.0.0/0"});  // approved for this machine
  EXPECT_EQ(s.serverUrl, "https://control.example");
  ASSERT_TRUE(s.relay);
  EXPECT_EQ(s.features, std::vector<std::string>{"remote-desktop"});
  EXPECT_EQ(s.portMapping, "UPnP, 1.2.3.4:5");

  // A running node whose machine is marked pending again waits for approval.
  o.OnStatus(statusWith(true));
  EXPECT_EQ(f.d.backendState(), kNeedsApproval);
}

TEST(Daemon, DownWhileWaitingForApprovalStaysDown) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.backend.run = [&](const base::Context& ctx, const client::Options& o) -> base::Status {
    loopCounter::scope s(f.loops);
    o.OnStatus(statusWith(true));
    ctx.wait();
    // An approval that arrives while the loop is being stopped.
    o.OnStatus(statusWith(false));
    return {};
  };
  f.d.Start();
  ASSERT_TRUE(f.stateIs(kNeedsApproval));
  ASSERT_TRUE(f.d.Down());
  EXPECT_EQ(f.d.backendState(), kStopped);
  EXPECT_FALSE(f.savedPrefs().wantRunning);
  EXPECT_EQ(f.loops.running, 0);
  EXPECT_TRUE(f.d.snapshot().peers.empty());
}

TEST(Daemon, PreferencesThatCantBeSavedChangeNothing) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.Start();
  ASSERT_TRUE(f.stateIs(kStarting));
  // "prefs.json" can no longer be replaced (a folder in its place stands
  // for a full or broken disk).
  (void)base::removeFile(f.dir / "prefs.json");
  std::filesystem::create_directories(f.dir / "prefs.json/x");

  auto down = f.d.Down();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrSavePrefs));
  EXPECT_TRUE(down.error().message().starts_with("save preferences: ")) << down.error().message();
  EXPECT_TRUE(f.logged("save preferences: "));
  // Still running, as a restart would find it.
  EXPECT_EQ(f.d.backendState(), kStarting);
  EXPECT_TRUE(f.d.snapshot().wantRunning);
  EXPECT_TRUE(eventually([&] { return f.loops.running == 1; }));

  std::filesystem::remove_all(f.dir / "prefs.json");
  ASSERT_TRUE(f.d.Down());
  ASSERT_EQ(f.d.backendState(), kStopped);
  ASSERT_TRUE(base::removeFile(f.dir / "prefs.json"));
  std::filesystem::create_directories(f.dir / "prefs.json/x");
  auto up = f.d.Up();
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(ErrSavePrefs));
  EXPECT_EQ(f.d.backendState(), kStopped);
  EXPECT_FALSE(f.d.snapshot().wantRunning);
  EXPECT_EQ(f.loops.running, 0);
}

TEST(Daemon, DownDuringBrowserLoginLetsTheLoginFinish) {
  fixture f;
  base::Event approve;
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    link("https://login.example/x");
    if (!approve.wait(ctx)) return base::fail(ctx.err());
    return f.registered();
  };
  f.d.Start();
  auto url = f.d.Login("");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://login.example/x");
  EXPECT_EQ(f.d.snapshot().authUrl, "https://login.example/x");
  ASSERT_TRUE(f.d.Down());
  EXPECT_EQ(f.d.backendState(), kLoggingIn);
  EXPECT_FALSE(f.savedPrefs().wantRunning);
  approve.set();
  EXPECT_TRUE(f.stateIs(kStarting));
  EXPECT_TRUE(f.savedPrefs().wantRunning);
  EXPECT_TRUE(eventually([&] { return f.loops.running == 1; }));
}

TEST(Daemon, SecondLoginJoinsTheWaitingOne) {
  fixture f;
  std::atomic<int> logins{0};
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    ++logins;
    link("https://login.example/one");
    ctx.wait();
    return base::fail(ctx.err());
  };
  f.d.Start();
  auto a = f.d.Login("");
  auto b = f.d.Login("");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(logins, 1);
}

TEST(Daemon, LoginBeforeTheFirstHasItsAddressReplacesIt) {
  fixture f;
  std::atomic<int> logins{0};
  std::atomic<bool> firstCancelled{false};
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    if (++logins == 1) {
      ctx.wait();
      firstCancelled = true;
      return base::fail(ctx.err());
    }
    link("https://login.example/two");
    ctx.wait();
    return base::fail(ctx.err());
  };
  f.d.Start();
  auto first = std::async(std::launch::async, [&] { return f.d.Login(""); });
  ASSERT_TRUE(eventually([&] { return logins == 1; }));
  auto second = f.d.Login("");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "https://login.example/two");
  EXPECT_TRUE(firstCancelled);
  auto r = first.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(f.d.backendState(), kLoggingIn);
  EXPECT_EQ(f.d.snapshot().error, "");  // a login ended by another one leaves no error
}

TEST(Daemon, LoginAsksForTheHostNameGiven) {
  fixture f;
  std::mutex mu;
  std::vector<std::string> hosts;
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string& host,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    {
      std::lock_guard l(mu);
      hosts.push_back(host);
    }
    link("https://login.example/h");
    ctx.wait();
    return base::fail(ctx.err());
  };
  f.d.Start();
  ASSERT_TRUE(f.d.Login("", "web-1"));
  std::lock_guard l(mu);
  EXPECT_EQ(hosts, std::vector<std::string>{"web-1"});
}

TEST(Daemon, LoginFromRunningStopsTheTunnel) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    link("https://login.example/r");
    ctx.wait();
    return base::fail(ctx.err());
  };
  f.d.Start();
  ASSERT_TRUE(eventually([&] { return f.loops.running == 1; }));
  auto url = f.d.Login("https://other.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(f.loops.running, 0);
  Snapshot s = f.d.snapshot();
  EXPECT_EQ(s.backendState, kLoggingIn);
  EXPECT_EQ(s.authUrl, "https://login.example/r");
}

TEST(Daemon, LoginWithoutAnAnswerGivesUpWaitingAfter20s) {
  fixture f;
  base::Event sendLink;
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    if (!sendLink.wait(ctx)) return base::fail(ctx.err());
    link("https://login.example/late");
    ctx.wait();
    return base::fail(ctx.err());
  };
  f.d.Start();
  auto first = std::async(std::launch::async, [&] { return f.d.Login(""); });
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  f.clock.advance(kLoginAnswerWait);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoAnswer));
  // The sign-in goes on; once the address arrives a later Login gets it.
  sendLink.set();
  ASSERT_TRUE(eventually([&] { return !f.d.snapshot().authUrl.empty(); }));
  auto again = f.d.Login("");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "https://login.example/late");
}

TEST(Daemon, LoginFailureIsShown) {
  fixture f;
  f.d.backend.login = [&](const base::Context&, const std::string&, const std::string&, const client::LinkFunc&,
                          const client::Options&) -> base::Status { return base::failf("start login: boom"); };
  f.d.Start();
  auto r = f.d.Login("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start login: boom");
  EXPECT_TRUE(f.stateIs(kNeedsLogin));
  EXPECT_EQ(f.d.snapshot().error, "start login: boom");
}

// A server that a sign-in failed at is neither shown nor used next time.
TEST(Daemon, AFailedSignInDoesNotKeepItsServer) {
  struct tc {
    const char* name;
    bool withKey;
  };
  const tc cases[] = {{"browser sign-in", false}, {"sign-in with a key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    std::vector<std::string> servers;
    f.d.backend.login = [&](const base::Context&, const std::string& server, const std::string&,
                            const client::LinkFunc&, const client::Options&) -> base::Status {
      servers.push_back(server);
      return base::failf("start login: connection refused");
    };
    f.d.backend.registerKey = [&](const base::Context&, const client::UpOptions& o) -> base::Status {
      servers.push_back(o.Server);
      return base::failf("register: connection refused");
    };
    f.d.Start();
    auto signIn = [&](const std::string& server) -> base::Status {
      if (c.withKey) return f.d.LoginWithKey(server, "tskey-1", "");
      auto r = f.d.Login(server);
      if (!r) return base::fail(r.error());
      return {};
    };
    ASSERT_FALSE(signIn("https://typo.example"));
    EXPECT_EQ(f.d.snapshot().serverUrl, client::defaultServerURL);
    // A later save of the preferences doesn't store it either.
    ASSERT_TRUE(f.d.Down());
    EXPECT_EQ(f.savedPrefs().serverUrl, "");
    ASSERT_FALSE(signIn(""));
    EXPECT_EQ(servers, (std::vector<std::string>{"https://typo.example", ""}));
  }
}

TEST(Daemon, LoginWithKeyWhenLoggedInRefuses) {
  for (bool want : {true, false}) {
    fixture f;
    ASSERT_TRUE(f.registered());
    f.wantRunning(want);
    f.d.Start();
    auto r = f.d.LoginWithKey("", "key", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAlreadyLoggedIn));
    EXPECT_EQ(r.error().message(), "already logged in");
  }
}

TEST(Daemon, LoginWithKeyStartsTheTunnel) {
  fixture f;
  client::UpOptions seen;
  f.d.backend.registerKey = [&](const base::Context&, const client::UpOptions& o) -> base::Status {
    seen = o;
    return f.registered();
  };
  f.d.Start();
  ASSERT_TRUE(f.d.LoginWithKey("https://new.example", "tskey-1", "host-b"));
  EXPECT_EQ(seen.Server, "https://new.example");
  EXPECT_EQ(seen.AuthKey, "tskey-1");
  EXPECT_EQ(seen.Hostname, "host-b");
  EXPECT_EQ(seen.Options.StateDir, f.dir.path());
  EXPECT_EQ(f.d.backendState(), kStarting);
  Prefs p = f.savedPrefs();
  EXPECT_TRUE(p.wantRunning);
  EXPECT_EQ(p.serverUrl, "https://new.example");
  EXPECT_TRUE(eventually([&] { return f.loops.running == 1; }));
}

TEST(Daemon, FailedRegistrationIsShown) {
  fixture f;
  f.d.backend.registerKey = [&](const base::Context&, const client::UpOptions&) -> base::Status {
    return base::failf("register: coordinator: invalid auth key (HTTP 401)");
  };
  f.d.Start();
  auto r = f.d.LoginWithKey("", "bad", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.d.backendState(), kNeedsLogin);
  EXPECT_EQ(f.d.snapshot().error, "register: coordinator: invalid auth key (HTTP 401)");
}

TEST(Daemon, LoginWithKeyOvertakenByLogoutIsInterrupted) {
  fixture f;
  base::Event registering;
  f.d.backend.registerKey = [&](const base::Context& ctx, const client::UpOptions&) -> base::Status {
    VTRY(f.registered());
    registering.set();
    ctx.wait();
    return {};  // the registration itself went through
  };
  f.d.Start();
  auto login = std::async(std::launch::async, [&] { return f.d.LoginWithKey("", "key", ""); });
  ASSERT_TRUE(registering.waitFor(10s));
  ASSERT_TRUE(f.d.Logout());
  auto r = login.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInterrupted));
  EXPECT_EQ(f.d.backendState(), kNeedsLogin);
  EXPECT_EQ(f.loops.runs, 0);
}

// A sign-in that succeeds just as a sign-out takes it over must not start
// the tunnel behind the sign-out's back.
TEST(Daemon, SuccessfulLoginTakenOverBySignOutStartsNoTunnel) {
  fixture f;
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    link("https://login.example/s");
    ctx.wait();
    return f.registered();
  };
  f.d.Start();
  ASSERT_TRUE(f.d.Login(""));
  ASSERT_TRUE(f.d.Logout());
  EXPECT_EQ(f.d.backendState(), kNeedsLogin);
  f.d.Stop();
  EXPECT_EQ(f.loops.runs, 0);
  auto st = client::LoadState(f.dir.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value.nodeToken, "");
}

TEST(Daemon, IdentityErrorsEndTheSupervisor) {
  struct tc {
    const char* name;
    std::function<base::Error()> err;
    const char* text;
  };
  const tc cases[] = {
      {"machine removed", [] { return client::machineRemovedError().wrap("map"); }, kMachineRemovedText},
      {"key expired", [] { return base::Error(client::ErrKeyExpired); }, kKeyExpiredText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    ASSERT_TRUE(f.registered());
    f.d.backend.run = [&](const base::Context&, const client::Options& o) -> base::Status {
      loopCounter::scope s(f.loops);
      o.OnStatus(statusWith(false));
      return base::fail(c.err());
    };
    f.d.Start();
    ASSERT_TRUE(f.stateIs(kNeedsLogin));
    Snapshot s = f.d.snapshot();
    EXPECT_EQ(s.error, c.text);
    EXPECT_TRUE(s.peers.empty());
    EXPECT_TRUE(eventually([&] { return f.logged("tunnel: " + c.err().message()); }));
    f.clock.advance(60s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.loops.runs, 1);
  }
}

TEST(Daemon, FailingLoopRetriesEveryTenSeconds) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.backend.run = [&](const base::Context&, const client::Options&) -> base::Status {
    loopCounter::scope s(f.loops);
    return base::failf("start tunnel (needs root/administrator): no /dev/net/tun");
  };
  f.d.Start();
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_EQ(f.d.backendState(), kStarting);
  EXPECT_EQ(f.d.snapshot().error, "start tunnel (needs root/administrator): no /dev/net/tun");
  EXPECT_TRUE(f.logged("tunnel: start tunnel (needs root/administrator): no /dev/net/tun; retrying in 10s"));
  EXPECT_EQ(f.loops.runs, 1);
  f.clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.loops.runs, 1);
  f.clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return f.loops.runs == 2; }));
}

TEST(Daemon, LogoutClearsEverything) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.Start();
  ASSERT_TRUE(eventually([&] { return f.loops.running == 1; }));
  ASSERT_TRUE(f.d.Logout());
  EXPECT_EQ(f.loops.running, 0);
  Snapshot s = f.d.snapshot();
  EXPECT_EQ(s.backendState, kNeedsLogin);
  EXPECT_FALSE(s.self);
}

TEST(Daemon, StopEndsWorkForGood) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.Start();
  ASSERT_TRUE(eventually([&] { return f.loops.running == 1; }));
  f.d.Stop();
  EXPECT_EQ(f.loops.running, 0);
  auto r = f.d.LoginWithKey("", "k", "");
  EXPECT_FALSE(r);
  EXPECT_EQ(f.loops.runs, 1);
}

TEST(Prefs, FileRoundTripAndLenientRead) {
  client::testing::TempDir dir;
  Prefs p;
  p.wantRunning = false;
  p.serverUrl = "https://c.example";
  p.terminal = true;
  ASSERT_TRUE(savePrefsFile(dir.path(), p));
  EXPECT_EQ(*base::readFile(dir / "prefs.json"),
            "{\n  \"wantRunning\": false,\n  \"serverUrl\": \"https://c.example\",\n  \"terminal\": true\n}");
  EXPECT_EQ(client::testing::modeOf(dir / "prefs.json"), 0600);
  EXPECT_EQ(loadPrefsFile(dir.path()), p);

  ASSERT_TRUE(base::writeFileAtomic(dir / "prefs.json", R"({"wantRunning": "no", "agentsOff": true})"));
  Prefs q = loadPrefsFile(dir.path());
  EXPECT_TRUE(q.wantRunning);  // the wrong type is skipped
  EXPECT_TRUE(q.agentsOff);
  ASSERT_TRUE(base::writeFileAtomic(dir / "prefs.json", "nonsense"));
  EXPECT_EQ(loadPrefsFile(dir.path()), Prefs{});
}

TEST(Prefs, LockdownState) {
  struct tc {
    const char* json;
    const char* want;
  };
  const tc cases[] = {
      {R"({"wantRunning":true})", ""},
      {R"({"lockdown":{"on":false}})", ""},
      {R"({"lockdown":{"on":true,"confirmed":false}})", "trial"},
      {R"({"lockdown":{"on":true,"confirmed":true}})", "on"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(lockdownState(Prefs::fromJSON(*v)), c.want) << c.json;
  }
}

TEST(Snapshot, PeerViewsJoinConnectionRecords) {
  client::Status st;
  client::Peer a, b;
  a.name = "a";
  a.nodeKey = "ka";
  a.online = true;
  a.routes = {"192.168.1.0/24", "0.0.0.0/0", "10.1.0.0/16"};
  b.name = "b";
  b.nodeKey = "kb";
  st.peers = {a, b};
  client::PeerConn old{"ka", "relay", "", 0, {}, 1, 1};
  client::PeerConn now{"ka", "direct", "1.2.3.4:41641", 12.5, base::SysTime(std::chrono::seconds(1700000000)), 10, 20};
  st.conns = {old, now};
  auto v = peerViews(st);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].exitNode);
  EXPECT_EQ(v[0].routes, (std::vector<std::string>{"192.168.1.0/24", "10.1.0.0/16"}));
  EXPECT_EQ(v[0].path, "direct");
  EXPECT_EQ(v[0].endpoint, "1.2.3.4:41641");
  EXPECT_EQ(v[0].rxBytes, 10u);
  ASSERT_TRUE(v[0].lastHandshake);
  EXPECT_EQ(v[0].nodeKey, "ka") << "the app remembers machines by it";
  EXPECT_EQ(v[0].toJSON()["nodeKey"], "ka");

  json::Value j = v[1].toJSON();
  EXPECT_EQ(j["path"], "");
  EXPECT_EQ(j["rxBytes"], 0);
  EXPECT_EQ(j["txBytes"], 0);
  for (const char* key : {"endpoint", "latencyMs", "lastHandshake", "exitNode", "routes", "user"})
    EXPECT_FALSE(j.contains(key)) << key;
  EXPECT_EQ(PeerView::fromJSON(v[0].toJSON()), v[0]);

  // A machine that went away has no path, however recent its handshake.
  st.peers[0].online = false;
  v = peerViews(st);
  EXPECT_EQ(v[0].path, "none");
  EXPECT_EQ(v[0].endpoint, "");
  EXPECT_EQ(v[0].latencyMs, 0);
  EXPECT_TRUE(v[0].lastHandshake);
}

TEST(Snapshot, JSONKeysInOrderAndBack) {
  Snapshot s;
  s.backendState = kRunning;
  s.serverUrl = "https://c.example";
  s.wantRunning = true;
  s.self = SelfView{"a", "a.d", "100.64.0.1", "", "", {"10.0.0.0/24"}};
  s.version = "0.8.23";
  s.stateDir = "/var/lib/vintrel";
  s.routing.exitNode = "b";
  json::Value v = s.toJSON();
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backendState", "serverUrl", "wantRunning", "self", "peers", "version",
                                            "stateDir", "routing", "agentsOff", "terminalOn"}));
  EXPECT_EQ(Snapshot::fromJSON(v), s);
}

// The service stores the routing choices as the control plane's record and
// answers with it: its JSON is the local API's routing record, both ways.
TEST(Snapshot, RoutingPrefsAreTheLocalAPIsRoutingRecord) {
  client::Prefs p{{"10.0.0.0/8"}, true, "beta", true, true};
  localapi::Routing r{{"10.0.0.0/8"}, true, "beta", true, true};
  EXPECT_EQ(json::compact(p.toJSON()), json::compact(r.toJSON()));
  EXPECT_EQ(json::compact(client::Prefs{}.toJSON()), json::compact(localapi::Routing{}.toJSON()));
  EXPECT_EQ(decodeRoutingPrefs(r.toJSON()).value(), p);
  auto bad = decodeRoutingPrefs(json::parse(R"({"exitNode":5,"rejectRoutes":"no"})").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exitNode must be text; rejectRoutes must be true or false");
}

}  // namespace
}  // namespace vintrel::daemon
