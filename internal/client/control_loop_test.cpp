#include "client/control_loop.h"
#include "client/serve_config.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_log.h"
#include "base/testing/eventually.h"
#include "base/text.h"
#include "base/version.h"
#include "client/fake_server.h"
#include "client/fake_tunnel.h"
#include "client/offline_map.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using namespace std::chrono_literals;
using ::vintrel::base::testing::eventually;
using testing::TempDir;

const base::SysTime t0 = base::SysTime(std::chrono::seconds(1'700'000'000));
// Tasks of a running loop that wait on its clock: the loop itself (its back-off
// or its poll's deadline), the watcher, the stale guard and the certificate
// renewal.
constexpr int kSleepers = 4;

using Logs = base::testing::LogLines;

// A coordinator whose map polls wait until the test queues an answer (a
// long poll), or get a fixed answer every time.
class MapServer {
 public:
  MapServer() {
    srv_.on(kMapPath, [this](const http::ServerRequest& q, http::ServerResponse& r) { serve(q, r); });
  }
  std::string url() const { return srv_.url(); }

  void push(int status, std::string body) {
    std::lock_guard l(mu_);
    queue_.push_back({status, std::move(body)});
    cv_.notify_all();
  }
  void pushMap(const mapResponse& m) { push(200, base::json::compact(m.toJSON())); }
  // Every poll from now on gets this answer at once; nullopt: back to
  // waiting for queued answers.
  void always(std::optional<std::pair<int, std::string>> a) {
    std::lock_guard l(mu_);
    always_ = std::move(a);
    cv_.notify_all();
  }
  std::vector<mapRequest> requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }
  std::vector<std::string> auths() {
    std::lock_guard l(mu_);
    return auths_;
  }
  bool waitRequests(size_t n, base::Duration timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return reqs_.size() >= n; });
  }
  // Waits until n polls are held open: one the client cut short is gone
  // only once the server saw the hang-up, and until then it could take
  // the next queued answer.
  bool waitHeld(size_t n, base::Duration timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return held_ == n; });
  }
  // The server's other calls.
  testing::FakeServer& calls() { return srv_; }

 private:
  void serve(const http::ServerRequest& q, http::ServerResponse& r) {
    std::unique_lock l(mu_);
    auto body = base::json::parse(q.body);
    reqs_.push_back(body ? mapRequest::fromJSON(*body) : mapRequest{});
    auths_.push_back(q.headers.get("Authorization"));
    held_++;
    cv_.notify_all();
    while (queue_.empty() && !always_ && !q.ctx.done()) cv_.wait_for(l, 10ms);
    held_--;
    cv_.notify_all();
    if (q.ctx.done()) return;
    std::pair<int, std::string> a;
    if (always_) {
      a = *always_;
    } else {
      a = queue_.front();
      queue_.pop_front();
    }
    r.status = a.first;
    r.body = a.second;
    r.headers.set("Content-Type", "application/json");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> queue_;
  std::optional<std::pair<int, std::string>> always_;
  std::vector<mapRequest> reqs_;
  std::vector<std::string> auths_;
  size_t held_ = 0;
  testing::FakeServer srv_;
};

Peer peer(std::string key, std::string ipv4, bool online) {
  Peer p;
  p.nodeKey = std::move(key);
  p.ipv4 = std::move(ipv4);
  p.online = online;
  return p;
}

