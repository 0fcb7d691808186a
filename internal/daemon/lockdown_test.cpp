#include "daemon/lockdown.h"

#include <future>

#include "base/codec.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"
#include "lockdown/fake_system_test.h"
#include "lockdown/opens.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
using lockdown::testing::FakeSystem;
namespace json = base::json;

const std::string kNotConnected =
    "this machine isn't connected to Velmora, so nobody could reach it once it's locked down. Connect it first "
    "(`vintrel up`)";
const std::string kNoDevice =
    "none of your other devices is online, so nobody could reach this server over Velmora once it's locked down. "
    "Connect the computer you'll SSH from first";

client::Status statusOf(const std::string& selfUser, std::vector<std::pair<std::string, bool>> peers) {
  client::Status st;
  st.self.user = selfUser;
  st.self.endpoints = {"192.168.1.5:41641", "198.51.100.20:41641"};
  for (size_t i = 0; i < peers.size(); i++) {
    client::Peer p;
    p.name = fmt::format("peer{}", i);
    p.user = peers[i].first;
    p.online = peers[i].second;
    st.peers.push_back(p);
  }
  return st;
}

// Reports to the coordination server: recorded, failing while `down`.
struct reports {
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<bool> down{false};
  decltype(sendEmergencyReport) saved = sendEmergencyReport;
  reports() {
    sendEmergencyReport = [this](const base::Context&, const std::string&, const std::string& ip,
                                 base::SysTime) -> base::Status {
      if (down) return base::failf("coordinator unreachable");
      std::lock_guard l(mu);
      sent.push_back(ip);
      return {};
    };
  }
  ~reports() { sendEmergencyReport = saved; }
  size_t count() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

// A running service of user ann with one online device of hers, on a fake
// lockdown layer.
struct lockdownFixture {
  reports rep;
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  fixture f;
  client::Options opts;

  explicit lockdownFixture(bool start = true) {
    f.d.ldSys = sys;
    if (start) this->start();
  }
  void start(const client::Status& st = statusOf("ann@example", {{"ann@example", true}})) {
    ASSERT_TRUE(f.registered());
    if (!base::fileExists(f.dir / "prefs.json")) f.wantRunning(true);
    std::promise<client::Options> got;
    f.d.backend.run = [&got](const base::Context& ctx, const client::Options& o) -> base::Status {
      got.set_value(o);
      ctx.wait();
      return {};
    };
    f.d.Start();
    opts = got.get_future().get();
    opts.OnStatus(st);
    ASSERT_TRUE(f.stateIs(kRunning));
  }
  std::optional<json::Value> lockdownPrefs() {
    auto data = base::readFile(f.dir / "prefs.json");
    if (!data) return std::nullopt;
    auto v = json::parse(*data);
    if (!v || !v->contains("lockdown")) return std::nullopt;
    return (*v)["lockdown"];
  }
};

TEST(Lockdown, OnRefusedBeforeAnythingChanges) {
  struct row {
    const char* name;
    bool running;
    client::Status status;
    std::vector<std::string> allow;
    std::string fail;  // an operation of the layer that fails
    std::string want;
  };
  const row rows[] = {
      {"not running", false, {}, {}, "", kNotConnected},
      {"every device offline", true, statusOf("ann@example", {{"ann@example", false}}), {}, "", kNoDevice},
      {"only another user's device online", true, statusOf("ann@example", {{"bob@example", true}}), {}, "",
       kNoDevice},
      {"bad allowed port", true, statusOf("", {{"bob@example", true}}), {"25/sctp"}, "",
       "--allow \"25/sctp\": write ports like 25, 8443/tcp or 53/udp"},
      {"layer refuses", true, statusOf("", {{"x", true}}), {}, "Preflight", "lockdown is for Linux servers"},
      {"apply fails", true, statusOf("", {{"x", true}}), {}, "Apply", "nft: syntax error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lockdownFixture t(false);
    if (!r.fail.empty()) t.sys->fail[r.fail] = r.want;
    if (r.running) {
      t.start(r.status);
    }
    auto res = t.f.d.lockdownCtl().on(false, r.allow);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), r.want);
    EXPECT_FALSE(t.sys->applied);
    EXPECT_FALSE(t.sys->rollback);
    EXPECT_FALSE(t.lockdownPrefs());
    EXPECT_FALSE(base::fileExists(t.f.dir / "emergency.key"));
  }
  // With no user of its own, any online device will do.
  lockdownFixture t(false);
  t.start(statusOf("", {{"bob@example", true}}));
  EXPECT_TRUE(t.f.d.lockdownCtl().on(false, {}));
}

