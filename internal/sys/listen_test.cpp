#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/loopback.h"
#include "sys/listen_linux.h"

namespace vintrel::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Field;

struct fakeProc {
  fs::path root;
  fakeProc() {
    char tmpl[] = "/tmp/vintrel-proc-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "net");
  }
  ~fakeProc() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  void holds(pid_t pid, int fd, uint64_t inode) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", root / std::to_string(pid) / "fd" / std::to_string(fd));
  }
};

constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(Listening, ReadsTheSocketTables) {
  fakeProc p;
  p.write("net/tcp", std::string(kHeader) +
                         "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
                         "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
                         "   2: 0500400A:0016 0900400A:9C40 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
                         "   3: garbage\n");
  p.write("net/tcp6", std::string(kHeader) +
                          "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
                          "00000000:00000000 00:00000000 00000000     0        0 444 1\n"
                          "   1: 0000000000000000FFFF00000500400A:1F90 00000000000000000000000000000000:0000 0A "
                          "00000000:00000000 00:00000000 00000000     0        0 555 1\n"
                          "   2: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A "
                          "00000000:00000000 00:00000000 00000000     0        0 666 1\n");
  auto l = listeningTCP(p.root.string());
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 5u);
  auto is = [](const ListenSocket& s, const char* addr, uint16_t port, uint64_t inode) {
    return s.addr == addr && s.port == port && s.inode == inode;
  };
  EXPECT_TRUE(is((*l)[0], "127.0.0.1", 3306, 111));
  EXPECT_TRUE(is((*l)[1], "0.0.0.0", 22, 222));
  EXPECT_TRUE(is((*l)[2], "::", 80, 444));
  EXPECT_TRUE(is((*l)[3], "::ffff:10.64.0.5", 8080, 555));
  EXPECT_TRUE(is((*l)[4], "::1", 631, 666));

  // Owners: the preferred process wins, else the lowest id.
  p.holds(300, 3, 111);
  p.holds(200, 4, 111);
  p.holds(400, 5, 222);
  p.holds(100, 6, 222);
  p.holds(500, 7, 999);
  EXPECT_EQ(socketOwners({111, 222, 444}, 400, p.root.string()), (std::map<uint64_t, pid_t>{{111, 200}, {222, 400}}));

  // Names: the program file's name, else comm.
  fs::create_symlink("/usr/sbin/sshd (deleted)", p.root / "400" / "exe");
  p.write("100/comm", "kworker/0:1\n");
  EXPECT_EQ(processName(400, p.root.string()), "sshd");
  EXPECT_EQ(processName(100, p.root.string()), "kworker/0:1");
  EXPECT_EQ(processName(12345, p.root.string()), "");

  // Without net/tcp there is nothing to go on.
  fs::remove(p.root / "net" / "tcp");
  EXPECT_FALSE(listeningTCP(p.root.string()));
}

TEST(Listening, SocketTableRows) {
  auto rows = socketTable(std::string(kHeader) +
                              "   0: 0500400A:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
                              "777 2\n"
                              "   1: 0500400A:9C40 0900400A:0035 01 00000000:00000000 00:00000000 00000000     0        0 "
                              "888 2\n"
                              "   2: 0500400A:9C40 0900400A 01 00000000:00000000 00:00000000 00000000     0        0 999 2\n",
                          false);
  ASSERT_EQ(rows.size(), 2u);
  const uint8_t ip[4] = {10, 64, 0, 5}, peer[4] = {10, 64, 0, 9};
  EXPECT_EQ(std::memcmp(rows[0].local, ip, 4), 0);
  EXPECT_EQ(rows[0].localPort, 5353);
  EXPECT_EQ(rows[0].remotePort, 0);
  EXPECT_EQ(rows[0].state, kUDPUnconnected);
  EXPECT_EQ(rows[0].inode, 777u);
  EXPECT_EQ(std::memcmp(rows[1].remote, peer, 4), 0);
  EXPECT_EQ(rows[1].remotePort, 53);
  EXPECT_EQ(rows[1].state, 0x01);
  // A table of the other family's width reads nothing.
  EXPECT_TRUE(socketTable(std::string(kHeader) + "   0: 0500400A:14E9 00000000:0000 07 0:0 0:0 0 0 0 777 2\n", true).empty());
}

TEST(Listening, FindsThisProcessListening) {
  uint16_t port = 0;
  int s = base::testing::listenLoopback(&port, 1);
  ASSERT_GE(s, 0);

  auto l = listeningTCP();
  ASSERT_TRUE(l);
  auto it = std::find_if(l->begin(), l->end(), [&](const ListenSocket& x) { return x.port == port; });
  ASSERT_NE(it, l->end());
  EXPECT_EQ(it->addr, "127.0.0.1");
  auto owners = socketOwners({it->inode}, 0);
  EXPECT_EQ(owners[it->inode], ::getpid());
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(processName(::getpid()), fs::path(std::string(exe, n)).filename().string());
  ::close(s);
}

}  // namespace
}  // namespace vintrel::sys
