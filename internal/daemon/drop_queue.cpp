#include "daemon/drop_queue.h"

namespace vintrel::daemon {

bool dropQueue::add(job j) {
  {
    std::lock_guard l(mu_);
    if (jobs_.size() >= cap_) return false;
    jobs_.push_back(std::move(j));
    if (running_) return true;
    running_ = true;
  }
  start_([this](const base::Context& ctx) { run(ctx); });
  return true;
}

bool dropQueue::full() const {
  std::lock_guard l(mu_);
  return jobs_.size() >= cap_;
}

void dropQueue::run(const base::Context& ctx) {
  for (;;) {
    job j;
    {
      std::lock_guard l(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    j(ctx);
  }
}

}  // namespace vintrel::daemon
