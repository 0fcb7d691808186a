#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "remotehost/sniff.h"

namespace vintrel::remotehost {

firstByte sortConnection(int fd, base::Duration wait, int stopFd) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return firstByte::none;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (stopFd >= 0 && p[1].revents)) return firstByte::none;
    unsigned char b = 0;
    ssize_t got = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got != 1) return firstByte::none;
    return b == kTLSHandshake ? firstByte::tls : firstByte::plain;
  }
}

}  // namespace vintrel::remotehost
