#include <poll.h>

#include <cerrno>
#include <chrono>

#include "relay/stream.h"

namespace vintrel::relay {

namespace {
int pollTimeout(std::optional<base::SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}
}  // namespace

base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const base::EventFd& waker) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, pollTimeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (p[1].revents) return base::fail(base::ErrClosed);
    if (r == 0) {
      if (deadline && std::chrono::steady_clock::now() < *deadline) continue;
      return base::fail(ErrTimeout);
    }
    return {};
  }
}

}  // namespace vintrel::relay
