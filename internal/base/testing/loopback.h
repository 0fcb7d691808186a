// Loopback sockets for tests: a listener or a bound socket on 127.0.0.1 at a
// port the kernel picks, and connections to it. Each returns a plain
// descriptor the caller closes, or -1: with a failed expectation saying why,
// but for a refused connection, which some tests expect.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vintrel::base::testing {

// ip:port, ip a dotted IPv4 text.
inline sockaddr_in loopbackAddr(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The local port fd is bound to; 0 when it has none.
inline uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to ip:port (port 0:
// one the kernel picks); *port, when given, gets the port.
inline int bindLoopback(int type, uint16_t* port = nullptr, const char* ip = "127.0.0.1", uint16_t want = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddr(want, ip);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind " << ip << ":" << want << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (port) *port = portOf(fd);
  return fd;
}

// A TCP listener on ip (127.0.0.1 unless given) at a free port, which *port
// gets.
inline int listenLoopback(uint16_t* port, int backlog = 64, const char* ip = "127.0.0.1") {
  int fd = bindLoopback(SOCK_STREAM, port, ip);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:port, from the loopback address `from`
// when one is given.
inline int dialLoopback(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return -1;
  }
  if (from) {
    sockaddr_in src = loopbackAddr(0, from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ADD_FAILURE() << "bind " << from << ": " << std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to = loopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the other end of a connection sent until it closed or reset it,
// waiting up to `wait` for that; "open" when it still holds the connection
// then.
inline std::string readToEnd(int fd, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) return "open";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

// A connection from this process to a listening socket of this process,
// on 127.0.0.1; the descriptors close with it.
struct tcpPair {
  int listener = -1, client = -1, server = -1;
  uint16_t clientPort = 0, serverPort = 0;

  tcpPair() {
    listener = listenLoopback(&serverPort, 1);
    if (listener < 0) return;
    client = dialLoopback(serverPort);
    if (client < 0) {
      ADD_FAILURE() << "connect 127.0.0.1:" << serverPort << ": " << std::strerror(errno);
      return;
    }
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    clientPort = portOf(client);
  }
  tcpPair(const tcpPair&) = delete;
  tcpPair& operator=(const tcpPair&) = delete;
  ~tcpPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace vintrel::base::testing