mapResponse sampleMap(uint64_t version) {
  mapResponse m;
  m.version = version;
  m.domain = "example.vintrel";
  m.self.name = "alpha";
  m.self.nodeKey = "NODEKEY=";
  m.self.ipv4 = "100.64.0.1";
  m.peers = {peer("PEER1=", "100.64.0.2", true)};
  return m;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    newTunnel = [this](const tunnelSpec& spec) -> base::Result<std::shared_ptr<tunnel>> {
      std::lock_guard l(mu_);
      specs_.push_back(spec);
      if (factoryError_) return base::fail(*factoryError_);
      auto t = std::make_shared<FakeTunnel>();
      if (prepareTunnel_) prepareTunnel_(*t);
      tunnels_.push_back(t);
      return std::shared_ptr<tunnel>(t);
    };
    dir = tmp.path();
    st.serverUrl = server.url();
    st.interface = "velmora0";
    st.listenPort = 41642;
    st.publicKey = "NODEKEY=";
    st.nodeToken = "TOKEN";
    st.nodeId = "n1";
    ASSERT_TRUE(SaveState(dir, st));
  }
  void TearDown() override {
    stop();
  }

  Options options() {
    Options o;
    o.StateDir = dir;
    o.Logf = logs.logger();
    o.NewTunnel = [this](const tunnelSpec& spec) { return newTunnel(spec); };
    o.OnStatus = [this](const Status& s) {
      std::lock_guard l(mu_);
      statuses_.push_back(s);
    };
    return o;
  }

  void start(Options o) {
    {
      std::lock_guard l(mu_);
      result_.reset();
    }
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx, o] {
      auto r = runWithClock(ctx, o, clock);
      std::lock_guard l(mu_);
      result_ = r;
      doneCv_.notify_all();
    });
  }
  void start() { start(options()); }

  // The result of Run once it returned by itself.
  std::optional<base::Status> waitResult(base::Duration timeout = 10s) {
    std::unique_lock l(mu_);
    doneCv_.wait_for(l, timeout, [&] { return result_.has_value(); });
    return result_;
  }
  base::Status stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    std::lock_guard l(mu_);
    return result_.value_or(base::Status{});
  }

  std::shared_ptr<FakeTunnel> tunnelAt(size_t i) {
    std::lock_guard l(mu_);
    return i < tunnels_.size() ? tunnels_[i] : nullptr;
  }
  size_t tunnelCount() {
    std::lock_guard l(mu_);
    return tunnels_.size();
  }
  std::vector<tunnelSpec> specs() {
    std::lock_guard l(mu_);
    return specs_;
  }
  std::vector<Status> statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }
  size_t applies(size_t tunnel = 0) {
    auto t = tunnelAt(tunnel);
    return t ? t->applied().size() : 0;
  }
  std::vector<std::string> tunnelPrefsAtApply(size_t tunnel = 0) {
    auto t = tunnelAt(tunnel);
    return t ? t->prefsAtApply() : std::vector<std::string>{};
  }
  // Moves the clock on in steps until f holds.
  template <class F>
  bool advanceUntil(base::Duration step, int maxSteps, F f) {
    for (int i = 0; i < maxSteps; ++i) {
      if (f()) return true;
      clock.advance(step);
      // Give the loop time to act on this step before taking another, so
      // that a slow run (sanitizers) doesn't overshoot.
      if (eventually(f, 100ms)) return true;
    }
    return eventually(f, 2s);
  }
  State savedState() {
    auto l = LoadState(dir);
    return l ? l->value : State{};
  }

  TempDir tmp;
  std::string dir;
  MapServer server;
  base::FakeClock clock{t0};
  Logs logs;
  State st;
  std::optional<base::Error> factoryError_;
  // Sets up each new tunnel before the loop sees it.
  std::function<void(FakeTunnel&)> prepareTunnel_;
  // The options' tunnel factory; a test may wrap it before start.
  tunnelFactory newTunnel;

 private:
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels_;
  std::vector<tunnelSpec> specs_;
  std::vector<Status> statuses_;
  base::CancelFn cancel_;
  std::thread runner_;
  std::optional<base::Status> result_;
};

// Nothing of the tunnel is used after its close.
void expectCloseLast(const FakeTunnel& t) {
  auto calls = t.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(t.closes(), 1);
}

TEST_F(LoopTest, NotRegistered) {
  ASSERT_TRUE(base::writeFileAtomic(dir + "/status.json", "{}"));
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile);
    (void)base::removeFile(dir + "/state.json");
    if (withFile) {
      State s = st;
      s.nodeToken.clear();
      ASSERT_TRUE(SaveState(dir, s));
    }
    auto r = runWithClock(base::Context::background(), options(), clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not registered: run `vintrel up --auth-key ...` first");
    EXPECT_TRUE(specs().empty());
    EXPECT_EQ(testing::readAll(dir + "/status.json"), "{}");
  }
}

TEST_F(LoopTest, TunnelChoiceAndStartFailure) {
  struct Case {
    bool configOnly;
    std::string engine;
    bool system;
  };
  const Case cases[] = {{false, "userspace", false}, {false, "System", false}, {false, "system", true}, {true, "", true}};
  factoryError_ = base::Error("no /dev/net/tun");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    Options o = options();
    o.ConfigOnly = c.configOnly;
    o.Engine = c.engine;
    auto r = runWithClock(base::Context::background(), o, clock);
    ASSERT_FALSE(r);
    auto spec = specs().back();
    EXPECT_EQ(spec.system, c.system);
    EXPECT_EQ(spec.configOnly, c.configOnly);
    EXPECT_EQ(spec.iface, "velmora0");
    EXPECT_EQ(r.error().message(), c.system ? "start tunnel: no /dev/net/tun"
                                            : "start tunnel (needs root/administrator): no /dev/net/tun");
  }
  // A disco key was made and kept.
  EXPECT_TRUE(disco::ParsePrivate(savedState().discoKey));
}

