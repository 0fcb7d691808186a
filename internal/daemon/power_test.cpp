#include <unistd.h>

#include <future>
#include <mutex>

#include "boot/fake_firmware_test.h"
#include "client/fake_server.h"
#include "daemon/access.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
using boot::testing::fakeFirmware;
namespace json = base::json;

// A daemon logged in to a stand-in coordination server, on scratch firmware,
// whose restart command only counts.
struct machine {
  client::testing::FakeServer coord;
  fakeFirmware fw;
  fixture f;
  std::atomic<int> restarts{0};
  std::mutex mu;
  std::vector<std::string> reasons;  // given to the restart command
  decltype(restartMachine) savedRestart = restartMachine;

  machine() {
    client::State s;
    s.serverUrl = coord.url();
    s.nodeToken = "tok";
    s.name = "alpha";
    s.domain = "example.vintrel";
    EXPECT_TRUE(client::SaveState(f.dir.path(), s));
    restartMachine = [this](const std::string& why) -> base::Status {
      std::lock_guard l(mu);
      reasons.push_back(why);
      restarts++;
      return {};
    };
  }
  ~machine() {
    f.d.Stop();
    restartMachine = savedRestart;
  }
  std::vector<std::string> reasonsGiven() {
    std::lock_guard l(mu);
    return reasons;
  }
  size_t fetches(const std::string& id) { return coord.seen("/machine/power/" + id).size(); }
  std::vector<std::string> reports(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : coord.seen("/machine/power/" + id + "/result")) out.push_back(s.body);
    return out;
  }
  // Lets the restart's pause pass once a task waits in it.
  void passPause(base::Duration d) {
    ASSERT_TRUE(f.clock.waitForSleepers(1));
    f.clock.advance(d);
  }
};

TEST(Restart, EachTaskIdOnce) {
  machine m;
  m.coord.answer("/machine/power/a", 200, R"({"kind":"restart"})");
  m.coord.answer("/machine/power/b", 200, R"({"kind":"restart"})");
  for (int i = 0; i < 5; ++i) m.f.d.restarts().take({"restart:", "restarting", "restart:a", "wake:a"});
  m.f.d.restarts().take({"restart:a", "restart:b"});
  ASSERT_TRUE(eventually([&] { return m.reports("a").size() == 1 && m.reports("b").size() == 1; }));
  EXPECT_EQ(m.fetches("a"), 1u);
  EXPECT_EQ(m.fetches("b"), 1u);
  EXPECT_EQ(m.coord.seen().size(), 4u);
}