TEST(Lockdown, DamagedKeyStopsOnBeforeApplying) {
  lockdownFixture t;
  ASSERT_TRUE(base::writeFileAtomic(t.f.dir / "emergency.key", R"({"key":"c2hvcnQ="})"));
  auto res = t.f.d.lockdownCtl().on(false, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "the emergency key file is damaged; make a new one with `sudo vintrel emergency rotate`");
  EXPECT_FALSE(t.sys->called("Apply"));
  EXPECT_FALSE(t.f.d.lockdownCtl().status().Key);
}

TEST(Lockdown, TrialUndoesItselfUnlessConfirmed) {
  lockdownFixture t;
  auto now = t.f.clock.now();
  auto res = t.f.d.lockdownCtl().on(true, {"8443/tcp", "53/udp"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Key.size(), 69u);
  EXPECT_EQ(res->Deadline, now + 5min);
  EXPECT_EQ(res->PublicIP, "198.51.100.20");
  EXPECT_EQ(res->FQDN, "alpha.example.vintrel");
  EXPECT_EQ(res->Open, (std::vector<std::string>{"80/tcp", "443/tcp", "8443/tcp", "53/udp"}));
  ASSERT_TRUE(t.sys->applied);
  EXPECT_TRUE(t.sys->config.Web);
  ASSERT_TRUE(t.sys->rollback);
  EXPECT_EQ(t.sys->rollback->first, 5min + 30s);
  EXPECT_EQ(t.sys->rollback->second, "") << "nothing before it: the rollback removes the table";
  EXPECT_EQ(t.f.d.LockdownState(), "trial");
  EXPECT_TRUE(t.f.logged("lockdown: on (web true, allow [8443/tcp 53/udp]); waiting 5m0s for it to be confirmed"));

  // A second "on" gives no key and a new five minutes.
  t.f.clock.advance(2min);
  auto again = t.f.d.lockdownCtl().on(false, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Key, "");
  EXPECT_EQ(again->Deadline, now + 7min);

  t.f.clock.advance(3min + 1s);  // the first trial's end: nothing happens
  EXPECT_EQ(t.f.d.LockdownState(), "trial");
  t.f.clock.advance(2min);
  ASSERT_TRUE(eventually([&] { return !t.sys->Applied(); }));
  EXPECT_TRUE(t.f.logged("lockdown: not confirmed within 5m0s; undoing it"));
  EXPECT_TRUE(eventually([&] { return !t.lockdownPrefs(); }));
  EXPECT_EQ(t.f.d.LockdownState(), "");
}

TEST(Lockdown, RollbackGoesBackToTheConfirmedOne) {
  lockdownFixture t;
  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {"25"}));
  ASSERT_TRUE(t.f.d.lockdownCtl().confirm());
  EXPECT_TRUE(t.f.logged("lockdown: confirmed"));
  EXPECT_FALSE(t.sys->rollback) << "confirm cancels the system's rollback";
  t.f.clock.advance(6min);
  EXPECT_EQ(t.f.d.LockdownState(), "on");

  ASSERT_TRUE(t.f.d.lockdownCtl().on(true, {}));
  ASSERT_TRUE(t.sys->rollback);
  EXPECT_NE(t.sys->rollback->second.find("tcp dport { 25 } accept"), std::string::npos)
      << "the system's rollback loads the confirmed ruleset";
  auto p = t.lockdownPrefs();
  ASSERT_TRUE(p && p->contains("prev"));
  t.f.clock.advance(5min);
  ASSERT_TRUE(eventually([&] { return t.f.logged("lockdown: back to the lockdown confirmed before"); }));
  EXPECT_TRUE(t.sys->applied);
  EXPECT_FALSE(t.sys->config.Web);
  EXPECT_EQ(t.f.d.LockdownState(), "on");
  p = t.lockdownPrefs();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->contains("prev"));
}

