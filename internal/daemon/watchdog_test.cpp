#include <future>

#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;

// Holds the service lock from a sign-out that never ends, until released.
// Built only once the sign-out holds the lock: a loaded machine may start
// its thread late, and a watchdog check before that would find it healthy.
struct wedged {
  fixture& f;
  base::Event holding, release;
  std::future<base::Status> logout;
  explicit wedged(fixture& ff) : f(ff) {
    f.d.backend.logout = [this](const client::Options&) -> base::Status {
      holding.set();
      release.wait();
      return {};
    };
    logout = std::async(std::launch::async, [this] { return f.d.Logout(); });
    holding.wait();
  }
  ~wedged() {
    release.set();
    logout.wait();
  }
};

struct watchdogRun {
  fixture& f;
  std::atomic<int> exitCode{-1};
  std::function<void(int)> saved = exitProcess;
  base::CancelFn cancel;
  std::thread t;
  watchdogRun(fixture& ff, bool asService) : f(ff) {
    exitProcess = [this](int c) { exitCode = c; };
    auto [ctx, c] = base::withCancel(base::Context::background());
    cancel = c;
    t = std::thread([this, ctx, asService] { f.d.Watchdog(ctx, asService); });
  }
  ~watchdogRun() {
    cancel();
    t.join();
    exitProcess = saved;
  }
  // Moves the fake clock one second at a time, each step only once the
  // watchdog sleeps again or has ended the process, and returns with the
  // watchdog settled. A watchdog woken by a step may not have run yet (so it
  // doesn't count as a sleeper), and one that exits never sleeps again.
  // While the lock is free a health probe answers in real time, which the
  // clock doesn't see: a step then also waits for it, or a slow thread start
  // would pass for a held lock.
  void runFor(std::chrono::seconds total, bool lockFree = false) {
    for (auto s = 0s; s < total; s += 1s) {
      ASSERT_TRUE(settled(lockFree));
      if (exitCode >= 0) return;
      f.clock.advance(1s);
    }
    ASSERT_TRUE(settled(lockFree));
  }
  bool settled(bool lockFree) {
    return eventually([&] {
      return exitCode >= 0 || (f.clock.sleepers() >= 1 && !(lockFree && f.d.probing()));
    });
  }
};

int countLogged(fixture& f, std::string_view part) {
  std::lock_guard l(f.logMu);
  int n = 0;
  for (const auto& s : f.logLines)
    if (s.find(part) != std::string::npos) n++;
  return n;
}

TEST(Watchdog, ServiceWithAWedgedLockExitsAfterFiveMinutes) {
  fixture f;
  f.d.Start();
  wedged w(f);
  watchdogRun run(f, true);
  run.runFor(329s);
  EXPECT_EQ(run.exitCode, -1);
  run.runFor(2s);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(countLogged(f, "watchdog: unhealthy: the service lock has been held for over 10s"), 1);
  EXPECT_TRUE(f.logged(
      "watchdog: unhealthy for 5m0s (the service lock has been held since an earlier check); exiting so the service "
      "manager restarts the service"));
}

TEST(Watchdog, ForegroundOnlyLogs) {
  fixture f;
  f.d.Start();
  watchdogRun run(f, false);
  {
    wedged w(f);
    run.runFor(400s);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(countLogged(f, "watchdog: unhealthy: "), 1);
  }
  run.runFor(60s, true);
  EXPECT_EQ(countLogged(f, "watchdog: healthy again"), 1);
}

TEST(Watchdog, BeatCountsOnlyWhileTheTunnelShouldRun) {
  fixture f;
  ASSERT_TRUE(f.registered());
  f.d.Start();
  ASSERT_TRUE(eventually([&] { return f.loops.running == 1; }));
  auto now = f.clock.now();
  EXPECT_TRUE(f.d.health(now + 180s, 10s));
  auto r = f.d.health(now + 181s, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("the tunnel loop hasn't made progress since ", 0), 0u) << r.error().message();

  ASSERT_TRUE(f.d.Down());
  EXPECT_TRUE(f.d.health(now + 24h, 10s));
}

TEST(HealthCache, RefreshesInTheBackgroundAtMostHourly) {
  auto saved = collectHealth;
  std::atomic<int> probes{0};
  collectHealth = [&] {
    ++probes;
    return HealthFacts{true, std::nullopt};
  };
  {
    base::FakeClock clock;
    healthCache c;
    c.clock = &clock;
    EXPECT_FALSE(c.get());  // nothing until the first probe has finished
    ASSERT_TRUE(eventually([&] { return c.get().has_value(); }));
    EXPECT_EQ(c.get()->diskEncrypted, std::optional<bool>(true));
    EXPECT_EQ(probes, 1);
    clock.advance(59min);
    (void)c.get();
    clock.advance(2min);
    (void)c.get();
    EXPECT_TRUE(eventually([&] { return probes == 2; }));
  }
  collectHealth = saved;
}

}  // namespace
}  // namespace vintrel::daemon
