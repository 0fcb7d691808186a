// Channels in the small: a coalescing signal, a one-shot event and a bounded
// queue, each with waits that end when a context is cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace vintrel::base {

enum class WaitResult { Signaled, Timeout, Canceled };

// Capacity one: notify() never blocks, and several notifications before a
// wait coalesce into one.
class Signal {
 public:
  void notify();
  // Takes a pending notification without waiting.
  bool tryTake();
  // Waits for a notification; false when ctx ended first.
  bool wait(const Context& ctx);
  // Waits for a notification, ctx, or d on the given clock.
  WaitResult waitFor(const Context& ctx, Clock& clock, Duration d);

  // Runs fn (without the signal's lock) on every notify while registered.
  class Subscription;
  [[nodiscard]] Subscription subscribe(std::function<void()> fn);

 private:
  friend class Subscription;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> subs_;
};

class Signal::Subscription {
 public:
  Subscription() = default;
  Subscription(Signal* s, uint64_t id) : s_(s), id_(id) {}
  Subscription(Subscription&& o) noexcept : s_(o.s_), id_(o.id_) { o.s_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    reset();
    s_ = o.s_;
    id_ = o.id_;
    o.s_ = nullptr;
    return *this;
  }
  ~Subscription() { reset(); }
  void reset();

 private:
  Signal* s_ = nullptr;
  uint64_t id_ = 0;
};

// A one-shot done signal: once set it stays set.
class Event {
 public:
  void set();
  bool isSet() const;
  // False when ctx ended first.
  bool wait(const Context& ctx) const;
  bool waitFor(Duration d) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A bounded FIFO. push waits for room, pop for an item; both end when the
// context is cancelled or the queue is closed.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  bool push(const Context& ctx, T v) {
    auto reg = ctx.onCancel([this] { wakeAll(); });
    std::unique_lock l(mu_);
    waitNotFull(l, ctx);
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  bool tryPush(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits until there is room, without taking it (another pusher may take
  // it first): an item whose form depends on a lock is built under that
  // lock and offered with tryPush, and the wait happens outside it. False
  // when ctx ended or the queue is closed.
  bool waitRoom(const Context& ctx) {
    auto reg = ctx.onCancel([this] { wakeAll(); });
    std::unique_lock l(mu_);
    waitNotFull(l, ctx);
    if (closed_ || ctx.done()) return false;
    // The room stays free: pass the wake-up on to a pusher.
    notFull_.notify_one();
    return true;
  }

  // nullopt when ctx ended, or the queue is closed and drained.
  std::optional<T> pop(const Context& ctx) {
    auto reg = ctx.onCancel([this] { wakeAll(); });
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (q_.empty() || ctx.done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  std::optional<T> tryPop() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

  // Tasks waiting for room now (in push or waitRoom).
  int waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }

 private:
  void waitNotFull(std::unique_lock<std::mutex>& l, const Context& ctx) {
    waiting_++;
    notFull_.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    waiting_--;
  }
  void wakeAll() {
    std::lock_guard l(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  int waiting_ = 0;
};

}  // namespace vintrel::base