TEST(Lockdown, ConfirmAndOff) {
  lockdownFixture t;
  auto c = t.f.d.lockdownCtl().confirm();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "lockdown isn't on: turn it on with `sudo vintrel lockdown on`");
  EXPECT_TRUE(t.f.d.lockdownCtl().off()) << "off when off succeeds";

  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {}));
  t.sys->fail["Remove"] = "nft: table busy";
  auto off = t.f.d.lockdownCtl().off();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "nft: table busy");
  EXPECT_FALSE(t.lockdownPrefs()) << "the setting is gone even when the table isn't";
  EXPECT_TRUE(t.sys->called("CleanupEmergency"));
  EXPECT_TRUE(t.f.logged("lockdown: removing the table: nft: table busy"));
}

// Knocks: heard after the listener's wait, each use of the key recorded and
// reported, a report that fails kept for the flush.
TEST(Lockdown, KnockOpensRecordsAndReports) {
  lockdownFixture t;
  auto res = t.f.d.lockdownCtl().on(false, {});
  ASSERT_TRUE(res);
  ASSERT_TRUE(t.f.d.lockdownCtl().confirm());
  auto key = lockdown::ParseKey(res->Key);
  ASSERT_TRUE(key);
  ASSERT_EQ(t.sys->waitListening(), 1);
  auto src = *netip::Addr::parse("203.0.113.5");

  auto early = lockdown::MakeKnock(*key, t.f.clock.now(), src);
  ASSERT_TRUE(t.sys->deliver(early, src));
  EXPECT_TRUE(t.sys->opens.empty()) << "knocks wait 3 minutes";

  t.f.clock.advance(3min);
  t.rep.down = true;
  auto k = lockdown::MakeKnock(*key, t.f.clock.now(), src);
  ASSERT_TRUE(t.sys->deliver(k, src));
  ASSERT_TRUE(t.sys->deliver(k, src));
  ASSERT_EQ(t.sys->opens.size(), 1u);
  EXPECT_EQ(t.sys->opens["203.0.113.5"], 15min);
  EXPECT_TRUE(t.f.logged("lockdown: emergency key used: SSH (port [22]) is open for 203.0.113.5 for 15m0s"));
  EXPECT_TRUE(t.f.logged("lockdown: refused an emergency knock from 203.0.113.5: knock seen before"));
  auto opens = lockdown::readOpens(t.f.dir.path(), t.f.clock.now(), false);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].Reported);

  // The failed report waits in the reports file, written whole.
  std::string file = t.f.dir / "emergency-reports.json";
  ASSERT_TRUE(eventually([&] {
    return t.f.logged("lockdown: couldn't tell the coordinator about the emergency key's use; will retry");
  }));
  auto pending = json::parse(*base::readFile(file));
  ASSERT_TRUE(pending && pending->is_array() && pending->size() == 1u);
  EXPECT_EQ((*pending)[0]["ip"], "203.0.113.5");
  EXPECT_FALSE(base::fileExists(file + ".tmp"));

  // The flush sends it once the coordinator answers, and not more than once a minute.
  t.f.clock.advance(61s);
  t.f.d.lockdownCtl().flushEmergencyReports();
  EXPECT_TRUE(base::fileExists(file)) << "failed again while the coordinator is down";
  t.rep.down = false;
  t.f.d.lockdownCtl().flushEmergencyReports();
  EXPECT_TRUE(base::fileExists(file)) << "a flush within a minute of the last does nothing";
  t.f.clock.advance(61s);
  t.f.d.lockdownCtl().flushEmergencyReports();
  EXPECT_FALSE(base::fileExists(file));
  EXPECT_EQ(t.rep.count(), 1u);
}

