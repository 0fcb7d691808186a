#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing/loopback.h"
#include "sys/proc_linux.h"
#include "sys/sockdiag_linux.h"

extern char** environ;

namespace vintrel::sys {
namespace {

// A listening socket on 127.0.0.1 and one connection to it.
struct loopbackPair {
  int listener = -1, client = -1, server = -1;
  TCPEnd clientEnd, serverEnd;

  loopbackPair() {
    uint16_t port = 0;
    listener = base::testing::listenLoopback(&port, 4);
    sockaddr_in a = base::testing::loopbackAddr(port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by children on purpose
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_in c{};
    socklen_t l = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &l);
    clientEnd = {ntohl(c.sin_addr.s_addr), ntohs(c.sin_port)};
    serverEnd = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  }
  ~loopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? n : 0);
}

TEST(SockDiag, FindsTheClientEndAndItsHolder) {
  loopbackPair p;
  auto info = findTCPSocket(p.clientEnd, p.serverEnd);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->inode, 0u);
  EXPECT_EQ(info->uid, ::geteuid());

  auto holders = socketHolders(info->inode);
  EXPECT_EQ(holders, std::vector<pid_t>{::getpid()});
  EXPECT_TRUE(holdsSocket(::getpid(), info->inode));
  auto exe = processExe(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, selfExe());

  // The server's own end is a different socket.
  auto srv = findTCPSocket(p.serverEnd, p.clientEnd);
  ASSERT_TRUE(srv);
  EXPECT_NE(srv->inode, info->inode);
}

TEST(SockDiag, UnknownConnectionIsNotFound) {
  loopbackPair p;
  TCPEnd other = p.clientEnd;
  other.port = other.port == 65535 ? 1 : other.port + 1;
  auto info = findTCPSocket(other, p.serverEnd);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(ErrNoSuchSocket)) << info.error().message();
}

TEST(Proc, SocketSharedWithAChildHasTwoHolders) {
  loopbackPair p;
  auto info = findTCPSocket(p.clientEnd, p.serverEnd);
  ASSERT_TRUE(info);
  pid_t child = 0;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The child holds the socket once it runs sleep.
  std::vector<pid_t> holders;
  for (int i = 0; i < 200; i++) {
    holders = socketHolders(info->inode);
    auto exe = processExe(child);
    if (holders.size() == 2 && exe && exe->find("sleep") != std::string::npos) break;
    ::usleep(10000);
  }
  std::sort(holders.begin(), holders.end());
  std::vector<pid_t> want{::getpid(), child};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(holders, want);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(holdsSocket(child, info->inode));
  EXPECT_FALSE(processExe(child));
}

TEST(SockDiag, ParseIPv4) {
  EXPECT_EQ(*parseIPv4("127.0.0.1"), 0x7f000001u);
  EXPECT_FALSE(parseIPv4("::1"));
  EXPECT_FALSE(parseIPv4("127.1"));
}

}  // namespace
}  // namespace vintrel::sys
