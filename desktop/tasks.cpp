#include "desktop/tasks.h"

#include <thread>

namespace vintrel::desktop {

bool Tasks::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++running_;
  }
  // Detached, but counted: wait() holds the owner until the last one ends.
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

void Tasks::wait() {
  std::unique_lock l(mu_);
  closed_ = true;
  cv_.wait(l, [this] { return running_ == 0; });
}

}  // namespace vintrel::desktop
