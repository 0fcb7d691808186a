// Short-lived tasks (the actions of a click, a notification, a login), each
// on a thread of its own, counted so that the owner waits for them before it
// goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vintrel::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; false (and fn not run) once closed.
  bool spawn(std::function<void()> fn);
  // Waits until every running task has ended; new ones may follow.
  void wait();
  // Refuses new tasks and waits until every running one has ended.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace vintrel::base
