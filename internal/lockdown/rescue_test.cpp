#include "lockdown/rescue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "base/json.h"
#include "lockdown/fake_system_test.h"
#include "lockdown/opens.h"

namespace vintrel::lockdown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSystem;

class world {
 public:
  world() {
    std::string t = (fs::temp_directory_path() / "vintrel-rescue-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    sys = std::make_shared<FakeSystem>();
  }
  ~world() {
    stop();
    fs::remove_all(dir);
  }
  void setting(bool on) {
    write("prefs.json", on ? R"({"wantRunning":true,"lockdown":{"on":true,"confirmed":true}})" : R"({"wantRunning":true})");
  }
  void key(const Key& k) {
    write("emergency.key", fmt::format(R"({{"key":"{}","createdAt":"2024-01-01T00:00:00Z"}})", base::base64Encode(k)));
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic(dir + "/" + name, text, 0600));
  }
  void start(std::string exe = "/nonexistent") {
    r = std::make_unique<rescuer>(dir, sys, base::Logger([this](std::string_view l) {
                                    std::lock_guard g(mu);
                                    lines.emplace_back(l);
                                  }),
                                  clock);
    r->exe = exe;
    auto [c, cancel] = base::withCancel(base::Context::background());
    stopRun = cancel;
    runner = std::thread([this, c = c] { result = r->run(c); });
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  // One tick: the next refresh has run when this returns.
  void tick(base::Duration d = 10s) {
    clock.advance(d);
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  void stop() {
    if (stopRun) stopRun();
    if (runner.joinable()) runner.join();
  }
  std::optional<rescueStatus> status() { return readRescueStatus(dir); }
  std::vector<std::string> log() {
    std::lock_guard g(mu);
    return lines;
  }
  bool logged(const std::string& line) {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  std::string dir;
  std::shared_ptr<FakeSystem> sys;
  base::FakeClock clock;
  std::unique_ptr<rescuer> r;
  std::thread runner;
  base::CancelFn stopRun;
  base::Status result;
  std::mutex mu;
  std::vector<std::string> lines;
};

Key key(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

TEST(Rescue, FollowsTheSettingAndTheKey) {
  world w;
  w.setting(true);
  w.key(key(1));
  w.start();
  EXPECT_TRUE(w.sys->called("CleanupEmergency")) << "nothing recorded is in force";
  ASSERT_TRUE(w.sys->waitListening());
  const auto t0 = w.clock.now();
  w.tick();
  auto st = w.status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Listening);
  EXPECT_EQ(st->ReadyAt, t0 + 3min) << "three minutes after it first found the key";
  EXPECT_EQ(st->PID, ::getpid());

  auto src = *netip::Addr::parse("203.0.113.5");
  // Within the first three minutes: refused, and said so.
  ASSERT_TRUE(w.sys->deliver(MakeKnock(key(1), w.clock.now(), src), src));
  EXPECT_TRUE(w.logged(
      "lockdown: refused an emergency knock from 203.0.113.5: knocks aren't taken in the first 3 minutes after the "
      "service starts or lockdown is turned on"));
  EXPECT_TRUE(w.sys->opens.empty());

  w.tick(3min);
  ASSERT_TRUE(w.sys->deliver(MakeKnock(key(1), w.clock.now(), src), src));
  EXPECT_EQ(w.sys->opens.count("203.0.113.5"), 1u);
  EXPECT_TRUE(w.logged("rescue: emergency key used: SSH (port [22]) is open for 203.0.113.5 for 15m0s"));
  auto rec = readOpens(w.dir, w.clock.now(), false);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(rec[0].Reported) << "the service reports the rescue process's openings";
  EXPECT_EQ(rec[0].Until, w.clock.now() + 15min);

  // Off: knocks are ignored without a check or a log line.
  w.setting(false);
  w.tick();
  EXPECT_TRUE(w.logged("rescue: lockdown is off: knocks are ignored"));
  size_t before = w.log().size();
  auto late = MakeKnock(key(1), w.clock.now(), src);
  ASSERT_TRUE(w.sys->deliver(late, src));
  EXPECT_EQ(w.log().size(), before);
  w.setting(true);
  w.tick();
  EXPECT_TRUE(w.logged("rescue: lockdown is on: knocks open SSH"));
  ASSERT_TRUE(w.sys->deliver(late, src)) << "the same knock is taken once lockdown is on again";
  EXPECT_EQ(readOpens(w.dir, w.clock.now(), false).size(), 2u);

  // A new key is taken at the next refresh; the wait doesn't start again.
  w.key(key(2));
  w.tick();
  EXPECT_TRUE(w.logged("rescue: using the new emergency key"));
  EXPECT_EQ(w.status()->ReadyAt, t0 + 3min);
  ASSERT_TRUE(w.sys->deliver(MakeKnock(key(2), w.clock.now(), netip::Addr()), src));
  EXPECT_EQ(readOpens(w.dir, w.clock.now(), false).size(), 3u);

  // An interrupt ends it and takes its status away.
  w.stop();
  EXPECT_TRUE(w.result);
  EXPECT_FALSE(fs::exists(w.dir + "/rescue.json"));
}

// The hand-over of the knock port from the service: the rescue process
// says it listens only once the port is its own, and a knock the service
// took before it let go isn't taken again.
TEST(Rescue, TakesOverTheKnockPortWithoutReplays) {
  world w;
  w.setting(true);
  w.key(key(1));
  Verifier service(key(1), w.clock.now());
  auto [sctx, stopService] = base::withCancel(base::Context::background());
  std::thread serviceListener([&, sctx = sctx] {
    (void)w.sys->Listen(
        sctx,
        [&](std::span<const uint8_t> p, const netip::Addr& src) {
          (void)openForKnock(*w.sys, service, w.dir, p, src, w.clock.now(), base::Logger([](std::string_view) {}));
        },
        {});
  });
  ASSERT_EQ(w.sys->waitListening(), 1);

  w.start();
  w.tick(3min);
  for (int i = 0; i < 50 && !(w.status() && w.status()->Waiting); i++) w.tick();
  auto st = w.status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Waiting);
  EXPECT_FALSE(st->Listening) << "the service holds the port";
  EXPECT_EQ(rescueState(w.dir, w.clock.now()), "starting");
  ASSERT_TRUE(rescueReady(w.dir, w.clock.now())) << "so the service lets go";

  // A knock valid from any source, taken by the service just before it lets go.
  Knock taken = MakeKnock(key(1), w.clock.now(), netip::Addr());
  ASSERT_TRUE(w.sys->deliver(taken, *netip::Addr::parse("203.0.113.5")));
  ASSERT_EQ(w.sys->opens.count("203.0.113.5"), 1u);
  stopService();
  serviceListener.join();

  // Said as it takes the port, not at its next tick.
  ASSERT_EQ(w.sys->waitListening(), 2);
  st = w.status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Listening);
  EXPECT_FALSE(st->Waiting);
  EXPECT_EQ(rescueState(w.dir, w.clock.now()), "active");

  // Replayed within its 90 s from elsewhere: refused; a new knock opens.
  w.tick();
  auto other = *netip::Addr::parse("198.51.100.66");
  ASSERT_TRUE(w.sys->deliver(taken, other));
  EXPECT_TRUE(w.logged("lockdown: refused an emergency knock from 198.51.100.66: knock seen before"));
  EXPECT_EQ(w.sys->opens.count("198.51.100.66"), 0u);
  EXPECT_TRUE(readOpens(w.dir, w.clock.now(), false).empty());
  ASSERT_TRUE(w.sys->deliver(MakeKnock(key(1), w.clock.now(), netip::Addr()), other));
  EXPECT_EQ(w.sys->opens.count("198.51.100.66"), 1u);
}

TEST(Rescue, ReopensWhatIsInForceAtStart) {
  world w;
  w.setting(true);
  auto now = w.clock.now();
  ASSERT_TRUE(recordOpen(w.dir, {"198.51.100.9", now - 5min, now + 10min, false, ""}));
  w.start();
  EXPECT_EQ(w.sys->opens, (std::map<std::string, base::Duration>{{"198.51.100.9", 10min}}));
  EXPECT_FALSE(w.sys->called("CleanupEmergency"));
  // Without a key it refreshes and lists itself, but not as listening.
  auto st = w.status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Listening);
  EXPECT_EQ(st->ReadyAt, base::kZeroTime);
}

TEST(Rescue, EndsWhenItsProgramIsReplaced) {
  world w;
  std::string exe = w.dir + "/vintrel";
  w.write("vintrel", "old program");
  w.start(exe);
  w.write("vintrel", "the new program");
  w.clock.advance(10s);
  w.runner.join();
  EXPECT_TRUE(w.result);
  EXPECT_TRUE(w.logged("rescue: the program was updated; restarting into the new one"));
  EXPECT_TRUE(fs::exists(w.dir + "/rescue.json")) << "left to go stale";
}

TEST(Rescue, RetriesAFailedListen) {
  world w;
  w.sys->fail["Listen"] = "no packet sockets";
  w.start();
  ASSERT_TRUE(w.clock.waitForSleepers(2));
  EXPECT_TRUE(w.logged("rescue: can't listen for the emergency key: no packet sockets; trying again in 30s"));
  w.sys->fail.clear();
  w.clock.advance(30s);
  EXPECT_GT(w.sys->waitListening(), 0);
}

}  // namespace
}  // namespace vintrel::lockdown