TEST(Lockdown, PendingReportsKeepTheLastHundred) {
  lockdownFixture t;
  t.rep.down = true;
  for (int i = 0; i < 101; i++) t.f.d.lockdownCtl().reportEmergency(fmt::format("192.0.2.{}", i), t.f.clock.now());
  auto pending = json::parse(*base::readFile(t.f.dir / "emergency-reports.json"));
  ASSERT_TRUE(pending && pending->size() == 100u);
  EXPECT_EQ((*pending)[0]["ip"], "192.0.2.1");
  EXPECT_EQ((*pending)[99]["ip"], "192.0.2.100");
}

TEST(Lockdown, RotateGivesTheListenerTheNewKey) {
  lockdownFixture t;
  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {}));
  ASSERT_EQ(t.sys->waitListening(), 1);
  auto before = base::readFile(t.f.dir / "emergency.key");
  auto r = t.f.d.lockdownCtl().rotate();
  ASSERT_TRUE(r);
  EXPECT_NE(*base::readFile(t.f.dir / "emergency.key"), *before);
  EXPECT_TRUE(t.f.logged("lockdown: new emergency key made"));
  auto key = lockdown::ParseKey(r->Key);
  ASSERT_TRUE(key);
  t.f.clock.advance(3min);
  auto src = *netip::Addr::parse("203.0.113.9");
  ASSERT_TRUE(t.sys->deliver(lockdown::MakeKnock(*key, t.f.clock.now(), src), src));
  EXPECT_EQ(t.sys->opens.count("203.0.113.9"), 1u) << "the running listener took the new key";
}

// The service lets go of the knock port to a rescue process that is ready
// and waiting for it (it says it listens only once the port is its own),
// and takes it back when that process goes away.
TEST(Lockdown, HandsTheKnockPortToAWaitingRescueProcess) {
  lockdownFixture t;
  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {}));
  ASSERT_TRUE(t.f.d.lockdownCtl().confirm());
  ASSERT_EQ(t.sys->waitListening(), 1);
  auto rescue = [&](base::SysTime updated) {
    lockdown::rescueStatus st{4321, updated, false, true, t.f.clock.now() - 1s};
    ASSERT_TRUE(lockdown::writeJSONFile(t.f.dir / "rescue.json", st.toJSON()));
  };
  auto now = t.f.clock.now();
  rescue(now);
  t.f.d.lockdownCtl().maintain(now);
  ASSERT_TRUE(eventually([&] { return !t.sys->listeningNow(); }));
  EXPECT_TRUE(t.f.logged("lockdown: the rescue process listens for the emergency key now"));

  // Gone quiet: the service listens again.
  t.f.d.lockdownCtl().maintain(now + lockdown::periods.rescueFresh);
  ASSERT_TRUE(eventually([&] { return t.sys->listeningNow(); }));
  EXPECT_TRUE(t.f.logged("lockdown: the rescue process isn't listening; listening for the emergency key here"));
}

