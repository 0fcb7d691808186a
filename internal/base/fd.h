// Small pieces for code that drives file descriptors and child processes
// by hand: an owned descriptor, an eventfd that holds a state, and one that
// wakes a poll loop from a context's cancel callback.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vintrel::base {

// Closes its descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// An eventfd that stays readable from set() until clear(): a state a poll
// loop can wait on beside its sockets.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool open() const { return fd_.open(); }
  int fd() const { return fd_.get(); }
  void set() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void clear() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
  }

 private:
  Fd fd_;
};

// Keeps our own ends of pipes away from 0, 1 and 2, where a child's dup2
// onto itself would leave the close-on-exec flag in place.
inline int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

// poll(2) that returns 0 once the steady clock reaches `until`
// (time_point::max(): no limit), to the nanosecond where poll's timeout
// counts whole milliseconds.
inline int pollUntil(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) return ::ppoll(fds, n, nullptr, nullptr);
  auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ::ppoll(fds, n, &ts, nullptr);
}

// Wakes a poll loop from a context's cancel callback. The callback may run
// on another thread while the loop ends, so it writes only under the lock
// and never after the descriptor is closed. Shared with the callback, it
// closes the descriptor at the latest when the last holder lets go.
struct Waker {
  std::mutex mu;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Waker() { close(); }
  void wake() {
    std::lock_guard l(mu);
    if (fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  void close() {
    std::lock_guard l(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace vintrel::base
