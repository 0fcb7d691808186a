// The viewer's send queue: bounded, with a wait for room that doesn't
// push, so a message whose form depends on a lock is built under the lock
// and offered without waiting, and the wait for room happens outside it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace vintrel::remotedesk {

template <class T>
class sendQueue {
 public:
  explicit sendQueue(size_t capacity) : cap_(capacity) {}

  bool tryPush(T v) {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Waits for room; false when ctx ended first.
  bool push(const base::Context& ctx, T v) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock l(mu_);
    waitNotFull(l, ctx);
    if (ctx.done()) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Waits until there is room (which another pusher may take first).
  bool waitRoom(const base::Context& ctx) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock l(mu_);
    waitNotFull(l, ctx);
    return !ctx.done();
  }
  std::optional<T> pop(const base::Context& ctx) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return !q_.empty() || ctx.done(); });
    if (ctx.done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_all();
    return v;
  }
  size_t size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }
  // Tasks waiting for room now.
  int waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }

 private:
  void waitNotFull(std::unique_lock<std::mutex>& l, const base::Context& ctx) {
    waiting_++;
    notFull_.wait(l, [&] { return q_.size() < cap_ || ctx.done(); });
    waiting_--;
  }
  void wake() {
    std::lock_guard l(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  int waiting_ = 0;
};

}  // namespace vintrel::remotedesk