TEST(Restart, Outcomes) {
  struct Case {
    const char* name;
    std::string task;
    int reportStatus;
    std::string report;  // the body sent
    std::string log;
    std::string why;       // the restart's reason; empty: no restart
    base::Bytes bootNext;  // empty: not written
  } cases[] = {
      {"plain", R"({"kind":"restart"})", 200, R"({"error":""})", "restarting, as asked in the dashboard",
       "Velmora: restart asked by a workspace admin from the dashboard", {}},
      {"into an entry", R"({"kind":"restart","entry":"0000","entryName":"Windows"})", 200, R"({"error":""})",
       "restarting into Windows, as asked in the dashboard",
       R"(Velmora: restart into "Windows" asked by a workspace admin from the dashboard)", {7, 0, 0, 0, 0, 0}},
      {"entry that can't be chosen", R"({"kind":"restart","entry":"0009","entryName":"Nine"})", 200,
       R"({"error":"couldn't choose Nine for the next start: this machine has no boot entry 0009"})",
       "restart: couldn't choose Nine for the next start: this machine has no boot entry 0009", "", {}},
      {"report fails", R"({"kind":"restart"})", 500, R"({"error":""})", "restart: report: coordinator: down (HTTP 500)",
       "Velmora: restart asked by a workspace admin from the dashboard", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine m;
    m.fw.dualBoot();
    m.coord.answer("/machine/power/t", 200, c.task);
    m.coord.answer("/machine/power/t/result", c.reportStatus, R"({"error":"down"})");
    m.f.d.restarts().take({"restart:t"});
    ASSERT_TRUE(eventually([&] { return m.f.logged(c.log); }));
    EXPECT_EQ(m.reports("t"), std::vector<std::string>{c.report});
    EXPECT_EQ(m.fw.raw("BootNext"), c.bootNext);
    if (!c.why.empty()) {
      // Two seconds after the report, not before.
      ASSERT_TRUE(m.f.clock.waitForSleepers(1));
      m.f.clock.advance(1900ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(m.restarts, 0);
      m.f.clock.advance(100ms);
      ASSERT_TRUE(eventually([&] { return m.restarts == 1; }));
      EXPECT_EQ(m.reasonsGiven(), std::vector<std::string>{c.why});
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(m.f.clock.sleepers(), 0);
      EXPECT_EQ(m.restarts, 0);
    }
  }
}

TEST(Restart, AFailedFetchIsTriedAgainLater) {
  machine m;
  m.coord.answer("/machine/power/t", 502, "<html>bad gateway</html>", "text/html");
  m.f.d.restarts().take({"restart:t"});
  ASSERT_TRUE(eventually([&] { return m.f.logged("restart: coordinator: <html>bad gateway</html> (HTTP 502)"); }));
  EXPECT_TRUE(m.reports("t").empty());
  // Maps keep listing it: not again at once...
  std::this_thread::sleep_for(20ms);
  m.f.d.restarts().take({"restart:t"});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.fetches("t"), 1u);
  // ...but a minute on it is fetched again, and this time carried out.
  m.coord.answer("/machine/power/t", 200, R"({"kind":"restart"})");
  m.f.clock.advance(60s);
  m.f.d.restarts().take({"restart:t"});
  ASSERT_TRUE(eventually([&] { return m.reports("t").size() == 1; }));
  m.passPause(2s);
  ASSERT_TRUE(eventually([&] { return m.restarts == 1; }));
  m.f.d.restarts().take({"restart:t"});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.fetches("t"), 2u);
}

TEST(Restart, TakenFromTheStatusOfTheCurrentLoopOnly) {
  machine m;
  m.coord.answer("/machine/power/t", 200, R"({"kind":"restart"})");
  m.coord.answer("/machine/power/old", 200, R"({"kind":"restart"})");
  std::promise<client::Options> got;
  m.f.d.backend.run = [&](const base::Context& ctx, const client::Options& o) -> base::Status {
    got.set_value(o);
    ctx.wait();
    return {};
  };
  m.f.wantRunning(true);
  m.f.d.Start();
  client::Options o = got.get_future().get();
  client::Status st;
  st.features = {"restart:t"};
  // Every applied map brings a status; the task runs once.
  o.OnStatus(st);
  o.OnStatus(st);
  ASSERT_TRUE(eventually([&] { return m.reports("t").size() == 1; }));
  m.passPause(2s);
  ASSERT_TRUE(eventually([&] { return m.restarts == 1; }));
  EXPECT_EQ(m.fetches("t"), 1u);

  // A loop that was taken down no longer speaks for the node.
  ASSERT_TRUE(m.f.d.Down());
  st.features = {"restart:old"};
  o.OnStatus(st);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m.fetches("old"), 0u);
  EXPECT_EQ(m.restarts, 1);
}

// The local API of such a machine, reached with the command line's client.
struct api {
  machine m;
  std::string tokenPath = m.f.dir / "gui/localapi.token";
  std::promise<uint16_t> ready;
  base::CancelFn stop;
  std::future<base::Status> served;
  LocalClient lc;
  fakeAppCaller appCaller;
  std::atomic<bool>& fromApp = appCaller.app;

  api() {
    m.f.d.onServing = [this](uint16_t p) { ready.set_value(p); };
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx] { return m.f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    lc.Addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
    lc.TokenPath = tokenPath;
  }
  ~api() {
    stop();
    served.wait();
  }
};

