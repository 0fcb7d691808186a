#include "dns/reactor.h"

#include <unistd.h>

#include <pthread.h>

namespace vintrel::dns {

reactor::reactor() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.fd();
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_.fd(), &ev);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "dns-io");
    run();
  });
}

reactor::~reactor() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.set();
  thread_.join();
  // Whatever still waits is dropped with its handler; sockets are closed
  // by the records that own them, which the handlers hold.
  timers_.clear();
  handlers_.clear();
  ::close(ep_);
}

void reactor::post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    posted_.push_back(std::move(fn));
  }
  wake_.set();
}

void reactor::add(int fd, uint32_t events, Handler h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  handlers_[fd] = std::make_shared<Handler>(std::move(h));
}

void reactor::modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void reactor::remove(int fd) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

reactor::Timer reactor::at(base::SteadyTime when, std::function<void()> fn) {
  Timer t{when, nextTimer_++};
  timers_.emplace(t, std::move(fn));
  return t;
}

void reactor::cancel(const Timer& t) { timers_.erase(t); }

void reactor::run() {
  constexpr int kEvents = 64;
  epoll_event evs[kEvents];
  std::vector<std::function<void()>> work;
  for (;;) {
    int timeout = -1;
    if (!timers_.empty()) {
      auto wait = timers_.begin()->first.first - std::chrono::steady_clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      timeout = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    int n = ::epoll_wait(ep_, evs, kEvents, timeout);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == wake_.fd()) {
        wake_.clear();
        continue;
      }
      auto it = handlers_.find(fd);
      if (it == handlers_.end()) continue;
      auto h = it->second;  // the handler may remove itself
      (*h)(evs[i].events);
    }
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    work.clear();
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      fn();
    }
  }
}

}  // namespace vintrel::dns
