#include "client/register.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_log.h"
#include "client/control_loop.h"
#include "client/endpoints.h"
#include "client/fake_server.h"
#include "disco/disco.h"
#include "client/test_util.h"
#include "wgkey/wgkey.h"

namespace vintrel::client {
namespace {

using testing::FakeServer;
using testing::readAll;
using testing::TempDir;
namespace json = base::json;
using namespace std::chrono_literals;

auto bg() { return base::Context::background(); }

using Logs = base::testing::LogLines;

constexpr char kRegistered[] =
    R"({"token":"TOKEN-1","node":{"id":"n1","name":"alpha","ipv4":"100.64.0.7"},"domain":"example.vintrel"})";

// Fixed LAN endpoints and host name, restored after each test.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedNets_ = localNetworks;
    savedHost_ = machineHostname;
    savedRun_ = runNode;
    localNetworks = [] { return std::vector<netip::Prefix>{*netip::Prefix::parse("192.168.1.5/24")}; };
    machineHostname = [] { return std::string("host-a"); };
    runNode = [this](const base::Context&, const Options& o) -> base::Status {
      ++runs;
      ranWith = LoadState(o.StateDir)->value;
      return {};
    };
  }
  void TearDown() override {
    localNetworks = savedNets_;
    machineHostname = savedHost_;
    runNode = savedRun_;
  }

  UpOptions opts(const std::string& authKey = "KEY-1") {
    UpOptions o;
    o.Options.StateDir = dir;
    o.Options.Logf = logs.logger();
    o.Server = srv.url();
    o.AuthKey = authKey;
    return o;
  }
  State state() { return LoadState(dir)->value; }

  TempDir tmp;
  std::string dir = tmp / "state";
  FakeServer srv;
  Logs logs;
  int runs = 0;
  State ranWith;

 private:
  decltype(localNetworks) savedNets_;
  decltype(machineHostname) savedHost_;
  decltype(runNode) savedRun_;
};