TEST_F(LoopTest, MapReachesTunnelStatusAndState) {
  server.pushMap(sampleMap(5));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(eventually([&] { return !statuses().empty(); }));
  auto t = tunnelAt(0);
  EXPECT_EQ(t->applied()[0].second.version, 5u);
  EXPECT_EQ(t->applied()[0].first.name, "alpha");

  auto status = LoadStatus(dir);
  ASSERT_TRUE(status && status->exists);
  EXPECT_EQ(status->value.self.name, "alpha");
  ASSERT_EQ(status->value.peers.size(), 1u);
  EXPECT_EQ(statuses().back().self.ipv4, "100.64.0.1");
  State saved = savedState();
  EXPECT_EQ(saved.name, "alpha");
  EXPECT_EQ(saved.ipv4, "100.64.0.1");
  EXPECT_EQ(saved.domain, "example.vintrel");
  EXPECT_TRUE(base::fileExists(dir + "/lastmap.json"));
  EXPECT_TRUE(logs.waitFor("tunnel: fake tunnel on velmora0"));
  EXPECT_TRUE(logs.waitFor("tunnel up to date: 100.64.0.1/32, 1 peer(s)"));

  // The next poll carries the version; the same map again logs nothing new.
  ASSERT_TRUE(server.waitRequests(2));
  server.pushMap(sampleMap(5));
  ASSERT_TRUE(server.waitRequests(3));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].since, 0u);
  EXPECT_EQ(reqs[1].since, 5u);
  EXPECT_EQ(reqs[0].clientVersion, base::programVersion());
  EXPECT_EQ(reqs[0].discoKey, disco::ParsePrivate(saved.discoKey)->Public().String());
  EXPECT_EQ(server.auths()[0], "Bearer TOKEN");
  EXPECT_EQ(applies(), 2u);
  EXPECT_EQ(logs.count("tunnel up to date"), 1);

  EXPECT_TRUE(stop());
  expectCloseLast(*t);
  EXPECT_FALSE(t->takenDown());
}

TEST_F(LoopTest, BackoffWhileUnreachable) {
  server.always(std::pair<int, std::string>{500, R"({"error":"down for maintenance"})"});
  start();
  std::map<std::string, int> seen;
  for (const char* wait : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}) {
    SCOPED_TRACE(wait);
    std::string line = std::string("can't reach coordinator: coordinator: down for maintenance (HTTP 500) (retrying in ") +
                       wait + ")";
    int want = ++seen[wait];
    ASSERT_TRUE(eventually([&] { return logs.count(line) >= want; })) << logs.dump();
    ASSERT_TRUE(clock.waitForSleepers(kSleepers));
    clock.advance(*base::parseDuration(wait));
  }
  ASSERT_TRUE(logs.waitFor("(retrying in 30s)"));
  for (const auto& r : server.requests()) EXPECT_EQ(r.since, 0u);
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, EndOfRegistration) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const base::Sentinel* want;  // nullptr: an ordinary failure
  };
  const Case cases[] = {
      {"removed", 401, R"({"error":"unknown machine"})", &ErrMachineRemoved},
      {"key expired", 403, R"({"error":"key expired"})", &ErrKeyExpired},
      {"other 403", 403, R"({"error":"Key expired"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveState(dir, st));
    ASSERT_TRUE(saveMapCache(dir, t0, st, sampleMap(1)));
    server.always(std::pair<int, std::string>{c.status, c.body});
    size_t n = tunnelCount();
    start();
    if (!c.want) {
      ASSERT_TRUE(logs.waitFor("can't reach coordinator: coordinator: Key expired (HTTP 403) (retrying in 1s)"))
          << logs.dump();
      EXPECT_TRUE(stop());
      EXPECT_EQ(savedState().nodeToken, "TOKEN");
      continue;
    }
    auto r = waitResult();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(*c.want));
    EXPECT_EQ(r->error().message(),
              c.want == &ErrMachineRemoved
                  ? "this machine was removed from the network; run `vintrel up --auth-key ...` to join again"
                  : "this machine's key expired; log in again to reconnect");
    State saved = savedState();
    EXPECT_EQ(saved.nodeToken, "");
    EXPECT_EQ(saved.nodeId, "n1");
    EXPECT_FALSE(base::fileExists(dir + "/lastmap.json"));
    auto t = tunnelAt(n);
    EXPECT_TRUE(t->takenDown());
    expectCloseLast(*t);
    stop();
  }
}

