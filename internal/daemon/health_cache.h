// The device-health facts for the security report, refreshed in the
// background at most once an hour and only when asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "client/map_records.h"

namespace vintrel::daemon {

inline constexpr auto kHealthRefresh = std::chrono::hours(1);

// What one probe found; each fact may be unknown.
struct HealthFacts {
  std::optional<bool> diskEncrypted;
  std::optional<base::SysTime> updatedAt;
};

// The host probe (health::Collect); it may take a minute. Tests replace it.
extern std::function<HealthFacts()> collectHealth;

class healthCache {
 public:
  healthCache() = default;
  ~healthCache();
  healthCache(const healthCache&) = delete;
  healthCache& operator=(const healthCache&) = delete;

  // The last report (none before the first refresh has finished); starts a
  // refresh when the last one is over an hour old and none is running.
  std::optional<client::HealthReport> get();

  base::Clock* clock = &base::systemClock();

 private:
  std::mutex mu_;
  std::optional<client::HealthReport> report_;
  std::optional<base::SteadyTime> at_;
  bool running_ = false;
  std::thread refresh_;
};

}  // namespace vintrel::daemon
