#include "base/sync.h"

#include <vector>

namespace vintrel::base {

void Signal::notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(mu_);
    pending_ = true;
    for (auto& [id, fn] : subs_) fns.push_back(fn);
  }
  cv_.notify_all();
  for (auto& fn : fns) fn();
}

bool Signal::tryTake() {
  std::lock_guard l(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

bool Signal::wait(const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending_ || ctx.done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

WaitResult Signal::waitFor(const Context& ctx, Clock& clock, Duration d) {
  if (tryTake()) return WaitResult::Signaled;
  auto [child, cancel] = withCancel(ctx);
  auto sub = subscribe([c = cancel] { c(); });
  if (tryTake()) return WaitResult::Signaled;
  clock.sleep(child, d);
  sub.reset();
  cancel();
  if (tryTake()) return WaitResult::Signaled;
  if (ctx.done()) return WaitResult::Canceled;
  return WaitResult::Timeout;
}

Signal::Subscription Signal::subscribe(std::function<void()> fn) {
  std::lock_guard l(mu_);
  uint64_t id = nextId_++;
  subs_.emplace(id, std::move(fn));
  return Subscription(this, id);
}

void Signal::Subscription::reset() {
  if (!s_) return;
  std::lock_guard l(s_->mu_);
  s_->subs_.erase(id_);
  s_ = nullptr;
}

void Event::set() {
  {
    std::lock_guard l(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::isSet() const {
  std::lock_guard l(mu_);
  return set_;
}

bool Event::wait(const Context& ctx) const {
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return set_ || ctx.done(); });
  return set_;
}

bool Event::waitFor(Duration d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return set_; });
}

void Event::wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return set_; });
}

}  // namespace vintrel::base
