#include "daemon/health_cache.h"

#include "health/health.h"

namespace vintrel::daemon {

std::function<HealthFacts()> collectHealth = [] {
  health::Facts f = health::Collect();
  return HealthFacts{f.diskEncrypted, f.updatedAt};
};

healthCache::~healthCache() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    t = std::move(refresh_);
  }
  if (t.joinable()) t.join();
}

std::optional<client::HealthReport> healthCache::get() {
  std::thread old;
  std::optional<client::HealthReport> out;
  {
    std::lock_guard l(mu_);
    out = report_;
    bool stale = !at_ || clock->monotonic() - *at_ > kHealthRefresh;
    if (stale && !running_) {
      running_ = true;
      old = std::move(refresh_);  // finished: running_ was false
      refresh_ = std::thread([this] {
        HealthFacts f = collectHealth ? collectHealth() : HealthFacts{};
        client::HealthReport r{f.diskEncrypted, f.updatedAt};
        std::lock_guard l(mu_);
        report_ = r;
        at_ = clock->monotonic();
        running_ = false;
      });
    }
  }
  if (old.joinable()) old.join();
  return out;
}

}  // namespace vintrel::daemon