TEST(Lockdown, RestoreAtStart) {
  struct row {
    const char* name;
    std::string prefs;
    bool applied;    // lockdown in force after the start
    bool listening;  // the service listens for knocks
  };
  const row rows[] = {
      {"confirmed", R"({"on":true,"confirmed":true,"appliedAt":"2026-01-01T00:00:00Z"})", true, true},
      {"trial without an earlier one", R"({"on":true,"appliedAt":"2026-01-01T00:00:00Z"})", false, false},
      {"trial over a confirmed one",
       R"({"on":true,"web":true,"appliedAt":"2026-01-01T00:00:00Z","prev":{"on":true,"confirmed":true,"allow":["25/tcp"],"appliedAt":"2025-01-01T00:00:00Z"}})",
       true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lockdownFixture t(false);
    ASSERT_TRUE(base::writeFileAtomic(t.f.dir / "emergency.key",
                                      json::compact(json::Value{{"key", base::base64Encode(lockdown::NewKey())},
                                                                {"createdAt", "2026-01-01T00:00:00Z"}}),
                                      0600));
    ASSERT_TRUE(base::writeFileAtomic(t.f.dir / "prefs.json", R"({"wantRunning":true,"lockdown":)" + r.prefs + "}"));
    t.start();
    ASSERT_TRUE(eventually([&] { return t.f.logged(r.applied ? "lockdown: reapplied" : "lockdown: off"); }));
    EXPECT_EQ(t.sys->applied, r.applied);
    EXPECT_EQ(t.f.d.LockdownState(), r.applied ? "on" : "");
    if (r.listening) {
      EXPECT_EQ(t.sys->waitListening(), 1);
    }
    if (r.applied) {
      EXPECT_TRUE(t.sys->called("CleanupEmergency"));
    }
  }
}

// Stopping the service while lockdown is being restored: the restore
// goes on to listen for knocks, a task started while the service waits
// for its tasks; it must be waited for too, not left running as the
// service goes.
TEST(Lockdown, AServiceStoppedWhileItRestoresWaitsForEveryTask) {
  auto t = std::make_unique<lockdownFixture>(false);
  ASSERT_TRUE(base::writeFileAtomic(t->f.dir / "emergency.key",
                                    json::compact(json::Value{{"key", base::base64Encode(lockdown::NewKey())},
                                                              {"createdAt", "2026-01-01T00:00:00Z"}}),
                                    0600));
  ASSERT_TRUE(base::writeFileAtomic(
      t->f.dir / "prefs.json",
      R"({"wantRunning":true,"lockdown":{"on":true,"confirmed":true,"appliedAt":"2026-01-01T00:00:00Z"}})"));
  std::promise<void> applying, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  t->sys->beforeApply = [&] {
    if (!first.exchange(false)) return;
    applying.set_value();
    released.wait();
  };
  t->start();
  applying.get_future().wait();
  std::thread stopper([&] { t.reset(); });
  // The stop gets ahead of the restore; were it not, the test would only
  // pass where it should have failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  stopper.join();
  EXPECT_EQ(t, nullptr);
}

TEST(Lockdown, StatusAndSecurityReport) {
  lockdownFixture t;
  t.sys->listening = {{22, "tcp", "sshd"}, {8443, "tcp", "caddy"}, {41642, "udp", "vintrel"}};
  t.sys->docker = std::vector<lockdown::DockerPort>{{"db", 5432, "tcp"}, {"web", 8443, "tcp"}};
  auto off = t.f.d.lockdownCtl().status();
  EXPECT_FALSE(off.On);
  EXPECT_EQ(off.Rescue, "not installed");
  ASSERT_EQ(off.Open.size(), 3u);
  EXPECT_TRUE(off.Open[0].Reachable) << "everything is reachable while off";

  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {"8443"}));
  auto s = t.f.d.lockdownCtl().status();
  EXPECT_TRUE(s.On);
  EXPECT_FALSE(s.Confirmed);
  EXPECT_EQ(s.Deadline, t.f.clock.now() + 5min);
  EXPECT_TRUE(s.Key);
  EXPECT_EQ(s.SSHPorts, std::vector<int>{22});
  std::vector<bool> reachable;
  for (const auto& o : s.Open) reachable.push_back(o.Reachable);
  EXPECT_EQ(reachable, (std::vector<bool>{false, true, true}));
  ASSERT_EQ(s.Docker.size(), 2u);
  EXPECT_TRUE(s.Docker[0].Blocked);
  EXPECT_FALSE(s.Docker[1].Blocked);

  auto rep = t.f.d.lockdownCtl().security();
  EXPECT_EQ(rep.Lockdown, "trial");
  EXPECT_EQ(rep.LockdownOpen, (std::vector<std::string>{"8443/tcp", "41642/udp"}));
  EXPECT_EQ(rep.LockdownSSH, std::vector<int>{22});
}

