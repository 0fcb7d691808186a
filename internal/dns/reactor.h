// One thread that waits on many sockets and timers (epoll), so that a
// thousand queries waiting for upstreams or slow TCP clients cost a
// thousand small records, not a thousand threads.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace vintrel::dns {

class reactor {
 public:
  using Handler = std::function<void(uint32_t events)>;
  using Timer = std::pair<base::SteadyTime, uint64_t>;

  reactor();
  ~reactor();  // stops the thread; pending work is dropped
  reactor(const reactor&) = delete;
  reactor& operator=(const reactor&) = delete;

  // Runs fn on the reactor's thread. Safe from any thread.
  void post(std::function<void()> fn);

  // The rest is for the reactor's thread only.
  // Watches fd; the handler may remove fd (and close it) from within.
  void add(int fd, uint32_t events, Handler h);
  void modify(int fd, uint32_t events);
  void remove(int fd);
  Timer at(base::SteadyTime when, std::function<void()> fn);
  void cancel(const Timer& t);
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  int ep_ = -1;
  base::EventFd wake_;
  bool stop_ = false;
  std::mutex mu_;  // guards posted_ and stop_
  std::vector<std::function<void()>> posted_;
  std::unordered_map<int, std::shared_ptr<Handler>> handlers_;
  std::map<Timer, std::function<void()>> timers_;
  uint64_t nextTimer_ = 1;
  std::thread thread_;
};

}  // namespace vintrel::dns