TEST(MachineRoutes, BootEntries) {
  api a;
  a.m.fw.dualBoot();
  auto l = a.lc.BootEntries();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, (std::vector<boot::Entry>{{"0000", "Windows Boot Manager", false}, {"0003", "debian", true}}));
  // None qualifies: the JSON null.
  a.m.fw.set("BootOrder", fakeFirmware::ids({0x0007}));
  json::Value v;
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "GET", "/localapi/v0/boot", std::nullopt, &v));
  EXPECT_TRUE(v.is_null());
  // No UEFI: 409 with the fixed sentence.
  std::string saved = boot::efivarsDir;
  boot::efivarsDir = a.m.f.dir / "no-firmware/efivars";
  EXPECT_EQ(a.lc.BootEntries().error().message(), boot::ErrNoUEFI.text());
  boot::efivarsDir = saved;
}

TEST(MachineRoutes, Restart) {
  api a;
  a.m.fw.dualBoot();
  // Without an entry any token holder may; the restart comes a second later.
  ASSERT_TRUE(a.lc.Restart(""));
  EXPECT_TRUE(a.m.f.logged("restarting, as asked on this machine"));
  a.m.passPause(1s);
  ASSERT_TRUE(eventually([&] { return a.m.restarts == 1; }));
  // The reason names the user behind the connection: this test's.
  std::string me = userText(::geteuid());
  EXPECT_EQ(a.m.reasonsGiven(), std::vector<std::string>{"Velmora: restart asked by " + me + " on this machine"});

  // Choosing the system: only the desktop app.
  auto refused = a.lc.Restart("0000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "choose the system in the Velmora app, or run `vintrel restart --into <system>` in a root shell (sudo)");
  EXPECT_TRUE(a.m.fw.raw("BootNext").empty());
  a.fromApp = true;
  EXPECT_EQ(a.lc.Restart("0009").error().message(), "this machine has no boot entry 0009");
  ASSERT_TRUE(a.lc.Restart("0000"));
  EXPECT_EQ(a.m.fw.raw("BootNext"), (base::Bytes{7, 0, 0, 0, 0, 0}));
  a.m.passPause(1s);
  ASSERT_TRUE(eventually([&] { return a.m.restarts == 2; }));
  EXPECT_EQ(a.m.reasonsGiven().back(), "Velmora: restart asked by " + me + " in the Velmora app");
}

TEST(MachineRoutes, WakeAndCertificate) {
  api a;
  a.m.coord.answer("/machine/wake", 200, R"({"id":"w","machine":"nas","via":[{"machine":"pc","state":"asked"}]})");
  json::Value v;
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/wake", json::Value{{"machine", "nas"}}, &v));
  EXPECT_EQ(json::compact(v), R"({"id":"w","machine":"nas","via":[{"machine":"pc","state":"asked"}]})");
  EXPECT_EQ(a.m.coord.seen("/machine/wake")[0].body, R"({"machine":"nas"})");
  // A body that isn't JSON asks for a machine with an empty name.
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/wake", json::Value("x"), &v));
  EXPECT_EQ(a.m.coord.seen("/machine/wake")[1].body, R"({"machine":""})");
  a.m.coord.answer("/machine/wake", 409, R"({"error":"nothing on nas's network is online"})");
  EXPECT_EQ(a.lc.Wake("nas").error().message(), "coordinator: nothing on nas's network is online (HTTP 409)");

  // The key goes to the desktop app only.
  EXPECT_EQ(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/cert", std::nullopt, &v).error().message(),
            "Only the Velmora app can do this.");
  a.fromApp = true;
  a.m.coord.answer("/machine/cert", 403, R"({"error":"certificates are off in this workspace"})");
  EXPECT_EQ(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/cert", std::nullopt, &v).error().message(),
            "coordinator: certificates are off in this workspace (HTTP 403)");
}

}  // namespace
}  // namespace vintrel::daemon
