// Channels in the small: a coalescing signal, a one-shot event and a bounded
// queue, each with waits that end when a context is cancelled.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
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
// context is cancelled or the queue is closed. Its storage grows to the
// most it has held and stays, so a queue in steady use allocates nothing.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  bool push(const Context& ctx, T v) {
    auto reg = ctx.onCancel([this] { wakeAll(); });
    return pushUntil(&ctx, std::move(v));
  }
  // Waits for room until the queue is closed: for workers that their owner
  // stops by closing it, with no context to look after per item.
  bool push(T v) { return pushUntil(nullptr, std::move(v)); }

  bool tryPush(T v) {
    std::lock_guard l(mu_);
    if (closed_ || n_ >= cap_) return false;
    putLocked(std::move(v));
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
    waitNotFull(l, &ctx);
    if (closed_ || ctx.done()) return false;
    // The room stays free: pass the wake-up on to a pusher.
    notFull_.notify_one();
    return true;
  }

  // nullopt when ctx ended, or the queue is closed and drained.
  std::optional<T> pop(const Context& ctx) {
    auto reg = ctx.onCancel([this] { wakeAll(); });
    return popUntil(&ctx);
  }
  // nullopt once the queue is closed and drained.
  std::optional<T> pop() { return popUntil(nullptr); }

  std::optional<T> tryPop() {
    std::lock_guard l(mu_);
    if (n_ == 0) return std::nullopt;
    T v = takeLocked();
    notFull_.notify_one();
    return v;
  }

  // Takes storage for the whole capacity now, so that no push allocates.
  void reserve() {
    std::lock_guard l(mu_);
    growLocked(cap_);
  }

  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return n_;
  }

  // Tasks waiting for room now (in push or waitRoom).
  int waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }

 private:
  static bool ended(const Context* ctx) { return ctx && ctx->done(); }

  bool pushUntil(const Context* ctx, T v) {
    std::unique_lock l(mu_);
    waitNotFull(l, ctx);
    if (closed_ || ended(ctx)) return false;
    putLocked(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> popUntil(const Context* ctx) {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return n_ > 0 || closed_ || ended(ctx); });
    if (n_ == 0 || ended(ctx)) return std::nullopt;
    T v = takeLocked();
    notFull_.notify_one();
    return v;
  }
  void waitNotFull(std::unique_lock<std::mutex>& l, const Context* ctx) {
    waiting_++;
    notFull_.wait(l, [&] { return closed_ || n_ < cap_ || ended(ctx); });
    waiting_--;
  }
  void wakeAll() {
    std::lock_guard l(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // A ring over buf_: n_ items from head_.
  void putLocked(T v) {
    if (n_ == room_) growLocked(std::min(cap_, std::max<size_t>(room_ * 2, 8)));
    buf_[(head_ + n_) % room_] = std::move(v);
    n_++;
  }
  T takeLocked() {
    T v = std::move(buf_[head_]);
    buf_[head_] = T();  // what the item held goes with it
    head_ = (head_ + 1) % room_;
    n_--;
    return v;
  }
  void growLocked(size_t room) {
    if (room <= room_) return;
    auto nb = std::make_unique<T[]>(room);
    for (size_t i = 0; i < n_; i++) nb[i] = std::move(buf_[(head_ + i) % room_]);
    buf_ = std::move(nb);
    room_ = room;
    head_ = 0;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::unique_ptr<T[]> buf_;
  size_t room_ = 0, head_ = 0, n_ = 0;
  bool closed_ = false;
  int waiting_ = 0;
};

}  // namespace vintrel::base