TEST_F(LoopTest, OfflineCopyUntilReachable) {
  ASSERT_TRUE(saveMapCache(dir, t0 - 1h, st, sampleMap(3)));
  server.always(std::pair<int, std::string>{502, "<html>bad gateway</html>"});
  start();
  ASSERT_TRUE(logs.waitFor("offline mode: coordinator unreachable, using the device list from ")) << logs.dump();
  EXPECT_TRUE(logs.waitFor(" (1 peer(s))"));
  ASSERT_EQ(applies(), 1u);
  ASSERT_TRUE(eventually([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses().back().offlineMapFrom, t0 - 1h);
  auto status = LoadStatus(dir);
  ASSERT_TRUE(status && status->exists);
  EXPECT_EQ(status->value.offlineMapFrom, t0 - 1h);

  // The copy is tried once: later failures don't load it again.
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(1s);
  ASSERT_TRUE(logs.waitFor("(retrying in 2s)"));
  EXPECT_EQ(logs.count("offline mode"), 1);

  server.always(std::nullopt);
  server.pushMap(sampleMap(4));
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(2s);
  ASSERT_TRUE(logs.waitFor("coordinator reachable again: using the live device list")) << logs.dump();
  ASSERT_TRUE(eventually([&] {
    auto s = LoadStatus(dir);
    return s && s->exists && !s->value.offlineMapFrom && s->value.self.ipv4 == "100.64.0.1" && applies() == 2;
  }));
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, FirstPollDeadline) {
  start();
  ASSERT_TRUE(server.waitRequests(1));
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(15s);
  ASSERT_TRUE(logs.waitFor("context deadline exceeded (retrying in 1s)")) << logs.dump();
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(1s);
  ASSERT_TRUE(server.waitRequests(2));
  // Later polls have the transport's 60 s limit only.
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(20s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count("can't reach coordinator"), 1) << logs.dump();
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(40s);
  ASSERT_TRUE(logs.waitFor("context deadline exceeded (retrying in 2s)")) << logs.dump();
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, WakeReappliesTheMap) {
  auto wake = std::make_shared<base::Signal>();
  Options o = options();
  o.Wake = wake;
  server.pushMap(sampleMap(1));
  start(o);
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(server.waitRequests(2));

  // During a poll: it is cut short, the map applied again with the new
  // preferences and a new poll sent at once, without a back-off.
  Prefs changed;
  changed.exitNode = "exit-1";
  ASSERT_TRUE(SavePrefs(dir, changed));
  wake->notify();
  ASSERT_TRUE(server.waitRequests(3));
  ASSERT_TRUE(eventually([&] { return applies() == 2; }));
  EXPECT_EQ(logs.count("can't reach"), 0);
  EXPECT_EQ(tunnelPrefsAtApply().back(), changed.signature());

  // Between polls (here during a back-off wait): nothing is cut short, and
  // the map is applied again before the next poll.
  ASSERT_TRUE(server.waitHeld(1));
  server.push(500, "{}");
  ASSERT_TRUE(logs.waitFor("(retrying in 1s)"));
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  wake->notify();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(applies(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);
  clock.advance(1s);
  ASSERT_TRUE(server.waitRequests(4));
  EXPECT_EQ(applies(), 3u);
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, PendingMapKeepsNameAndAddress) {
  server.pushMap(sampleMap(1));
  mapResponse pending = sampleMap(2);
  pending.self.pending = true;
  pending.self.name = "";
  pending.self.ipv4 = "";
  pending.domain = "";
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  server.pushMap(pending);
  pending.version = 3;
  server.pushMap(pending);
  ASSERT_TRUE(eventually([&] { return applies() == 3; }));
  EXPECT_EQ(logs.count("waiting for an admin to approve this machine in the dashboard"), 1);
  State saved = savedState();
  EXPECT_EQ(saved.name, "alpha");
  EXPECT_EQ(saved.ipv4, "100.64.0.1");
  EXPECT_EQ(saved.domain, "example.vintrel");
  EXPECT_EQ(tunnelAt(0)->applied()[2].first.name, "alpha");
  EXPECT_TRUE(stop());
}

// A map whose own address the tunnel refuses doesn't become this
// machine's address in the state either.
TEST_F(LoopTest, RefusedOwnAddressIsNotSaved) {
  server.pushMap(sampleMap(1));
  mapResponse outside = sampleMap(2);
  outside.self.ipv4 = "198.18.1.2";
  server.pushMap(outside);
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 2; }));
  ASSERT_TRUE(server.waitRequests(3));
  EXPECT_EQ(savedState().ipv4, "100.64.0.1");
  EXPECT_EQ(tunnelAt(0)->applied()[1].first.ipv4, "100.64.0.1");
  EXPECT_TRUE(stop());
}