// The security report goes out on the control loop before every map
// request: it never waits on a probe of the machine (a scan of every
// process's sockets, `sshd -T`), and carries what the last one found.
TEST(Lockdown, SecurityReportNeverWaitsOnAProbe) {
  lockdownFixture t;
  t.sys->sshPorts = {2222};
  ASSERT_TRUE(t.f.d.lockdownCtl().on(false, {"8443"}));
  t.sys->holdProbes({22, 2200});
  auto report = std::async(std::launch::async, [&] { return t.opts.Security(); });
  struct release {
    FakeSystem& s;
    ~release() { s.releaseProbes(); }
  } released{*t.sys};
  ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the map request waits on the probe";
  auto r = report.get();
  EXPECT_EQ(r.Lockdown, "trial");
  EXPECT_EQ(r.LockdownOpen, (std::vector<std::string>{"8443/tcp", "41642/udp"}));
  EXPECT_EQ(r.LockdownSSH, std::vector<int>{2222}) << "the ports the last probe found";

  // The upkeep's ticker probes again in the background; later requests carry
  // it. The clock moves in small steps for as long as that takes, since a
  // loaded machine may put the ticker to sleep only after a single step, and
  // the steps stay short of the trial's end.
  t.sys->releaseProbes();
  base::Duration moved{};
  bool carried = false;
  while (!carried && moved + 1s < lockdown::periods.trial) {
    t.f.clock.advance(1s);
    moved += 1s;
    carried = eventually([&] { return t.opts.Security().LockdownSSH == std::vector<int>{22, 2200}; }, 50ms);
  }
  EXPECT_TRUE(carried) << "no probe in " << std::chrono::duration_cast<std::chrono::seconds>(moved).count()
                       << " s of the ticker's clock";
}

// The routes through the command line's client: the status for every
// holder of the token, the programs behind the ports and every change only
// for root.
TEST(Lockdown, Routes) {
  lockdownFixture t(false);
  t.sys->listening = {{22, "tcp", "sshd"}};
  std::string tokenPath = t.f.dir / "gui/localapi.token";
  std::promise<uint16_t> ready;
  t.f.d.onServing = [&](uint16_t p) { ready.set_value(p); };
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return t.f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
  base::ScopedCancel stop(cancel);
  std::string addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
  LocalClient root;
  root.Addr = addr;
  root.TokenPath = tokenPath;
  // A user who can read the token but not the root token.
  LocalClient user = root;
  user.TokenPath = t.f.dir / "user/localapi.token";
  ASSERT_TRUE(base::makeDirs(t.f.dir / "user", 0700));
  ASSERT_TRUE(base::writeFileAtomic(user.TokenPath, *base::readFile(tokenPath)));

  auto asUser = user.Lockdown();
  ASSERT_TRUE(asUser) << asUser.error().message();
  ASSERT_EQ(asUser->Open.size(), 1u);
  EXPECT_EQ(asUser->Open[0].listen.Process, "");
  auto asRoot = root.Lockdown();
  ASSERT_TRUE(asRoot);
  ASSERT_EQ(asRoot->Open.size(), 1u);
  EXPECT_EQ(asRoot->Open[0].listen.Process, "sshd");

  for (const auto& r : {user.SetLockdown({"on", false, {}}), user.EmergencyRotate()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "run it with sudo");
  }
  auto bad = root.SetLockdown({"On", false, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(action is "on", "confirm" or "off")");
  auto on = root.SetLockdown({"on", false, {}});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), kNotConnected);
  auto rotated = root.EmergencyRotate();
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(rotated->Key.size(), 69u);
  EXPECT_TRUE(root.SetLockdown({"off", false, {}}));
  cancel();
  served.wait();
}

}  // namespace
}  // namespace vintrel::daemon
