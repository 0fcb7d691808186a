// Test tooling: runs the control loop against a coordination server with a
// recording stand-in tunnel, for the end-to-end tests of the loop. Not
// shipped; the real node runs under `vintrel run` or the service.
//
//   vintrel-loop-test -state DIR [-server URL -auth-key KEY [-hostname H]] [-jump 30s]
//
// With an auth key it registers first. Every apply prints one line on
// standard output:
//   apply: version=<n> self=<ipv4> peers=<n> features=<a,b>
// The loop's log goes to standard error. SIGUSR1 moves the loop's clock
// forward by -jump (so tests cross the 5-minute and 10-minute guards);
// SIGTERM or SIGINT stops the loop. When the loop ends by itself the error
// is printed as "vintrel-loop-test: <error>" and the exit status is 1.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "client/control_loop.h"
#include "client/fake_tunnel.h"
#include "client/tool/driver.h"
#include "wol/wol.h"

using namespace vintrel;

namespace {

constexpr char kProg[] = "vintrel-loop-test";

void writeLine(FILE* f, std::string_view l) {
  std::string s(l);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The real clock plus an offset that SIGUSR1 moves forward; sleepers wake
// as soon as a jump takes them past their end.
class JumpClock final : public base::Clock {
 public:
  base::SysTime now() const override {
    std::lock_guard l(mu_);
    return std::chrono::system_clock::now() + std::chrono::duration_cast<base::SysTime::duration>(offset_);
  }
  base::SteadyTime monotonic() const override {
    std::lock_guard l(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    auto until = std::chrono::steady_clock::now() + offset_ + d;
    while (!ctx.done()) {
      auto at = std::chrono::steady_clock::now() + offset_;
      if (at >= until) return true;
      cv_.wait_for(l, until - at);
    }
    return false;
  }
  void jump(base::Duration d) {
    std::lock_guard l(mu_);
    offset_ += d;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Duration offset_{0};
};

class PrintingTunnel final : public client::FakeTunnel {
 public:
  base::Status apply(const client::State& st, const client::mapResponse& map) override {
    std::string features;
    for (const auto& f : map.features) features += (features.empty() ? "" : ",") + f;
    writeLine(stdout, fmt::format("apply: version={} self={} peers={} features={}", map.version, map.self.ipv4,
                                  map.peers.size(), features));
    return FakeTunnel::apply(st, map);
  }
};

}  // namespace

int main(int argc, char** argv) {
  client::tool::LoopFlags flags(kProg);
  auto& jump = flags.fs.durationFlag("jump", std::chrono::seconds(30), "how far SIGUSR1 moves the clock");
  auto& sysNet = flags.fs.stringFlag(
      "sys-net", "", "read the interfaces' devices from this tree instead of /sys/class/net (a test's links are veths)");
  if (auto exit = flags.parse(argc, argv)) return *exit;
  if (!sysNet.empty()) wol::sysNetDir = sysNet;

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  JumpClock clock;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread signals([&, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        clock.jump(jump);
        writeLine(stderr, fmt::format("clock moved on by {}", base::formatDuration(jump)));
        continue;
      }
      cancel();
      return;
    }
  });
  signals.detach();

  client::Options opts;
  opts.StateDir = flags.state;
  opts.Logf = base::Logger([](std::string_view l) { writeLine(stderr, l); });

  client::UpOptions up;
  up.Options = opts;
  if (auto r = flags.registerFirst(ctx, up); !r) {
    writeLine(stderr, fmt::format("{}: {}", kProg, r.error()));
    return 1;
  }

  opts.NewTunnel = [](const client::tunnelSpec&) -> base::Result<std::shared_ptr<client::tunnel>> {
    return std::shared_ptr<client::tunnel>(std::make_shared<PrintingTunnel>());
  };
  auto r = client::runWithClock(ctx, opts, clock);
  if (!r) {
    writeLine(stderr, fmt::format("{}: {}", kProg, r.error()));
    return 1;
  }
  writeLine(stderr, "stopped");
  return 0;
}