TEST_F(RegisterTest, WithoutAuthKeyTouchesNothing) {
  auto r = Register(bg(), opts(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "an auth key is required");
  EXPECT_FALSE(base::fileExists(dir));
  EXPECT_TRUE(srv.seen().empty());
}

TEST_F(RegisterTest, RegistersSavesAndKeepsIdentityOnTheSecondRun) {
  srv.answer("/machine/register", 200, kRegistered);
  ASSERT_TRUE(base::writeFileAtomic(dir + "/lastmap.json", "{}"));
  ASSERT_TRUE(Register(bg(), opts()));

  State st = state();
  EXPECT_EQ(st.nodeToken, "TOKEN-1");
  EXPECT_EQ(st.nodeId, "n1");
  EXPECT_EQ(st.name, "alpha");
  EXPECT_EQ(st.ipv4, "100.64.0.7");
  EXPECT_EQ(st.domain, "example.vintrel");
  EXPECT_EQ(st.serverUrl, srv.url());
  EXPECT_EQ(st.interface, "velmora0");
  EXPECT_EQ(st.listenPort, 41642);
  EXPECT_EQ(*wgkey::PublicFromPrivate(st.privateKey), st.publicKey);
  EXPECT_FALSE(base::fileExists(dir + "/lastmap.json"));
  EXPECT_TRUE(logs.has("registered as alpha (100.64.0.7, alpha.example.vintrel)"));

  auto seen = srv.seen("/machine/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "");
  auto disco = disco::ParsePrivate(st.discoKey);
  ASSERT_TRUE(disco);
  EXPECT_EQ(seen[0].body, R"({"authKey":"KEY-1","nodeKey":")" + st.publicKey +
                              R"(","hostname":"host-a","os":"linux","clientVersion":"0.8.23",)"
                              R"("endpoints":["192.168.1.5:41642"],"discoKey":")" +
                              disco->Public().String() + R"("})");

  // Again with another key: the old token goes along, keys stay the same.
  srv.answer("/machine/register", 200,
             R"({"token":"TOKEN-2","node":{"id":"n1","name":"alpha","ipv4":"100.64.0.7"},"domain":"example.vintrel"})");
  auto o = opts("KEY-2");
  o.Hostname = "chosen";
  ASSERT_TRUE(Register(bg(), o));
  seen = srv.seen("/machine/register");
  ASSERT_EQ(seen.size(), 2u);
  auto body = json::parse(seen[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::stringOr(*body, "nodeToken"), "TOKEN-1");
  EXPECT_EQ(json::stringOr(*body, "hostname"), "chosen");
  EXPECT_EQ(json::stringOr(*body, "nodeKey"), st.publicKey);
  State again = state();
  EXPECT_EQ(again.nodeToken, "TOKEN-2");
  EXPECT_EQ(again.nodeId, "n1");
  EXPECT_EQ(again.privateKey, st.privateKey);
  EXPECT_EQ(again.discoKey, st.discoKey);

  // Secrets never reach the log.
  for (const auto& l : logs.lines())
    for (const auto& secret : {std::string("KEY-1"), std::string("KEY-2"), std::string("TOKEN-1"), st.privateKey})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(RegisterTest, FailuresLeaveTheOldState) {
  ASSERT_TRUE(base::writeFileAtomic(dir + "/lastmap.json", "{}"));
  srv.answer("/machine/register", 403, R"({"error":"auth key expired"})");
  auto r = Register(bg(), opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "register: coordinator: auth key expired (HTTP 403)");
  EXPECT_EQ(asHTTPError(r.error())->status, 403);
  EXPECT_TRUE(base::fileExists(dir + "/lastmap.json"));
  // The keys and defaults were saved before the request; no token.
  State st = state();
  EXPECT_EQ(st.nodeToken, "");
  EXPECT_TRUE(wgkey::ValidPublic(st.publicKey));

  // A success without a token is no success.
  srv.answer("/machine/register", 200, R"({"node":{"id":"n1"}})");
  r = Register(bg(), opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(state().nodeToken, "");
}

// A server that a sign-in failed at is not kept: the next sign-in without
// a server goes where the state pointed before.
TEST_F(RegisterTest, AFailedSignInKeepsTheServerItHad) {
  srv.answer("/machine/register", 403, R"({"error":"auth key expired"})");
  srv.answer("/machine/login", 500, R"({"error":"down for maintenance"})");
  struct tc {
    const char* name;
    std::string authKey;
  };
  const tc cases[] = {{"register with a key", "KEY-1"}, {"browser sign-in", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    st.serverUrl = "https://old.example";
    ASSERT_TRUE(base::makeDirs(dir));
    ASSERT_TRUE(SaveState(dir, st));
    ASSERT_FALSE(Up(bg(), opts(c.authKey)));
    EXPECT_EQ(state().serverUrl, "https://old.example");
    EXPECT_TRUE(wgkey::ValidPublic(state().publicKey));  // the keys were kept
  }
  EXPECT_EQ(runs, 0);
  // Once a sign-in through it succeeded, the new server is the one.
  srv.answer("/machine/register", 200, kRegistered);
  ASSERT_TRUE(Register(bg(), opts()));
  EXPECT_EQ(state().serverUrl, srv.url());
}

TEST_F(RegisterTest, UpRegistersOrRunsAsItIs) {
  srv.answer("/machine/register", 200, kRegistered);
  ASSERT_TRUE(Up(bg(), opts()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranWith.nodeToken, "TOKEN-1");  // saved before the run

  // Registered, no key: no request, the new port is saved, then the run.
  auto o = opts("");
  o.Port = 5555;
  ASSERT_TRUE(Up(bg(), o));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(srv.seen("/machine/register").size(), 1u);
  EXPECT_TRUE(srv.seen("/machine/login").empty());
  EXPECT_EQ(ranWith.listenPort, 5555);
  EXPECT_EQ(ranWith.nodeToken, "TOKEN-1");
}

TEST_F(RegisterTest, UpSignsInWithoutAToken) {
  srv.answer("/machine/login", 200, R"({"authUrl":"https://login.example/a/XYZ","pollToken":"P1"})");
  srv.answer("/machine/login/wait", 200, kRegistered);
  ASSERT_TRUE(Up(bg(), opts("")));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranWith.nodeToken, "TOKEN-1");
  EXPECT_TRUE(logs.has("To add this machine to your vintrel, open:\n\n\thttps://login.example/a/XYZ\n"));
  auto start = srv.seen("/machine/login");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(json::stringOr(*json::parse(start[0].body), "authKey"), "");
  auto waits = srv.seen("/machine/login/wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].body, R"({"pollToken":"P1"})");
}

class LoginTest : public RegisterTest {
 protected:
  base::Status login(const base::Context& ctx, State* st = nullptr) {
    Options o;
    o.StateDir = dir;
    o.Logf = logs.logger();
    return Login(ctx, srv.url(), "", [this](const std::string& l) { links.push_back(l); }, o, st);
  }
  std::vector<std::string> links;
};

TEST_F(LoginTest, RetriesFailuresThenSaves) {
  srv.answer("/machine/login", 200, R"({"authUrl":"https://login.example/a/1","pollToken":"P1","expiresAt":"2030-01-01T00:00:00Z"})");
  std::atomic<int> waits = 0;
  srv.on("/machine/login/wait", [&](const http::ServerRequest&, http::ServerResponse& r) {
    if (++waits == 1) {
      r.json(500, R"({"error":"database down"})");
    } else {
      r.json(200, kRegistered);
    }
  });
  ASSERT_TRUE(base::writeFileAtomic(dir + "/lastmap.json", "{}"));
  State st;
  ASSERT_TRUE(login(bg(), &st));
  EXPECT_EQ(links, std::vector<std::string>{"https://login.example/a/1"});
  EXPECT_EQ(waits, 2);
  EXPECT_TRUE(logs.has("waiting for approval: coordinator: database down (HTTP 500) (retrying)"));
  EXPECT_TRUE(logs.has("logged in as alpha (100.64.0.7, alpha.example.vintrel)"));
  EXPECT_EQ(st.nodeToken, "TOKEN-1");
  EXPECT_EQ(state(), st);
  EXPECT_FALSE(base::fileExists(dir + "/lastmap.json"));
  // The sign-in link is the caller's to show; it is not logged here.
  EXPECT_FALSE(logs.has("https://login.example/a/1"));
}

TEST_F(LoginTest, ExpiredLink) {
  srv.answer("/machine/login", 200, R"({"authUrl":"https://login.example/a/1","pollToken":"P1"})");
  srv.answer("/machine/login/wait", 410, R"({"error":"gone"})");
  auto r = login(bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errLoginLinkExpired));
  EXPECT_EQ(r.error().message(), "login link expired before it was approved; start again");
  EXPECT_EQ(state().nodeToken, "");
}

TEST_F(LoginTest, StartFailure) {
  srv.answer("/machine/login", 503, "<html>maintenance</html>", "text/html");
  auto r = login(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start login: coordinator: <html>maintenance</html> (HTTP 503)");
  EXPECT_TRUE(links.empty());
}

TEST_F(LoginTest, EmptyAnswersAreSpacedAndCancellationEnds) {
  // A server that answers every wait at once without a token.
  srv.answer("/machine/login", 200, R"({"authUrl":"https://login.example/a/1","pollToken":"P1"})");
  srv.answer("/machine/login/wait", 200, "{}");
  auto [ctx, cancel] = base::withTimeout(bg(), 2500ms);
  auto r = login(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  // At most one wait per second, not a spin.
  auto n = srv.seen("/machine/login/wait").size();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 4u);
}

TEST_F(RegisterTest, Logout) {
  srv.answer("/machine/register", 200, kRegistered);
  srv.answer("/machine/logout", 200, "");
  ASSERT_TRUE(Register(bg(), opts()));
  State before = state();
  ASSERT_TRUE(base::writeFileAtomic(dir + "/status.json", "{}"));
  ASSERT_TRUE(base::writeFileAtomic(dir + "/lastmap.json", "{}"));
  Options o;
  o.StateDir = dir;
  o.Logf = logs.logger();
  ASSERT_TRUE(Logout(o));
  auto seen = srv.seen("/machine/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer TOKEN-1");
  EXPECT_EQ(seen[0].body, "{}");
  State after = state();
  EXPECT_EQ(after.nodeToken, "");
  before.nodeToken = "";
  EXPECT_EQ(after, before);  // keys, id, name, address and domain stay
  EXPECT_FALSE(base::fileExists(dir + "/status.json"));
  EXPECT_FALSE(base::fileExists(dir + "/lastmap.json"));

  // No token: nothing is sent, the files still go.
  ASSERT_TRUE(base::writeFileAtomic(dir + "/status.json", "{}"));
  ASSERT_TRUE(Logout(o));
  EXPECT_EQ(srv.seen("/machine/logout").size(), 1u);
  EXPECT_FALSE(base::fileExists(dir + "/status.json"));

  // No state file: nothing to do, nothing written.
  TempDir empty;
  o.StateDir = empty.path();
  ASSERT_TRUE(Logout(o));
  EXPECT_FALSE(base::fileExists(empty / "state.json"));
}

// A state file with a member of the wrong type stops every caller before
// anything is sent or written: the machine's keys, id and token are never
// replaced behind the user's back.
TEST_F(RegisterTest, DamagedStateStopsUpRunAndLogout) {
  srv.answer("/machine/register", 200, kRegistered);
  srv.answer("/machine/login", 200, R"({"authUrl":"https://x","pollToken":"p"})");
  srv.answer("/machine/logout", 200, "");
  const std::string damaged = R"({"serverUrl":")" + srv.url() +
                              R"(","privateKey":["k"],"publicKey":"P","nodeToken":"TOKEN-1","nodeId":"n1"})";
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  } cases[] = {
      {"up", [&] { return Up(bg(), opts("")); }},
      {"up with an auth key", [&] { return Up(bg(), opts()); }},
      {"run", [&] { return client::Run(bg(), opts().Options); }},
      {"logout", [&] { return Logout(opts().Options); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::writeFileAtomic(dir + "/state.json", damaged));
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read state: " + dir +
                                       "/state.json: privateKey must be text; fix the file or restore it from a "
                                       "backup (it was left as it is)");
    EXPECT_EQ(readAll(dir + "/state.json"), damaged);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(srv.seen().empty());
  EXPECT_FALSE(logs.has("generated a new WireGuard key pair"));
}

TEST_F(RegisterTest, LogoutWhenTheServerIsGone) {
  srv.answer("/machine/register", 200, kRegistered);
  ASSERT_TRUE(Register(bg(), opts()));
  State st = state();
  st.serverUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(SaveState(dir, st));
  Options o;
  o.StateDir = dir;
  o.Logf = logs.logger();
  ASSERT_TRUE(Logout(o));
  EXPECT_TRUE(logs.has("couldn't tell the coordinator about the sign-out: "));
  EXPECT_EQ(state().nodeToken, "");
}

}  // namespace
}  // namespace vintrel::client
