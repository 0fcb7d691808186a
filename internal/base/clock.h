// An injectable clock, so tests can cross long periods without waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "base/context.h"

namespace vintrel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyTime monotonic() const = 0;
  // Sleeps d; false when ctx ended first.
  virtual bool sleep(const Context& ctx, Duration d) = 0;
  // Sleeps until the wall clock reads `until`; false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, SysTime until) {
    return sleep(ctx, std::max(Duration::zero(), std::chrono::duration_cast<Duration>(until - now())));
  }
};

// The real clock.
Clock& systemClock();

// A clock that moves only when told to. Sleepers wake when advance() passes
// their wake time, or when their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));
  SysTime now() const override;
  SteadyTime monotonic() const override;
  bool sleep(const Context& ctx, Duration d) override;
  // Reads the time and registers the sleep in one step, so an advance()
  // between the two can't make the sleep overlong.
  bool sleepUntil(const Context& ctx, SysTime until) override;

  void advance(Duration d);
  // Number of threads in sleep() whose time is still ahead; one whose time
  // came but that has not run yet doesn't count, so a test that steps the
  // clock whenever n threads sleep never outruns them.
  int sleepers() const;
  // Blocks (in real time, up to `timeout`) until at least n threads sleep.
  bool waitForSleepers(int n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  int pendingLocked() const;
  // Sleeps for left(), read under the lock.
  template <class Left>
  bool sleepFor(const Context& ctx, Left left);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime wall_;
  SteadyTime mono_;
  std::multiset<SteadyTime> deadlines_;
};

}  // namespace vintrel::base