// A map that decodes but can't be used comes straight back from the
// coordinator: the next poll waits 1, 2, 4 ... s, one log line each.
TEST_F(LoopTest, UnusableMapsArePolledForAtAGrowingInterval) {
  struct Case {
    const char* name;
    bool applyFails;
    uint64_t version;
    const char* line;
  } cases[] = {
      {"apply fails", true, 7, "apply tunnel config: own address \"\": not an address"},
      {"no version", false, 0, "the coordinator's map has no version; polling again in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepareTunnel_ = [&](FakeTunnel& t) {
      if (c.applyFails) {
        t.setAnswers([](FakeTunnel::Answers& a) { a.applyResult = base::failf("own address \"\": not an address"); });
      }
    };
    size_t polls = server.requests().size();
    int lines = logs.count(c.line);
    server.always(std::pair<int, std::string>{200, base::json::compact(sampleMap(c.version).toJSON())});
    start();
    int failures = 0;
    for (base::Duration wait : {1s, 2s, 4s}) {
      SCOPED_TRACE(base::formatDuration(wait));
      // Logged before the wait; then the loop, the watcher and the guard
      // wait on the clock.
      ASSERT_TRUE(eventually([&] { return logs.count(c.line) > lines + failures; })) << logs.dump();
      ++failures;
      ASSERT_TRUE(clock.waitForSleepers(kSleepers));
      size_t base = server.requests().size();
      if (failures == 1) {
        EXPECT_EQ(base, polls + 1);
      }
      clock.advance(wait - 100ms);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(server.requests().size(), base) << "no poll before the wait is over";
      clock.advance(100ms);
      ASSERT_TRUE(server.waitRequests(base + 1));
    }
    ASSERT_TRUE(eventually([&] { return logs.count(c.line) == lines + 4; })) << logs.dump();
    EXPECT_TRUE(stop());
  }
}

