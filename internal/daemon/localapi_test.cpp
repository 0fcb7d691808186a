#include "daemon/localapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <future>
#include <thread>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "approver/approver.h"
#include "base/testing/loopback.h"
#include "daemon/access.h"
#include "daemon/power.h"
#include "localclient/local_client.h"
#include "update/update.h"
#include "daemon/testutil_test.h"
#include "http/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

struct rawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer

  std::string header(const std::string& name) const {
    std::string h = "\r\n" + name + ": ";
    size_t at = head.find(h);
    if (at == std::string::npos) return "";
    at += h.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
  std::string error() const {
    auto v = json::parse(body);
    return v ? json::stringOr(*v, "error") : "";
  }
};

rawAnswer readAnswer(int fd, bool head, bool checkClose);

// Sends one request as written and reads one answer.
rawAnswer exchange(uint16_t port, const std::string& request, bool head = false, bool checkClose = false) {
  rawAnswer a;
  int fd = base::testing::dialLoopback(port);
  if (fd < 0) return a;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return readAnswer(fd, head, checkClose);
}

// The answer the server sends on fd, which it closes.
rawAnswer readAnswer(int fd, bool head, bool checkClose) {
  rawAnswer a;
  std::string in;
  char buf[8192];
  auto readMore = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, n);
    return static_cast<int>(n);
  };
  while (in.find("\r\n\r\n") == std::string::npos)
    if (readMore(5000) <= 0) break;
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(fd);
    return a;
  }
  a.head = in.substr(0, end);
  a.status = std::atoi(a.head.c_str() + 9);
  size_t len = head ? 0 : std::strtoul(a.header("Content-Length").c_str(), nullptr, 10);
  while (in.size() < end + 4 + len)
    if (readMore(5000) <= 0) break;
  a.body = in.substr(end + 4, len);
  if (checkClose) a.closed = readMore(300) == 0;
  ::close(fd);
  return a;
}

// The local API of a fixture's daemon on a free port.
struct server {
  fixture f;
  std::string tokenPath;
  std::promise<uint16_t> ready;
  uint16_t port = 0;
  base::CancelFn stop;
  std::future<base::Status> served;

  server() {
    tokenPath = f.dir / "gui/localapi.token";
    f.d.onServing = [this](uint16_t p) { ready.set_value(p); };
  }
  void start() {
    f.d.Start();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx] { return f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    port = ready.get_future().get();
  }
  ~server() {
    if (stop) {
      stop();
      served.wait();
    }
  }
  std::string token() { return client::testing::readAll(tokenPath); }
  std::string rootToken() { return client::testing::readAll(RootTokenPath(tokenPath)); }
  std::string req(const std::string& method, const std::string& path, const std::string& extra = "",
                  const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:41112\r\nX-Vintrel-Token: " + token() +
                    "\r\n" + extra;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  rawAnswer call(const std::string& method, const std::string& path, const std::string& extra = "",
                 const std::string& body = "", bool checkClose = false) {
    return exchange(port, req(method, path, extra, body), method == "HEAD", checkClose);
  }
};

TEST(LocalAPI, GateAndRouteRules) {
  server s;
  s.start();
  std::string tok = s.token();
  ASSERT_EQ(tok.size(), 26u);
  auto raw = [&](std::string hostLine, std::string extra, std::string path = "/localapi/v0/status") {
    return "GET " + path + " HTTP/1.1\r\n" + hostLine + extra + "\r\n";
  };
  std::string withToken = "X-Vintrel-Token: " + tok + "\r\n";
  struct tc {
    const char* name;
    std::string request;
    int status;
    std::string error;  // JSON error text, when the answer is one
  };
  const tc cases[] = {
      {"origin header", raw("Host: 127.0.0.1:41112\r\n", withToken + "Origin: null\r\n"), 403, "forbidden"},
      {"empty origin header", raw("Host: 127.0.0.1:41112\r\n", withToken + "Origin:\r\n"), 403, "forbidden"},
      {"two host headers", raw("Host: 127.0.0.1:41112\r\nHost: evil.example\r\n", withToken), 400, "bad request"},
      {"two loopback host headers", raw("Host: 127.0.0.1:41112\r\nHost: localhost\r\n", withToken), 400,
       "bad request"},
      {"host with user info after the port", raw("Host: 127.0.0.1:41112@evil\r\n", withToken), 403, "forbidden"},
      {"foreign host", raw("Host: 127.0.0.2:41112\r\n", withToken), 403, "forbidden"},
      {"host in capitals", raw("Host: LOCALHOST:41112\r\n", withToken), 403, "forbidden"},
      {"empty host", raw("Host:\r\n", withToken), 403, "forbidden"},
      {"web page host", raw("Host: evil.example\r\n", withToken), 403, "forbidden"},
      {"localhost", raw("Host: localhost:41112\r\n", withToken), 200, ""},
      {"ipv6 loopback", raw("Host: [::1]:41112\r\n", withToken), 200, ""},
      {"no token", raw("Host: 127.0.0.1:41112\r\n", ""), 401, "missing or wrong X-Vintrel-Token"},
      {"wrong token", raw("Host: 127.0.0.1:41112\r\n", "X-Vintrel-Token: AAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"), 401,
       "missing or wrong X-Vintrel-Token"},
      {"wrong token, unknown path", raw("Host: 127.0.0.1:41112\r\n", "X-Vintrel-Token: x\r\n", "/localapi/v0/nope"),
       401, "missing or wrong X-Vintrel-Token"},
      // Refused on the header: the announced body is never waited for.
      {"no token, large body announced",
       "POST /localapi/v0/login HTTP/1.1\r\nHost: 127.0.0.1:41112\r\nContent-Length: 3000000\r\n\r\n", 401,
       "missing or wrong X-Vintrel-Token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswer a = exchange(s.port, c.request);
    EXPECT_EQ(a.status, c.status) << a.head << "\n" << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
  }

  rawAnswer nf = s.call("GET", "/localapi/v0/nope");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_FALSE(json::parse(nf.body).has_value());

  rawAnswer wrong = s.call("GET", "/localapi/v0/up");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "POST");

  rawAnswer head = s.call("HEAD", "/localapi/v0/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  rawAnswer st = s.call("GET", "/localapi/v0/status", "", "", true);
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body.back(), '\n');
  auto v = json::parse(st.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::stringOr(*v, "backendState"), kNeedsLogin);
  EXPECT_FALSE(st.closed);

  // Over the routing body limit: refused, and the connection closes.
  rawAnswer big = s.call("POST", "/localapi/v0/routing", "", std::string(8193, ' '), true);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "the request's body is too large: this request takes at most 8192 bytes");
  EXPECT_TRUE(big.closed);
  rawAnswer bad = s.call("POST", "/localapi/v0/routing", "", R"({"advertiseExitNode": "yes"})", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "bad request");
  EXPECT_FALSE(bad.closed);
}

