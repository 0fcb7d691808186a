// Waiting on sockets from relay tasks: an eventfd that wakes a poll() from
// another thread, so a blocked reader ends without closing its socket under
// it (the descriptor is closed only after every task using it has ended).
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::relay {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void wake();

 private:
  int fd_ = -1;
};

inline const base::Sentinel ErrTimeout{"i/o timeout"};

// Waits until fd is ready for `events` (POLLIN/POLLOUT), the deadline passes
// (ErrTimeout) or waker fires (base::ErrClosed).
base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const Waker& waker);

}  // namespace vintrel::relay
