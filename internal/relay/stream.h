// Waiting on sockets from relay tasks: an eventfd set from another thread
// wakes the poll(), so a blocked reader ends without closing its socket
// under it (the descriptor is closed only after every task using it has
// ended).
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace vintrel::relay {

inline const base::Sentinel ErrTimeout{"i/o timeout"};

// Waits until fd is ready for `events` (POLLIN/POLLOUT), the deadline passes
// (ErrTimeout) or waker is set (base::ErrClosed).
base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const base::EventFd& waker);

}  // namespace vintrel::relay
