// Test tooling: TCP sockets of this process on ports the kernel picks, for
// tests that need something listening, refusing, or one connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vintrel::sys::testing {

struct boundTcp {
  int fd = -1;
  uint16_t port = 0;
};

// A TCP socket bound to addr (host order) on a free port, listening with
// the given backlog; with a negative one it only holds the port, so
// connections to it are refused.
inline boundTcp bindTcp(uint32_t addr = INADDR_LOOPBACK, int backlog = 1) {
  boundTcp b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  ::bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog >= 0) ::listen(b.fd, backlog);
  socklen_t l = sizeof a;
  ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&a), &l);
  b.port = ntohs(a.sin_port);
  return b;
}

// A connection from this process to a listening socket of this process,
// on 127.0.0.1; the descriptors close with it.
struct tcpPair {
  int listener = -1, client = -1, server = -1;
  uint16_t clientPort = 0, serverPort = 0;

  tcpPair() {
    boundTcp l = bindTcp(INADDR_LOOPBACK, 1);
    listener = l.fd;
    serverPort = l.port;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    socklen_t len = sizeof a;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
    clientPort = ntohs(a.sin_port);
  }
  tcpPair(const tcpPair&) = delete;
  tcpPair& operator=(const tcpPair&) = delete;
  ~tcpPair() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
};

}  // namespace vintrel::sys::testing
