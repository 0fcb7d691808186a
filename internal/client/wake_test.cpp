#include "client/wake.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/fake_server.h"
#include "client/state.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using testing::FakeServer;
using testing::TempDir;
namespace json = base::json;

// A logged-in node and the lines it logs.
struct node {
  FakeServer srv;
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  node() {
    State st;
    st.serverUrl = srv.url();
    st.nodeToken = "TOKEN";
    EXPECT_TRUE(SaveState(dir.path(), st));
  }
  base::Logger log() {
    return base::Logger([this](std::string_view s) {
      std::lock_guard l(mu);
      lines.emplace_back(s);
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard l(mu);
    return lines;
  }
  size_t fetches() {
    size_t n = 0;
    for (const auto& s : srv.seen())
      if (s.method == "GET") ++n;
    return n;
  }
};

// Datagrams the wake sockets would have sent.
struct sentPackets {
  std::atomic<int> count{0};
  wol::socketOpener saved = wol::openWakeSocket;
  struct sock final : wol::wakeSocket {
    std::atomic<int>* n;
    base::Status sendTo(netip::Addr, uint16_t, std::span<const uint8_t>) override {
      ++*n;
      return {};
    }
  };
  sentPackets() {
    wol::openWakeSocket = [this](const std::string&, netip::Addr) -> base::Result<std::unique_ptr<wol::wakeSocket>> {
      auto s = std::make_unique<sock>();
      s->n = &count;
      return std::unique_ptr<wol::wakeSocket>(std::move(s));
    };
  }
  ~sentPackets() { wol::openWakeSocket = saved; }
};

lanSource homeLAN() {
  return [] { return std::vector<wol::Iface>{{"eth0", "aa:bb:cc:dd:ee:ff", "192.168.1.23/24"}}; };
}

TEST(Waker, TakesEachWakeIdOnce) {
  node n;
  waker w;
  auto bg = base::Context::background();
  w.take(bg, n.dir.path(), {"wake:", "wakeup", "wake:x", "restart:y"}, homeLAN(), n.log());
  w.take(bg, n.dir.path(), {"wake:x"}, homeLAN(), n.log());
  w.wait();
  ASSERT_EQ(n.srv.seen().size(), 1u);
  EXPECT_EQ(n.srv.seen()[0].path, "/machine/power/x");
  // Not found: logged, nothing reported.
  EXPECT_EQ(n.logged(), std::vector<std::string>{"wake: coordinator: 404 page not found (HTTP 404)"});
}

TEST(Waker, ForgetsTheOldestPastTheCap) {
  node n;
  waker w;
  auto bg = base::Context::background();
  std::vector<std::string> features;
  for (size_t i = 0; i <= kWakeIdsKept; ++i) features.push_back("wake:" + std::to_string(i));
  w.take(bg, n.dir.path(), features, homeLAN(), {});
  w.wait();
  EXPECT_EQ(n.fetches(), kWakeIdsKept + 1);
  // Id 0 was forgotten, the other 200 are still known.
  w.take(bg, n.dir.path(), {"wake:1", "wake:200", "wake:0"}, homeLAN(), {});
  w.wait();
  EXPECT_EQ(n.fetches(), kWakeIdsKept + 2);
  EXPECT_EQ(n.srv.seen().back().path, "/machine/power/0");
}

TEST(Waker, RunnerWakesAndReports) {
  struct Case {
    const char* name;
    std::string task;
    int packets;
    std::string log, report;
  } cases[] = {
      {"woken", R"({"kind":"wake","machine":"nas","macs":["00:11:22:33:44:55"],"networks":["192.168.1.0/24"]})", 12,
       "woke nas: magic packet sent on 1 network(s)", R"({"error":""})"},
      {"other network", R"({"kind":"wake","machine":"nas","macs":["00:11:22:33:44:55"],"networks":["10.0.0.0/8"]})",
       0, "wake nas: this machine isn't on that network now", R"({"error":"this machine isn't on that network now"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    sentPackets sent;
    n.srv.answer("/machine/power/t1", 200, c.task);
    n.srv.answer("/machine/power/t1/result", 500, R"({"error":"db down"})");
    runWakeTask(base::Context::background(), n.dir.path(), "t1", homeLAN(), n.log());
    EXPECT_EQ(sent.count, c.packets);
    EXPECT_EQ(n.logged(), (std::vector<std::string>{c.log, "wake: report: coordinator: db down (HTTP 500)"}));
    auto seen = n.srv.seen("/machine/power/t1/result");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.report);
  }
}

TEST(BootReporter, EverySixHours) {
  base::FakeClock clock;
  bootReporter b;
  b.list = [] { return base::Result<std::vector<boot::Entry>>(std::vector<boot::Entry>{{"0001", "debian", true}}); };
  auto first = b.next(clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::compact(*first), R"({"entries":[{"id":"0001","name":"debian","current":true}],"error":""})");
  clock.advance(kBootReportEvery - 1s);
  EXPECT_FALSE(b.next(clock));
  clock.advance(1s);
  EXPECT_TRUE(b.next(clock));
}

TEST(BootReporter, FailuresAreReportedAsText) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"no UEFI", base::Error(boot::ErrNoUEFI).wrap("read BootOrder"), std::string(boot::ErrNoUEFI.text())},
      {"no list", base::Error("open BootOrder: permission denied"), "open BootOrder: permission denied"},
      {"long", base::Error(std::string(400, 'x')), std::string(kBootErrorMax, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bootReporter b;
    b.list = [&] { return base::Result<std::vector<boot::Entry>>(base::fail(c.err)); };
    auto r = b.next(clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json::Value{{"entries", json::Value::array()}, {"error", c.want}}));
    // The failed listing still counts as this period's report.
    EXPECT_FALSE(b.next(clock));
  }
}

}  // namespace
}  // namespace vintrel::client