TEST(LocalAPI, LoginChecks) {
  server s;
  s.f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                            const client::LinkFunc& link, const client::Options&) -> base::Status {
    link("https://login.example/w");
    ctx.wait();
    return base::fail(ctx.err());
  };
  s.start();
  struct tc {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const tc cases[] = {
      {"scheme in capitals", R"({"serverUrl":"HTTPS://control.example"})", 400, "serverUrl must be an http(s) URL"},
      {"ftp", R"({"serverUrl":"ftp://control.example"})", 400, "serverUrl must be an http(s) URL"},
      {"plain http to another machine", R"({"serverUrl":"http://control.example"})", 400,
       "coordination server URL \"http://control.example\" must use https:// (plain http is only allowed to this "
       "machine itself)"},
      {"new server without the root token", R"({"serverUrl":"https://other.example"})", 403,
       "changing the coordination server takes root: run `vintrel up --server ...` with sudo"},
      {"host name of 256 bytes", R"({"hostname":")" + std::string(256, 'h') + R"("})", 400, "hostname is too long"},
      {"host name of 255 bytes", R"({"hostname":")" + std::string(255, 'h') + R"("})", 200, ""},
      {"not JSON", "hello", 200, ""},
      {"same server as before", R"({"serverUrl":")" + client::defaultServerURL + R"(/"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswer a = s.call("POST", "/localapi/v0/login", "", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
    if (c.status == 200) {
      auto v = json::parse(a.body);
      ASSERT_TRUE(v);
      EXPECT_EQ(json::stringOr(*v, "authUrl"), "https://login.example/w");
    }
  }
  rawAnswer root = s.call("POST", "/localapi/v0/login", "X-Vintrel-Root-Token: " + s.rootToken() + "\r\n",
                          R"({"serverUrl":"https://other.example"})");
  EXPECT_EQ(root.status, 200) << root.body;
}

TEST(LocalAPI, ConnectionRoutes) {
  server s;
  ASSERT_TRUE(s.f.registered());
  s.start();
  rawAnswer key = s.call("POST", "/localapi/v0/login", "", R"({"authKey":"k"})");
  EXPECT_EQ(key.status, 409);
  EXPECT_EQ(key.error(), "already logged in");
  // A browser sign-in would stop the tunnel: it takes the root token.
  rawAnswer browser = s.call("POST", "/localapi/v0/login", "", "{}");
  EXPECT_EQ(browser.status, 409);
  EXPECT_EQ(browser.error(), "already logged in");
  EXPECT_EQ(s.f.d.backendState(), kStarting);
  rawAnswer asRoot = s.call("POST", "/localapi/v0/login", "X-Vintrel-Root-Token: " + s.rootToken() + "\r\n", "{}");
  EXPECT_EQ(asRoot.status, 200) << asRoot.body;
  EXPECT_EQ(json::stringOr(*json::parse(asRoot.body), "authUrl"), "https://login.example/a");
  ASSERT_TRUE(s.f.stateIs(kStarting));  // the fake sign-in succeeds at once

  rawAnswer down = s.call("POST", "/localapi/v0/down");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(json::stringOr(*json::parse(down.body), "backendState"), kStopped);
  rawAnswer up = s.call("POST", "/localapi/v0/up");
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(json::stringOr(*json::parse(up.body), "backendState"), kStarting);
  // The choice can't be saved: the answer says so and the tunnel stays.
  std::filesystem::remove(s.f.dir / "prefs.json");
  std::filesystem::create_directories(s.f.dir / "prefs.json/x");
  rawAnswer unsaved = s.call("POST", "/localapi/v0/down");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_TRUE(unsaved.error().starts_with("save preferences: ")) << unsaved.body;
  EXPECT_EQ(s.f.d.backendState(), kStarting);
  std::filesystem::remove_all(s.f.dir / "prefs.json");
  rawAnswer out = s.call("POST", "/localapi/v0/logout");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(json::stringOr(*json::parse(out.body), "backendState"), kNeedsLogin);
  rawAnswer again = s.call("POST", "/localapi/v0/up");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "log in first");

  s.f.d.backend.registerKey = [](const base::Context&, const client::UpOptions&) -> base::Status {
    return base::failf("register: coordinator: bad key (HTTP 401)");
  };
  rawAnswer fail = s.call("POST", "/localapi/v0/login", "", R"({"authKey":"k"})");
  EXPECT_EQ(fail.status, 502);
  EXPECT_EQ(fail.error(), "register: coordinator: bad key (HTTP 401)");
}

TEST(LocalAPI, LockdownGuardNeedsTheRootToken) {
  server s;
  ASSERT_TRUE(s.f.registered());
  ASSERT_TRUE(base::writeFileAtomic(s.f.dir / "prefs.json",
                                    R"({"wantRunning":true,"lockdown":{"on":true,"confirmed":true}})"));
  s.start();
  rawAnswer down = s.call("POST", "/localapi/v0/down");
  EXPECT_EQ(down.status, 403);
  EXPECT_EQ(down.error(),
            "this server is locked down, so disconnecting would cut it off: run it with sudo, or turn lockdown off "
            "first (`sudo vintrel lockdown off`)");
  rawAnswer out = s.call("POST", "/localapi/v0/logout", "X-Vintrel-Root-Token: wrong\r\n");
  EXPECT_EQ(out.status, 403);
  EXPECT_NE(out.error().find("signing out would cut it off"), std::string::npos);
  EXPECT_EQ(s.f.d.backendState(), kStarting);
  rawAnswer root = s.call("POST", "/localapi/v0/down", "X-Vintrel-Root-Token: " + s.rootToken() + "\r\n");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(s.f.d.backendState(), kStopped);
}

// Changes of the node name in the log the user who asked, as the kernel's
// socket table has it.
TEST(LocalAPI, TheLogSaysWhoAsked) {
  decltype(callerUID) savedUID = callerUID;
  decltype(userName) savedName = userName;
  struct tc {
    const char* name;
    std::optional<uint32_t> uid;  // none: the connection can't be traced
    bool root;
    std::string method, path, body;
    std::string line;
    std::string routing = "";  // routing.json before
  };
  const tc cases[] = {
      {"a user disconnects", 4711, false, "POST", "/localapi/v0/down", "",
       "local API: uid 4711 (alice) asked to disconnect"},
      {"a user changes the exit node", 4711, false, "POST", "/localapi/v0/routing", R"({"exitNode":" beta "})",
       "local API: uid 4711 (alice) asked to change the routing choices: exit node beta (was none)"},
      {"a user clears the exit node", 4711, false, "POST", "/localapi/v0/routing", "{}",
       "local API: uid 4711 (alice) asked to change the routing choices: exit node none (was beta); strict exit node "
       "off (was on)",
       R"({"exitNode":"beta","exitNodeStrict":true})"},
      {"a user offers routes and changes nothing else", 4711, false, "POST", "/localapi/v0/routing",
       R"({"exitNode":"beta","advertiseRoutes":["10.0.0.0/24"],"rejectRoutes":true})",
       "local API: uid 4711 (alice) asked to change the routing choices: offered routes 10.0.0.0/24 (was none); "
       "other machines' routes off (was on)",
       R"({"exitNode":"beta"})"},
      {"a user sets what is set", 4711, false, "POST", "/localapi/v0/routing", R"({"exitNode":"beta"})",
       "local API: uid 4711 (alice) asked to set the routing choices (nothing changed)", R"({"exitNode":"beta"})"},
      {"an id without a name connects", 4712, false, "POST", "/localapi/v0/up", "",
       "local API: uid 4712 asked to connect"},
      {"untraced, with the root token", std::nullopt, true, "POST", "/localapi/v0/logout", "",
       "local API: uid 0 (root) asked to sign out"},
      {"untraced", std::nullopt, false, "POST", "/localapi/v0/down", "",
       "local API: an untraced caller asked to disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callerUID = [&c](const http::Endpoint&, const http::Endpoint&) -> base::Result<uint32_t> {
      if (!c.uid) return base::failf("no process has that connection");
      return *c.uid;
    };
    userName = [](uint32_t uid) -> std::string { return uid == 4711 ? "alice" : uid == 0 ? "root" : ""; };
    server s;
    ASSERT_TRUE(s.f.registered());
    if (!c.routing.empty()) ASSERT_TRUE(base::writeFileAtomic(s.f.dir / "routing.json", c.routing));
    s.start();
    std::string extra = c.root ? "X-Vintrel-Root-Token: " + s.rootToken() + "\r\n" : "";
    rawAnswer a = s.call(c.method, c.path, extra, c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(s.f.logged(c.line)) << c.line;
  }
  callerUID = savedUID;
  userName = savedName;

  // The real lookups: this test's own connection.
  server s;
  ASSERT_TRUE(s.f.registered());
  s.start();
  ASSERT_EQ(s.call("POST", "/localapi/v0/down").status, 200);
  std::string me = userName(::geteuid());
  EXPECT_TRUE(s.f.logged(fmt::format("local API: uid {}{} asked to disconnect", ::geteuid(),
                                     me.empty() ? "" : " (" + me + ")")));
}

// Changes of who approves and of the agents say in the log who asked: the
// user and the process.
TEST(LocalAPI, TheLogSaysWhoChangedTheApproverAndTheAgents) {
  fakeAppCaller app;
  app.app = true;
  decltype(userName) savedName = userName;
  userName = [](uint32_t uid) -> std::string { return uid == fakeAppCaller::kUID ? "alice" : ""; };
  server s;
  s.start();
  const std::string who = fmt::format("uid 1000 (alice), process {} (/opt/Vintrel/Velmora) asked to ", ::getpid());
  base::Bytes key{1, 2, 3};
  const std::string sig = R"("signature":{"format":"webauthn","signature":"AQ=="})";
  struct tc {
    const char* name;
    std::string path, body, line;
  };
  const tc cases[] = {
      {"an approver key set", "/localapi/v0/approver", R"({"publicKey":"AQID","format":"webauthn"})",
       "approver: " + who + "make this computer an approver with the key " + approver::Fingerprint(key) +
           " (webauthn)"},
      {"the approver key removed", "/localapi/v0/approver/remove", "",
       "approver: " + who + "remove this computer's approver key"},
      {"a vouch", "/localapi/v0/approver/vouch",
       R"({"machineId":"m2","fingerprint":"0000 1111 2222","challenge":"c",)" + sig + "}",
       "approver: " + who + "vouch for machine m2 as an approver with the key 0000 1111 2222"},
      {"device-only mode off", "/localapi/v0/agents/device-only-off", R"({"challenge":"c",)" + sig + "}",
       "approver: " + who + "turn the workspace's device-only mode off"},
      {"agents off", "/localapi/v0/agents", R"({"off":true})", "agents: " + who + "turn agents off"},
      {"agents on", "/localapi/v0/agents", R"({"off":false})", "agents: " + who + "turn agents on"},
      {"a request allowed", "/localapi/v0/agent/requests/r1", R"({"allow":true,)" + sig + "}",
       "agents: " + who + "allow agent request r1"},
      {"a request denied", "/localapi/v0/agent/requests/r%2F2", R"({"allow":false})",
       "agents: " + who + "deny agent request r/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswer a = s.call("POST", c.path, "", c.body);
    EXPECT_NE(a.status, 403) << a.body;
    EXPECT_TRUE(s.f.logged(c.line)) << c.line << "\nlogged:\n" << s.f.logText();
  }
  userName = savedName;
}

TEST(LocalAPI, RoutingRoutes) {
  server s;
  s.start();
  rawAnswer empty = s.call("GET", "/localapi/v0/routing");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}\n");
  s.f.d.wake->tryTake();
  rawAnswer set = s.call("POST", "/localapi/v0/routing", "",
                         R"({"advertiseRoutes":["192.168.1.0/24"],"exitNode":"  beta  "})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"advertiseRoutes\":[\"192.168.1.0/24\"],\"exitNode\":\"beta\"}\n");
  EXPECT_TRUE(s.f.d.wake->tryTake());
  rawAnswer got = s.call("GET", "/localapi/v0/routing");
  EXPECT_EQ(got.body, set.body);
  rawAnswer bad = s.call("POST", "/localapi/v0/routing", "", R"({"advertiseRoutes":["192.168.1.1/24"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "route 192.168.1.1/24: use the network address, 192.168.1.0/24");
}

// A new exit node is checked against the map at once; one chosen before
// stays, so other changes still save after it went.
TEST(LocalAPI, RoutingRefusesAnExitNodeTheMapDoesntOffer) {
  server s;
  s.start();
  auto set = [&](const std::string& body) { return s.call("POST", "/localapi/v0/routing", "", body); };
  // No map yet: nothing to check against.
  EXPECT_EQ(set(R"({"exitNode":"gone"})").status, 200);

  client::Status st;
  st.updatedAt = base::SysTime(std::chrono::seconds(1717243200));
  client::Peer beta, lab;
  beta.name = "beta";
  beta.routes = {"0.0.0.0/0"};
  lab.name = "lab";
  st.peers = {beta, lab};
  ASSERT_TRUE(client::saveStatus(s.f.dir.path(), st));

  struct tc {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const tc cases[] = {
      {"kept while it's gone, with another change", R"({"exitNode":"gone","rejectRoutes":true})", 200, ""},
      {"unknown", R"({"exitNode":"nosuch"})", 400,
       "there's no machine \"nosuch\" in this vintrel; exit nodes on offer: beta (`vintrel status` shows them with "
       "\"exit node\" under ROUTES)"},
      {"no exit node there", R"({"exitNode":"lab"})", 400,
       "lab doesn't offer an exit node, or an admin hasn't approved it yet; exit nodes on offer: beta (`vintrel "
       "status` shows them with \"exit node\" under ROUTES)"},
      {"on offer", R"({"exitNode":"beta"})", 200, ""},
      {"none", R"({})", 200, ""},
  };
  std::string saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswer a = set(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      saved = a.body;
    } else {
      EXPECT_EQ(a.error(), c.error);
    }
    // A refusal saves nothing.
    EXPECT_EQ(s.call("GET", "/localapi/v0/routing").body, saved);
  }
}

TEST(LocalAPI, ServeRoutes) {
  server s;
  s.start();
  rawAnswer none = s.call("GET", "/localapi/v0/serve");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"entries\":null}\n");

  s.f.d.wake->tryTake();
  rawAnswer add = s.call("POST", "/localapi/v0/serve", "", R"({"service":"SVC:Web ","port":443,"target":"8080"})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body, "{\"entries\":[{\"service\":\"web\",\"port\":443,\"target\":\"127.0.0.1:8080\"}]}\n");
  EXPECT_TRUE(s.f.d.wake->tryTake()) << "the tunnel takes the change without waiting for a map";
  EXPECT_EQ(s.call("GET", "/localapi/v0/serve").body, add.body);

  struct tc {
    const char* name;
    std::string body;
    std::string error;
  };
  tc bad[] = {
      {"not JSON", "[", "bad request"},
      {"a port that is text", R"({"service":"web","port":"443","target":"80"})", "bad request"},
      {"no target", R"({"service":"web","port":443})", "target \"\" must be a port or host:port"},
      {"no port", R"({"service":"web","target":"80"})", "--tcp must be a port, like 443"},
      {"a dotted name", R"({"service":"my.app","port":80,"target":"80"})", "--service must look like svc:web"},
  };
  for (const auto& c : bad) {
    rawAnswer a = s.call("POST", "/localapi/v0/serve", "", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }

  // Removing every port of the service leaves an empty list.
  rawAnswer gone = s.call("POST", "/localapi/v0/serve", "", R"({"service":"svc:web","port":0,"remove":true})");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"entries\":[]}\n");

  // The command line's client.
  LocalClient c;
  c.TokenPath = s.tokenPath;
  c.Addr = "127.0.0.1:" + std::to_string(s.port);
  auto set = c.Serve("svc:api", 80, "localhost:3000", false);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->list(), (std::vector<client::ServeEntry>{{"api", 80, "localhost:3000"}}));
  auto refused = c.Serve("svc:api", 70000, "3000", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "--tcp must be a port, like 443");
  auto got = c.ServeStatus();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *set);
}

TEST(LocalAPI, TokenFilesLiveWhileServing) {
  server s;
  s.start();
  std::string root = RootTokenPath(s.tokenPath);
  EXPECT_TRUE(base::fileExists(s.tokenPath));
  EXPECT_TRUE(base::fileExists(root));
  EXPECT_NE(s.token(), s.rootToken());

  // A second service on the same address fails and leaves the files alone.
  fixture other;
  base::Status second = other.d.Serve(base::Context::background(), "127.0.0.1:" + std::to_string(s.port), s.tokenPath);
  EXPECT_FALSE(second);
  EXPECT_TRUE(base::fileExists(s.tokenPath));
  EXPECT_TRUE(base::fileExists(root));

  s.stop();
  ASSERT_EQ(s.served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.served.get());
  s.stop = {};
  EXPECT_FALSE(base::fileExists(s.tokenPath));
  EXPECT_FALSE(base::fileExists(root));
}

TEST(LocalAPI, ServeEndsWithTheErrorWhenTheListenerFails) {
  server s;
  s.start();
  ASSERT_TRUE(http::testing::shutdownListener(s.port));
  ASSERT_EQ(s.served.wait_for(10s), std::future_status::ready) << "Serve went on without a listener";
  auto r = s.served.get();
  s.stop = {};
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("local API: accept: ")) << r.error().message();
  EXPECT_FALSE(base::fileExists(s.tokenPath));
  EXPECT_FALSE(base::fileExists(RootTokenPath(s.tokenPath)));
}

TEST(LocalAPI, WithoutARootTokenFileNobodyIsAdministrator) {
  auto saved = writeRootToken;
  writeRootToken = [](const std::string&, const std::string&) -> base::Status { return base::failf("no"); };
  {
    server s;
    ASSERT_TRUE(s.f.registered());
    ASSERT_TRUE(base::writeFileAtomic(s.f.dir / "prefs.json", R"({"lockdown":{"on":true,"confirmed":true}})"));
    s.start();
    EXPECT_FALSE(base::fileExists(RootTokenPath(s.tokenPath)));
    for (std::string header : {"", "X-Vintrel-Root-Token: \r\n", "X-Vintrel-Root-Token: ABC\r\n"}) {
      rawAnswer a = s.call("POST", "/localapi/v0/down", header);
      EXPECT_EQ(a.status, 403) << header;
    }
  }
  writeRootToken = saved;
}

TEST(LocalAPI, TokenFileThatCantBeWrittenStopsServing) {
  fixture f;
  TempDir dir;
  // The token folder is a link to a folder that holds files of the same names.
  std::filesystem::create_directory(dir / "elsewhere");
  ASSERT_TRUE(base::writeFileAtomic(dir / "elsewhere/localapi.token", "theirs"));
  ASSERT_TRUE(base::writeFileAtomic(dir / "elsewhere/localapi.root-token", "theirs"));
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "gui");
  bool called = false;
  f.d.onServing = [&](uint16_t) { called = true; };
  auto r = f.d.Serve(base::Context::background(), "127.0.0.1:0", dir / "gui/localapi.token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is a symbolic link"), std::string::npos) << r.error().message();
  EXPECT_FALSE(called);
  // Nothing is removed through the refused link.
  EXPECT_EQ(client::testing::readAll(dir / "elsewhere/localapi.token"), "theirs");
  EXPECT_EQ(client::testing::readAll(dir / "elsewhere/localapi.root-token"), "theirs");
}

