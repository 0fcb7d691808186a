// Background work with a bound.
//
// TaskGroup: short-lived tasks (the actions of a click, a notification, a
// login), each on a thread of its own, counted so that the owner waits for
// them before it goes away, and at most `limit` at once.
//
// Workers: work of one kind (clipboard copies, reports, sends) on a few
// threads fed from a short queue: what comes beyond the queue is refused,
// or replaces the waiting job of the same key, so the latest wins.
//
// Neither ends the program when no thread can start: the work is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace vintrel::base {

// Starts fn on a thread of its own, or throws std::system_error as
// std::thread does when none can start. Tests make it fail.
using ThreadStarter = std::function<void(std::function<void()> fn)>;
// A detached std::thread.
void startDetached(std::function<void()> fn);

class TaskGroup {
 public:
  // limit 0: no bound of its own.
  explicit TaskGroup(size_t limit = 0, ThreadStarter start = startDetached);
  ~TaskGroup() { close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread. False, with fn not run, once closed, with
  // `limit` tasks running, or when no thread could start.
  bool spawn(std::function<void()> fn);
  // Waits until every running task has ended; new ones may follow.
  void wait();
  // Refuses new tasks and waits until every running one has ended.
  void close();
  bool closed();
  size_t running();

 private:
  const size_t limit_;
  const ThreadStarter start_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool closed_ = false;
};

class Workers {
 public:
  // At most threads at once (started when work comes, ended when none
  // waits), queue jobs waiting in all and perKey jobs of one key: past
  // that a newer job of the key takes the place of the last of its
  // waiting ones, so the latest wins. Jobs of one key run one at a time,
  // in order, so a slow key holds one thread at most.
  Workers(size_t threads, size_t queue, size_t perKey = 1, ThreadStarter start = startDetached);
  ~Workers() { close(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues fn; false (fn not run) when the queue is full, once closed, or
  // when no thread could start and none is at work.
  bool post(std::function<void()> fn) { return add({"", std::move(fn)}); }
  bool post(const std::string& key, std::function<void()> fn) { return add({key, std::move(fn)}); }
  // Refuses new jobs and waits until those waiting have run.
  void close();
  size_t waiting();

 private:
  struct job {
    std::string key;  // empty: a job of its own
    std::function<void()> fn;
  };
  bool add(job j);
  void work();
  // The first waiting job whose key isn't at work (under mu_).
  std::deque<job>::iterator next();

  const size_t threads_, queue_, perKey_;
  std::mutex mu_;
  std::deque<job> q_;
  std::multiset<std::string> atWork_;  // keys of the jobs running
  size_t busy_ = 0;                    // workers started and not yet ended
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace vintrel::base
