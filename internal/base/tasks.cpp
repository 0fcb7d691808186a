#include "base/tasks.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <thread>

namespace vintrel::base {

void startDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

TaskGroup::TaskGroup(size_t limit, ThreadStarter start) : limit_(limit), start_(std::move(start)) {}

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (closed_ || (limit_ > 0 && running_ >= limit_)) return false;
    ++running_;
  }
  auto done = [this] {
    std::lock_guard l(mu_);
    if (--running_ == 0) cv_.notify_all();
  };
  // Detached but counted, so that an owner up for weeks keeps no finished
  // threads around; wait() holds the owner until the last one ended.
  try {
    start_([fn = std::move(fn), done]() mutable {
      {
        // Whatever fn holds is released before the owner may go.
        auto f = std::move(fn);
        f();
      }
      done();
    });
  } catch (const std::exception&) {
    // No thread (the process's or the system's limit): the task is
    // refused and its place given back.
    done();
    return false;
  }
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

bool TaskGroup::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

size_t TaskGroup::running() {
  std::lock_guard l(mu_);
  return running_;
}

Workers::Workers(size_t threads, size_t queue, size_t perKey, ThreadStarter start)
    : threads_(threads ? threads : 1),
      queue_(queue ? queue : 1),
      perKey_(perKey ? perKey : 1),
      tasks_(threads_, std::move(start)) {}

bool Workers::add(job j) {
  // Jobs dropped here are destroyed after the lock is released: what
  // they hold may take locks of its own.
  std::function<void()> replaced;
  std::deque<job> stranded;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    if (!j.key.empty()) {
      size_t same = 0;
      job* last = nullptr;
      for (auto& w : q_)
        if (w.key == j.key) {
          ++same;
          last = &w;
        }
      if (same >= perKey_) {
        replaced = std::exchange(last->fn, std::move(j.fn));
        return true;
      }
    }
    if (q_.size() >= queue_) return false;
    q_.push_back(std::move(j));
    if (busy_ >= threads_) return true;
    ++busy_;
  }
  if (tasks_.spawn([this] { work(); })) return true;
  std::lock_guard l(mu_);
  if (--busy_ > 0) return true;  // a worker still at it takes the job
  stranded.swap(q_);
  return false;
}

std::deque<Workers::job>::iterator Workers::next() {
  return std::find_if(q_.begin(), q_.end(), [&](const job& j) { return j.key.empty() || !atWork_.contains(j.key); });
}

void Workers::work() {
  std::string key;
  for (;;) {
    job j;
    {
      std::lock_guard l(mu_);
      if (!key.empty()) atWork_.erase(atWork_.find(key));
      auto it = next();
      // What waits behind a key at work is taken by that key's worker.
      if (it == q_.end()) {
        --busy_;
        return;
      }
      j = std::move(*it);
      q_.erase(it);
      key = j.key;
      if (!key.empty()) atWork_.insert(key);
    }
    j.fn();
  }
}

void Workers::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // The workers at it take what waits (their owners' work ends with its
  // context), then end.
  tasks_.close();
}

size_t Workers::waiting() {
  std::lock_guard l(mu_);
  return q_.size();
}

}  // namespace vintrel::base