TEST(LocalAPI, TokenFilesAreNeverRemovedThroughALinkInTheFoldersPlace) {
  server s;
  s.start();
  TempDir other;
  ASSERT_TRUE(base::writeFileAtomic(other / "localapi.token", "theirs"));
  ASSERT_TRUE(base::writeFileAtomic(other / "localapi.root-token", "theirs"));
  std::string gui = std::filesystem::path(s.tokenPath).parent_path();
  std::filesystem::rename(gui, gui + ".moved");
  std::filesystem::create_directory_symlink(other.path(), gui);
  s.stop();
  ASSERT_TRUE(s.served.get());
  s.stop = {};
  EXPECT_EQ(client::testing::readAll(other / "localapi.token"), "theirs");
  EXPECT_EQ(client::testing::readAll(other / "localapi.root-token"), "theirs");
}

TEST(LocalAPI, ConnectionHogsWithoutATokenNeverCrowdOutTokenHolders) {
  server s;
  s.start();
  auto dial = [&] {
    int fd = base::testing::dialLoopback(s.port);
    if (fd < 0) return -1;
    // Half a header, as a slow client would send it.
    (void)::send(fd, "GET /localapi/v0/status HTTP/1.1\r\n", 34, MSG_NOSIGNAL);
    return fd;
  };
  // A local user without the token reopens every connection it loses, to
  // hold all of them.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread hog;
  // The hog ends however the test does; a failed ASSERT leaves early.
  struct ender {
    std::atomic<bool>& stop;
    std::thread& t;
    ~ender() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } end{stop, hog};
  hog = std::thread([&] {
    std::vector<int> held;
    while (!stop) {
      std::erase_if(held, [](int fd) {
        char c;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          return true;
        }
        return false;
      });
      while (held.size() < kMaxConnections + 8)
        if (int fd = dial(); fd >= 0) held.push_back(fd);
      rounds++;
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : held) ::close(fd);
  });
  ASSERT_TRUE(eventually([&] { return rounds > 50; }));
  LocalClient c;
  c.TokenPath = s.tokenPath;
  c.Addr = "127.0.0.1:" + std::to_string(s.port);
  for (int i = 0; i < 20; i++) {
    auto st = c.Status();
    ASSERT_TRUE(st) << i << ": " << st.error().message();
  }
}

