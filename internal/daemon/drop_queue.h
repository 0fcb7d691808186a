// What follows a saved file (the notification, the report to the
// coordination server) is done in order by one task at a time, from a
// bounded queue: a flood of small drops can't start a thread per file, and
// once the queue is full new drops are turned away before they are saved.
// A drop takes its place before it is saved, so a file that was saved
// always has one; and each sending machine gets a share of the places, so
// one machine's flood can't turn the others' files away.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

  // A place taken before the file is saved; given back when it goes
  // unused (the file wasn't saved), else held until its job starts.
  class place {
   public:
    place(place&& o) noexcept : q_(std::exchange(o.q_, nullptr)), source_(std::move(o.source_)) {}
    place& operator=(place&&) = delete;
    ~place() {
      if (q_) q_->release(source_);
    }

   private:
    friend class dropQueue;
    place(dropQueue* q, std::string source) : q_(q), source_(std::move(source)) {}
    dropQueue* q_;
    std::string source_;
  };

  // A place for a file from source (a machine's address); none when the
  // queue is full or the source holds its share: at most the places left
  // when every source holding some, and one more, had as many.
  std::optional<place> reserve(const std::string& source);
  // Queues j in the place taken for it; never fails.
  void add(place p, job j);
  // Queues j outside any share; false (j is dropped) when the queue is full.
  bool add(job j);
  bool full() const;

 private:
  struct queued {
    std::string source;
    job j;
  };
  bool takeLocked(const std::string& source);
  void release(const std::string& source);
  void push(std::string source, job j);
  void run(const base::Context& ctx);

  std::function<void(job)> start_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<queued> jobs_;
  size_t used_ = 0;                     // places taken or queued
  std::map<std::string, size_t> held_;  // of those, per source
  bool running_ = false;
};

}  // namespace vintrel::daemon