// A hostile coordinator's map of too many peers, or of the wrong types, is
// refused whole: the tunnel keeps the peers it had.
TEST_F(LoopTest, RefusedMapsKeepThePreviousPeers) {
  constexpr size_t kMapPeerLimit = 65536;  // as many as a tunnel holds
  server.pushMap(sampleMap(1));
  // Every element counts against the limit, so empty ones show it: whole
  // peers would make the map megabytes to build, send and read for nothing.
  base::json::Value many = sampleMap(2).toJSON();
  many["peers"] = base::json::Value::array();
  for (size_t i = 0; i <= kMapPeerLimit; i++) many["peers"].push_back(base::json::Value::object());
  base::json::Value peersText = sampleMap(3).toJSON(), versionText = sampleMap(4).toJSON();
  peersText["peers"] = "none";
  versionText["version"] = "4";
  struct Case {
    const char* name;
    base::json::Value map;
    const char* line;
  } cases[] = {
      {"too many peers", many, "the map lists 65537 peers, more than the 65536 a tunnel holds (retrying in 1s)"},
      {"peers of the wrong type", peersText,
       "the map's peers are a JSON string where a list belongs (retrying in 2s)"},
      {"a version of the wrong type", versionText,
       "the map's version is a JSON string where a whole number belongs (retrying in 4s)"},
  };
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(200, base::json::compact(c.map));
    ASSERT_TRUE(logs.waitFor(c.line)) << logs.dump();
    ASSERT_TRUE(clock.waitForSleepers(kSleepers));
    clock.advance(*base::parseDuration(std::string(c.line).substr(std::string(c.line).rfind(' ') + 1, 2)));
  }
  EXPECT_EQ(applies(), 1u);
  auto status = LoadStatus(dir);
  ASSERT_TRUE(status && status->exists);
  ASSERT_EQ(status->value.peers.size(), 1u);
  EXPECT_EQ(status->value.peers[0].ipv4, "100.64.0.2");
  EXPECT_FALSE(tunnelAt(0)->takenDown());
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, SilentServerIsReconnected) {
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(server.waitRequests(2));
  ASSERT_TRUE(advanceUntil(30s, 40, [&] { return logs.count("stale connection: ") > 0; })) << logs.dump();
  EXPECT_TRUE(logs.count("stale connection: no answer from the coordinator for ") == 1) << logs.dump();
  EXPECT_TRUE(logs.count("; reconnected to it") == 1);
  // The hanging poll was cut short and sent again; the status shows the
  // repair from the next write on.
  ASSERT_TRUE(server.waitRequests(3));
  ASSERT_TRUE(advanceUntil(2s, 10, [&] {
    auto s = LoadStatus(dir);
    return s && s->exists && s->value.repaired &&
           s->value.repaired->reason.starts_with("no answer from the coordinator for ");
  }));
  EXPECT_TRUE(eventually([&] { return !statuses().empty() && statuses().back().repaired; }));
  EXPECT_EQ(tunnelCount(), 1u);
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, StaleTunnelIsRebuilt) {
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(advanceUntil(30s, 40, [&] { return tunnelCount() == 2; })) << logs.dump();
  EXPECT_EQ(logs.count("stale connection: no WireGuard handshake with any online peer for "), 1) << logs.dump();
  auto first = tunnelAt(0);
  expectCloseLast(*first);
  EXPECT_FALSE(first->takenDown());

  // The new tunnel gets the last map before its first poll, which starts
  // again from version 0.
  auto second = tunnelAt(1);
  ASSERT_TRUE(eventually([&] { return applies(1) == 1; }));
  EXPECT_EQ(second->applied()[0].second.version, 1u);
  EXPECT_EQ(second->applied()[0].first.name, "alpha");
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 4 && server.requests().back().since == 0; }));
  EXPECT_EQ(logs.count("tunnel: fake tunnel on velmora0"), 2);
  ASSERT_TRUE(advanceUntil(2s, 10, [&] {
    auto s = LoadStatus(dir);
    return s && s->exists && s->value.repaired && s->value.repaired->reason.ends_with("; rebuilt the tunnel");
  }));
  EXPECT_TRUE(stop());
  expectCloseLast(*second);
}

// With the coordinator gone, a rebuilt tunnel runs on the map it takes
// over: that first apply must already follow the routing preferences, or
// "exit node, strict" would send internet traffic directly until the
// coordinator is back.
TEST_F(LoopTest, RebuiltTunnelGetsThePreferencesBeforeTheTakenOverMap) {
  Prefs strict;
  strict.exitNode = "exit-1";
  strict.exitNodeStrict = true;
  ASSERT_TRUE(SavePrefs(dir, strict));
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  server.always(std::pair<int, std::string>{500, R"({"error":"down"})"});
  ASSERT_TRUE(server.waitRequests(2));
  ASSERT_TRUE(advanceUntil(30s, 60, [&] { return applies(1) >= 1; })) << logs.dump();
  EXPECT_EQ(tunnelPrefsAtApply(1).front(), strict.signature());
  EXPECT_EQ(tunnelAt(1)->applied().front().second.version, 1u);
  EXPECT_TRUE(stop());
}

