#include "base/tasks.h"

#include <thread>

namespace vintrel::base {

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++running_;
  }
  // Detached but counted, so that an owner up for weeks keeps no finished
  // threads around; wait() holds the owner until the last one ended.
  std::thread([this, fn = std::move(fn)]() mutable {
    {
      // Whatever fn holds is released before the owner may go.
      auto f = std::move(fn);
      f();
    }
    std::lock_guard l(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
  return true;
}

void TaskGroup::wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return running_ == 0; });
}

void TaskGroup::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  wait();
}

}  // namespace vintrel::base
