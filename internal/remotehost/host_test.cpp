#include "remotehost/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/test_util.h"
#include "base/sync.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "http/socket.h"
#include "http/testca.h"
#include "http/testutil_test.h"
#include "http/tls_internal.h"
#include "remotedesk/fakes_test.h"

namespace vintrel::remotehost {
namespace {

using namespace std::chrono_literals;
using http::testing::frame;
using http::testing::RawConn;
using http::testing::readFrame;
namespace json = base::json;

constexpr char kPeerIP[] = "127.0.0.2";
constexpr char kStrangerIP[] = "127.0.0.3";
constexpr char kViewerKey[] = "nodekey:aa";
// The host's own mesh address.
constexpr char kHostIP[] = "127.0.0.9";
constexpr char kAppOrigin[] = "velmora://app";

json::Value readJSON(RawConn& c) {
  auto [op, payload] = readFrame(c.stream());
  if (op != 1) return nullptr;
  return json::Value::parse(payload, nullptr, false);
}

// The session's input, which may be slow to open (an X server that
// answers late): openSession waits until released.
struct slowInput : remotedesk::testing::fakeInput {
  bool slow = false;
  base::Event opening, release;
  void openSession(const std::string& id) override {
    if (slow) {
      opening.set();
      release.wait();
    }
    fakeInput::openSession(id);
  }
};

// A host whose connections come from a loopback listener, as the service
// hands them over; the viewer machine connects from 127.0.0.2.
struct rig {
  base::FakeClock clock;
  slowInput input;
  remotedesk::testing::fakeScreens screens;
  remotedesk::testing::fakeClipboard clipboard;
  std::set<std::string, std::less<>> features;
  hostSettings settings;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<http::ServerTLS> certPair;  // none: the fetch fails
  std::vector<std::pair<std::string, int>> pages;  // capture pages fetched: session, stream
  std::vector<std::tuple<std::string, int, std::string>> failures;  // session, stream, why
  std::optional<uint32_t> callerUid;  // none: the capture server asks the kernel
  http::CertKey ca;
  base::Fd listener;
  uint16_t port = 0;
  std::shared_ptr<host> h;