// A tunnel whose interface went away is rebuilt at once and the repair
// logged and shown; one that keeps losing it is rebuilt no more than
// every 10 s, 20 s, ...
TEST_F(LoopTest, LostInterfaceIsRebuilt) {
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(server.waitRequests(2));
  const std::string line = "stale connection: the tunnel interface velmora0 was deleted; rebuilt the tunnel";
  for (size_t n = 0; n < 2; ++n) {
    auto t = tunnelAt(n);
    t->setAnswers([](FakeTunnel::Answers& a) { a.lost = "the tunnel interface velmora0 was deleted"; });
    t->signalChange();
    if (n == 1) {
      // Within 10 s of the last repair: not yet.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(tunnelCount(), 2u);
      ASSERT_TRUE(advanceUntil(2s, 10, [&] { return tunnelCount() == 3; })) << logs.dump();
    }
    ASSERT_TRUE(eventually([&] { return tunnelCount() == n + 2; })) << logs.dump();
    expectCloseLast(*t);
    EXPECT_FALSE(t->takenDown());
    EXPECT_EQ(logs.count(line), static_cast<int>(n + 1));
    // The new tunnel runs on the map it took over.
    ASSERT_TRUE(eventually([&] { return applies(n + 1) == 1; }));
  }
  ASSERT_TRUE(advanceUntil(2s, 10, [&] {
    auto s = LoadStatus(dir);
    return s && s->exists && s->value.repaired &&
           s->value.repaired->reason == "the tunnel interface velmora0 was deleted; rebuilt the tunnel";
  }));
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, WatcherKicks) {
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(server.waitRequests(2));
  auto t = tunnelAt(0);

  // The tunnel's change signal cuts the poll short at once.
  t->signalChange();
  ASSERT_TRUE(server.waitRequests(3));

  // A changed routing preference cuts it short at the next tick and the
  // map is applied again.
  Prefs p;
  p.exitNode = "nas";
  ASSERT_TRUE(SavePrefs(dir, p));
  ASSERT_TRUE(advanceUntil(2s, 5, [&] { return server.requests().size() >= 4; }));
  ASSERT_TRUE(eventually([&] { return applies() == 2; }));
  EXPECT_EQ(server.requests().back().exitNode, "nas");

  // Connection changes: at most once per 5 s since the last kick. First
  // let the loop settle in its next poll (the clock stands still meanwhile).
  size_t before = server.requests().size();
  for (;;) {
    std::this_thread::sleep_for(300ms);
    if (server.requests().size() == before) break;
    before = server.requests().size();
  }
  t->setAnswers([](FakeTunnel::Answers& a) { a.conns = {PeerConn{"PEER1=", "direct", "198.18.1.2:41642"}}; });
  clock.advance(2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), before);
  ASSERT_TRUE(advanceUntil(2s, 5, [&] { return server.requests().size() > before; }));
  EXPECT_EQ(server.requests().back().conns.size(), 1u);
  EXPECT_EQ(logs.count("can't reach"), 0);
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, AdvertisedServicesFollowTheServeFile) {
  server.pushMap(sampleMap(1));
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  ASSERT_TRUE(server.waitRequests(2));
  EXPECT_TRUE(server.requests()[0].advertise.empty());

  // A new entry goes out at the watcher's next tick.
  ServeConfig c;
  c.Set("web", 443, "127.0.0.1:8080");
  c.Set("web", 80, "127.0.0.1:8080");
  c.Set("api", 80, "127.0.0.1:3000");
  ASSERT_TRUE(SaveServeConfig(dir, c));
  ASSERT_TRUE(advanceUntil(2s, 5, [&] { return server.requests().size() >= 3; }));
  EXPECT_EQ(server.requests().back().advertise, (std::vector<std::string>{"api", "web"}));
  EXPECT_TRUE(stop());
}

// Flows, listening ports and app addresses are handed over once: a request
// that gets no answer passes them on to the next one.
TEST_F(LoopTest, ReportsOfAnUnansweredRequestGoWithTheNext) {
  FlowReport flows{clock.now(), clock.now(), {FlowConn{"tcp", "100.64.0.1:80", "100.64.0.2:40000", 0, 0, 0, 0, 1}}};
  std::vector<Listening> ports{{"tcp", 22, "sshd", "all", ""}};
  AppAddrs apps{{"app1", {{"app.example.net", std::vector<std::string>{"203.0.113.20"}}}}};
  auto made = newTunnel;
  newTunnel = [&, made](const tunnelSpec& ts) {
    auto t = made(ts);
    tunnelAt(0)->setAnswers([&](FakeTunnel::Answers& a) {
      a.flows = flows;
      a.listening = ports;
      a.appAddrs = apps;
    });
    return t;
  };
  server.push(500, R"({"error":"busy"})");
  start();
  ASSERT_TRUE(logs.waitFor("can't reach coordinator"));
  // Nothing new from the tunnel for the next request.
  tunnelAt(0)->setAnswers([](FakeTunnel::Answers& a) {
    a.listening.reset();
    a.appAddrs.reset();
  });
  server.pushMap(sampleMap(1));
  // The loop itself waits out its back-off beside the other sleepers.
  ASSERT_TRUE(clock.waitForSleepers(kSleepers));
  clock.advance(1s);
  ASSERT_TRUE(server.waitRequests(3));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].flows, flows);
  EXPECT_EQ(reqs[1].flows, flows);
  EXPECT_EQ(reqs[1].listening, ports);
  EXPECT_EQ(reqs[0].appAddrs, apps);
  EXPECT_EQ(reqs[1].appAddrs, apps);
  // Delivered: not again.
  EXPECT_FALSE(reqs[2].flows);
  EXPECT_TRUE(reqs[2].listening.empty());
  EXPECT_TRUE(reqs[2].appAddrs.empty());
  EXPECT_TRUE(stop());
}

