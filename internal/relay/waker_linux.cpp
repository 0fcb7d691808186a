#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}
void Waker::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

base::Status waitFd(int fd, short events, std::optional<base::SteadyTime> deadline, const Waker& waker) {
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
