#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/daemon.h"

namespace vintrel::daemon {

namespace {

constexpr auto kWatchdogTick = 30s;
constexpr auto kProbeLimit = 10s;
// A tunnel that should run and made no progress for this long is wedged.
constexpr auto kBeatLimit = 180s;
// A service that stays unhealthy this long ends itself for a restart.
constexpr auto kUnhealthyExit = 300s;

// "2006-01-02 15:04:05" in local time.
std::string localStamp(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct probeBox {
  std::mutex mu;
  std::optional<bool> running;
  base::Signal done;
};

}  // namespace

std::function<void(int)> exitProcess = [](int code) { ::_exit(code); };

base::Status Daemon::health(base::SysTime now, base::Duration limit) {
  if (probing_.exchange(true)) return base::failf("the service lock has been held since an earlier check");
  auto box = std::make_shared<probeBox>();
  // A probe that answered late cleared probing_ as its last step: it is done or about to be.
  if (probe_.joinable()) probe_.join();
  probe_ = std::thread([this, box] {
    bool running;
    {
      std::lock_guard l(mu_);
      running = work_.has_value() && tunnelStateLocked();
    }
    {
      std::lock_guard l(box->mu);
      box->running = running;
    }
    box->done.notify();
    // Last, so no probe in flight means its answer is in.
    probing_ = false;
  });
  auto deadline = clock->monotonic() + limit;
  std::optional<bool> running;
  for (;;) {
    {
      std::lock_guard l(box->mu);
      running = box->running;
    }
    if (running) break;
    auto left = deadline - clock->monotonic();
    if (left <= base::Duration(0) || box->done.waitFor(base::Context::background(), *clock, left) == base::WaitResult::Timeout) {
      std::lock_guard l(box->mu);
      running = box->running;
      if (running) break;
      return base::failf("the service lock has been held for over {}", base::formatDuration(limit));
    }
  }
  // Answered, so it ends at once; a check right after this one must not find it in flight.
  probe_.join();
  base::SysTime beat{std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(beat_.load()))};
  if (*running && now - beat > kBeatLimit)
    return base::failf("the tunnel loop hasn't made progress since {}", localStamp(beat));
  return {};
}

void Daemon::Watchdog(const base::Context& ctx, bool asService) {
  std::optional<base::SysTime> badSince;
  // A fixed beat: a check that waited for the lock doesn't push the next one back.
  auto next = clock->monotonic();
  for (;;) {
    next += kWatchdogTick;
    auto wait = next - clock->monotonic();
    if (wait > base::Duration(0) && !clock->sleep(ctx, wait)) return;
    if (ctx.done()) return;
    // Refusals are summed up a minute at a time: the tick writes the sums
    // of a flood that has stopped.
    refusals.flush(clock->monotonic());
    auto now = clock->now();
    auto h = health(now, kProbeLimit);
    if (!h) {
      if (!badSince) {
        logf("watchdog: unhealthy: {}", h.error());
        badSince = now;
      }
      auto bad = now - *badSince;
      if (asService && bad >= kUnhealthyExit) {
        logf("watchdog: unhealthy for {} ({}); exiting so the service manager restarts the service",
             base::formatDuration(std::chrono::round<std::chrono::seconds>(bad)), h.error());
        exitProcess(1);
        return;
      }
    } else if (badSince) {
      logf("watchdog: healthy again");
      badSince.reset();
    }
  }
}

}  // namespace vintrel::daemon
