// Cancellation contexts: every long-lived task and blocking wait is tied to
// one. Cancelling a context cancels all of its children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vintrel::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SysTime = std::chrono::system_clock::time_point;

namespace detail {
struct ContextState;
}

// Unregisters an on-cancel callback when destroyed (or on reset()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root that is never cancelled.
  static Context background();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty Error before.
  Error err() const;
  std::optional<SteadyTime> deadline() const;

  // Blocks until done. waitFor returns true when done within d.
  void wait() const;
  bool waitFor(Duration d) const;

  // Runs fn once when the context is cancelled (at once, on this thread,
  // when it already is). fn must not block for long.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  bool operator==(const Context& o) const { return st_ == o.st_; }

 private:
  friend class CancelFn;
  friend std::pair<Context, class CancelFn> withCancel(const Context&);
  friend std::pair<Context, class CancelFn> withDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

// Cancels its context. Copyable; calling it more than once is harmless.
class CancelFn {
 public:
  CancelFn() = default;
  void operator()() const;
  // Cancels as a passed deadline does (ErrDeadlineExceeded): for deadlines
  // kept on another clock.
  void expire() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend std::pair<Context, CancelFn> withCancel(const Context&);
  friend std::pair<Context, CancelFn> withDeadline(const Context&, SteadyTime);
  explicit CancelFn(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

std::pair<Context, CancelFn> withCancel(const Context& parent);
std::pair<Context, CancelFn> withDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration d);

// Cancels the context when it goes out of scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFn c) : c_(std::move(c)) {}
  ~ScopedCancel() { c_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFn c_;
};

// Sleeps on the real clock; false when ctx ended first.
bool sleepFor(const Context& ctx, Duration d);

}  // namespace vintrel::base