TEST(Down, InterfaceName) {
  TempDir tmp;
  std::vector<std::tuple<std::string, std::string, bool>> calls;
  Options o;
  o.StateDir = tmp.path();
  o.RemoveTunnel = [&](const std::string& d, const std::string& i, bool c) -> base::Status {
    calls.emplace_back(d, i, c);
    return {};
  };
  EXPECT_TRUE(Down(o));
  State s;
  s.interface = "wg5";
  ASSERT_TRUE(SaveState(tmp.path(), s));
  o.ConfigOnly = true;
  EXPECT_TRUE(Down(o));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(tmp.path(), std::string("velmora0"), false));
  EXPECT_EQ(calls[1], std::make_tuple(tmp.path(), std::string("wg5"), true));
}

TEST(MapSignature, OwnAddressAndPeers) {
  mapResponse m;
  EXPECT_EQ(mapSignature(m), "");
  m = sampleMap(1);
  m.peers.push_back(peer("PEER2=", "100.64.0.3", false));
  EXPECT_EQ(mapSignature(m), "100.64.0.1,PEER1=@100.64.0.2,PEER2=@100.64.0.3");
  m.peers[0].endpoints = {"198.18.1.2:41642"};
  EXPECT_EQ(mapSignature(m), "100.64.0.1,PEER1=@100.64.0.2,PEER2=@100.64.0.3");
}

TEST_F(LoopTest, DeviceSigningRidesTheMapPoll) {
  auto k = *lock::GenerateKey();
  lock::Update g = lock::Genesis({lock::KeyOf(k)}, {std::string(52, 'S')});
  ASSERT_TRUE(g.Sign(k));
  mapResponse m = sampleMap(5);
  m.lock = lockInfo{g.ID(), {g.toJSON()}};
  server.pushMap(m);
  start();
  ASSERT_TRUE(eventually([&] { return applies() == 1; }));
  EXPECT_TRUE(tunnelAt(0)->applied()[0].second.peers.empty()) << "the unsigned peer never reaches the tunnel";
  ASSERT_TRUE(eventually([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses().back().lock, (LockInfo{true, false, {""}, ""}));

  ASSERT_TRUE(server.waitRequests(2));
  auto reqs = server.requests();
  std::string mine = lock::KeyOf(*LockKey(dir));
  EXPECT_EQ(reqs[0].lockHead, "");
  EXPECT_EQ(reqs[0].lockKey, mine);
  EXPECT_EQ(reqs[1].lockHead, g.ID());
  EXPECT_EQ(reqs[1].lockKey, mine);
  EXPECT_TRUE(stop());
}

// Wake tasks are run only from maps of an approved machine, each once; the
// boot entries ride the first request and not the next ones within 6 hours.
TEST_F(LoopTest, WakeTasksOfApprovedMapsAndTheBootReportOnce) {
  server.calls().answer("/machine/power/p", 200, R"({"kind":"wake","machine":"nas"})");
  server.calls().answer("/machine/power/q", 200, R"({"kind":"wake","machine":"nas"})");
  mapResponse pending = sampleMap(1);
  pending.self.pending = true;
  pending.features = {"wake:p"};
  server.pushMap(pending);
  mapResponse approved = sampleMap(2);
  approved.features = {"wake:q"};
  server.pushMap(approved);
  approved.version = 3;
  server.pushMap(approved);
  start();
  ASSERT_TRUE(server.waitRequests(4));
  ASSERT_TRUE(logs.waitFor("wake nas: no network card to wake")) << logs.dump();
  EXPECT_EQ(logs.count("wake nas: "), 1) << logs.dump();
  EXPECT_TRUE(server.calls().seen("/machine/power/p").empty());
  EXPECT_EQ(server.calls().seen("/machine/power/q").size(), 1u);

  auto reqs = server.requests();
  ASSERT_TRUE(reqs[0].boot);
  EXPECT_TRUE(reqs[0].boot->contains("entries") && reqs[0].boot->contains("error"));
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].boot) << i;
  EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace vintrel::client