// Long polls of one user (or of a few) can't lock the others out, nor
// root: each user has a share of the connections, and root room past them.
TEST(LocalAPI, LongPollsOfOneUserLeaveRoomForOthersAndRoot) {
  decltype(callerUID) savedUID = callerUID;
  struct restore {
    decltype(callerUID)& f;
    decltype(callerUID) saved;
    ~restore() { f = saved; }
  } keep{callerUID, savedUID};
  std::mutex mu;
  std::map<uint16_t, uint32_t> uidOfPort;
  callerUID = [&](const http::Endpoint& remote, const http::Endpoint&) -> base::Result<uint32_t> {
    std::lock_guard l(mu);
    auto it = uidOfPort.find(remote.port);
    if (it == uidOfPort.end()) return base::fail(base::Error("no process holds the connection"));
    return it->second;
  };
  struct tc {
    const char* name;
    std::vector<uint32_t> pollers;  // one long poll each
    uint32_t other;                 // another user, then root, ask for the status
    int otherStatus;
  };
  std::vector<uint32_t> fourUsers;
  for (uint32_t u = 1000; u < 1004; u++) fourUsers.insert(fourUsers.end(), 20, u);
  const tc cases[] = {
      {"one user's 80 long polls", std::vector<uint32_t>(80, 1000), 1001, 200},
      {"four users fill every connection", fourUsers, 1004, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server s;
    s.start();
    // A connection from a port of its own, so the fake can tell its user.
    auto dialAs = [&](uint32_t uid, const std::string& request) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      {
        std::lock_guard l(mu);
        uidOfPort[ntohs(sa.sin_port)] = uid;
      }
      sa.sin_port = htons(s.port);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::vector<int> polls;
    struct closer {
      std::vector<int>& fds;
      ~closer() {
        for (int fd : fds) ::close(fd);
      }
    } closeAll{polls};
    // Any user may wait on the drops inbox (the clipboard's answers only the
    // user at the screen).
    for (uint32_t uid : c.pollers) polls.push_back(dialAs(uid, s.req("GET", "/localapi/v0/drop-inbox?after=0&wait=50")));
    // Those past their user's share are answered at once; the rest wait.
    const size_t users = std::set<uint32_t>(c.pollers.begin(), c.pollers.end()).size();
    const size_t wantRefused = c.pollers.size() - kUserConnections * users;
    std::vector<rawAnswer> refused;
    eventually([&] {
      for (int& fd : polls) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, 0) != 1) continue;
        refused.push_back(readAnswer(fd, false, false));
        fd = -1;
      }
      return refused.size() >= wantRefused;
    });
    ASSERT_EQ(refused.size(), wantRefused);
    for (const auto& a : refused) {
      EXPECT_EQ(a.status, 503) << a.head;
      EXPECT_THAT(a.error(), ::testing::MatchesRegex("uid 10[0-9]+( \\([^)]*\\))? already has 16 requests open with the Velmora "
                                                     "service, the most one user may: end some of them \\(waits such "
                                                     "as `vintrel clipboard paste --wait` count\\), then try again"));
    }
    std::erase(polls, -1);

    rawAnswer other = readAnswer(dialAs(c.other, s.req("GET", "/localapi/v0/status")), false, false);
    EXPECT_EQ(other.status, c.otherStatus) << other.head << other.body;
    if (c.otherStatus == 503)
      EXPECT_EQ(other.error(), "the Velmora service is busy: other users' requests hold all its 64 connections; try "
                               "again in a minute, or run it with sudo");
    for (int i = 0; i < 3; i++) {
      rawAnswer root = readAnswer(dialAs(0, s.req("GET", "/localapi/v0/status")), false, false);
      EXPECT_EQ(root.status, 200) << i << ": " << root.head << root.body;
    }
  }
}