  void start() {
    auto c = http::makeTestCA("test CA");
    ASSERT_TRUE(c);
    ca = *c;
    auto lfd = http::detail::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(lfd);
    listener.reset(*lfd);
    port = http::detail::localEndpoint(listener.get()).port;
    hostDeps d;
    d.peerByAddr = [](std::string_view hp) -> std::optional<viewerPeer> {
      if (hp.starts_with(std::string(kPeerIP) + ":")) return viewerPeer{"viewer", "viewer.example.", kPeerIP, "linux", kViewerKey};
      // This machine viewing itself, as the app finds it (no full name).
      if (hp.starts_with(std::string(kHostIP) + ":")) return viewerPeer{"me", "", kHostIP, "linux", ""};
      return std::nullopt;
    };
    d.hasFeature = [this](std::string_view f) {
      std::lock_guard l(mu);
      return features.contains(f);
    };
    d.settings = [this] {
      std::lock_guard l(mu);
      return settings;
    };
    d.emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), payload);
      cv.notify_all();
    };
    d.fetchCert = [this](const base::Context&) -> base::Result<http::ServerTLS> {
      std::lock_guard l(mu);
      if (!certPair) return base::fail(base::Error("service not running"));
      return *certPair;
    };
    d.asset = [](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
      if (path == "/viewer.html") return std::pair{std::string("<p>viewer</p>"), std::string("text/html")};
      if (path == "/assets/style.css") return std::pair{std::string("p{}"), std::string("text/css")};
      if (path == "/src/viewer/page.js") return std::pair{std::string("go()"), std::string("text/javascript")};
      if (path == "/vendor/preact.mjs") return std::pair{std::string("export{}"), std::string("text/javascript")};
      if (path == "/capture.html") return std::pair{std::string("<p>capture</p>"), std::string("text/html")};
      if (path == "/src/capture_main.js" || path == "/src/main.js")
        return std::pair{"// " + std::string(path), std::string("text/javascript")};
      return std::nullopt;
    };
    d.appOrigin = kAppOrigin;
    d.capturePage = [this](remotedesk::remoteSession& s, int index) {
      std::lock_guard l(mu);
      pages.emplace_back(s.id(), index);
    };
    d.captureFailed = [this](remotedesk::remoteSession& s, int index, const std::string& why) {
      std::lock_guard l(mu);
      failures.emplace_back(s.id(), index, why);
    };
    if (callerUid) d.callerUid = [uid = *callerUid](const http::Endpoint&, const http::Endpoint&) -> base::Result<uint32_t> {
      return uid;
    };
    d.session.input = &input;
    d.session.screens = &screens;
    d.session.clipboard = &clipboard;
    d.session.report = [](const std::string&, const std::string&, const std::string&) -> base::Result<std::string> {
      return std::string();
    };
    d.clock = &clock;
    auto started = host::start(kHostIP, false, std::move(d));
    ASSERT_TRUE(started) << started.error().message();
    h = *started;
  }
  ~rig() {
    if (h) h->close();
  }

  // A connection from `from`, handed to the host.
  std::unique_ptr<http::detail::SocketStream> dial(const char* from = kPeerIP) {
    int c = base::testing::dialLoopback(port, from);
    EXPECT_GE(c, 0) << "connect from " << from << " to 127.0.0.1:" << port << ": " << std::strerror(errno);
    h->take(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto s = http::detail::SocketStream::adopt(c);
    EXPECT_TRUE(s);
    (*s)->setDeadline(std::chrono::steady_clock::now() + remotedesk::testing::kWait);
    return std::move(*s);
  }

  // A viewer WebSocket: the answer's status, and the stream after it.
  std::pair<int, std::unique_ptr<RawConn>> viewer(const char* from = kPeerIP, std::string origin = kAppOrigin,
                                                  std::string hostHeader = "127.0.0.9:41115") {
    auto c = std::make_unique<RawConn>(dial(from));
    c->send(fmt::format("GET /remote/v0/connect HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Origin: {}\r\n\r\n",
                        hostHeader, origin));
    int status = c->read(true).status;
    return {status, std::move(c)};
  }

  // A viewer let in: the running session's id, and the viewer's stream.
  std::pair<std::string, std::unique_ptr<RawConn>> accepted() {
    auto [status, v] = viewer();
    EXPECT_EQ(status, 101);
    EXPECT_EQ(readJSON(*v)["t"], "accepted");
    return {json::Value::parse(waitEvent("remote:start"))["id"].get<std::string>(), std::move(v)};
  }

  // The payload of the first event called name, waiting for it.
  std::string waitEvent(std::string_view name) {
    std::unique_lock l(mu);
    std::string out;
    cv.wait_for(l, remotedesk::testing::kWait, [&] {
      for (const auto& [n, p] : events)
        if (n == name) return out = p, true;
      return false;
    });
    return out;
  }
  std::vector<std::string> eventNames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

// The service hands over whatever comes; the host sorts a bounded number
// at once and closes the rest straight away, so a flood of connections
// that say nothing can't start a thread for each.
TEST(Host, HandedConnectionsAreSortedABoundedNumberAtOnce) {
  rig r;
  r.start();
  std::vector<RawConn> silent;
  for (size_t i = 0; i < kSortingMost + 8; i++) silent.emplace_back(r.dial());
  for (size_t i = kSortingMost; i < silent.size(); i++)
    // At once: well before the wait for a first byte would end them.
    EXPECT_TRUE(silent[i].closedWithin(kFirstByteWait / 2)) << "connection " << i << " past the bound";
  EXPECT_FALSE(silent.front().closedWithin(100ms)) << "those within it wait for their first byte";
  // Once those end, the host takes new ones again.
  silent.clear();
  EXPECT_TRUE(base::testing::eventually([&] {
    RawConn c(r.dial());
    c.send("GET /remote/v0/os HTTP/1.1\r\nHost: 127.0.0.9:41115\r\nConnection: close\r\n\r\n");
    return c.read().status == 200;
  }));
}

// Machines that together fill the sorting places with connections that say
// nothing don't keep another out: its connection takes the place of the
// oldest of the one holding the most, again and again.
TEST(Host, SilentConnectionsOfOthersLeaveAMachineIn) {
  rig r;
  r.start();
  std::vector<RawConn> silent;
  auto another = [&] { silent.emplace_back(r.dial(silent.size() % 2 ? "127.0.0.3" : "127.0.0.4")); };
  for (size_t i = 0; i < kSortingMost; i++) another();
  for (int ask = 0; ask < 3; ask++) {
    SCOPED_TRACE(ask);
    if (ask > 0) another();  // they fill every place again
    RawConn c(r.dial());
    c.send("GET /remote/v0/os HTTP/1.1\r\nHost: 127.0.0.9:41115\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
  }
  // The two keep even shares: each gave way in turn, its oldest first.
  for (size_t i : {1, 0, 3}) EXPECT_TRUE(silent[i].closedWithin(kFirstByteWait / 2)) << "connection " << i;
  for (size_t i : {2, 5, 31}) EXPECT_FALSE(silent[i].closedWithin(100ms)) << "connection " << i << " still waits";
}

// Many machines each holding connections whose header never ends cost the
// host a bounded number of threads, however many connections come: the
// mesh server's places and those it let go, never a thread per connection
// waiting for room. And another machine's request is still answered.
TEST(Host, ManyMachinesCostABoundedNumberOfThreads) {
  rig r;
  r.start();
  size_t before = base::testing::threadsOfThisProcess();
  std::vector<RawConn> held;
  for (int i = 0; i < 240; i++) {
    std::string from = fmt::format("127.0.1.{}", 10 + i % 12);
    held.emplace_back(r.dial(from.c_str()));
    held.back().send("GET /remote/v0/os HTTP/1.1\r\nHost: 127.0.0.9:41115\r\nX-Never: ");
  }
  // Threads end a moment after their connections were let go; new ones
  // never take their place unbounded.
  size_t most = 0;
  for (int i = 0; i < 20; i++) {
    most = std::max(most, base::testing::threadsOfThisProcess());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, before + kMeshConnections + kMeshConnections / 4 + 2) << "threads grew with the connections";
  RawConn c(r.dial());
  c.send("GET /remote/v0/os HTTP/1.1\r\nHost: 127.0.0.9:41115\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read().body, "linux");
}

TEST(Host, RoutesForPeersAndEveryone) {
  rig r;
  r.start();
  struct Case {
    const char* name;
    const char* from;
    std::string path;
    int status;
    std::string body;
    std::string type;
    std::string host = "127.0.0.9:41115";
  };
  const std::vector<Case> cases = {
      {"viewer page for a peer", kPeerIP, "/", 200, "<p>viewer</p>", "text/html"},
      {"viewer page under a name rebound to this machine", kPeerIP, "/", 403,
       "that name isn't this machine's: open the address of this machine itself\n", "", "attacker.example:41115"},
      {"viewer page for a stranger", kStrangerIP, "/", 403, "not a machine in this network\n", ""},
      {"OS for a peer", kPeerIP, "/remote/v0/os", 200, "linux", "text/plain"},
      {"OS for a stranger", kStrangerIP, "/remote/v0/os", 403, "not a machine in this network\n", ""},
      {"assets for anyone", kStrangerIP, "/assets/style.css", 200, "p{}", "text/css"},
      {"missing asset", kPeerIP, "/assets/none.js", 404, "", ""},
      {"viewer script for anyone", kStrangerIP, "/src/viewer/page.js", 200, "go()", "text/javascript"},
      {"viewer library for anyone", kStrangerIP, "/vendor/preact.mjs", 200, "export{}", "text/javascript"},
      {"missing script", kPeerIP, "/src/none.js", 404, "", ""},
      {"connect for a stranger", kStrangerIP, "/remote/v0/connect", 403, "not a machine in this network\n", ""},
      {"unknown path", kPeerIP, "/elsewhere", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(r.dial(c.from));
    conn.send("GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    auto res = conn.read();
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(res.headers.get("Content-Type"), c.type);
    }
  }
}

TEST(Host, TLSAndPlainOnOnePortBeforeAndAfterTheCertificate) {
  rig r;
  r.start();
  auto tlsGet = [&]() -> int {
    auto s = r.dial();
    auto ctx = http::detail::clientSSLContext(http::TLSOptions{.caPEM = r.ca.certPEM});
    if (!ctx || !s->handshakeClient(ctx->get(), "me.example.")) return 0;
    RawConn c(std::move(s));
    c.send("GET /remote/v0/os HTTP/1.1\r\nHost: me.example.:41115\r\n\r\n");
    return c.read().status;
  };
  auto plainGet = [&] {
    RawConn c(r.dial());
    c.send("GET /remote/v0/os HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.read().status;
  };
  // The first fetch failed: the retry waits half an hour.
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  EXPECT_EQ(tlsGet(), 0) << "no certificate yet";
  EXPECT_EQ(plainGet(), 200);
  EXPECT_EQ(r.h->browserURL(), "");

  auto leaf = http::issueServerCert(r.ca, {"me.example."});
  ASSERT_TRUE(leaf);
  {
    std::lock_guard l(r.mu);
    r.certPair = http::ServerTLS{leaf->certPEM, leaf->keyPEM};
  }
  r.clock.advance(kCertRetry);
  auto until = std::chrono::steady_clock::now() + remotedesk::testing::kWait;
  while (r.h->browserURL().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.h->browserURL(), "https://me.example.:41115");
  EXPECT_EQ(tlsGet(), 200) << "the same host takes TLS once the certificate came";
  EXPECT_EQ(plainGet(), 200);
}

TEST(Host, Admission) {
  enum class answer { none, allow, deny, wait };
  struct Case {
    const char* name;
    std::vector<rememberedMachine> allowed;
    std::set<std::string, std::less<>> features;
    bool off;
    answer ans;
    std::string want;  // "accepted" or the closing reason
    std::vector<std::string> events;
    std::string unsupported = {};  // why this computer can't be controlled
  };
  const std::vector<std::string> asked = {"remote:request", "remote:request-done"};
  const std::vector<Case> cases = {
      {"remembered machine", {{"viewer.example.", kViewerKey}}, {}, false, answer::none, "accepted",
       {"remote:request-done", "remote:start"}},
      {"remembered name with another key", {{"viewer.example.", "nodekey:bb"}}, {}, false, answer::allow, "accepted",
       {"remote:request", "remote:request-done", "remote:start"}},
      {"entry of an older file, without a key", {{"viewer.example.", ""}}, {}, false, answer::deny, "declined", asked},
      {"asks always", {{"viewer.example.", kViewerKey}}, {"remote-ask-always"}, false, answer::allow, "accepted",
       {"remote:request", "remote:request-done", "remote:start"}},
      {"declined", {}, {}, false, answer::deny, "declined", asked},
      {"no answer in time", {}, {}, false, answer::wait, "declined", asked},
      {"turned off", {{"viewer.example.", kViewerKey}}, {}, true, answer::none, "off", {}},
      {"a session that can't be controlled (Wayland)", {{"viewer.example.", kViewerKey}}, {}, false, answer::none,
       "unsupported", {}, "Remote control needs an X11 session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.settings = {c.off, c.allowed, c.unsupported};
    r.features = c.features;
    r.start();
    auto [status, v] = r.viewer();
    ASSERT_EQ(status, 101);
    if (c.ans != answer::none) {
      std::string told = r.waitEvent("remote:request");
      // A page loading now learns of the request as the event told it.
      EXPECT_EQ(r.h->waiting(), told);
      auto req = json::Value::parse(told, nullptr, false);
      ASSERT_TRUE(req.is_object());
      EXPECT_EQ(req["name"], "viewer");
      EXPECT_EQ(req["fqdn"], "viewer.example.");
      if (c.ans == answer::wait) {
        // The certificate's retry and the request sleep.
        ASSERT_TRUE(r.clock.waitForSleepers(2));
        r.clock.advance(kAskWait);
      } else {
        r.h->decide(req["id"].get<std::string>(), c.ans == answer::allow);
      }
    }
    auto m = readJSON(*v);
    ASSERT_TRUE(m.is_object());
    if (c.want == "accepted") {
      EXPECT_EQ(m["t"], "accepted");
      // A page loading now learns of the session as the event told it.
      EXPECT_EQ(r.h->running(), r.waitEvent("remote:start"));
      r.h->stop();
      r.waitEvent("remote:end");
      EXPECT_EQ(r.h->running(), "");
      EXPECT_EQ(r.h->waiting(), "");
      auto want = c.events;
      want.push_back("remote:end");
      EXPECT_EQ(r.eventNames(), want);
    } else {
      EXPECT_EQ(m["t"], "closed");
      EXPECT_EQ(m["reason"], c.want);
      if (!c.unsupported.empty()) EXPECT_EQ(m["message"], c.unsupported);
      if (!c.events.empty()) r.waitEvent(c.events.back());
      EXPECT_EQ(r.h->running(), "");
      EXPECT_EQ(r.h->waiting(), "");
      EXPECT_EQ(r.eventNames(), c.events);
    }
  }
}

// The page asks about this machine's own request as its own, never as a
// stranger's: the request tells it.
TEST(Host, TheMachinesOwnRequestSaysSo) {
  struct Case {
    const char* name;
    const char* from;
    bool self;
  };
  for (const auto& c : {Case{"another machine", kPeerIP, false}, Case{"this machine itself", kHostIP, true}}) {
    SCOPED_TRACE(c.name);
    rig r;
    r.start();
    auto [status, v] = r.viewer(c.from);
    ASSERT_EQ(status, 101);
    auto req = json::Value::parse(r.waitEvent("remote:request"), nullptr, false);
    ASSERT_TRUE(req.is_object());
    EXPECT_EQ(req.value("self", false), c.self);
    EXPECT_EQ(r.h->waiting(), json::compact(req));
  }
}

TEST(Host, OneViewerAtATimeAndOnlyFromTheAppsOrigin) {
  rig r;
  r.start();
  auto [status, first] = r.viewer();
  ASSERT_EQ(status, 101);
  r.waitEvent("remote:request");
  auto [s2, second] = r.viewer();
  ASSERT_EQ(s2, 101);
  auto m = readJSON(*second);
  EXPECT_EQ(m["reason"], "busy");
  EXPECT_EQ(m["message"], "Someone else is connected to this machine.");

  struct Case {
    const char* name;
    std::string origin;
    int status;
    std::string host = "127.0.0.9:41115";
  };
  for (const auto& c : std::vector<Case>{{"foreign page", "https://evil.example", 403},
                                         {"app origin on another port", "velmora://app:1", 403},
                                         {"the page of the address it connects to", "http://127.0.0.9:41115", 101},
                                         {"a page whose name was rebound to this machine", "http://attacker.example:41115",
                                          403, "attacker.example:41115"}}) {
    SCOPED_TRACE(c.name);
    auto [st, conn] = r.viewer(kPeerIP, c.origin, c.host);
    EXPECT_EQ(st, c.status);
  }
}

// Opening a session may wait on a slow X server and on threads of its
// own: meanwhile another viewer is answered, and so is session().
TEST(Host, ASessionOpensOutsideTheLocks) {
  rig r;
  r.settings.allowed = {{"viewer.example.", kViewerKey}};
  r.input.slow = true;
  r.start();
  auto [status, v] = r.viewer();
  ASSERT_EQ(status, 101);
  ASSERT_TRUE(r.input.opening.waitFor(remotedesk::testing::kWait));
  auto other = std::async(std::launch::async, [&] {
    auto [s2, second] = r.viewer();
    return s2 == 101 ? readJSON(*second)["reason"].get<std::string>() : std::to_string(s2);
  });
  auto current = std::async(std::launch::async, [&] { return r.h->session(); });
  bool answered = other.wait_for(remotedesk::testing::kWait) == std::future_status::ready;
  bool told = current.wait_for(remotedesk::testing::kWait) == std::future_status::ready;
  r.input.release.set();
  EXPECT_TRUE(answered) << "another viewer waited for the session to open";
  EXPECT_TRUE(told) << "session() waited for the session to open";
  EXPECT_EQ(other.get(), "busy");
  EXPECT_EQ(current.get(), nullptr) << "not the host's session before it opened";
  EXPECT_EQ(readJSON(*v)["t"], "accepted");
  r.waitEvent("remote:start");
  EXPECT_NE(r.h->session(), nullptr);
}

// A machine whose request was declined asks again at once: refused
// without a prompt, with a sentence its viewer shows, until its hold ends.
TEST(Host, ADeclinedMachineIsHeldBackBeforeItsNextPrompt) {
  rig r;
  r.start();
  auto requests = [&] {
    int n = 0;
    for (const auto& e : r.eventNames()) n += e == "remote:request";
    return n;
  };
  auto ask = [&](bool allow) {
    auto [status, v] = r.viewer();
    EXPECT_EQ(status, 101);
    auto req = json::Value::parse(r.waitEvent("remote:request"), nullptr, false);
    r.h->decide(req["id"].get<std::string>(), allow);
    auto m = readJSON(*v);
    std::lock_guard l(r.mu);
    r.events.clear();
    return m;
  };
  EXPECT_EQ(ask(false)["reason"], "declined");
  auto [status, again] = r.viewer();
  ASSERT_EQ(status, 101);
  EXPECT_EQ(readJSON(*again), json::Value::parse(R"({"t":"closed","reason":"declined","message":)"
                                                 R"("Your last request wasn't accepted, so this one wasn't shown to )"
                                                 R"(anyone. Ask again in 1 minute."})"));
  EXPECT_EQ(requests(), 0) << "no prompt for the local user";
  r.clock.advance(kHoldFirst);
  EXPECT_EQ(ask(true)["t"], "accepted") << "asked again once the hold ended";
}

TEST(Host, InputRightAfterAcceptance) {
  for (bool viewOnly : {true, false}) {
    SCOPED_TRACE(viewOnly ? "view only" : "full control");
    rig r;
    r.settings.allowed = {{"viewer.example.", kViewerKey}};
    if (viewOnly) r.features = {"remote-view-only"};
    r.start();
    auto [status, v] = r.viewer();
    ASSERT_EQ(status, 101);
    // Sent before the viewer could even see "accepted": taken as soon as
    // the session is, or dropped when they come before.
    v->send(frame(1, R"({"t":"key","code":"KeyQ","down":true})") + frame(1, R"({"t":"ping","n":7})"));
    auto m = readJSON(*v);
    EXPECT_EQ(m["t"], "accepted");
    EXPECT_EQ(m["viewOnly"], viewOnly);
    v->send(frame(1, R"({"t":"key","code":"KeyW","down":true})") + frame(1, R"({"t":"ping","n":8})"));
    // By the second pong every key before it was handled.
    for (;;) {
      auto pong = readJSON(*v);
      ASSERT_EQ(pong["t"], "pong");
      if (pong["n"] == 8) break;
    }
    auto seen = r.input.seen();
    if (viewOnly) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      EXPECT_NE(std::find(seen.begin(), seen.end(), "key KeyW down"), seen.end());
    }
  }
}

}  // namespace
}  // namespace vintrel::remotehost

namespace vintrel::remotehost {
namespace {

TEST(Host, CaptureStreamsNeedTheTokenAndTheRunningSession) {
  rig r;
  r.settings.allowed = {{"viewer.example.", kViewerKey}};
  r.start();
  const std::string url = r.h->captureURL();
  const std::string prefix = "ws://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  uint16_t port = uint16_t(std::stoi(url.substr(prefix.size())));
  std::string token = url.substr(url.find("token=") + 6);
  ASSERT_EQ(token.size(), 32u);

  auto capture = [&](const std::string& query) {
    auto c = std::make_unique<RawConn>(port);
    c->send("GET /capture?" + query +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    int status = c->read(true).status;
    return std::pair{status, std::move(c)};
  };
  EXPECT_EQ(capture("token=" + token + "&id=x").first, 409) << "no session yet";

  auto [id, v] = r.accepted();

  struct Case {
    const char* name;
    std::string query;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"another token", "token=" + std::string(32, '0') + "&id=" + id, 403},
                                         {"another session", "token=" + token + "&id=x", 409}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture(c.query).first, c.status);
  }
  auto [ok, s0] = capture("token=" + token + "&id=" + id);
  ASSERT_EQ(ok, 101);
  std::string key = std::string(1, char(remotedesk::kFrameKey)) + "AU0";
  s0->send(frame(2, key));
  auto [op, payload] = readFrame(v->stream());
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, key) << "stream 0's key frame reaches the viewer";
}

TEST(Host, TheCapturePageOnTheLocalServer) {
  rig r;
  r.settings.allowed = {{"viewer.example.", kViewerKey}};
  r.start();
  const std::string page = r.h->capturePageURL();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  uint16_t port = uint16_t(std::stoi(page.substr(prefix.size())));
  const std::string query = page.substr(page.find('?') + 1);
  EXPECT_EQ(query, r.h->captureURL().substr(r.h->captureURL().find('?') + 1))
      << "the page opens the capture socket with its own query";
  auto [id, v] = r.accepted();

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the page for a helper of the session", "/capture.html?" + query + "&id=" + id + "&screen=2", 200, "<p>capture</p>"},
      {"the page with another token", "/capture.html?token=" + std::string(32, '0') + "&id=" + id + "&screen=3", 200,
       "<p>capture</p>"},
      {"the page for another session", "/capture.html?" + query + "&id=x&screen=4", 200, "<p>capture</p>"},
      {"its scripts", "/src/capture_main.js", 200, "// /src/capture_main.js"},
      {"the app's other scripts", "/src/main.js", 404, ""},
      {"the viewer page", "/viewer.html", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.send("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = conn.read();
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  std::lock_guard l(r.mu);
  EXPECT_EQ(r.pages, (std::vector<std::pair<std::string, int>>{{id, 2}}))
      << "only a page with the token, for the running session, tells of a helper";
}

// A helper's page reports why its capture failed, with the page's own
// query; the app hears of it as one line of text.
TEST(Host, ACapturePagesFailureReachesTheApp) {
  rig r;
  r.settings.allowed = {{"viewer.example.", kViewerKey}};
  r.start();
  const std::string page = r.h->capturePageURL();
  uint16_t port = uint16_t(std::stoi(page.substr(std::string("http://127.0.0.1:").size())));
  const std::string query = page.substr(page.find('?') + 1);
  auto report = [&](const std::string& q, const std::string& body) {
    RawConn conn(port);
    conn.send(fmt::format("POST /capture/failed?{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          q, body.size(), body));
    return conn.read().status;
  };
  EXPECT_EQ(report(query + "&id=x&screen=1", "Error: boom"), 409) << "no session yet";
  auto [id, v] = r.accepted();

  struct Case {
    const char* name;
    std::string query, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"an encoder's error", query + "&id=" + id + "&screen=2", "the video encoder failed: EncodingError: x", 204},
      {"lines and controls", query + "&id=" + id + "&screen=0", "NotAllowedError:\nPermission\tdenied", 204},
      {"a long story", query + "&id=" + id + "&screen=1", std::string(5000, 'a'), 204},
      {"a long story cut inside a character", query + "&id=" + id + "&screen=1",
       std::string(kCaptureFailureLimit - 1, 'b') + "\xc3\xa9", 204},
      {"another token", "token=" + std::string(32, '0') + "&id=" + id + "&screen=2", "Error: x", 403},
      {"another session", query + "&id=x&screen=2", "Error: x", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(c.query, c.body), c.status);
  }
  std::lock_guard l(r.mu);
  using failure = std::tuple<std::string, int, std::string>;
  EXPECT_EQ(r.failures, (std::vector<failure>{{id, 2, "the video encoder failed: EncodingError: x"},
                                              {id, 0, "NotAllowedError: Permission denied"},
                                              {id, 1, std::string(kCaptureFailureLimit, 'a')},
                                              {id, 1, std::string(kCaptureFailureLimit - 1, 'b')}}));
}

// Someone else on this computer who learnt the capture address (the
// token, the session) gets nowhere: the capture server takes only sockets
// of the app's own user, and a stream already connected is not handed to
// a second socket.
TEST(Host, CaptureOnlyFromTheAppsUserAndOnlyOncePerStream) {
  struct Case {
    const char* name;
    std::optional<uint32_t> uid;  // none: this process's own sockets, as the kernel tells
    int socket, failed;
    bool page;
  };
  const std::vector<Case> cases = {
      {"the app's own user", std::nullopt, 101, 204, true},
      {"another account (nobody)", 65534, 403, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.settings.allowed = {{"viewer.example.", kViewerKey}};
    r.callerUid = c.uid;
    r.start();
    const std::string url = r.h->captureURL();
    uint16_t port = uint16_t(std::stoi(url.substr(std::string("ws://127.0.0.1:").size())));
    const std::string token = url.substr(url.find("token=") + 6);
    auto [id, v] = r.accepted();
    const std::string query = "token=" + token + "&id=" + id;
    auto capture = [&] {
      auto conn = std::make_unique<RawConn>(port);
      conn->send("GET /capture?" + query +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      int status = conn->read(true).status;
      return std::pair{status, std::move(conn)};
    };
    auto [status, s0] = capture();
    EXPECT_EQ(status, c.socket);
    {
      RawConn page(port);
      page.send("GET /capture.html?" + query + "&screen=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(page.read().status, 200) << "the page itself holds no secret";
    }
    {
      RawConn failed(port);
      failed.send("POST /capture/failed?" + query + "&screen=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx");
      EXPECT_EQ(failed.read().status, c.failed);
    }
    {
      std::lock_guard l(r.mu);
      EXPECT_EQ(r.pages.size(), c.page ? 1u : 0u);
      EXPECT_EQ(r.failures.size(), c.page ? 1u : 0u);
    }
    EXPECT_FALSE(r.h->session()->done().done()) << "the session goes on";
    if (status != 101) continue;
    // The stream is held: a second socket for it is refused before its
    // upgrade, and stream 0's frames still come from the first.
    auto [again, s0b] = capture();
    EXPECT_EQ(again, 409);
    std::string key = std::string(1, char(remotedesk::kFrameKey)) + "AU0";
    s0->send(frame(2, key));
    auto [op, payload] = readFrame(v->stream());
    EXPECT_EQ(op, 2);
    EXPECT_EQ(payload, key);
  }
}

}  // namespace
}  // namespace vintrel::remotehost
