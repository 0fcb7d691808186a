#include "base/clock.h"

namespace vintrel::base {

namespace {
class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
  bool sleep(const Context& ctx, Duration d) override { return sleepFor(ctx, d); }
};
}  // namespace

Clock& systemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(SysTime start) : wall_(start), mono_(SteadyTime(std::chrono::hours(1))) {}

SysTime FakeClock::now() const {
  std::lock_guard l(mu_);
  return wall_;
}

SteadyTime FakeClock::monotonic() const {
  std::lock_guard l(mu_);
  return mono_;
}

template <class Left>
bool FakeClock::sleepFor(const Context& ctx, Left left) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  auto until = mono_ + left();
  auto it = deadlines_.insert(until);
  cv_.notify_all();
  cv_.wait(l, [&] { return mono_ >= until || ctx.done(); });
  deadlines_.erase(it);
  return mono_ >= until;
}

bool FakeClock::sleep(const Context& ctx, Duration d) { return sleepFor(ctx, [d] { return d; }); }

bool FakeClock::sleepUntil(const Context& ctx, SysTime until) {
  return sleepFor(ctx, [&] { return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(until - wall_)); });
}

int FakeClock::pendingLocked() const {
  return int(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

void FakeClock::advance(Duration d) {
  std::lock_guard l(mu_);
  wall_ += std::chrono::duration_cast<SysTime::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard l(mu_);
  return pendingLocked();
}

bool FakeClock::waitForSleepers(int n, Duration timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pendingLocked() >= n; });
}

}  // namespace vintrel::base