// Every route of the route table, as the service serves it: it is there
// (no 404 or 405), a body one byte longer than it takes is refused before
// it runs, and a route that is the app's alone is refused to the app whose
// confirmation polkit refuses, and where polkit can't confirm at all.
TEST(LocalAPI, EveryRouteOfTheTable) {
  fakeAppCaller app;
  app.app = true;
  decltype(restartMachine) savedRestart = restartMachine;
  decltype(setNextBoot) savedNext = setNextBoot;
  decltype(update::installable) savedInstallable = update::installable;
  std::atomic<int> restarts{0};
  restartMachine = [&](const std::string&) -> base::Status {
    restarts++;
    return {};
  };
  setNextBoot = [](const std::string&) -> base::Status { return {}; };
  update::installable = [] { return base::Status(base::fail(base::Error("not on this install"))); };
  update::setReleaseKey("");
  server s;
  s.f.verifier->confirm = false;
  s.f.verifier->byRule = true;
  s.start();
  const std::string refused =
      "Only the Velmora app can do this. polkit's rules on this computer don't allow it for you.";
  const std::string cantAsk = "This computer can't ask you to confirm it: polkit doesn't answer.";
  for (const localapi::Route& r : localapi::allRoutes()) {
    std::string name = fmt::format("{} {}", r.method, r.path);
    SCOPED_TRACE(name);
    std::string path = localapi::fill(r, "1");
    rawAnswer over = s.call(r.method, path, "", std::string(r.maxBody + 1, ' '), true);
    EXPECT_EQ(over.status, 413) << over.body;
    EXPECT_TRUE(over.closed);

    size_t prompts = s.f.verifier->prompts();
    rawAnswer plain = s.call(r.method, path);
    EXPECT_NE(plain.status, 404) << plain.body;
    EXPECT_NE(plain.status, 405) << plain.body;
    if (r.right != localapi::Right::app) continue;
    EXPECT_EQ(plain.status, 403) << plain.body;
    EXPECT_EQ(plain.error(), refused);
    EXPECT_EQ(s.f.verifier->prompts(), prompts + 1) << "the person was asked (and polkit said no)";

    s.f.verifier->cantAsk(cantAsk);
    rawAnswer without = s.call(r.method, path);
    EXPECT_EQ(without.status, 409) << without.body;
    EXPECT_EQ(without.error(), cantAsk);
    s.f.verifier->cantAsk("");
  }
  EXPECT_EQ(restarts.load(), 0) << "a restart waits a second on the service's clock";
  restartMachine = savedRestart;
  setNextBoot = savedNext;
  update::installable = savedInstallable;
}

