// Small pieces for code that drives file descriptors and child processes
// by hand: an owned descriptor, an eventfd that holds a state, and one that
// wakes a poll loop from a context's cancel callback.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
