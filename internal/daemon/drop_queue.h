// What follows a saved file (the notification, the report to the
// coordination server) is done in order by one task at a time, from a
// bounded queue: a flood of small drops can't start a thread per file, and
// once the queue is full new drops are turned away before they are saved.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace vintrel::daemon {

// Saved files whose notification and report still wait.
inline constexpr size_t kDropQueue = 64;

class dropQueue {
 public:
  using job = std::function<void(const base::Context&)>;
  // start runs a task (the service's detached tasks); the queue starts one
  // whenever work waits and none runs.
  explicit dropQueue(std::function<void(job)> start, size_t cap = kDropQueue)
      : start_(std::move(start)), cap_(cap) {}
  dropQueue(const dropQueue&) = delete;
  dropQueue& operator=(const dropQueue&) = delete;

  // Queues j; false (j is dropped) when the queue is full.
  bool add(job j);
  bool full() const;

 private:
  void run(const base::Context& ctx);

  std::function<void(job)> start_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<job> jobs_;
  bool running_ = false;
};

}  // namespace vintrel::daemon