// The routes the service registers are the route table's, each once.
TEST(LocalAPI, TheServiceRegistersTheRouteTable) {
  fixture f;
  apiRouter r([](const http::ServerRequest&) { return false; },
              [](const http::ServerRequest&) { return appVerdict{}; });
  f.d.addRoutes(r);
  std::multiset<std::string> registered, table;
  for (const localapi::Route& route : r.registered())
    registered.insert(fmt::format("{} {} {} {}", route.method, route.path, route.maxBody, int(route.right)));
  for (const localapi::Route& route : localapi::allRoutes())
    table.insert(fmt::format("{} {} {} {}", route.method, route.path, route.maxBody, int(route.right)));
  EXPECT_EQ(registered, table);
}

TEST(LocalHost, Table) {
  struct tc {
    const char* host;
    bool want;
  };
  const tc cases[] = {
      {"127.0.0.1:41112", true}, {"127.0.0.1", true},   {"localhost:41112", true}, {"localhost", true},
      {"[::1]:41112", true},     {"[::1]", true},       {"::1", true},             {"LOCALHOST:41112", false},
      {"127.0.0.2:41112", false}, {"", false},          {"example.com", false},    {"localhost.:1", false},
      {"127.0.0.1:41112@evil", false}, {"[::1]:1@evil", false}, {"localhost:x", false}, {"127.0.0.1:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(localHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace vintrel::daemon

namespace vintrel::daemon {
namespace {

using namespace testing;

TEST(LocalClient, ServiceNotRunning) {
  TempDir dir;
  LocalClient c;
  c.TokenPath = dir / "localapi.token";
  c.Addr = "127.0.0.1:1";
  auto r = c.Status();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrServiceNotRunning));
  EXPECT_EQ(r.error().message(), "the Velmora service isn't running");
  // A token file but nothing listening.
  ASSERT_TRUE(base::writeFileAtomic(c.TokenPath, "T"));
  r = c.Status();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrServiceNotRunning));
  auto root = c.doRoot("POST", "/localapi/v0/down", std::nullopt, nullptr);
  EXPECT_TRUE(root.error().is(ErrNeedRoot));
}

TEST(LocalClient, TalksToTheService) {
  server s;
  s.start();
  LocalClient c;
  c.TokenPath = s.tokenPath;
  c.Addr = "127.0.0.1:" + std::to_string(s.port);
  auto st = c.Status();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->backendState, kNeedsLogin);
  auto up = c.Up();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "log in first");

  // A line end after the token still authenticates.
  ASSERT_TRUE(base::writeFileAtomic(s.tokenPath, s.token() + "\n", 0644));
  EXPECT_TRUE(c.Status());

  // Without the root token file, doAsRootIfCan makes the plain call.
  std::string rootPath = RootTokenPath(s.tokenPath);
  std::string rootTok = s.rootToken();
  ASSERT_TRUE(base::removeFile(rootPath));
  EXPECT_TRUE(c.doAsRootIfCan("POST", "/localapi/v0/down", std::nullopt, nullptr));
  ASSERT_TRUE(base::writeFileAtomic(rootPath, rootTok));
  EXPECT_TRUE(c.doRoot("POST", "/localapi/v0/down", std::nullopt, nullptr));

  auto routing = c.SetRouting(client::Prefs{.advertiseExitNode = true});
  ASSERT_TRUE(routing) << routing.error().message();
  EXPECT_TRUE(routing->advertiseExitNode);
  EXPECT_TRUE(c.Routing()->advertiseExitNode);
}

