// Many sign-ins, sign-outs, ups and downs at once must never leave two
// control loops running, nor one running after the last sign-out.
#include <random>

#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;

void shortPause(const base::Context& ctx, std::mt19937& rng) {
  ctx.waitFor(std::chrono::microseconds(rng() % 2000));
}

TEST(DaemonStorm, NeverTwoLoopsNorOneAfterSignOut) {
  fixture f;
  std::mutex rngMu;
  std::mt19937 seeder(12345);
  auto rngFor = [&] {
    std::lock_guard l(rngMu);
    return std::mt19937(seeder());
  };
  f.d.backend.run = [&](const base::Context& ctx, const client::Options& o) -> base::Status {
    loopCounter::scope s(f.loops);
    client::Status st;
    o.OnStatus(st);
    ctx.wait();
    return {};
  };
  f.d.backend.login = [&](const base::Context& ctx, const std::string&, const std::string&,
                          const client::LinkFunc& link, const client::Options&) -> base::Status {
    auto rng = rngFor();
    shortPause(ctx, rng);
    link("https://login.example/storm");
    shortPause(ctx, rng);
    if (rng() % 3 == 0) return base::fail(base::ErrCanceled);
    return f.registered();
  };
  f.d.backend.registerKey = [&](const base::Context& ctx, const client::UpOptions&) -> base::Status {
    auto rng = rngFor();
    shortPause(ctx, rng);
    return f.registered();
  };
  f.d.Start();

  constexpr int kThreads = 8;
  constexpr int kOps = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, seed = rngFor()]() mutable {
      for (int i = 0; i < kOps; i++) {
        switch (seed() % 5) {
          case 0: (void)f.d.Login(""); break;
          case 1: (void)f.d.LoginWithKey("", "key", ""); break;
          case 2: (void)f.d.Up(); break;
          case 3: (void)f.d.Down(); break;
          case 4: (void)f.d.Logout(); break;
        }
        (void)f.d.snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(f.loops.most.load(), 1);

  // Calm again: a sign-in starts one loop and a sign-out ends it.
  ASSERT_TRUE(f.d.Logout());
  ASSERT_TRUE(f.d.LoginWithKey("", "key", ""));
  EXPECT_TRUE(eventually([&] { return f.loops.running == 1; }));
  ASSERT_TRUE(f.d.Logout());
  EXPECT_EQ(f.loops.running.load(), 0);
  EXPECT_EQ(f.d.backendState(), kNeedsLogin);
  // Nothing left over starts a loop later.
  int runs = f.loops.runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.loops.runs.load(), runs);
  EXPECT_EQ(f.loops.running.load(), 0);
}

}  // namespace
}  // namespace vintrel::daemon
