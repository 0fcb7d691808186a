// Short-lived tasks of the app (bound-method calls, notifications, timers),
// each on a thread of its own, that the app waits for before it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vintrel::desktop {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a new thread; false (and fn not run) once closed.
  bool spawn(std::function<void()> fn);
  // Refuses new tasks and waits until every running one has ended.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace vintrel::desktop