// Answers every connection with the same bytes, then closes it.
struct cannedServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::thread t;
  explicit cannedServer(std::string answer) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this, answer] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~cannedServer() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

TEST(LocalClient, ErrorAnswerWithoutTextGivesTheStatusLine) {
  TempDir dir;
  http::Server srv([](http::ServerRequest& req, http::ServerResponse& res) {
    res.status = req.path == "/localapi/v0/status" ? 404 : 429;
  });
  auto port = srv.listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  cannedServer teapot("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  LocalClient c;
  c.TokenPath = dir / "localapi.token";
  ASSERT_TRUE(base::writeFileAtomic(c.TokenPath, "T"));
  c.Addr = "127.0.0.1:" + std::to_string(*port);
  auto r = c.Status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "404 Not Found");
  // Every status gets its reason, also those the client knows nothing of.
  EXPECT_EQ(c.Up().error().message(), "429 Too Many Requests");
  c.Addr = "127.0.0.1:" + std::to_string(teapot.port);
  EXPECT_EQ(c.Status().error().message(), "418 I'm a teapot");
  srv.stop(base::Duration(0));
}

TEST(LocalClient, TokenThisUserMayNotReadSaysHowToGetAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_TRUE(base::writeFileAtomic(dir / "localapi.token", "T", 0600));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    LocalClient c;
    c.TokenPath = dir / "localapi.token";
    auto r = c.Status();
    ::_exit(!r && r.error().is(ErrNoTokenAccess) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vintrel::daemon
